// Upload rates with the device paced like a real UART: bytes per second of
// the window and of `corvenna-cli upload`, each as a ratio to a minimal host
// (blocking read of each request, write of the answer, nothing else) on the
// same device in the same run. A pty adds its own latency to every round
// trip, so the line's limit (5,760 B/s at 115200) is not the yardstick.
//
// Each round runs every host once, in an order that turns round by round;
// the medians are over the rounds. The window runs on whatever platform Qt
// is given (offscreen unless QT_QPA_PLATFORM says otherwise); rate_on_xvfb.sh
// runs this on a real X server with a window manager.
//
// bench_rate [--window-without-lamps] [--panel open|closed|both] [--no-cli] [KIB [BAUD [ROUNDS]]]
//                                        (default: 32 115200 5, both panels)
//   --window-without-lamps  also the window with its receive and transmit
//                           lamps unbound (what the lamps cost)
//   --panel                 the window with its activity panel open (the
//                           terminal lines on screen), closed, or both
//   --no-cli                leave out corvenna-cli
#include "benchsupport.h"

#include "comled.h"
#include "simdevice.h"
#include "tarvix.h"

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdlib>

using namespace bench;

namespace {
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    prepareHeadless();
    QApplication app(argc, argv);
    bool withoutLamps = false, cli = true, panelOpen = true, panelClosed = true;
    std::vector<const char *> numbers;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--window-without-lamps"))
            withoutLamps = true;
        else if (!std::strcmp(argv[i], "--no-cli"))
            cli = false;
        else if (!std::strcmp(argv[i], "--panel") && i + 1 < argc) {
            ++i;
            panelOpen = std::strcmp(argv[i], "closed") != 0;
            panelClosed = std::strcmp(argv[i], "open") != 0;
        } else
            numbers.push_back(argv[i]);
    }
    const std::size_t kib = numbers.size() > 0 ? std::strtoul(numbers[0], nullptr, 10) : 32;
    const int baud = numbers.size() > 1 ? std::atoi(numbers[1]) : 115200;
    const int rounds = numbers.size() > 2 ? std::atoi(numbers[2]) : 5;

    QTemporaryDir dir;
    const std::vector<std::uint8_t> image = makeImage(kib * 1024);
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    if (!writeHexFile(hex, image))
        return 1;
    SimDevice device;
    device.setBaud(baud);
    SimDevice::Bootloader script;
    script.requests = image.size() + 511;
    // Two windows, one with its activity panel open and one with it closed.
    WindowRig rig(device, hex, true);
    WindowRig closedRig(device, hex, false);
    // Side by side on a real screen: neither covers the other.
    closedRig.window().moveNormalTopLeft(QPoint(234, 560));

    double load[1] = {-1};
    ::getloadavg(load, 1);
    std::printf("== %zu KiB image, %zu requests, device paced at %d baud (line limit %.0f B/s), platform %s, load "
                "average %.1f\n",
                kib, script.requests, baud, baud / 20.0, qPrintable(QGuiApplication::platformName()), load[0]);
    // Each round runs every host once, in an order that turns round by round,
    // so a slow spell of the machine doesn't always fall on the same one.
    enum Host { Minimal,
                Window,
                WindowWithoutLamps,
                Cli,
                WindowPanelClosed,
                HostCount };
    std::vector<Host> hosts{Minimal};
    if (panelOpen)
        hosts.push_back(Window);
    if (panelClosed)
        hosts.push_back(WindowPanelClosed);
    if (cli)
        hosts.push_back(Cli);
    if (withoutLamps)
        hosts.push_back(WindowWithoutLamps);
    const char *names[] = {"minimal host", "window, panel open", "window without lamps", "corvenna-cli",
                           "window, panel closed"};
    std::vector<std::vector<double>> ratios(HostCount);
    for (int round = 1; round <= rounds; ++round) {
        double rate[HostCount] = {};
        bool ok[HostCount] = {};
        for (std::size_t k = 0; k < hosts.size(); ++k) {
            const Host host = hosts[(k + std::size_t(round) - 1) % hosts.size()];
            device.startBootloader(script);
            switch (host) {
            case Minimal:
                ok[host] = runMinimalHost(device, image);
                break;
            case Window:
            case WindowWithoutLamps: {
                TTarvix &window = rig.window();
                if (host == WindowWithoutLamps) {
                    window.ComLedRx->setComPort(nullptr);
                    window.ComLedTx->setComPort(nullptr);
                }
                ok[host] = rig.connect() && rig.upload();
                window.ComLedRx->setComPort(window.ComPort1);
                window.ComLedTx->setComPort(window.ComPort1);
                break;
            }
            case WindowPanelClosed:
                ok[host] = closedRig.connect() && closedRig.upload();
                break;
            case HostCount:
                break;
            case Cli:
                ok[host] = runCliUpload(device, QStringLiteral(CORVENNA_CLI), hex,
                                        {QStringLiteral("--baud"), QString::number(baud)})
                           == 0;
                break;
            }
            rate[host] = answersPerSecond(device);
        }
        std::printf("  round %d:", round);
        for (Host host : {Minimal, Window, WindowPanelClosed, WindowWithoutLamps, Cli}) {
            if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
                continue;
            std::printf(" %s %.0f B/s", names[host], rate[host]);
            if (host != Minimal) {
                ratios[host].push_back(rate[host] / rate[Minimal]);
                std::printf(" (%.3f)", rate[host] / rate[Minimal]);
            }
            std::printf("%s;", ok[host] ? "" : " [FAILED]");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("  median ratio to the minimal host:");
    for (Host host : {Window, WindowPanelClosed, WindowWithoutLamps, Cli}) {
        if (!ratios[host].empty()) {
            const auto [low, high] = std::minmax_element(ratios[host].begin(), ratios[host].end());
            std::printf(" %s %.3f (%.3f-%.3f);", names[host], median(ratios[host]), *low, *high);
        }
    }
    std::printf("\n");
    return 0;
}
