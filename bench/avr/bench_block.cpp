// Uploads through the simulated USB adapter at 0, 1, 4 and 16 ms, to our
// bootloader on simulated chips at 115200 baud: the block mode's time from
// the host's reply "F" to the device's confirmation (both as they passed the
// adapter), and the byte protocol's from the reply "r" to the last answer
// (as the board's UART took them), by corvenna-cli and by the smallest
// possible host on the same board (through the adapter as a program of its
// own); each as a ratio to the wire time of the image's bytes (10 bits a
// byte) and to what the simulated line itself needs.
//
//   bench_block [ROUNDS [--long]]    (default 1 round)
//
// The byte protocol costs a round trip per byte, minutes per image at 4 and
// 16 ms: by default it runs the large images at 0 ms only and the small ones
// at every latency; --long runs it everywhere.
#include "avrboardrun.h"
#include "benchsupport.h"
#include "blockmode.h"
#include "processrun.h"
#include "usbadapter.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 115200;
constexpr int kLatencies[] = {0, 1, 4, 16};

double wireSeconds(qsizetype bytes) { return double(bytes) * 10 / kBaud; }

// The simulated line's own time for a byte: simavr counts 11 bits (a parity
// bit always) at the rate the UART's divisor gives, 16 MHz / (8 x 17) =
// 117647 baud, so 93.5 µs where the wire above takes 86.8 µs.
constexpr double kBoardByteSeconds = 17.0 * 8 * 11 / 16e6;

// What the board's line needs at the least for an upload: in block mode the
// start and every block (its page, index and CRC) one after the other; in
// the byte protocol a request and its answer for each byte, one after the
// other.
double boardLineSeconds(bool block, const avr::Chip &chip, qsizetype bytes)
{
    if (block) {
        const qsizetype blocks = (bytes + chip.pageSize - 1) / chip.pageSize;
        return double(8 + blocks * (chip.pageSize + 4)) * kBoardByteSeconds;
    }
    return double(2 * (1 + bytes + avr::kFinishing)) * kBoardByteSeconds;
}

QByteArray hexDigits(unsigned value, int digits)
{
    return QByteArray::number(value, 16).toUpper().rightJustified(digits, '0');
}

// What the device sends when its flash holds `image`.
std::string confirmationOf(const QByteArray &image)
{
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(image.constData()),
                                              std::size_t(image.size()));
    const QByteArray body = "V" + hexDigits(unsigned(image.size()), 6) + hexDigits(blockmode::crc16(bytes), 4);
    return (body + hexDigits(blockmode::crc16(std::string_view(body.constData(), std::size_t(body.size()))), 4))
        .toStdString();
}

// The image as the board's flash must start: true when it does.
bool flashHolds(const avr::Board &board, const QByteArray &image)
{
    return board.flash.left(image.size()) == image;
}

struct Upload {
    const avr::Chip &chip;
    const QByteArray &image;
    const QString &hex;
    int latency;
};

// corvenna-cli in block mode: seconds from "F" reaching the device to the
// confirmation reaching the host; nothing when it failed.
std::optional<double> blockMode(const Upload &u)
{
    QTemporaryDir dir;
    avr::Board board;
    board.options << QStringLiteral("--flash-times");
    // Word 0 is erased: once started, the application runs into the
    // bootloader, which greets again and so ends the board.
    if (!board.start(dir.path(), u.chip, QByteArray(), QStringLiteral("greeting")))
        return std::nullopt;
    UsbAdapter adapter(board.pty.toStdString(),
                       {.latency = std::chrono::milliseconds(u.latency),
                        .watches = {{UsbAdapter::Direction::ToDevice, "F"},
                                    {UsbAdapter::Direction::ToHost, confirmationOf(u.image)}}});
    QProcess cli;
    cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--baud"), QString::number(kBaud),
                                             QStringLiteral("--port"), QString::fromStdString(adapter.path()), u.hex});
    const ProcessRun run = finishProcess(cli);
    const auto from = adapter.seenAt(0), to = adapter.seenAt(1);
    if (!board.finish() || run.exitCode != 0 || !from || !to || !flashHolds(board, u.image)) {
        std::fprintf(stderr, "%s, block mode, %d ms: failed (exit %d)\n%s%s", u.chip.name, u.latency, run.exitCode,
                     run.err.constData(), board.failure.constData());
        return std::nullopt;
    }
    return std::chrono::duration<double>(*to - *from).count();
}

// The adapter as a process of its own (the usbadapter program), so that
// neither host shares a process with it: a host on a thread beside the relay
// hands bytes over faster than one in another process.
class AdapterProcess {
public:
    AdapterProcess(const QString &device, int latency)
    {
        m_process.start(QStringLiteral(USBADAPTER), {QStringLiteral("--device"), device, QStringLiteral("--latency"),
                                                     QString::number(latency)});
        if (!m_process.waitForStarted())
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("pty "))
            m_path = QString::fromLocal8Bit(line.mid(4));
    }
    ~AdapterProcess()
    {
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    QString path() const { return m_path; }

private:
    QProcess m_process;
    QString m_path;
};

