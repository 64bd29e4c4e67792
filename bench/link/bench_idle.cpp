// The idle wait: how long the window's greeting wait of 327,680 polls lasts
// when the device stays silent, how much CPU the program uses meanwhile, and
// how soon a greeting that does come is answered (greeting written by the
// device → reply read back, less the same for a minimal host).
//
// Each figure is taken with the UI thread's timer slack as the program has
// it (the kernel's 50 us unless the port sets it) and with a slack of 1 us.
//
// Also the same wait in `corvenna-cli upload`, which blocks in the port.
//
// bench_idle [--sweep] [--no-lumps] [--trials N]
//   --sweep     the wait's length and CPU for a range of pauses (32,768 polls each, scaled)
//   --no-lumps  leave out the pause taken in lumps (see lumpedPause below)
#include "benchsupport.h"

#include "comled.h"
#include "comport.h"
#include "simdevice.h"
#include "tarvix.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/prctl.h>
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

// A greeting wait with a silent device; `stopAt` polls ends it early by
// closing the port (the wait then ends as after a second click).
WaitCost silentWait(WindowRig &rig, int stopAt, std::function<void(int)> eachPoll = {})
{
    int polls = 0;
    TTarvix &window = rig.window();
    const double cpu0 = processCpuSeconds(), thread0 = threadCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    rig.connect(-1us, [&](int count) {
        polls = count;
        if (eachPoll)
            eachPoll(count);
        if (count == stopAt)
            window.ComPort1->close();
    });
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    WaitCost cost;
    cost.wallSeconds = wall;
    cost.processCpu = (processCpuSeconds() - cpu0) / wall;
    cost.threadCpu = (threadCpuSeconds() - thread0) / wall;
    cost.polls = polls;
    rig.disconnect();
    return cost;
}

