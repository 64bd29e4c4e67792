#include "usbadapter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

namespace {

using Clock = UsbAdapter::Clock;

// An FTDI chip's USB packet: 64 bytes, two of them its modem status.
constexpr std::size_t kPacket = 62;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("UsbAdapter: " + what + ": " + std::strerror(errno));
}

bool sameLine(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
           && a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b)
           && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

void makeRaw(int fd)
{
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        fail("tcsetattr");
}

// One direction of the relay: what came in and waits to be written on.
struct Lane {
    std::deque<std::uint8_t> out;
    std::size_t count = 0; // bytes that came in so far
    std::string recent;    // the last bytes, for markers
};

struct FlipState {
    UsbAdapter::Flip flip;
    std::optional<std::size_t> base; // the flip's direction's count where its index 0 is
    bool done = false;
};

} // namespace

struct UsbAdapter::State {
    Options options;
    int host = -1;      // pty master: the program has the slave
    int hostSlave = -1; // held open unless hostCloseHangsUp
    int device = -1;
    int wake = -1;
    std::string path;
    termios startLine{};
    std::thread thread;
    Clock::time_point start;

    Lane toDevice, toHost;
    std::size_t released = 0; // bytes at the front of toHost.out that may go
    std::optional<Clock::time_point> releaseAt;
    std::vector<FlipState> flips;
    std::size_t longestMarker = 0;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stop = false;
    bool unplugAsked = false;
    bool gone = false;
    std::size_t flipsDone = 0;

