// The window's own turnaround per byte: how long the real upload handler
// (terminal lines, progress bar, lamps and all) takes from a request reaching
// the host's side of the pty to its answer being written, with the device
// answering promptly. The device times each round trip; a minimal host on the
// same device in the same run gives the pty's own share, which is taken off.
// Also the memory an upload with all its terminal lines costs (run a size
// alone for its resident set: earlier runs leave freed memory behind).
//
// bench_turnaround [--variants] [KIB ...]   (default: 32 256)
//   --variants  for the first size also: activity panel closed, lamps
//               unbound, both (which parts of the window cost what)
//   --variant N only variant N (0 as built, 1 panel closed, 2 lamps unbound,
//               3 both) for every size, with no minimal host (for profiling)
//   --dump DIR  write each run's round trips (request index, sent ns, us) as CSV to DIR
#include "benchsupport.h"

#include "comled.h"
#include "simdevice.h"
#include "tarvix.h"
#include "terminalview.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

using namespace bench;

namespace {

const char *dumpDir = nullptr;

// What the program has allocated and not freed (the resident set hides
// memory the allocator hands out again after an earlier run).
double heapInUseMiB() { return double(mallinfo2().uordblks) / (1024.0 * 1024.0); }

void dump(const SimDevice &device, const std::string &name)
{
    if (!dumpDir)
        return;
    const std::string path = std::string(dumpDir) + "/" + name + ".csv";
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (!out)
        return;
    const std::vector<SimDevice::RequestTiming> timings = device.requestTimings();
    for (std::size_t i = 0; i < timings.size(); ++i)
        std::fprintf(out, "%zu,%lld,%.1f\n", i, (long long)timings[i].sentNs,
                     double(timings[i].answeredNs - timings[i].sentNs) / 1000.0);
    std::fclose(out);
}

struct Variant {
    const char *name;
    bool activityPanel;
    bool lamps;
};

void runSize(SimDevice &device, const QTemporaryDir &dir, std::size_t kib, const Variant &variant, bool withMinimal)
{
    const std::vector<std::uint8_t> image = makeImage(kib * 1024);
    const QString hex = dir.filePath(QStringLiteral("image-%1k.hex").arg(kib));
    if (!writeHexFile(hex, image)) {
        std::printf("cannot write %s\n", qPrintable(hex));
        return;
    }
    SimDevice::Bootloader script;
    script.requests = image.size() + 511;

    static Spread minimal;
    if (withMinimal) {
        device.startBootloader(script);
        if (!runMinimalHost(device, image)) {
            std::printf("%zu KiB: the minimal host failed\n", kib);
            return;
        }
        minimal = spreadOf(roundTripsUs(device, 1));
        dump(device, std::to_string(kib) + "k-minimal");
        std::printf("== %zu KiB image (%zu requests), device unpaced\n", kib, image.size() + 511);
        std::printf("  minimal host round trip:  %s\n", spreadText(minimal, "us").c_str());
    }

    WindowRig rig(device, hex, variant.activityPanel);
    if (!variant.lamps) {
        rig.window().ComLedRx->setComPort(nullptr);
        rig.window().ComLedTx->setComPort(nullptr);
    }
    WindowRig::settle(std::chrono::milliseconds(200));
    const double heapBefore = heapInUseMiB();
    const long rssBefore = residentKiB();
    const long peakBefore = peakResidentKiB();
    device.startBootloader(script);
    const bool connected = rig.connect();
    const double cpu0 = threadCpuSeconds();
    const bool completed = connected && rig.upload();
    const double cpu = threadCpuSeconds() - cpu0;
    const long rssAfter = residentKiB();
    const double heapAfter = heapInUseMiB();
    const long peakAfter = peakResidentKiB();
    // The first request waits for the click on "Begin uploading": left out.
    const Spread window = spreadOf(roundTripsUs(device, 1));
    dump(device, std::to_string(kib) + "k-" + variant.name);
    const auto *terminal = rig.window().findChild<TerminalView *>(QStringLiteral("MemoTerminalWindow"));

    std::printf("  window (%s):\n", variant.name);
    std::printf("    round trip:             %s%s\n", spreadText(window, "us").c_str(),
                completed ? "" : "  [UPLOAD DID NOT COMPLETE]");
    std::printf("    own turnaround (less the minimal host's median): median %.1f us, p99 %.1f us\n",
                window.p50 - minimal.p50, window.p99 - minimal.p50);
    std::printf("    UI thread CPU: %.1f us a request\n", cpu * 1e6 / double(script.requests));
    std::printf("    terminal lines %lld; resident set %.1f MiB before, %.1f MiB after: %+.1f MiB (peak %+.1f MiB);"
                " heap in use %+.2f MiB\n",
                terminal ? (long long)terminal->lineCount() : -1LL, rssBefore / 1024.0, rssAfter / 1024.0,
                (rssAfter - rssBefore) / 1024.0, (peakAfter - peakBefore) / 1024.0, heapAfter - heapBefore);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    prepareHeadless();
    QApplication app(argc, argv);
    bool variants = false;
    int only = -1;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--variants"))
            variants = true;
        else if (!std::strcmp(argv[i], "--variant") && i + 1 < argc)
            only = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dumpDir = argv[++i];
        else
            sizes.push_back(std::size_t(std::strtoul(argv[i], nullptr, 10)));
    }
    if (sizes.empty())
        sizes = {32, 256};

    const Variant all[] = {{"as built, activity panel open", true, true},
                           {"activity panel closed", false, true},
                           {"receive and transmit lamps unbound", true, false},
                           {"panel closed and lamps unbound", false, false}};
    QTemporaryDir dir;
    SimDevice device;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (only >= 0 && only < 4) {
            runSize(device, dir, sizes[i], all[only], false);
            continue;
        }
        runSize(device, dir, sizes[i], all[0], true);
        if (variants && i == 0) {
            for (int v = 1; v < 4; ++v)
                runSize(device, dir, sizes[i], all[v], false);
        }
    }
    return 0;
}
