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

// The line's next `count` characters, or fewer when it stays quiet for 300 ms.
QByteArray readLine(int fd, int count)
{
    QByteArray got;
    char c;
    while (got.size() < count && ::read(fd, &c, 1) == 1)
        got += c;
    return got;
}

std::uint16_t xmodem(const QByteArray &bytes)
{
    std::uint16_t crc = 0;
    for (const char byte : bytes) {
        crc ^= std::uint16_t(std::uint8_t(byte) << 8);
        for (int i = 0; i < 8; ++i)
            crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

QByteArray big16(std::uint16_t v)
{
    QByteArray bytes;
    bytes += char(v >> 8);
    bytes += char(v & 0xFF);
    return bytes;
}
QByteArray checked(const QByteArray &text) { return text + QByteArray::number(xmodem(text), 16).toUpper().rightJustified(4, '0'); }
} // namespace

class TestSimDevice : public QObject {
    Q_OBJECT
private slots:
    void bootloaderScript_data();
    void bootloaderScript();
    void pacedLikeAUart();
    void blockMode();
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

// The block-mode script, driven by a bare host: the announcement, the
// ready message, the requests (1 .. COUNT-1 and then 0, no more in flight
// than it may have) and the confirmation, every check as written out by hand.
void TestSimDevice::blockMode()
{
    SimDevice device;
    SimDevice::BlockBootloader script;
    script.inFlight = 2;
    script.greetAfter = std::chrono::milliseconds(0);
    device.startBlockBootloader(script);
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY);
    termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 3;
    ::tcsetattr(fd, TCSANOW, &t);

    QCOMPARE(readLine(fd, 24), QByteArray("{11E950F0080007C00C040}g"));
    (void)!::write(fd, "F", 1);
    QCOMPARE(readLine(fd, 5), QByteArray("A58E5"));
    QByteArray image(300, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 13);
    const QByteArray length("\x00\x01\x2C", 3);
    const QByteArray start = "S" + length + big16(xmodem(image));
    (void)!::write(fd, (start + big16(xmodem(start.mid(1)))).constData(), 8);
    // Two in flight: the third request waits for the first block.
    QCOMPARE(readLine(fd, 100), checked("N0001") + checked("N0002"));
    const auto block = [&](int index) {
        const QByteArray bytes = big16(std::uint16_t(index)) + image.mid(index * 128, 128).leftJustified(128, char(0xFF));
        return bytes + big16(xmodem(bytes));
    };
    (void)!::write(fd, block(1).constData(), 132);
    QCOMPARE(readLine(fd, 9), checked("N0000"));
    (void)!::write(fd, block(2).constData(), 132);
    (void)!::write(fd, block(0).constData(), 132);
    QCOMPARE(readLine(fd, 100), checked("V00012C" + QByteArray::number(xmodem(image), 16).toUpper().rightJustified(4, '0')));
    ::close(fd);
    QVERIFY(device.waitForBlockDone(1s));
    const SimDevice::BlockOutcome outcome = device.blockOutcome();
    QVERIFY(outcome.confirmed);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(outcome.image.data()), qsizetype(outcome.image.size())), image);
    QCOMPARE(outcome.requests, 3);
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "test_simdevice.moc"
