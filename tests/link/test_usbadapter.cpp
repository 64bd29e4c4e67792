// The simulated USB adapter between a bare host and the simulated device, so
// the upload tests and benchmarks through it can trust its timing, its noise
// and its hang-ups.
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "simdevice.h"
#include "usbadapter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The program's end of the adapter: raw, non-blocking.
class Host {
public:
    explicit Host(const std::string &path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        termios t{};
        if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Host() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads what comes within `timeout`; empty on timeout, nullopt on a
    // hang-up.
    std::optional<QByteArray> read(std::chrono::milliseconds timeout)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0)
            return QByteArray();
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            return QByteArray(buf, n);
        if (n < 0 && errno == EAGAIN)
            return QByteArray();
        return std::nullopt;
    }
    // Reads until `count` bytes came (or 5 s passed); the time each read
    // returned, per byte.
    QByteArray readBytes(int count, std::vector<Clock::time_point> *at = nullptr)
    {
        QByteArray got;
        const Clock::time_point giveUp = Clock::now() + 5s;
        while (got.size() < count && Clock::now() < giveUp) {
            const std::optional<QByteArray> part = read(100ms);
            if (!part)
                break;
            got += *part;
            if (at)
                at->resize(std::size_t(got.size()), Clock::now());
        }
        return got;
    }
    bool write(const QByteArray &bytes) { return ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size(); }

    int fd;
};

QByteArray everyByte()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const QByteArray &a) { return {a.begin(), a.end()}; }

Clock::time_point fromNs(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// A pty for a test to be the device on, without its slave held, so that the
// adapter closing the slave shows here as a hang-up.
struct BarePty {
    BarePty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::grantpt(master);
        ::unlockpt(master);
        path = ::ptsname(master);
    }
    ~BarePty() { ::close(master); }
    bool hungUp(std::chrono::milliseconds timeout) const
    {
        pollfd p{master, POLLIN, 0};
        return ::poll(&p, 1, int(timeout.count())) == 1 && (p.revents & POLLHUP);
    }
    int master;
    std::string path;
};

} // namespace

class TestUsbAdapter : public QObject {
    Q_OBJECT
private slots:
    void passesUnchanged_data();
    void passesUnchanged();
    void roundTrips_data();
    void roundTrips();
    void fullPacketGoesAtOnce();
    void flips_data();
    void flips();
    void hangUps_data();
    void hangUps();
    void parsesFlips_data();
    void parsesFlips();
};

void TestUsbAdapter::passesUnchanged_data()
{
    QTest::addColumn<int>("latency");
    QTest::newRow("0 ms") << 0;
    QTest::newRow("4 ms, in packets and between ticks") << 4;
}

// Every byte value, both ways, in order, nothing added or lost.
void TestUsbAdapter::passesUnchanged()
{
    QFETCH(int, latency);
    SimDevice device;
    UsbAdapter adapter(device.path(), {std::chrono::milliseconds(latency), {}, false});
    Host host(adapter.path());
    const QByteArray bytes = everyByte() + everyByte();
    QVERIFY(host.write(bytes));
    device.send(bytesOf(bytes));
    QCOMPARE(host.readBytes(int(bytes.size())), bytes);
    QVERIFY(device.waitForReceived(std::size_t(bytes.size()), 5s));
    QCOMPARE(device.received(), bytesOf(bytes));
    QCOMPARE(host.read(50ms).value_or("hang-up"), QByteArray());
}

void TestUsbAdapter::roundTrips_data()
{
    QTest::addColumn<int>("latency");
    QTest::addColumn<int>("requests");
    QTest::newRow("0 ms") << 0 << 50;
    QTest::newRow("4 ms") << 4 << 50;
    QTest::newRow("16 ms") << 16 << 20;
}

