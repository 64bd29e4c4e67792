#include "simgang.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often a device that has not been answered greets again.
constexpr auto kGreetEvery = std::chrono::milliseconds(20);
// A write the pty refused (the program isn't reading) is tried again after this.
constexpr auto kRetry = std::chrono::milliseconds(1);

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string("SimGang: ") + what + ": " + std::strerror(errno));
}

std::int64_t ns(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// epoll's tag of a descriptor: the device's number and which of its two it is.
constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);
std::uint64_t tagOf(std::size_t board, bool timer) { return std::uint64_t(board) * 2 + (timer ? 1 : 0); }

struct Device {
    SimGang::Board script;
    int master = -1;
    int slave = -1; // held open so the master never sees the program's close as a hang-up
    int timer = -1;
    std::string path;
    enum class Phase { Greeting,
                       Asking,
                       Done,
                       HungUp } phase = Phase::Greeting;
    std::size_t sent = 0;        // requests written
    bool awaitingAnswer = false; // the latest request is written and unanswered
    bool requestDue = false;     // the next request waits for its timer
    Clock::time_point txFree{};  // the wire is free again from here
    Clock::time_point dueAt{};   // when the pending request is due
    SimGang::Result result;      // guarded by State::lock
};

} // namespace

struct SimGang::State {
    std::vector<Device> devices;
    Clock::duration charTime{};
    int epoll = -1;
    int wake = -1;
    std::thread thread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stop = false;

    void run();
    void arm(Device &d, Clock::time_point at);
    void onTimer(Device &d);
    void onReadable(Device &d);
    void onBytes(Device &d, const std::uint8_t *buf, std::size_t n);
    bool writeChar(Device &d, char c);
    void hangUp(Device &d);
};

void SimGang::State::arm(Device &d, Clock::time_point at)
{
    itimerspec due{};
    const std::int64_t t = std::max<std::int64_t>(ns(at), 1); // 0 would disarm
    due.it_value.tv_sec = time_t(t / 1'000'000'000);
    due.it_value.tv_nsec = long(t % 1'000'000'000);
    // steady_clock is CLOCK_MONOTONIC here; a deadline already past fires at once.
    ::timerfd_settime(d.timer, TFD_TIMER_ABSTIME, &due, nullptr);
}

bool SimGang::State::writeChar(Device &d, char c)
{
    ssize_t n;
    do
        n = ::write(d.master, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        d.txFree = Clock::now();
    return n == 1;
}

void SimGang::State::hangUp(Device &d)
{
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, d.master, nullptr);
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, d.timer, nullptr);
    ::close(d.master);
    ::close(d.slave);
    d.master = d.slave = -1;
    d.phase = Device::Phase::HungUp;
    std::lock_guard g(lock);
    d.result.hungUp = true;
    changed.notify_all();
}

void SimGang::State::onTimer(Device &d)
{
    // Edge-triggered: a new expiry is a new event, so the count need not be read.
    switch (d.phase) {
    case Device::Phase::Greeting:
        writeChar(d, 'g');
        arm(d, Clock::now() + kGreetEvery);
        return;
    case Device::Phase::Asking:
        if (!d.requestDue)
            return;
        if (!writeChar(d, d.sent % 2 == 0 ? 'y' : 'x')) {
            arm(d, Clock::now() + kRetry);
            return;
        }
        ++d.sent;
        d.requestDue = false;
        d.awaitingAnswer = true;
        {
            std::lock_guard g(lock);
            d.result.lateNs += ns(d.txFree) - ns(d.dueAt);
        }
        return;
    case Device::Phase::Done:
    case Device::Phase::HungUp:
        return;
    }
}

void SimGang::State::onReadable(Device &d)
{
    // Edge-triggered: every arrival is an event of its own, so one read that
    // doesn't fill the buffer has taken all there was. (Each poll of a pty
    // takes a lock the kernel shares between all ptys; this saves one per
    // answer.)
    std::uint8_t buf[512];
    ssize_t n;
    do {
        n = ::read(d.master, buf, sizeof buf);
        if (n > 0)
            onBytes(d, buf, std::size_t(n));
    } while (n == ssize_t(sizeof buf) && d.master >= 0);
}

void SimGang::State::onBytes(Device &d, const std::uint8_t *buf, std::size_t n)
{
    const Clock::time_point now = Clock::now();
    // The byte needed its own time on the wire before the device saw it;
    // the request then needs its own before the program sees it.
    const Clock::time_point nextAt = std::max(now + charTime, d.txFree) + charTime;
    bool hangUpNow = false;
    {
        std::lock_guard g(lock);
        Result &r = d.result;
        r.received.insert(r.received.end(), buf, buf + n);
        for (std::size_t i = 0; i < n; ++i) {
            if (d.phase == Device::Phase::Greeting && buf[i] == 'r') {
                r.replyNs = ns(now);
                d.phase = Device::Phase::Asking;
            } else if (d.phase == Device::Phase::Asking && d.awaitingAnswer) {
                d.awaitingAnswer = false;
                ++r.answers;
                r.lastAnswerNs = ns(now);
                r.roundTripNs += ns(now) - ns(d.txFree);
                if (r.answers >= d.script.hangUpAfter) {
                    hangUpNow = true;
                    break;
                }
            } else {
                continue;
            }
            if (d.sent < d.script.requests)
                d.requestDue = true;
            else
                d.phase = Device::Phase::Done;
        }
        changed.notify_all();
    }
    if (hangUpNow)
        hangUp(d);
    else if (d.requestDue) {
        d.dueAt = nextAt;
        arm(d, nextAt);
    }
}

void SimGang::State::run()
{
    // Timers may fire this late; the default 50 µs of slack would be a
    // third of a character at 115200.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                std::lock_guard g(lock);
                if (stop)
                    return;
                continue;
            }
            Device &d = devices[std::size_t(tag / 2)];
            if (d.master < 0)
                continue;
            if (tag % 2)
                onTimer(d);
            else
                onReadable(d);
        }
    }
}

