// Loader throughput on a ~10 MiB image, in process and as whole processes
// beside srec_cat and avr-objcopy on the same file.
//
//   bench_hexload [MiB] [runs]
#include "hexloader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

namespace {

void appendRecord(QByteArray &text, int type, std::uint16_t address, const std::uint8_t *data, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::uint8_t head[4] = {std::uint8_t(count), std::uint8_t(address >> 8), std::uint8_t(address), std::uint8_t(type)};
    std::uint8_t sum = 0;
    auto put = [&](std::uint8_t b) {
        text += digits[b >> 4];
        text += digits[b & 15];
        sum = std::uint8_t(sum + b);
    };
    text += ':';
    for (std::uint8_t b : head)
        put(b);
    for (int i = 0; i < count; ++i)
        put(data[i]);
    put(std::uint8_t(0x100 - sum));
    text += "\r\n";
}

// Each 64 KiB under its own type 04 record; the first 4 KiB of each in
// 32-byte records, the rest in 16-byte ones.
QByteArray makeHex(int mebibytes)
{
    QByteArray text;
    text.reserve(qsizetype(mebibytes) * 3 * 1024 * 1024);
    std::uint32_t seed = 12345;
    std::uint8_t data[32];
    for (int segment = 0; segment < mebibytes * 16; ++segment) {
        const std::uint8_t upper[2] = {std::uint8_t(segment >> 8), std::uint8_t(segment)};
        appendRecord(text, 4, 0, upper, 2);
        for (std::uint32_t offset = 0; offset < 0x10000;) {
            const int count = offset < 0x1000 ? 32 : 16;
            for (int i = 0; i < count; ++i) {
                seed = seed * 1664525u + 1013904223u;
                data[i] = std::uint8_t(seed >> 24);
            }
            appendRecord(text, 0, std::uint16_t(offset), data, count);
            offset += std::uint32_t(count);
        }
    }
    text += ":00000001FF\r\n";
    return text;
}

double bestOf(int runs, const std::function<bool()> &once)
{
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!once())
            return -1;
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

bool runProcess(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    const int mebibytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString hex = dir.filePath("bench.hex");
    const QByteArray text = makeHex(mebibytes);
    {
        QFile file(hex);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return 1;
    }
    const double megabytes = double(text.size()) / 1e6;
    std::printf("HEX file: %.1f MB of text, %d MiB of image, best of %d runs\n", megabytes, mebibytes, runs);

    FirmwareImage image;
    const double inProcess = bestOf(runs, [&] {
        return LoadHexFile(image, hex.toStdString(), familyNone).status == HexLoadResult::Loaded;
    });
    if (inProcess < 0 || image.FImage.size() != std::size_t(mebibytes) * 1024 * 1024) {
        std::fprintf(stderr, "the loader did not load the file\n");
        return 1;
    }
    std::printf("LoadHexFile in process: %8.1f ms  %7.1f MB/s of HEX text\n", inProcess * 1e3, megabytes / inProcess);

    struct Tool {
        const char *label;
        QString program;
        QStringList args;
        QString out;
        double seconds = -1;
    };
    Tool tools[] = {
        {"corvenna-cli image", QStringLiteral(CORVENNA_CLI), {"image", hex, "-o", dir.filePath("cli.bin")}, dir.filePath("cli.bin")},
        {"srec_cat -binary", "srec_cat", {hex, "-intel", "-o", dir.filePath("srec.bin"), "-binary"}, dir.filePath("srec.bin")},
        {"avr-objcopy -O binary", "avr-objcopy", {"-I", "ihex", "-O", "binary", hex, dir.filePath("objcopy.bin")}, dir.filePath("objcopy.bin")},
    };
    const QByteArray expected(reinterpret_cast<const char *>(image.FImage.data()), qsizetype(image.FImage.size()));
    for (Tool &tool : tools) {
        if (QStandardPaths::findExecutable(tool.program).isEmpty()) {
            std::printf("%-24s not installed\n", tool.label);
            continue;
        }
        tool.seconds = bestOf(runs, [&] { return runProcess(tool.program, tool.args); });
        if (tool.seconds < 0)
            continue;
        const bool same = readAll(tool.out) == expected;
        std::printf("%-24s %8.1f ms  %7.1f MB/s  output %s\n", tool.label, tool.seconds * 1e3,
                    megabytes / tool.seconds, same ? "equals the image" : "DIFFERS from the image");
    }
    if (tools[0].seconds > 0) {
        for (int i = 1; i < 3; ++i) {
            if (tools[i].seconds > 0)
                std::printf("%s / corvenna-cli: %.2fx\n", tools[i].label, tools[i].seconds / tools[0].seconds);
        }
    }
    return 0;
}