void printWait(const char *what, const WaitCost &c)
{
    const double scale = double(PollLimit) / c.polls;
    std::printf("  %-52s %6d polls in %6.2f s (%.1f us a poll; %d polls: %5.1f s), CPU %4.1f %% process, %4.1f %% UI thread\n",
                what, c.polls, c.wallSeconds, c.wallSeconds / c.polls * 1e6, PollLimit, c.wallSeconds * scale,
                100 * c.processCpu, 100 * c.threadCpu);
    std::fflush(stdout);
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

// Through the window, `trials` times, the greeting at a random moment of
// the wait. The poll observer sees the greeting right after the read only
// when no lamp repaints in between, so `read` means something only with the
// receive lamp unbound.
Pickups windowPickups(SimDevice &device, WindowRig &rig, int trials, std::function<void(int)> eachPoll = {})
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayUs(1000, 3000);
    Pickups p;
    TTarvix &window = rig.window();
    for (int i = 0; i < trials; ++i) {
        SimDevice::Bootloader script;
        script.requests = 1;
        device.startBootloader(script);
        const auto delay = std::chrono::microseconds(delayUs(random));
        Clock::time_point readAt{};
        const bool connected = rig.connect(delay, [&](int count) {
            if (readAt == Clock::time_point{} && window.LastReceived == "g")
                readAt = Clock::now();
            if (eachPoll)
                eachPoll(count);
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
    std::uniform_int_distribution<int> delayUs(1000, 3000);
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
    std::printf("  %-46s %s; less the minimal host's median: median %.1f us, p99 %.1f us\n", what,
                spreadText(w, "us").c_str(), w.p50 - minimal.p50, w.p99 - minimal.p50);
    std::fflush(stdout);
}

// A pause taken in lumps: every empty poll owes `pause`, and once a lump of
// `lump` is owed the poll waits for it (or for a character) and pays what
// the wait really took, overshoot included. The wait's length stays what
// the pause says while the costly wake-ups become rarer; a character still
// ends the wait at once. Played here from the poll observer, with the
// window's own pause off.
std::function<void(int)> lumpedPause(TTarvix &window, std::chrono::nanoseconds pause, std::chrono::nanoseconds lump)
{
    auto owed = std::make_shared<std::chrono::nanoseconds>(0);
    return [&window, pause, lump, owed](int) {
        if (!window.LastReceived.empty()) {
            *owed = {};
            return;
        }
        *owed += pause;
        if (*owed < lump)
            return;
        const Clock::time_point start = Clock::now();
        window.ComPort1->waitForReadable(std::chrono::duration_cast<std::chrono::microseconds>(*owed));
        *owed -= Clock::now() - start;
        *owed = std::max(*owed, -lump);
    };
}

// The slack the port's short waits would ask for.
constexpr unsigned long kFineSlack = 1000;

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

unsigned long timerSlackNs() { return (unsigned long)::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }

} // namespace

int main(int argc, char **argv)
{
    prepareHeadless();
    QApplication app(argc, argv);
    bool sweep = false, lumps = true;
    int trials = 40;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sweep"))
            sweep = true;
        else if (!std::strcmp(argv[i], "--no-lumps"))
            lumps = false;
        else if (!std::strcmp(argv[i], "--trials") && i + 1 < argc)
            trials = std::atoi(argv[++i]);
    }

    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("small.hex"));
    writeHexFile(hex, makeImage(16));
    SimDevice device;
    WindowRig rig(device, hex);
    TTarvix &window = rig.window();
    const unsigned long programSlack = timerSlackNs();
    const auto pause = TTarvix::IdlePollPause;

    std::printf("== greeting wait of %d polls, silent device, IdlePollPause %lld us\n", PollLimit,
                (long long)pause.count());
    char what[96];
    std::snprintf(what, sizeof what, "timer slack %lu ns (as the program runs):", programSlack);
    printWait(what, silentWait(rig, 0));
    ::prctl(PR_SET_TIMERSLACK, kFineSlack, 0, 0, 0);
    printWait("timer slack 1000 ns:", silentWait(rig, 0));

    std::printf("== a greeting during the wait, %d trials at random moments (us from the device writing it)\n", trials);
    const Pickups minimal = minimalPickups(device, trials);
    const Spread minimalRead = spreadOf(minimal.read), minimalReply = spreadOf(minimal.reply);
    std::printf("  %-46s %s\n", "minimal host, read:", spreadText(minimalRead, "us").c_str());
    std::printf("  %-46s %s\n", "minimal host, reply back at the device:", spreadText(minimalReply, "us").c_str());
    for (unsigned long slack : {kFineSlack, programSlack}) {
        ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
        std::snprintf(what, sizeof what, "window as built, slack %lu ns, reply:", slack);
        printPickups(what, windowPickups(device, rig, trials).reply, minimalReply);
        // Without the lamps the observer runs right after the read.
        window.ComLedRx->setComPort(nullptr);
        window.ComLedTx->setComPort(nullptr);
        const Pickups bare = windowPickups(device, rig, trials);
        window.ComLedRx->setComPort(window.ComPort1);
        window.ComLedTx->setComPort(window.ComPort1);
        std::snprintf(what, sizeof what, "window, lamps unbound, slack %lu ns, read:", slack);
        printPickups(what, bare.read, minimalRead);
        std::snprintf(what, sizeof what, "window, lamps unbound, slack %lu ns, reply:", slack);
        printPickups(what, bare.reply, minimalReply);
    }
    ::prctl(PR_SET_TIMERSLACK, programSlack, 0, 0, 0);

    if (sweep) {
        std::printf("== pauses, 32,768 polls each\n");
        for (unsigned long slack : {programSlack, kFineSlack}) {
            ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
            for (int us : {1, 5, 10, 14, 16, 18, 20, 22, 24, 26, 28, 30}) {
                window.setIdlePollPause(std::chrono::microseconds(us));
                std::snprintf(what, sizeof what, "slack %lu ns, pause %d us:", slack, us);
                printWait(what, silentWait(rig, PollLimit / 10));
            }
        }
        window.setIdlePollPause(pause);
        ::prctl(PR_SET_TIMERSLACK, programSlack, 0, 0, 0);
    }

    cliWait(device, hex);

    if (lumps) {
        // What an average pause of 23 us taken in lumps of 300 us gives.
        const auto lumpPause = 23us, lump = 300us;
        std::printf("== pause of %lld us taken in lumps of %lld us (window's own pause off)\n",
                    (long long)lumpPause.count(), (long long)lump.count());
        window.setIdlePollPause(0us);
        for (unsigned long slack : {programSlack, kFineSlack}) {
            ::prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
            std::snprintf(what, sizeof what, "timer slack %lu ns:", slack);
            printWait(what, silentWait(rig, 0, lumpedPause(window, lumpPause, lump)));
            window.ComLedRx->setComPort(nullptr);
            window.ComLedTx->setComPort(nullptr);
            std::snprintf(what, sizeof what, "lamps unbound, slack %lu ns, read:", slack);
            printPickups(what, windowPickups(device, rig, trials, lumpedPause(window, lumpPause, lump)).read,
                         minimalRead);
            window.ComLedRx->setComPort(window.ComPort1);
            window.ComLedTx->setComPort(window.ComPort1);
        }
        // The receive lamp and the window's lamp handler each pass through
        // the event loop on every empty read; with one pass a poll instead
        // (the lamp unbound, the observer processing events) and lumps of a
        // 27 us pause:
        window.ComLedRx->setComPort(nullptr);
        const auto onePass = lumpedPause(window, 27us, lump);
        printWait("one event pass a poll, 27 us in lumps, slack 1000 ns:", silentWait(rig, 0, [&onePass](int count) {
                      QCoreApplication::processEvents();
                      onePass(count);
                  }));
        // And with an event pass at most once a millisecond (the window
        // still repaints and takes clicks a thousand times a second):
        Clock::time_point lastPass{};
        const auto rarePasses = lumpedPause(window, 29us, lump);
        printWait("event pass each ms, 29 us in lumps, slack 1000 ns:", silentWait(rig, 0, [&](int count) {
                      const Clock::time_point now = Clock::now();
                      if (now - lastPass >= 1ms) {
                          lastPass = now;
                          QCoreApplication::processEvents();
                      }
                      rarePasses(count);
                  }));
        window.ComLedRx->setComPort(window.ComPort1);
        window.setIdlePollPause(pause);
        ::prctl(PR_SET_TIMERSLACK, programSlack, 0, 0, 0);
    }
    return 0;
}