SimGang::SimGang(const std::vector<Board> &boards, int baud) : s(std::make_unique<State>())
{
    s->charTime = baud > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / baud))
                           : Clock::duration{};
    s->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->epoll < 0 || s->wake < 0)
        fail("epoll/eventfd");
    epoll_event wakeEvent{EPOLLIN, {}};
    wakeEvent.data.u64 = kWakeTag;
    ::epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->wake, &wakeEvent);

    s->devices.resize(boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        Device &d = s->devices[i];
        d.script = boards[i];
        d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (d.master < 0 || ::grantpt(d.master) != 0 || ::unlockpt(d.master) != 0)
            fail("posix_openpt");
        d.path = ::ptsname(d.master);
        d.slave = ::open(d.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (d.slave < 0)
            fail("open slave");
        // Raw, so the kernel neither echoes nor translates before the
        // program sets the line up itself.
        termios t;
        if (::tcgetattr(d.slave, &t) != 0)
            fail("tcgetattr");
        ::cfmakeraw(&t);
        if (::tcsetattr(d.slave, TCSANOW, &t) != 0)
            fail("tcsetattr");
        d.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (d.timer < 0)
            fail("timerfd_create");
        epoll_event readable{EPOLLIN | EPOLLET, {}};
        readable.data.u64 = tagOf(i, false);
        epoll_event timer{EPOLLIN | EPOLLET, {}};
        timer.data.u64 = tagOf(i, true);
        if (::epoll_ctl(s->epoll, EPOLL_CTL_ADD, d.master, &readable) != 0
            || ::epoll_ctl(s->epoll, EPOLL_CTL_ADD, d.timer, &timer) != 0)
            fail("epoll_ctl");
        if (d.script.greets)
            s->arm(d, Clock::now());
        else
            d.phase = Device::Phase::Done;
    }
    s->thread = std::thread([this] { s->run(); });
}

SimGang::~SimGang()
{
    {
        std::lock_guard g(s->lock);
        s->stop = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof one);
    s->thread.join();
    for (Device &d : s->devices) {
        for (int fd : {d.master, d.slave, d.timer})
            if (fd >= 0)
                ::close(fd);
    }
    ::close(s->wake);
    ::close(s->epoll);
}

std::size_t SimGang::size() const { return s->devices.size(); }

std::string SimGang::path(std::size_t board) const { return s->devices.at(board).path; }

SimGang::Result SimGang::result(std::size_t board) const
{
    std::lock_guard g(s->lock);
    return s->devices.at(board).result;
}

bool SimGang::waitForReceived(std::size_t board, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(s->lock);
    const Result &r = s->devices.at(board).result;
    return s->changed.wait_for(g, timeout, [&] { return r.received.size() >= count; });
}

double SimGang::cpuSeconds() const
{
    clockid_t clock;
    timespec t{};
    if (::pthread_getcpuclockid(s->thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