// The byte protocol, by corvenna-cli or the minimal host: seconds from the
// board's UART taking the reply to it taking the last answer.
std::optional<double> byteMode(const Upload &u, bool cli)
{
    QTemporaryDir dir;
    avr::Board board;
    board.options << QStringLiteral("--flash-times");
    if (!board.start(dir.path(), u.chip, QByteArray(), QStringLiteral("greeting")))
        return std::nullopt;
    const AdapterProcess adapter(board.pty, u.latency);
    if (adapter.path().isEmpty())
        return std::nullopt;
    bool ok;
    QByteArray err;
    if (cli) {
        QProcess process;
        process.start(QStringLiteral(CORVENNA_CLI),
                      {QStringLiteral("upload"), QStringLiteral("--byte-protocol"), QStringLiteral("--baud"),
                       QString::number(kBaud), QStringLiteral("--port"), adapter.path(), u.hex});
        const ProcessRun run = finishProcess(process);
        ok = run.exitCode == 0;
        err = run.err;
    } else {
        avr::OwnHost host(adapter.path());
        ok = host.upload(avr::withFinishing(u.image));
    }
    if (!board.finish() || !ok || board.fed != 1 + u.image.size() + avr::kFinishing || !flashHolds(board, u.image)) {
        std::fprintf(stderr, "%s, byte protocol (%s), %d ms: failed\n%s%s", u.chip.name, cli ? "cli" : "minimal",
                     u.latency, err.constData(), board.failure.constData());
        return std::nullopt;
    }
    return board.seconds;
}

// "median (min-max)" of the rounds, or "failed".
std::string spread(std::vector<double> v, const char *format)
{
    if (v.empty())
        return "failed";
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char text[96], f[64];
    if (v.size() == 1)
        std::snprintf(f, sizeof f, "%s", format);
    else
        std::snprintf(f, sizeof f, "%s (%s-%s)", format, format, format);
    std::snprintf(text, sizeof text, f, median, v.front(), v.back());
    return text;
}

template <typename Measure> std::vector<double> rounds(int count, Measure measure)
{
    std::vector<double> seconds;
    for (int r = 0; r < count; ++r) {
        if (const std::optional<double> s = measure())
            seconds.push_back(*s);
    }
    return seconds;
}

std::vector<double> ratios(const std::vector<double> &seconds, double reference)
{
    std::vector<double> r;
    for (const double s : seconds)
        r.push_back(s / reference);
    return r;
}

void row(const char *mode, bool block, const Upload &u, const std::vector<double> &seconds,
         const std::string &extra = {})
{
    std::printf("%-20s %-11s %6lld %4d ms  %-22s %-18s %-18s %s\n", mode, u.chip.name,
                static_cast<long long>(u.image.size()), u.latency, spread(seconds, "%.3f").c_str(),
                spread(ratios(seconds, wireSeconds(u.image.size())), "%.2f").c_str(),
                spread(ratios(seconds, boardLineSeconds(block, u.chip, u.image.size())), "%.2f").c_str(),
                extra.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int roundCount = argc > 1 ? std::atoi(argv[1]) : 1;
    const bool longRuns = argc > 2 && std::strcmp(argv[2], "--long") == 0;
    if (roundCount <= 0) {
        std::fprintf(stderr, "usage: bench_block [ROUNDS [--long]]\n");
        return 1;
    }
    struct Case {
        const char *chip;
        int bytes;
        bool large;
    };
    const Case cases[] = {{"atmega328p", 1024, false}, {"atmega328p", 30 * 1024, true}, {"atmega2560", 1024, false}, {"atmega2560", 70 * 1024, true}};

    QTemporaryDir dir;
    std::printf("%d round(s) at %d baud through the simulated USB adapter, real flash times; median (min-max) of the "
                "rounds.\n"
                "wire: the image's bytes at %d baud, 10 bits each; board: what the simulated line needs at the least for "
                "the upload's bytes (%.1f us each)\n",
                roundCount, kBaud, kBaud, kBoardByteSeconds * 1e6);
    std::printf("%-20s %-11s %6s %7s  %-22s %-18s %-18s %s\n", "mode", "chip", "bytes", "latency", "time s",
                "ratio to wire", "ratio to board", "");
    bool failed = false;
    for (const Case &c : cases) {
        std::vector<std::uint8_t> bytes = bench::makeImage(std::size_t(c.bytes));
        bytes[0] = bytes[1] = 0xFF; // see blockMode()
        const QString hex = dir.filePath(QStringLiteral("%1-%2.hex").arg(c.chip).arg(c.bytes));
        if (!bench::writeHexFile(hex, bytes))
            return 1;
        const QByteArray image(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        const avr::Chip &chip = avr::chip(QLatin1String(c.chip));
        std::printf("-- %s, %d bytes: wire time %.3f s\n", c.chip, c.bytes, wireSeconds(c.bytes));
        for (const int latency : kLatencies) {
            const Upload u{chip, image, hex, latency};
            const std::vector<double> block = rounds(roundCount, [&] { return blockMode(u); });
            row("block mode", true, u, block);
            failed = failed || block.empty();
            if (c.large && latency > 0 && !longRuns)
                continue;
            const std::vector<double> cli = rounds(roundCount, [&] { return byteMode(u, true); });
            const std::vector<double> minimal = rounds(roundCount, [&] { return byteMode(u, false); });
            std::string versus;
            if (!cli.empty() && !minimal.empty()) {
                std::vector<double> r;
                for (std::size_t i = 0; i < std::min(cli.size(), minimal.size()); ++i)
                    r.push_back(minimal[i] / cli[i]);
                versus = "rate vs minimal host " + spread(r, "%.2f");
            }
            row("byte, corvenna-cli", false, u, cli, versus);
            row("byte, minimal host", false, u, minimal);
            failed = failed || cli.empty() || minimal.empty();
        }
    }
    return failed ? 1 : 0;
}