    void wakeUp() const
    {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void run();
    bool step();
    void takeIn(Direction d, const std::uint8_t *bytes, ssize_t n);
    std::uint8_t damage(Direction d, std::uint8_t byte, std::size_t index);
    void noteMarkers(Direction d, Lane &lane);
    Clock::time_point nextTick(Clock::time_point t) const;
    void release(Clock::time_point now);
    bool readFrom(int fd, Direction d);
    bool writeTo(int fd, Lane &lane, std::size_t upTo);
    void drainToHost();
    void closeAll();
};

Clock::time_point UsbAdapter::State::nextTick(Clock::time_point t) const
{
    const auto period = Clock::duration(options.latency);
    return start + ((t - start) / period + 1) * period;
}

std::uint8_t UsbAdapter::State::damage(Direction d, std::uint8_t byte, std::size_t index)
{
    for (FlipState &f : flips) {
        if (f.done || f.flip.direction != d || !f.base || index != *f.base + f.flip.index)
            continue;
        byte ^= f.flip.mask;
        f.done = true;
        std::lock_guard g(lock);
        ++flipsDone;
    }
    return byte;
}

void UsbAdapter::State::noteMarkers(Direction d, Lane &lane)
{
    if (longestMarker == 0)
        return;
    if (lane.recent.size() > longestMarker)
        lane.recent.erase(0, lane.recent.size() - longestMarker);
    for (FlipState &f : flips) {
        if (f.base || f.flip.markerDirection != d)
            continue;
        const std::string &m = f.flip.marker;
        if (lane.recent.size() >= m.size() && lane.recent.compare(lane.recent.size() - m.size(), m.size(), m) == 0)
            f.base = (f.flip.direction == Direction::ToDevice ? toDevice : toHost).count;
    }
}

void UsbAdapter::State::takeIn(Direction d, const std::uint8_t *bytes, ssize_t n)
{
    Lane &lane = d == Direction::ToDevice ? toDevice : toHost;
    for (ssize_t i = 0; i < n; ++i) {
        const std::uint8_t byte = damage(d, bytes[i], lane.count);
        ++lane.count;
        lane.out.push_back(byte);
        // Markers match what the sender sent, not what the noise made of it.
        lane.recent.push_back(char(bytes[i]));
        noteMarkers(d, lane);
    }
}

void UsbAdapter::State::release(Clock::time_point now)
{
    if (options.latency.count() == 0) {
        released = toHost.out.size();
        return;
    }
    // Full packets go at once; the rest waits for the tick after the first
    // of them came in.
    while (toHost.out.size() - released >= kPacket)
        released += kPacket;
    if (released == toHost.out.size()) {
        releaseAt.reset();
        return;
    }
    if (!releaseAt)
        releaseAt = nextTick(now);
    if (now >= *releaseAt) {
        released = toHost.out.size();
        releaseAt.reset();
    }
}

// False when the other end has hung up.
bool UsbAdapter::State::readFrom(int fd, Direction d)
{
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        takeIn(d, buf, n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// False when the other end has hung up.
bool UsbAdapter::State::writeTo(int fd, Lane &lane, std::size_t upTo)
{
    while (upTo > 0) {
        std::uint8_t buf[4096];
        const std::size_t n = std::min(upTo, sizeof buf);
        std::copy_n(lane.out.begin(), n, buf);
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0)
            return errno == EAGAIN || errno == EINTR;
        lane.out.erase(lane.out.begin(), lane.out.begin() + w);
        upTo -= std::size_t(w);
        if (&lane == &toHost)
            released -= std::size_t(w);
    }
    return true;
}

// What the device sent before it went still reaches the program: a hang-up
// would drop what the program has not read yet, so it waits (a while) for
// the program to read it. The pty hands written bytes on to the reading
// side a moment later, so the line counts as read only once it has been
// empty twice in a row.
void UsbAdapter::State::drainToHost()
{
    released = toHost.out.size();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(1);
    int emptyLooks = 0;
    while (Clock::now() < giveUp && emptyLooks < 2) {
        if (!writeTo(host, toHost, released))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int unread = 0;
        const bool empty = released == 0 && (hostSlave < 0 || ::ioctl(hostSlave, FIONREAD, &unread) != 0 || unread == 0);
        emptyLooks = empty ? emptyLooks + 1 : 0;
    }
}

void UsbAdapter::State::closeAll()
{
    for (int *fd : {&host, &hostSlave, &device}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    std::lock_guard g(lock);
    gone = true;
    changed.notify_all();
}

// One round of the relay; false once both sides are closed.
bool UsbAdapter::State::step()
{
    Clock::time_point now = Clock::now();
    release(now);
    pollfd p[3] = {
        {wake, POLLIN, 0},
        {host, short(POLLIN | (released > 0 ? POLLOUT : 0)), 0},
        {device, short(POLLIN | (!toDevice.out.empty() ? POLLOUT : 0)), 0},
    };
    timespec ts{};
    const timespec *timeout = nullptr;
    if (releaseAt) {
        const auto wait = std::max<Clock::duration>(*releaseAt - now, {});
        const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts.tv_sec = time_t(nsec / 1'000'000'000);
        ts.tv_nsec = long(nsec % 1'000'000'000);
        timeout = &ts;
    }
    if (::ppoll(p, 3, timeout, nullptr) < 0 && errno != EINTR)
        fail("ppoll");
    if (p[0].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
        std::lock_guard g(lock);
        if (stop || unplugAsked)
            return false;
    }
    bool deviceUp = true, hostUp = true;
    if (p[2].revents & (POLLIN | POLLHUP | POLLERR))
        deviceUp = readFrom(device, Direction::ToHost);
    if (p[1].revents & POLLIN)
        hostUp = readFrom(host, Direction::ToDevice);
    else if (p[1].revents & (POLLHUP | POLLERR))
        hostUp = !options.hostCloseHangsUp;
    if (!deviceUp) {
        drainToHost();
        return false;
    }
    release(Clock::now());
    if (released > 0)
        hostUp = writeTo(host, toHost, released) && hostUp;
    if (!toDevice.out.empty())
        deviceUp = writeTo(device, toDevice, toDevice.out.size());
    return hostUp && deviceUp;
}

void UsbAdapter::State::run()
{
    try {
        while (step()) {
        }
    } catch (const std::exception &) {
        // A relay that can't go on is an adapter pulled out.
    }
    closeAll();
}

UsbAdapter::UsbAdapter(const std::string &devicePath, Options options) : s(std::make_unique<State>())
{
    s->options = std::move(options);
    for (const Flip &f : s->options.flips) {
        FlipState state{f, {}, false};
        if (f.marker.empty())
            state.base = 0;
        s->longestMarker = std::max(s->longestMarker, f.marker.size());
        s->flips.push_back(state);
    }
    s->device = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->device < 0)
        fail("open " + devicePath);
    makeRaw(s->device);
    s->host = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->host < 0)
        fail("posix_openpt");
    if (::grantpt(s->host) != 0 || ::unlockpt(s->host) != 0)
        fail("grantpt/unlockpt");
    s->path = ::ptsname(s->host);
    // Raw until the program sets the line up, set through the master: a
    // pty whose slave was never opened shows no hang-up, so with
    // hostCloseHangsUp the slave is never opened here at all.
    makeRaw(s->host);
    if (::tcgetattr(s->host, &s->startLine) != 0)
        fail("tcgetattr");
    if (!s->options.hostCloseHangsUp) {
        // Held open, it keeps the program's closes from showing as hang-ups.
        s->hostSlave = ::open(s->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s->hostSlave < 0)
            fail("open " + s->path);
    }
    s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake < 0)
        fail("eventfd");
    s->start = Clock::now();
    s->thread = std::thread([this] { s->run(); });
}

UsbAdapter::~UsbAdapter()
{
    {
        std::lock_guard g(s->lock);
        s->stop = true;
    }
    s->wakeUp();
    s->thread.join();
    ::close(s->wake);
}

std::string UsbAdapter::path() const { return s->path; }

UsbAdapter::Clock::time_point UsbAdapter::tickOrigin() const { return s->start; }

termios UsbAdapter::hostLineSettings() const
{
    std::lock_guard g(s->lock);
    termios t{};
    if (!s->gone)
        ::tcgetattr(s->host, &t);
    return t;
}

bool UsbAdapter::waitForHostSetUp(std::chrono::milliseconds timeout) const
{
    const Clock::time_point giveUp = Clock::now() + timeout;
    while (sameLine(hostLineSettings(), s->startLine)) {
        if (Clock::now() > giveUp || hungUp())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t UsbAdapter::flipsDone() const
{
    std::lock_guard g(s->lock);
    return s->flipsDone;
}

bool UsbAdapter::hungUp() const
{
    std::lock_guard g(s->lock);
    return s->gone;
}

bool UsbAdapter::waitForHangUp(std::chrono::milliseconds timeout) const
{
    std::unique_lock g(s->lock);
    return s->changed.wait_for(g, timeout, [this] { return s->gone; });
}

void UsbAdapter::unplug()
{
    {
        std::lock_guard g(s->lock);
        s->unplugAsked = true;
    }
    s->wakeUp();
    waitForHangUp(std::chrono::seconds(10));
}

namespace {

bool parseDirection(std::string_view text, UsbAdapter::Direction &d)
{
    if (text == "to-device")
        d = UsbAdapter::Direction::ToDevice;
    else if (text == "to-host")
        d = UsbAdapter::Direction::ToHost;
    else
        return false;
    return true;
}

bool parseNumber(std::string_view text, unsigned long long &value)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

bool UsbAdapter::parseFlip(std::string_view text, Flip &flip)
{
    std::vector<std::string_view> fields;
    for (int i = 0; i < 4; ++i) {
        const std::size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(colon + 1);
        if (i == 3)
            break;
    }
    if (fields.size() == 4)
        fields.push_back(text); // the marker may hold colons
    if (fields.size() != 3 && fields.size() != 5)
        return false;
    Flip f;
    unsigned long long index = 0, mask = 0;
    if (!parseDirection(fields[0], f.direction) || !parseNumber(fields[1], index) || !parseNumber(fields[2], mask)
        || mask == 0 || mask > 0xFF)
        return false;
    f.index = std::size_t(index);
    f.mask = std::uint8_t(mask);
    if (fields.size() == 5) {
        if (!parseDirection(fields[3], f.markerDirection) || fields[4].empty())
            return false;
        f.marker = std::string(fields[4]);
    }
    flip = f;
    return true;
}
