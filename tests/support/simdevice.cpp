#include "simdevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "simdevice_speed.h"

namespace {

using Clock = SimDevice::Clock;

// Sleeps overshoot by tens of microseconds; the last stretch of a wait spins.
constexpr auto kSpin = std::chrono::microseconds(200);

std::int64_t ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("SimDevice: ") + what + ": " + std::strerror(errno));
}

struct OutByte {
    std::uint8_t byte;
    Clock::duration delay;    // after the previous byte went out
    Clock::time_point queued; // not before this (plus the delay)
    long request;             // bootloader request number, or -1
};

} // namespace

struct SimDevice::State {
    int master = -1;
    int slave = -1; // held open so the master never sees the program's close as a hang-up
    int wake = -1;
    std::string path;
    std::thread thread;

    // Shared with the test's thread.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stop = false;
    bool reading = true;
    bool hangUpAsked = false;
    int baud = 0;
    std::deque<OutByte> incoming;
    std::optional<Bootloader> newScript;
    std::size_t outstanding = 0;
    std::vector<std::uint8_t> received;
    std::vector<RequestTiming> timings;
    std::size_t requestsSent = 0;
    bool bootloaderDone = false;

    // The device thread's own.
    std::deque<OutByte> out;
    std::optional<Clock::time_point> headAt;
    Clock::time_point txFree{};
    Clock::duration charTime{};
    Bootloader script;
    enum class Boot { Off,
                      WaitReply,
                      WaitAnswer,
                      Done } boot = Boot::Off;
    std::size_t sent = 0;
    std::size_t answered = 0;
    // The holdAfter fault: reading has stopped; XOFF goes once an answer waits.
    bool holding = false;
    bool xoffDue = false;

    void sendXoffOnceAnswerWaits();

