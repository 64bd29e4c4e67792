// Upload rate through a COM port of Wine's: corvenna-cli.exe under Wine and
// the Linux build's corvenna-cli, by turns, each uploading the same image to
// a fresh simulated bootloader on a pty (paced like a UART at BAUD, or as
// fast as the pty goes with 0). The rate is answers per second as the device
// saw them (first request written → last answer read); each round gives the
// Wine/Linux ratio, so the machine's load of the moment cancels out.
//
// bench_wine_rate [KIB [BAUD [ROUNDS]]]   (default: 2 0 3)
#include "simdevice.h"
#include "winerig.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <vector>

namespace {

// One 16-byte data record of Intel HEX.
QByteArray record(int address, const QByteArray &bytes)
{
    int sum = int(bytes.size()) + (address >> 8) + (address & 0xFF);
    for (char c : bytes)
        sum += quint8(c);
    return ":" + QByteArray::number(int(bytes.size()), 16).rightJustified(2, '0').toUpper()
           + QByteArray::number(address, 16).rightJustified(4, '0').toUpper() + "00" + bytes.toHex().toUpper()
           + QByteArray::number((-sum) & 0xFF, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

// One upload; the rate, or 0 when it failed.
double upload(bool underWine, const QString &hex, std::size_t requests, int baud)
{
    SimDevice device;
    device.setBaud(baud);
    const QString pty = QString::fromStdString(device.path());
    QProcess process;
    if (underWine) {
        if (!winerig::linkComPort(9, pty))
            return 0;
        winerig::start(process, winerig::windowsBuildFile("corvenna-cli.exe"),
                       {"upload", "--port", "COM9", "--baud", "115200", winerig::windowsPath(hex)});
    } else {
        process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", pty, "--baud", "115200", hex});
    }
    for (int i = 0; i < 3000 && !(device.lineSettings().c_iflag & IXON); ++i)
        QThread::msleep(10);
    device.startBootloader({requests});
    device.send("g", std::chrono::milliseconds(500));
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s upload failed: %s\n", underWine ? "Wine" : "Linux",
                     (process.readAllStandardOutput() + process.readAllStandardError()).constData());
        return 0;
    }
    return winerig::answerRate(device);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int kib = argc > 1 ? std::atoi(argv[1]) : 2;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 0;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    QTemporaryDir dir;
    if (!winerig::startWine()) {
        std::fprintf(stderr, "wineboot could not make the Wine prefix\n");
        return 1;
    }
    QByteArray text;
    for (int at = 0; at < kib * 1024; at += 16) {
        QByteArray bytes;
        for (int i = 0; i < 16; ++i)
            bytes += char((at + i) * 7 + 3);
        text += record(at, bytes);
    }
    text += ":00000001FF\r\n";
    const QString hex = dir.filePath("bench.hex");
    QFile file(hex);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return 1;
    file.close();
    const std::size_t requests = std::size_t(kib) * 1024 + 511;

    std::printf("%d KiB image + 511, device %s\n", kib, baud ? qPrintable(QString("paced at %1 baud").arg(baud)) : "unpaced");
    std::printf("round  Linux B/s  Wine B/s  Wine/Linux\n");
    std::vector<double> ratios;
    for (int r = 1; r <= rounds; ++r) {
        const double linuxRate = upload(false, hex, requests, baud);
        const double wineRate = upload(true, hex, requests, baud);
        const double ratio = linuxRate > 0 ? wineRate / linuxRate : 0;
        ratios.push_back(ratio);
        std::printf("%5d  %9.0f  %8.0f  %10.3f\n", r, linuxRate, wineRate, ratio);
        std::fflush(stdout);
    }
    winerig::stopWine();
    std::printf("median Wine/Linux: %.3f (min %.3f, max %.3f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
