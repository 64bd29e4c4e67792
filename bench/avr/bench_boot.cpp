// Our bootloader on each simulated chip at 115200 baud: the upload rate
// corvenna-cli reaches, as a ratio to the smallest possible host on the same
// board in the same round, and how long the chip greets after a reset before
// its application starts.
//
//   bench_boot [KiB [ROUNDS]]    (default 8 KiB, 3 rounds)
#include "avrboardrun.h"
#include "benchsupport.h"
#include "processrun.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The device's rate of one upload of `image`: by our own host, or by
// corvenna-cli from `hex`. 0 when it failed.
double uploadRate(const avr::Chip &chip, const QByteArray &image, const QString &hex, bool cli)
{
    QTemporaryDir dir;
    avr::Board board;
    // Word 0 is erased: after the upload the bootloader finds no application
    // and greets again, which ends the board.
    if (!board.start(dir.path(), chip, QByteArray(), QStringLiteral("greeting")))
        return 0;
    bool ok;
    if (cli) {
        QProcess process;
        // The byte protocol's rate: our bootloader would take the block mode.
        process.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--byte-protocol"),
                                                     QStringLiteral("--port"), board.pty, hex});
        ok = finishProcess(process).exitCode == 0;
    } else {
        avr::OwnHost host(board.pty);
        ok = host.upload(avr::withFinishing(image));
    }
    return ok && board.finish() && board.fed == 1 + image.size() + avr::kFinishing ? board.rate() : 0;
}

// "median (min–max)" of the rounds.
std::string medianRange(std::vector<double> v, const char *format)
{
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char text[96], f[64];
    std::snprintf(f, sizeof f, "%s (%s-%s)", format, format, format);
    std::snprintf(text, sizeof text, f, median, v.front(), v.back());
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int kib = argc > 1 ? std::atoi(argv[1]) : 8;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (kib <= 0 || kib > 15 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_boot [KiB (1-15) [ROUNDS]]\n");
        return 1;
    }
    QTemporaryDir dir;
    std::vector<std::uint8_t> bytes = bench::makeImage(std::size_t(kib) * 1024);
    bytes[0] = bytes[1] = 0xFF;
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    if (!bench::writeHexFile(hex, bytes))
        return 1;
    const QByteArray image(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));

    std::printf("%d KiB at 115200 baud (line limit 5760 B/s), %d rounds; rates as the device saw them\n", kib, rounds);
    std::printf("%-12s %-22s %-22s %-22s %s\n", "chip", "minimal host B/s", "corvenna-cli B/s", "ratio cli/minimal",
                "greeting window");
    for (const avr::Chip &chip : avr::kChips) {
        std::vector<double> minimal, cli, ratio;
        for (int r = 0; r < rounds; ++r) {
            const double m = uploadRate(chip, image, hex, false);
            const double c = uploadRate(chip, image, hex, true);
            if (m <= 0 || c <= 0) {
                std::fprintf(stderr, "%s: an upload failed\n", chip.name);
                return 1;
            }
            minimal.push_back(m);
            cli.push_back(c);
            ratio.push_back(c / m);
        }
        // The window: from the first greeting to the reset that starts the
        // application, with nobody answering.
        QTemporaryDir boardDir;
        avr::Board board;
        const QByteArray application = avr::readFile(avr::program(QStringLiteral("app_v1_") + chip.name + ".bin"));
        double window = 0;
        if (board.start(boardDir.path(), chip, application) && board.finish() && !board.resets.isEmpty()
            && !board.greetings.isEmpty())
            window = board.resets[0] - board.greetings[0];
        std::printf("%-12s %-22s %-22s %-22s %.3f s\n", chip.name,
                    medianRange(minimal, "%.0f").c_str(), medianRange(cli, "%.0f").c_str(),
                    medianRange(ratio, "%.2f").c_str(), window);
        std::fflush(stdout);
    }
    return 0;
}