    void wakeUp() const
    {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void run();
    void takeCommands();
    void writeHead();
    void readLine();
    void queueRequest(Clock::time_point arrived);
    void onByte(std::uint8_t byte, Clock::time_point when);
};

void SimDevice::State::takeCommands()
{
    std::lock_guard g(lock);
    while (!incoming.empty()) {
        out.push_back(incoming.front());
        incoming.pop_front();
    }
    charTime = baud > 0 ? std::chrono::duration_cast<Clock::duration>(
                   std::chrono::nanoseconds(10'000'000'000LL / baud))
                        : Clock::duration{};
    if (newScript) {
        script = *newScript;
        holding = xoffDue = false;
        newScript.reset();
        boot = Boot::WaitReply;
        sent = answered = 0;
        timings.clear();
        requestsSent = 0;
        bootloaderDone = false;
    }
    if (hangUpAsked && master >= 0) {
        ::close(master);
        ::close(slave);
        master = slave = -1;
        outstanding -= out.size();
        out.clear();
        headAt.reset();
        changed.notify_all();
    }
}

void SimDevice::State::writeHead()
{
    const OutByte head = out.front();
    while (Clock::now() < *headAt) {
    }
    if (head.request >= 0 && std::size_t(head.request) == script.signalBefore && script.signalTo > 0) {
        (void)::kill(script.signalTo, script.signalNumber);
        script.signalTo = 0; // once, also when the write below must be tried again
        if (script.signalled)
            script.signalled->store(true);
    }
    ssize_t n;
    do
        n = ::write(master, &head.byte, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return; // the program isn't reading; try again shortly
    const Clock::time_point t = Clock::now();
    txFree = t;
    out.pop_front();
    headAt.reset();
    std::lock_guard g(lock);
    --outstanding;
    if (head.request >= 0) {
        timings[std::size_t(head.request)].sentNs = ns(t);
        ++requestsSent;
        if (std::size_t(head.request) == script.holdAfter)
            holding = xoffDue = true;
    }
    changed.notify_all();
}

void SimDevice::State::sendXoffOnceAnswerWaits()
{
    int waiting = 0;
    if (!xoffDue || ::ioctl(master, FIONREAD, &waiting) != 0 || waiting == 0)
        return;
    xoffDue = false;
    out.push_back({0x13, {}, Clock::now(), -1});
    std::lock_guard g(lock);
    ++outstanding;
}

void SimDevice::State::queueRequest(Clock::time_point arrived)
{
    const std::size_t i = sent++;
    char c = i % 2 == 0 ? 'y' : 'x';
    if (i == script.wrongAt)
        c = script.wrongChar;
    if (i == script.xoffBefore) {
        out.push_back({0x13, {}, arrived + charTime, -1});
        std::lock_guard g(lock);
        ++outstanding;
    }
    // The answer needed its own time on the wire before the device saw it.
    out.push_back({std::uint8_t(c), {}, arrived + charTime, long(i)});
    std::lock_guard g(lock);
    timings.push_back({});
    ++outstanding;
}

void SimDevice::State::onByte(std::uint8_t byte, Clock::time_point when)
{
    switch (boot) {
    case Boot::Off:
    case Boot::Done:
        return;
    case Boot::WaitReply:
        if (byte != 'r')
            return;
        break;
    case Boot::WaitAnswer: {
        std::lock_guard g(lock);
        timings[answered].answeredNs = ns(when);
        ++answered;
        break;
    }
    }
    if (sent < script.requests && sent < script.silentAfter) {
        boot = Boot::WaitAnswer;
        queueRequest(when);
        return;
    }
    boot = Boot::Done;
    std::lock_guard g(lock);
    bootloaderDone = true;
    changed.notify_all();
}

void SimDevice::State::readLine()
{
    std::uint8_t buf[512];
    ssize_t n;
    Clock::time_point t;
    {
        // Read and kept under one lock: writtenByProgram() never finds bytes
        // that have left the line but are not yet counted.
        std::lock_guard g(lock);
        n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            return;
        t = Clock::now();
        received.insert(received.end(), buf, buf + n);
        changed.notify_all();
    }
    for (ssize_t i = 0; i < n; ++i)
        onByte(buf[i], t);
}

void SimDevice::State::run()
{
    for (;;) {
        bool readNow;
        {
            std::lock_guard g(lock);
            if (stop)
                return;
            readNow = reading;
        }
        takeCommands();
        readNow = readNow && !holding;
        if (master < 0) {
            // Hung up: only a stop or the end is left to wait for.
            pollfd p{wake, POLLIN, 0};
            ::poll(&p, 1, -1);
            std::uint64_t v;
            (void)!::read(wake, &v, sizeof v);
            continue;
        }
        if (master >= 0)
            sendXoffOnceAnswerWaits();
        if (!out.empty() && !headAt)
            headAt = std::max(out.front().queued, txFree) + out.front().delay + charTime;

        Clock::time_point now = Clock::now();
        const bool gated = headAt && out.front().request >= 0 && std::size_t(out.front().request) == script.gatedRequest
                           && script.gate && !script.gate->load();
        if (gated) {
            if (script.atGate)
                script.atGate->store(true);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        if (headAt && now + kSpin >= *headAt) {
            writeHead();
            if (headAt) // refused by a full pty: give the program a moment
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        pollfd p[2] = {{wake, POLLIN, 0}, {master, short(readNow ? POLLIN : 0), 0}};
        timespec ts{};
        const timespec *timeout = nullptr;
        if (xoffDue) {
            ts.tv_nsec = 1'000'000; // looks for the answer every millisecond
            timeout = &ts;
        } else if (headAt) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*headAt - kSpin - now);
            ts.tv_sec = time_t(wait.count() / 1'000'000'000);
            ts.tv_nsec = long(wait.count() % 1'000'000'000);
            timeout = &ts;
        }
        if (::ppoll(p, 2, timeout, nullptr) < 0)
            continue;
        if (p[0].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(wake, &v, sizeof v);
        }
        // Whatever the test asked for before the program wrote must be in
        // force when its bytes are seen.
        takeCommands();
        if (master >= 0 && (p[1].revents & POLLIN))
            readLine();
    }
}

SimDevice::SimDevice() : s(std::make_unique<State>())
{
    s->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->master < 0)
        fail("posix_openpt");
    if (::grantpt(s->master) != 0 || ::unlockpt(s->master) != 0)
        fail("grantpt/unlockpt");
    s->path = ::ptsname(s->master);
    s->slave = ::open(s->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->slave < 0)
        fail("open slave");
    // Raw, so the kernel neither echoes nor translates before the program
    // sets the line up itself.
    termios t;
    if (::tcgetattr(s->slave, &t) != 0)
        fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(s->slave, TCSANOW, &t) != 0)
        fail("tcsetattr");
    s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake < 0)
        fail("eventfd");
    s->thread = std::thread([this] { s->run(); });
}

SimDevice::~SimDevice()
{
    {
        std::lock_guard g(s->lock);
        s->stop = true;
    }
    s->wakeUp();
    s->thread.join();
    if (s->master >= 0)
        ::close(s->master);
    if (s->slave >= 0)
        ::close(s->slave);
    ::close(s->wake);
}

std::string SimDevice::path() const { return s->path; }

void SimDevice::setBaud(int baud)
{
    std::lock_guard g(s->lock);
    s->baud = baud;
    s->wakeUp();
}

void SimDevice::send(std::string_view bytes, std::chrono::microseconds delay)
{
    send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), delay);
}

void SimDevice::send(const std::vector<std::uint8_t> &bytes, std::chrono::microseconds delay)
{
    std::lock_guard g(s->lock);
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        s->incoming.push_back({bytes[i], i == 0 ? Clock::duration(delay) : Clock::duration{},
                               now, -1});
    s->outstanding += bytes.size();
    s->wakeUp();
}

void SimDevice::setReading(bool reading)
{
    std::lock_guard g(s->lock);
    s->reading = reading;
    s->wakeUp();
}

void SimDevice::hangUp()
{
    std::unique_lock g(s->lock);
    s->hangUpAsked = true;
    s->wakeUp();
    s->changed.wait(g, [this] { return s->master < 0; });
}

void SimDevice::startBootloader(const Bootloader &script)
{
    std::lock_guard g(s->lock);
    s->newScript = script;
    s->wakeUp();
}

std::vector<std::uint8_t> SimDevice::received() const
{
    std::lock_guard g(s->lock);
    return s->received;
}

std::size_t SimDevice::writtenByProgram() const
{
    std::lock_guard g(s->lock);
    int waiting = 0;
    if (s->master >= 0 && ::ioctl(s->master, FIONREAD, &waiting) != 0)
        waiting = 0;
    return s->received.size() + std::size_t(waiting);
}

bool SimDevice::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(s->lock);
    return s->changed.wait_for(g, timeout, [&] { return s->received.size() >= count; });
}

bool SimDevice::waitForSent(std::chrono::milliseconds timeout) const
{
    std::unique_lock g(s->lock);
    return s->changed.wait_for(g, timeout, [&] { return s->outstanding == 0; });
}

std::size_t SimDevice::requestsSent() const
{
    std::lock_guard g(s->lock);
    return s->requestsSent;
}

std::vector<SimDevice::RequestTiming> SimDevice::requestTimings() const
{
    std::lock_guard g(s->lock);
    return s->timings;
}

bool SimDevice::waitForBootloaderDone(std::chrono::milliseconds timeout) const
{
    std::unique_lock g(s->lock);
    return s->changed.wait_for(g, timeout, [&] { return s->bootloaderDone; });
}

termios SimDevice::lineSettings() const
{
    std::lock_guard g(s->lock);
    termios t{};
    if (s->master >= 0)
        ::tcgetattr(s->master, &t);
    return t;
}

int SimDevice::lineSpeed() const
{
    std::lock_guard g(s->lock);
    return s->master >= 0 ? simdevice::lineSpeedOf(s->master) : -1;
}
