// When the requests' pace is worth a word, and what the word is: the
// estimate, and the adapter's latency timer as a (fake) sysfs tree shows it.
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include "comport.h"
#include "latencyadvice.h"

using bootproto::AdapterTimer;
using bootproto::LatencyAdvice;
using Clock = LatencyAdvice::Clock;
using namespace std::chrono_literals;

namespace {

// A sysfs tree with `port` as a usb-serial adapter of `driver` whose
// latency_timer holds `value` (no file when empty).
bool makeSysfs(const QString &root, const QString &port, const QString &driver, const QByteArray &value)
{
    namespace fs = std::filesystem;
    const fs::path base = root.toStdString();
    const fs::path device = base / "bus/usb-serial/devices" / port.toStdString();
    const fs::path drivers = base / "bus/usb-serial/drivers" / driver.toStdString();
    std::error_code e;
    fs::create_directories(device, e);
    fs::create_directories(drivers, e);
    fs::create_symlink("../../../../bus/usb-serial/drivers/" + driver.toStdString(), device / "driver", e);
    if (e)
        return false;
    if (value.isEmpty())
        return true;
    QFile file(QString::fromStdString((device / "latency_timer").string()));
    return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
}

QStringList lines(const std::vector<std::string> &text)
{
    QStringList list;
    for (const std::string &line : text)
        list << QString::fromStdString(line);
    return list;
}

// Feeds Sampled + 1 requests `gaps` apart (the list repeats) and returns
// what the advice said, from any call.
QStringList feed(LatencyAdvice &advice, const QList<double> &gapsMs, int requests = LatencyAdvice::Sampled + 1)
{
    QStringList said;
    Clock::time_point at{};
    for (int i = 0; i < requests; ++i) {
        said += lines(advice.requestCame(i, at));
        at += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(gapsMs[i % gapsMs.size()]));
    }
    return said;
}

} // namespace

class TestLatencyAdvice : public QObject {
    Q_OBJECT
private slots:
    void decides_data();
    void decides();
    void saysItOnce();
    void sysfs_data();
    void sysfs();
};

void TestLatencyAdvice::decides_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QList<double>>("gapsMs");
    QTest::addColumn<QString>("estimate"); // empty: no advice
    // 1535 requests (a 1 KiB image and the finishing run).
    QTest::newRow("a pty's pace") << 115200 << QList<double>{0.1} << "";
    QTest::newRow("a 1 ms adapter") << 115200 << QList<double>{1.2} << "";
    QTest::newRow("a 4 ms adapter") << 115200 << QList<double>{4.0} << "about 6 s";
    QTest::newRow("a 16 ms adapter") << 115200 << QList<double>{16.0} << "about 25 s";
    QTest::newRow("16 ms, a page write between") << 115200 << QList<double>{16, 16, 16, 16, 16, 16, 16, 200} << "about 25 s";
    // 2.1 ms of each request is the line's own at 9600 baud.
    QTest::newRow("9600 baud, no adapter") << 9600 << QList<double>{2.9} << "";
    QTest::newRow("9600 baud, a 16 ms adapter") << 9600 << QList<double>{16.0} << "about 25 s";
    QTest::newRow("fast, one slow wait") << 115200 << QList<double>{0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 30} << "";
}

void TestLatencyAdvice::decides()
{
    QFETCH(int, baud);
    QFETCH(QList<double>, gapsMs);
    QFETCH(QString, estimate);
    TComPort port;
    port.Port = QStringLiteral("/dev/pts/999999"); // no adapter behind it
    port.BaudRate = baud == 9600 ? br9600 : br115200;
    QTemporaryDir sysfs;
    LatencyAdvice advice(port, 1535, sysfs.path());
    const QStringList said = feed(advice, gapsMs);
    if (estimate.isEmpty()) {
        QCOMPARE(said, QStringList());
        return;
    }
    QCOMPARE(said.size(), 2);
    QVERIFY2(said[0].startsWith("The device's requests come ") && said[0].endsWith(" this upload will take " + estimate + "."),
             qPrintable(said[0]));
    QVERIFY2(said[1].startsWith("The time goes to something between /dev/pts/999999 and the device: a USB serial adapter's "
                                "latency timer (for an FTDI adapter the file /sys/bus/usb-serial/devices/TTY/latency_timer"),
             qPrintable(said[1]));
}

