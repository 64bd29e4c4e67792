// The idle waits: how long the window's wait of 327,680 polls lasts when the
// device stays silent and how much CPU it uses meanwhile, for the greeting
// wait and for a wait inside an upload; how soon the window handles an event
// that comes during such a wait (a click would be one); and how soon a
// greeting is picked up and answered, beside a minimal host on the same device
// (blocking read, write, nothing else). Also the same wait in
// `corvenna-cli upload`, which blocks in the port.
//
// bench_idle [--trials N] [--skip-cli]
#include "benchsupport.h"

#include "comport.h"
#include "simdevice.h"
#include "tarvix.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

struct WaitCost {
    double wallSeconds = 0;
    double processCpu = 0; // share of one core
    double threadCpu = 0;
    int polls = 0;
};

void printWait(const char *what, const WaitCost &c)
{
    std::printf("  %-34s %6d polls in %6.2f s, CPU %5.2f %% of a core (process), %5.2f %% (UI thread)\n", what,
                c.polls, c.wallSeconds, 100 * c.processCpu, 100 * c.threadCpu);
    std::fflush(stdout);
}

WaitCost measure(const std::function<void()> &wait)
{
    const double cpu0 = processCpuSeconds(), thread0 = threadCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    wait();
    WaitCost cost;
    cost.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    cost.processCpu = (processCpuSeconds() - cpu0) / cost.wallSeconds;
    cost.threadCpu = (threadCpuSeconds() - thread0) / cost.wallSeconds;
    return cost;
}

// The greeting wait with a silent device, to its timeout.
WaitCost greetingWait(WindowRig &rig)
{
    int polls = 0;
    const WaitCost c = measure([&] { rig.connect(-1us, [&](int count) { polls = count; }); });
    rig.disconnect();
    return {c.wallSeconds, c.processCpu, c.threadCpu, polls};
}

// An upload whose device stops asking after two requests: the wait for the
// third runs to its timeout. Only that wait is measured.
WaitCost requestWait(SimDevice &device, WindowRig &rig)
{
    SimDevice::Bootloader script;
    script.requests = 16 + 511;
    script.silentAfter = 2;
    device.startBootloader(script);
    if (!rig.connect())
        return {};
    TTarvix &window = rig.window();
    int polls = 0;
    double cpu0 = 0, thread0 = 0;
    Clock::time_point t0{};
    window.setPollObserver([&](int count) {
        if (device.requestsSent() < 2 || device.received().size() < 3)
            return; // still in the first two requests
        if (t0 == Clock::time_point{} && count == 1) {
            t0 = Clock::now();
            cpu0 = processCpuSeconds();
            thread0 = threadCpuSeconds();
        }
        polls = count;
    });
    rig.upload();
    WaitCost cost;
    cost.wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    cost.processCpu = (processCpuSeconds() - cpu0) / cost.wallSeconds;
    cost.threadCpu = (threadCpuSeconds() - thread0) / cost.wallSeconds;
    cost.polls = polls;
    window.setPollObserver({});
    return cost;
}

// Events posted from another thread at random moments of a silent greeting
// wait, as the window system posts a click: how long each waits until the
// window handles it, in microseconds.
std::vector<double> eventLatencies(WindowRig &rig, int count)
{
    std::vector<double> latencies;
    latencies.reserve(std::size_t(count));
    TTarvix &window = rig.window();
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> gapUs(2000, 20000);
        while (!waiting)
            std::this_thread::sleep_for(1ms);
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
            const Clock::time_point posted = Clock::now();
            QMetaObject::invokeMethod(
                &window, [&latencies, posted] {
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
                },
                Qt::QueuedConnection);
        }
        std::this_thread::sleep_for(50ms);
        QMetaObject::invokeMethod(
            &window, [&window] { window.ComPort1->close(); }, Qt::QueuedConnection);
    });
    rig.connect(-1us, [&](int) { waiting = true; });
    poster.join();
    rig.disconnect();
    return latencies;
}

// How soon a greeting is taken up, microseconds from the moment the device
// wrote it: `read` until the host's read returned it, `reply` until the
// device read the host's reply.
struct Pickups {
    std::vector<double> read, reply;
};

std::int64_t nsOf(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void waitForReply(const SimDevice &device)
{
    while (device.requestsSent() == 0)
        std::this_thread::sleep_for(100us);
}

// Through the window, the greeting at a random moment of the wait. The
// poll observer runs right after the read that found it: the window's
// events wait until the reply has gone out.
Pickups windowPickups(SimDevice &device, WindowRig &rig, int trials)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayUs(1000, 30000);
    Pickups p;
    TTarvix &window = rig.window();
    for (int i = 0; i < trials; ++i) {
        SimDevice::Bootloader script;
        script.requests = 1;
        device.startBootloader(script);
        const auto delay = std::chrono::microseconds(delayUs(random));
        Clock::time_point readAt{};
        const bool connected = rig.connect(delay, [&](int) {
            if (readAt == Clock::time_point{} && window.LastReceived == "g")
                readAt = Clock::now();
        });
        if (!connected)
            continue;
        waitForReply(device);
        const std::int64_t greeted = nsOf(rig.greetingScheduledAt() + delay);
        p.read.push_back(double(nsOf(readAt) - greeted) / 1000.0);
        p.reply.push_back(double(device.requestTimings().front().sentNs - greeted) / 1000.0);
        rig.disconnect();
    }
    return p;
}