// The bootloader's requests, each sent once the answer to the one before
// came: with a latency each must wait for a tick of its own, never less,
// and none waits much longer than a tick.
void TestUsbAdapter::roundTrips()
{
    QFETCH(int, latency);
    QFETCH(int, requests);
    SimDevice device;
    UsbAdapter adapter(device.path(), {std::chrono::milliseconds(latency), {}, false});
    Host host(adapter.path());
    device.startBootloader({std::size_t(requests)});
    device.send("g");
    std::vector<Clock::time_point> arrived;
    int answered = 0;
    const Clock::time_point giveUp = Clock::now() + 20s;
    while (answered < requests && Clock::now() < giveUp) {
        const std::optional<QByteArray> got = host.read(100ms);
        QVERIFY(got);
        for (const char c : *got) {
            if (c == 'g') {
                QVERIFY(host.write("r"));
            } else {
                arrived.push_back(Clock::now());
                QVERIFY(host.write("A"));
                ++answered;
            }
        }
    }
    QVERIFY(device.waitForBootloaderDone(5s));
    const std::vector<SimDevice::RequestTiming> timings = device.requestTimings();
    QCOMPARE(int(timings.size()), requests);
    const auto tick = std::chrono::milliseconds(latency);
    for (int i = 0; i < requests; ++i) {
        const auto held = arrived[std::size_t(i)] - fromNs(timings[std::size_t(i)].sentNs);
        QVERIFY2(held < tick + 250ms, qPrintable(QStringLiteral("request %1 held %2 µs").arg(i).arg(std::chrono::duration_cast<std::chrono::microseconds>(held).count())));
    }
    const auto total = fromNs(timings.back().answeredNs) - fromNs(timings.front().sentNs);
    if (latency > 0)
        QVERIFY2(total >= (requests - 1) * tick, "a request went before its tick");
    else
        QVERIFY2(total < (requests - 1) * 4ms, "bytes held without a latency");
}

// Bytes that fill a USB packet go at once; the rest wait for the tick.
void TestUsbAdapter::fullPacketGoesAtOnce()
{
    const auto latency = 400ms;
    SimDevice device;
    UsbAdapter adapter(device.path(), {latency, {}, false});
    Host host(adapter.path());
    // Just after a tick, so the next one is far.
    const auto sinceOrigin = Clock::now() - adapter.tickOrigin();
    const Clock::time_point nextTick = adapter.tickOrigin() + (sinceOrigin / latency + 1) * latency;
    std::this_thread::sleep_until(nextTick + 20ms);
    QByteArray bytes = everyByte().left(62 + 10);
    device.send(bytesOf(bytes));
    std::vector<Clock::time_point> at;
    QCOMPARE(host.readBytes(int(bytes.size()), &at), bytes);
    QVERIFY2(at[61] < nextTick + latency - 20ms, "a full packet waited for the tick");
    QVERIFY2(at[62] >= nextTick + latency, "the rest went before the tick");
}

void TestUsbAdapter::flips_data()
{
    using D = UsbAdapter::Direction;
    QTest::addColumn<QList<UsbAdapter::Flip>>("flips");
    QTest::addColumn<QByteArray>("toDevice"); // what arrives, the host sending "0123456789"
    QTest::addColumn<QByteArray>("toHost");   // the device sending "ABCDEFGHIJ"
    QTest::newRow("to the device, from the start")
        << QList<UsbAdapter::Flip>{{D::ToDevice, 3, 0x01, {}, D::ToHost}} << QByteArray("0122456789")
        << QByteArray("ABCDEFGHIJ");
    QTest::newRow("to the host, first byte, two bits")
        << QList<UsbAdapter::Flip>{{D::ToHost, 0, 0x03, {}, D::ToHost}} << QByteArray("0123456789")
        << QByteArray("BBCDEFGHIJ");
    QTest::newRow("after a marker from the other side")
        << QList<UsbAdapter::Flip>{{D::ToDevice, 2, 0x80, "CD", D::ToHost}} << QByteArray("01\xb2"
                                                                                          "3456789")
        << QByteArray("ABCDEFGHIJ");
    QTest::newRow("after a marker on the same side, and one from the start")
        << QList<UsbAdapter::Flip>{{D::ToHost, 1, 0x20, "EF", D::ToHost}, {D::ToHost, 9, 0x20, {}, D::ToHost}}
        << QByteArray("0123456789") << QByteArray("ABCDEFGhIj");
    QTest::newRow("a marker that never comes")
        << QList<UsbAdapter::Flip>{{D::ToDevice, 0, 0xFF, "ZZ", D::ToHost}} << QByteArray("0123456789")
        << QByteArray("ABCDEFGHIJ");
}