// Slow requests after the first ones are no reason to speak; once said, it
// is not said again.
void TestLatencyAdvice::saysItOnce()
{
    TComPort port;
    port.BaudRate = br115200;
    QTemporaryDir sysfs;
    LatencyAdvice late(port, 1535, sysfs.path());
    QStringList said = feed(late, {0.1}, LatencyAdvice::Sampled + 1);
    said += feed(late, {16.0}, 200);
    QCOMPARE(said, QStringList());

    LatencyAdvice early(port, 1535, sysfs.path());
    QCOMPARE(feed(early, {16.0}).size(), 2);
    Clock::time_point at = Clock::now();
    for (int i = LatencyAdvice::Sampled + 1; i < 100; ++i)
        QVERIFY(early.requestCame(i, at += 16ms).empty());
}

void TestLatencyAdvice::sysfs_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QByteArray>("latencyTimer");
    QTest::addColumn<QStringList>("expected"); // the lines after the estimate; {ROOT} is the tree
    const QString file = "{ROOT}/bus/usb-serial/devices/ttyUSB0/latency_timer";
    QTest::newRow("FTDI at 16 ms")
        << "ftdi_sio" << QByteArray("16\n")
        << QStringList{"ttyUSB0's adapter (ftdi_sio) holds the bytes it receives for its latency timer, 16 ms (" + file
                           + "). At 1 ms it would take about 2 s. Lower it with",
                       "    echo 1 | sudo tee " + file,
                       "until the adapter is plugged in again, or for good with this line in "
                       "/etc/udev/rules.d/99-usb-serial-latency.rules:",
                       "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""};
    QTest::newRow("a timer that can't be read")
        << "ftdi_sio" << QByteArray("x\n")
        << QStringList{"ttyUSB0's adapter (ftdi_sio) holds the bytes it receives for its latency timer (" + file
                           + "). At 1 ms it would take about 2 s. Lower it with",
                       "    echo 1 | sudo tee " + file,
                       "until the adapter is plugged in again, or for good with this line in "
                       "/etc/udev/rules.d/99-usb-serial-latency.rules:",
                       "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""};
    QTest::newRow("already at 1 ms")
        << "ftdi_sio" << QByteArray("1\n")
        << QStringList{"ttyUSB0's adapter hands its bytes on every 1 ms already: the time goes to the device itself or "
                       "to a USB chip on the board (many boards forward through one on a timer of its own)."};
    QTest::newRow("a usb-serial driver without a timer")
        << "cp210x" << QByteArray()
        << QStringList{"The time goes to something between ttyUSB0 (cp210x) and the device: a USB serial adapter's "
                       "latency timer (for an FTDI adapter the file /sys/bus/usb-serial/devices/TTY/latency_timer, as "
                       "root: echo 1 > that file), a USB chip on the board, or the device itself. At 1 ms per request "
                       "it would take about 2 s."};
}

void TestLatencyAdvice::sysfs()
{
    QFETCH(QString, driver);
    QFETCH(QByteArray, latencyTimer);
    QFETCH(QStringList, expected);
    QTemporaryDir root;
    QVERIFY(makeSysfs(root.path(), "ttyUSB0", driver, latencyTimer));
    if (latencyTimer.isEmpty()) {
        // The driver's name comes from the tty's class entry then.
        namespace fs = std::filesystem;
        const fs::path tty = root.path().toStdString() + "/class/tty/ttyUSB0/device";
        fs::create_directories(tty);
        fs::create_symlink("../../../bus/usb-serial/drivers/" + driver.toStdString(), tty / "driver");
    }
    TComPort port;
    port.Port = QStringLiteral("ttyUSB0");
    port.BaudRate = br115200;
    LatencyAdvice advice(port, 1535, root.path());
    const QStringList said = feed(advice, {16.0});
    QVERIFY(!said.isEmpty());
    for (QString &line : expected)
        line.replace("{ROOT}", root.path());
    QCOMPARE(said.mid(1), expected);
}

QTEST_GUILESS_MAIN(TestLatencyAdvice)
#include "test_latencyadvice.moc"
