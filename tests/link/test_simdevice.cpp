// The simulated device's bootloader script, driven by a bare host on the
// pty, so the handshake and upload tests can trust what it asks for.
#include <QtTest>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "simdevice.h"

using namespace std::chrono_literals;

namespace {
// Opens the device's line raw, replies "r" to the greeting and answers
// every other byte with `answer`, until `quietMs` pass without one. Returns
// what the device sent.
QByteArray answerRequests(const SimDevice &device, char answer, int quietMs = 200)
{
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY);
    termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = quietMs / 100;
    ::tcsetattr(fd, TCSANOW, &t);
    QByteArray seen;
    char c;
    while (::read(fd, &c, 1) == 1) {
        seen += c;
        (void)!::write(fd, c == 'g' ? "r" : &answer, 1);
    }
    ::close(fd);
    return seen;
}
} // namespace

class TestSimDevice : public QObject {
    Q_OBJECT
private slots:
    void bootloaderScript_data();
    void bootloaderScript();
    void pacedLikeAUart();
};

void TestSimDevice::bootloaderScript_data()
{
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("silentAfter");
    QTest::addColumn<int>("wrongAt");
    QTest::addColumn<QByteArray>("expected");
    const int never = -1;
    QTest::newRow("y and x in turn") << 5 << never << never << QByteArray("yxyxy");
    QTest::newRow("none") << 0 << never << never << QByteArray();
    QTest::newRow("goes silent") << 6 << 3 << never << QByteArray("yxy");
    QTest::newRow("wrong request") << 4 << never << 2 << QByteArray("yx?x");
}

void TestSimDevice::bootloaderScript()
{
    QFETCH(int, requests);
    QFETCH(int, silentAfter);
    QFETCH(int, wrongAt);
    QFETCH(QByteArray, expected);
    SimDevice device;
    SimDevice::Bootloader script;
    script.requests = std::size_t(requests);
    if (silentAfter >= 0)
        script.silentAfter = std::size_t(silentAfter);
    if (wrongAt >= 0)
        script.wrongAt = std::size_t(wrongAt);
    device.startBootloader(script);
    device.send("g");

    const QByteArray seen = answerRequests(device, '\x5a');
    QCOMPARE(seen, QByteArray("g") + expected);
    QVERIFY(device.waitForBootloaderDone(1s));
    QCOMPARE(device.requestsSent(), std::size_t(expected.size()));
    // The host's "r" and one answer per request, in order.
    std::vector<std::uint8_t> want{'r'};
    want.insert(want.end(), std::size_t(expected.size()), 0x5a);
    QCOMPARE(device.received(), want);
    const auto timings = device.requestTimings();
    QCOMPARE(timings.size(), std::size_t(expected.size()));
    for (std::size_t i = 0; i < timings.size(); ++i) {
        QVERIFY(timings[i].answeredNs > timings[i].sentNs);
        if (i > 0)
            QVERIFY(timings[i].sentNs > timings[i - 1].answeredNs); // one at a time
    }
}

void TestSimDevice::pacedLikeAUart()
{
    // 20 request/answer pairs at 9600 baud are 40 characters of 10 bits on
    // the wire: at least 41.7 ms, however fast the host is.
    SimDevice device;
    device.setBaud(9600);
    device.startBootloader({20});
    device.send("g");
    const QByteArray seen = answerRequests(device, 'a');
    QVERIFY(device.waitForBootloaderDone(1s));
    QCOMPARE(seen.size(), 21);
    const auto timings = device.requestTimings();
    const double wireNs = (timings.back().answeredNs - timings.front().sentNs);
    // From the first request to the last answer: 19 answers and 19 requests
    // crossed the line in between.
    QVERIFY2(wireNs >= 38 * 10 / 9600.0 * 1e9, qPrintable(QString::number(wireNs / 1e6)));
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "test_simdevice.moc"