void TestUsbAdapter::flips()
{
    QFETCH(QList<UsbAdapter::Flip>, flips);
    QFETCH(QByteArray, toDevice);
    QFETCH(QByteArray, toHost);
    SimDevice device;
    UsbAdapter adapter(device.path(), {4ms, {flips.begin(), flips.end()}, false});
    Host host(adapter.path());
    // The device's side first, so that a marker in it comes before the
    // host's bytes.
    device.send("ABCDEFGHIJ");
    QCOMPARE(host.readBytes(10), toHost);
    QVERIFY(host.write("0123456789"));
    QVERIFY(device.waitForReceived(10, 5s));
    QCOMPARE(device.received(), bytesOf(toDevice));
    const auto expected = std::size_t(std::count_if(flips.begin(), flips.end(), [](const UsbAdapter::Flip &f) {
        return f.marker != "ZZ";
    }));
    QCOMPARE(adapter.flipsDone(), expected);
}

void TestUsbAdapter::hangUps_data()
{
    QTest::addColumn<QString>("who");
    QTest::newRow("the device, its last bytes still held") << "device";
    QTest::newRow("the program, which hangs up the device") << "program";
    QTest::newRow("pulled out") << "unplug";
    QTest::newRow("the program, and opens it again") << "reopen";
}

void TestUsbAdapter::hangUps()
{
    QFETCH(QString, who);
    BarePty device;
    UsbAdapter adapter(device.path, {200ms, {}, who == "program"});
    auto host = std::make_unique<Host>(adapter.path());
    QVERIFY(host->write("x"));
    char c = 0;
    pollfd p{device.master, POLLIN, 0};
    QVERIFY(::poll(&p, 1, 5000) == 1 && ::read(device.master, &c, 1) == 1 && c == 'x');
    if (who == "device") {
        QVERIFY(::write(device.master, "abc", 3) == 3);
        QTest::qWait(20);
        ::close(device.master);
        device.master = ::posix_openpt(O_RDWR | O_NOCTTY); // for the destructor
        QCOMPARE(host->readBytes(3), QByteArray("abc"));
        QVERIFY(adapter.waitForHangUp(5s));
        QVERIFY(!host->read(1s).has_value());
    } else if (who == "unplug") {
        adapter.unplug();
        QVERIFY(!host->read(1s).has_value());
        QVERIFY(device.hungUp(5s));
    } else {
        host.reset();
        if (who == "program") {
            QVERIFY(adapter.waitForHangUp(5s));
            QVERIFY(device.hungUp(5s));
            return;
        }
        host = std::make_unique<Host>(adapter.path());
        QVERIFY(::write(device.master, "y", 1) == 1);
        QCOMPARE(host->readBytes(1), QByteArray("y"));
        QVERIFY(!adapter.hungUp());
    }
}

void TestUsbAdapter::parsesFlips_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("mask");
    QTest::addColumn<QString>("marker");
    QTest::newRow("from the start") << "to-device:12:0x81" << true << 12 << 0x81 << "";
    QTest::newRow("after a marker holding a colon") << "to-host:0:4:to-device:N:01" << true << 0 << 4 << "N:01";
    QTest::newRow("no mask") << "to-host:3:0" << false << 0 << 0 << "";
    QTest::newRow("mask past a byte") << "to-host:3:0x100" << false << 0 << 0 << "";
    QTest::newRow("no such direction") << "up:3:1" << false << 0 << 0 << "";
    QTest::newRow("marker missing") << "to-host:3:1:to-host:" << false << 0 << 0 << "";
    QTest::newRow("index not a number") << "to-host:x:1" << false << 0 << 0 << "";
}

void TestUsbAdapter::parsesFlips()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    UsbAdapter::Flip flip;
    QCOMPARE(UsbAdapter::parseFlip(text.toStdString(), flip), valid);
    if (!valid)
        return;
    QFETCH(int, index);
    QFETCH(int, mask);
    QFETCH(QString, marker);
    QCOMPARE(int(flip.index), index);
    QCOMPARE(int(flip.mask), mask);
    QCOMPARE(QString::fromStdString(flip.marker), marker);
}

QTEST_GUILESS_MAIN(TestUsbAdapter)
#include "test_usbadapter.moc"