// The same through a blocking read and a write, nothing else.
Pickups minimalPickups(SimDevice &device, int trials)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayUs(1000, 30000);
    Pickups p;
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return p;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    for (int i = 0; i < trials; ++i) {
        ::tcflush(fd, TCIOFLUSH);
        SimDevice::Bootloader script;
        script.requests = 1;
        device.startBootloader(script);
        const auto delay = std::chrono::microseconds(delayUs(random));
        const Clock::time_point at = Clock::now();
        device.send("g", delay);
        char c = 0;
        while (c != 'g' && ::read(fd, &c, 1) == 1) {
        }
        const Clock::time_point readAt = Clock::now();
        const char reply = 'r';
        if (::write(fd, &reply, 1) != 1)
            break;
        waitForReply(device);
        const std::int64_t greeted = nsOf(at + delay);
        p.read.push_back(double(nsOf(readAt) - greeted) / 1000.0);
        p.reply.push_back(double(device.requestTimings().front().sentNs - greeted) / 1000.0);
    }
    ::close(fd);
    return p;
}

void printPickups(const char *what, const std::vector<double> &values, const Spread &minimal)
{
    const Spread w = spreadOf(values);
    std::printf("  %-30s %s\n  %-30s   beyond the minimal host's median: median %.1f us, p99 %.1f us\n", what,
                spreadText(w, "us").c_str(), "", w.p50 - minimal.p50, w.p99 - minimal.p50);
    std::fflush(stdout);
}

double childrenCpuSeconds()
{
    rusage r{};
    ::getrusage(RUSAGE_CHILDREN, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// corvenna-cli waiting 10 s for a greeting that never comes.
void cliWait(SimDevice &device, const QString &hex)
{
    const double cpu0 = childrenCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    QProcess cli;
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.setStandardErrorFile(QProcess::nullDevice());
    cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--port"),
                                             QString::fromStdString(device.path()), QStringLiteral("--timeout"),
                                             QStringLiteral("10"), hex});
    const bool finished = cli.waitForFinished(60000);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("== corvenna-cli upload --timeout 10, silent device: exit %d after %.2f s, CPU %.2f %% of a core%s\n",
                cli.exitCode(), wall, 100 * (childrenCpuSeconds() - cpu0) / wall, finished ? "" : " [DID NOT END]");
    std::fflush(stdout);
}

double loadAverage()
{
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

} // namespace

int main(int argc, char **argv)
{
    prepareHeadless();
    QApplication app(argc, argv);
    int trials = 40;
    bool cli = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--trials") && i + 1 < argc)
            trials = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--skip-cli"))
            cli = false;
    }

    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("small.hex"));
    writeHexFile(hex, makeImage(16));
    SimDevice device;
    WindowRig rig(device, hex);

    std::printf("== waits of %d polls, silent device (IdlePollPause %lld us; goals: 6-15 s, under 3 %% of a core), "
                "load average %.1f\n",
                PollLimit, (long long)TTarvix::IdlePollPause.count(), loadAverage());
    printWait("greeting wait:", greetingWait(rig));
    printWait("wait for a request in an upload:", requestWait(device, rig));

    std::printf("== events posted during a silent wait (goal: handled within 2 ms)\n");
    std::printf("  %-30s %s\n", "until handled:", spreadText(spreadOf(eventLatencies(rig, 300)), "us").c_str());

    std::printf("== a greeting during the wait, %d trials at random moments (us from the device writing it; goals: "
                "read within 100 us median / 1 ms p99, answered within 0.3 ms median)\n",
                trials);
    const Pickups minimal = minimalPickups(device, trials);
    const Spread minimalRead = spreadOf(minimal.read), minimalReply = spreadOf(minimal.reply);
    std::printf("  %-30s %s\n", "minimal host, read:", spreadText(minimalRead, "us").c_str());
    std::printf("  %-30s %s\n", "minimal host, reply:", spreadText(minimalReply, "us").c_str());
    const Pickups windowed = windowPickups(device, rig, trials);
    printPickups("window, read:", windowed.read, minimalRead);
    printPickups("window, reply:", windowed.reply, minimalReply);
    std::printf("  load average at the end %.1f\n", loadAverage());

    if (cli)
        cliWait(device, hex);
    return 0;
}
