// The latency advice on Windows, with the FTDI driver's devices in the Wine
// prefix's registry (written here, where the driver keeps them): an FTDI
// port's LatencyTimer gives the Device Manager's steps, a port the driver
// doesn't know the general advice.
#include <QSettings>
#include <QtTest>

#include "comport.h"
#include "latencyadvice.h"

using bootproto::LatencyAdvice;
using namespace std::chrono_literals;

namespace {

const QString kDevices = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
const QString kAdapter = QStringLiteral("VID_0403+PID_6001+CORV0001");

// 16 ms between requests, Sampled + 1 of them, for an upload of 1535.
QStringList adviceFor(const QString &port)
{
    TComPort com;
    com.Port = port;
    com.BaudRate = br115200;
    LatencyAdvice advice(com, 1535);
    QStringList said;
    LatencyAdvice::Clock::time_point at{};
    for (int i = 0; i <= LatencyAdvice::Sampled; ++i, at += 16ms) {
        for (const std::string &line : advice.requestCame(i, at))
            said << QString::fromStdString(line);
    }
    return said;
}

} // namespace

class TestWinLatency : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { QSettings(kDevices, QSettings::NativeFormat).remove(kAdapter); }
    void advice_data();
    void advice();
};

void TestWinLatency::advice_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("latencyTimer"); // the FTDI adapter's, which is COM3; -1: none
    QTest::addColumn<QString>("expected"); // the line after the estimate
    const QString key = kDevices + "\\" + kAdapter + "\\0000\\Device Parameters";
    QTest::newRow("an FTDI port at 16 ms")
        << "COM3" << 16
        << "COM3 is an FTDI adapter whose driver holds the bytes it receives for its Latency Timer, 16 ms (" + key
               + "\\LatencyTimer). At 1 ms it would take about 2 s: in the Device Manager open Ports (COM & LPT), USB "
                 "Serial Port (COM3), Properties, Port Settings, Advanced..., set Latency Timer (msec) to 1, press OK in "
                 "both dialogs and connect again.";
    QTest::newRow("its name as a device path") << "\\\\.\\COM3" << 16 << "COM3 is an FTDI adapter whose driver holds*";
    QTest::newRow("an FTDI port at 1 ms")
        << "COM3" << 1
        << "COM3's adapter hands its bytes on every 1 ms already: the time goes to the device itself or to a USB chip "
           "on the board (many boards forward through one on a timer of its own).";
    QTest::newRow("another port")
        << "COM12" << 16
        << "The time goes to something between COM12 and the device: a USB serial adapter's latency timer (for an FTDI "
           "adapter: Device Manager, Ports (COM & LPT), the port's Properties, Port Settings, Advanced..., Latency Timer "
           "(msec)), a USB chip on the board, or the device itself. At 1 ms per request it would take about 2 s.";
}

void TestWinLatency::advice()
{
    QFETCH(QString, port);
    QFETCH(int, latencyTimer);
    QFETCH(QString, expected);
    {
        QSettings devices(kDevices, QSettings::NativeFormat);
        devices.setValue(kAdapter + "/0000/Device Parameters/PortName", "COM3");
        devices.setValue(kAdapter + "/0000/Device Parameters/LatencyTimer", latencyTimer);
        devices.sync();
        QCOMPARE(devices.status(), QSettings::NoError);
    }
    const QStringList said = adviceFor(port);
    QCOMPARE(said.size(), 2);
    QVERIFY2(said[0].endsWith("this upload will take about 25 s."), qPrintable(said[0]));
    if (expected.endsWith('*'))
        QVERIFY2(said[1].startsWith(expected.chopped(1)), qPrintable(said[1]));
    else
        QCOMPARE(said[1], expected);
}

QTEST_GUILESS_MAIN(TestWinLatency)
#include "test_winlatency.moc"
