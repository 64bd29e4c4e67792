// TComPort against a real pty with the simulated device at the other end.
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "comerror.h"
#include "comled.h"
#include "comport.h"
#include "simdevice.h"

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(TComPortSettings)

namespace {

void openOn(TComPort &port, const SimDevice &device)
{
    port.Port = QString::fromStdString(device.path());
    port.open();
}

// Reads until `count` bytes came or nothing more arrives for a while.
QByteArray readUpTo(TComPort &port, int count, std::chrono::milliseconds quiet = 300ms)
{
    QByteArray got;
    QElapsedTimer idle;
    idle.start();
    while (got.size() < count && idle.elapsed() < quiet.count()) {
        char c;
        if (port.readChar(c)) {
            got += c;
            idle.restart();
        } else {
            port.waitForReadable(5ms);
        }
    }
    return got;
}

std::vector<std::uint8_t> allByteValues()
{
    std::vector<std::uint8_t> v(256);
    for (int i = 0; i < 256; ++i)
        v[std::size_t(i)] = std::uint8_t(i);
    return v;
}

template <typename F> TComPortSettings with(F change)
{
    TComPortSettings s;
    change(s);
    return s;
}

// (signal, state) of every lamp change, in order.
struct LampLog : QObject {
    QList<QPair<int, int>> events;
    TComLed conn{lsConn}, rx{lsRx}, tx{lsTx};
    explicit LampLog(TComPort &port)
    {
        for (TComLed *led : {&conn, &rx, &tx}) {
            led->setComPort(&port);
            connect(led, &TComLed::Change, this, [this](TComLed *sender, TLedState state) {
                events.append({int(sender->ledSignal()), int(state)});
            });
        }
    }
};

} // namespace

class TestComPort : public QObject {
    Q_OBJECT
private slots:
    void settingsReachTheTty_data();
    void settingsReachTheTty();
    void lineBitsReachAUart_data();
    void lineBitsReachAUart();
    void endUpdateAppliesToAnOpenPort();
    void nameWithoutSlashOpensUnderDev();
    void openIsExclusive();
    void openFailsAsAWhole_data();
    void openFailsAsAWhole();
    void readCharNeverWaits();
    void waitForReadable();
    void purgeDropsWhatCameBefore();
    void writeTimesOutOnAStalledDevice();
    void everyByteReachesTheDevice_data();
    void everyByteReachesTheDevice();
    void flowControlTakesOnlyItsCharacters_data();
    void flowControlTakesOnlyItsCharacters();
    void discardNull_data();
    void discardNull();
    void lampOrder();
    void notificationsProcessEvents_data();
    void notificationsProcessEvents();
    void ledReportsOffWhenDestroyed();
    void hangUpRaisesWithoutFlooding_data();
    void hangUpRaisesWithoutFlooding();
};

void TestComPort::settingsReachTheTty_data()
{
    QTest::addColumn<TComPortSettings>("settings");
    QTest::addColumn<int>("speed");
    QTest::addColumn<uint>("csize");
    QTest::addColumn<uint>("cflagOn");
    QTest::addColumn<uint>("cflagOff");
    QTest::addColumn<uint>("iflagOn");
    QTest::addColumn<uint>("iflagOff");
    QTest::addColumn<int>("vstart");
    QTest::addColumn<int>("vstop");

    const uint noParity = PARENB | PARODD | CMSPAR;
    QTest::newRow("start values: 8N1, XON/XOFF both ways")
        << TComPortSettings() << 9600 << uint(CS8) << 0u << (noParity | CSTOPB | CRTSCTS)
        << uint(IXON | IXOFF) << uint(IXANY | INPCK | PARMRK) << 0x11 << 0x13;
    QTest::newRow("115200 7E2, no flow control")
        << with([](TComPortSettings &s) {
               s.BaudRate = br115200;
               s.DataBits = dbSeven;
               s.Parity.Bits = prEven;
               s.StopBits = sbTwoStopBits;
               s.FlowControl.SetFlowControl(fcNone);
           })
        << 115200 << uint(CS7) << uint(PARENB | CSTOPB) << uint(PARODD | CMSPAR | CRTSCTS) << 0u
        << uint(IXON | IXOFF | IXANY) << 0x11 << 0x13;
    QTest::newRow("56000 8O1, a speed outside termios' table")
        << with([](TComPortSettings &s) {
               s.BaudRate = br56000;
               s.Parity.Bits = prOdd;
           })
        << 56000 << uint(CS8) << uint(PARENB | PARODD) << uint(CMSPAR | CSTOPB) << 0u << 0u
        << 0x11 << 0x13;
    QTest::newRow("256000") << with([](TComPortSettings &s) { s.BaudRate = br256000; }) << 256000
                            << uint(CS8) << 0u << 0u << 0u << 0u << 0x11 << 0x13;
    QTest::newRow("Custom runs at CustomBaudRate")
        << with([](TComPortSettings &s) {
               s.BaudRate = brCustom;
           })
        << 9600 << uint(CS8) << 0u << 0u << 0u << 0u << 0x11 << 0x13;
    QTest::newRow("5 bits, mark parity, 1.5 stop bits as two")
        << with([](TComPortSettings &s) {
               s.DataBits = dbFive;
               s.Parity.Bits = prMark;
               s.StopBits = sbOne5StopBits;
           })
        << 9600 << uint(CS5) << uint(PARENB | CMSPAR | PARODD | CSTOPB) << 0u << 0u << 0u << 0x11
        << 0x13;
    QTest::newRow("6 bits, space parity")
        << with([](TComPortSettings &s) {
               s.DataBits = dbSix;
               s.Parity.Bits = prSpace;
           })
        << 9600 << uint(CS6) << uint(PARENB | CMSPAR) << uint(PARODD | CSTOPB) << 0u << 0u << 0x11
        << 0x13;
    QTest::newRow("XON/XOFF on output only, own characters")
        << with([](TComPortSettings &s) {
               s.FlowControl.XonXoffIn = false;
               s.FlowControl.XonChar = 'A';
               s.FlowControl.XoffChar = 'B';
           })
        << 9600 << uint(CS8) << 0u << 0u << uint(IXON) << uint(IXOFF | IXANY) << int('A')
        << int('B');
    QTest::newRow("XON/XOFF on input only")
        << with([](TComPortSettings &s) { s.FlowControl.XonXoffOut = false; }) << 9600 << uint(CS8)
        << 0u << 0u << uint(IXOFF) << uint(IXON | IXANY) << 0x11 << 0x13;
    QTest::newRow("hardware flow control")
        << with([](TComPortSettings &s) { s.FlowControl.SetFlowControl(fcHardware); }) << 9600
        << uint(CS8) << uint(CRTSCTS) << 0u << 0u << uint(IXON | IXOFF | IXANY) << 0x11 << 0x13;
    QTest::newRow("CTS output flow without RTS handshake")
        << with([](TComPortSettings &s) {
               s.FlowControl.SetFlowControl(fcNone);
               s.FlowControl.OutCTSFlow = true;
               s.FlowControl.ControlRTS = rtsEnable;
           })
        << 9600 << uint(CS8) << 0u << uint(CRTSCTS) << 0u << 0u << 0x11 << 0x13;
    QTest::newRow("parity checked, faulty bytes dropped")
        << with([](TComPortSettings &s) {
               s.Parity.Bits = prEven;
               s.Parity.Check = true;
           })
        << 9600 << uint(CS8) << uint(PARENB) << 0u << uint(INPCK | IGNPAR) << uint(PARMRK) << 0x11
        << 0x13;
    QTest::newRow("parity checked and replaced")
        << with([](TComPortSettings &s) {
               s.Parity.Bits = prEven;
               s.Parity.Check = true;
               s.Parity.Replace = true;
           })
        << 9600 << uint(CS8) << uint(PARENB) << 0u << uint(INPCK) << uint(IGNPAR | PARMRK) << 0x11
        << 0x13;
}

namespace {
// Compares a tty's settings with a row of the table. `rewritten` names the
// bits the driver decides itself, left out of the comparison.
// A negative `lineSpeed` leaves the speed out.
void checkLine(const termios &t, int lineSpeed, tcflag_t rewritten)
{
    QFETCH(int, speed);
    QFETCH(uint, csize);
    QFETCH(uint, cflagOn);
    QFETCH(uint, cflagOff);
    QFETCH(uint, iflagOn);
    QFETCH(uint, iflagOff);
    QFETCH(int, vstart);
    QFETCH(int, vstop);
    const tcflag_t kept = ~rewritten;
    if (lineSpeed >= 0)
        QCOMPARE(lineSpeed, speed);
    QCOMPARE(uint(t.c_cflag & CSIZE & kept), uint(csize & kept));
    QCOMPARE(uint(t.c_cflag & cflagOn & kept), uint(cflagOn & kept));
    QCOMPARE(uint(t.c_cflag & cflagOff & kept), 0u);
    QCOMPARE(uint(t.c_iflag & iflagOn), iflagOn);
    QCOMPARE(uint(t.c_iflag & iflagOff), 0u);
    QCOMPARE(int(t.c_cc[VSTART]), vstart);
    QCOMPARE(int(t.c_cc[VSTOP]), vstop);
    // Always a raw binary line.
    QCOMPARE(uint(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)), 0u);
    QCOMPARE(uint(t.c_oflag & OPOST), 0u);
    QCOMPARE(uint(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)), 0u);
}
} // namespace

void TestComPort::settingsReachTheTty()
{
    QFETCH(TComPortSettings, settings);
    SimDevice device;
    TComPort port;
    static_cast<TComPortSettings &>(port) = settings;
    openOn(port, device);
    QVERIFY(port.connected());
    // Linux's pty driver forces CS8 and clears PARENB whatever it is given;
    // lineBitsReachAUart checks those on real hardware.
    checkLine(device.lineSettings(), device.lineSpeed(), CSIZE | PARENB);
}

void TestComPort::lineBitsReachAUart_data()
{
    if (qEnvironmentVariableIsEmpty("CORVENNA_TEST_UART"))
        QSKIP("set CORVENNA_TEST_UART to a serial port with nothing attached (e.g. /dev/ttyS0)");
    settingsReachTheTty_data();
}

void TestComPort::lineBitsReachAUart()
{
    const QByteArray uart = qgetenv("CORVENNA_TEST_UART");
    QFETCH(TComPortSettings, settings);
    TComPort port;
    static_cast<TComPortSettings &>(port) = settings;
    port.Port = QString::fromLocal8Bit(uart);
    port.open();
    termios t;
    QCOMPARE(::tcgetattr(int(port.nativeHandle()), &t), 0);
    // The speeds are the pty's business: a 16550 can't run 256000 and its
    // driver quietly picks another.
    checkLine(t, -1, 0);
}

void TestComPort::endUpdateAppliesToAnOpenPort()
{
    SimDevice device;
    TComPort port;
    openOn(port, device);
    port.beginUpdate();
    port.BaudRate = br57600;
    port.FlowControl.SetFlowControl(fcNone);
    QCOMPARE(device.lineSpeed(), 9600); // held back until the update ends
    port.endUpdate();
    QCOMPARE(device.lineSpeed(), 57600);
    QCOMPARE(uint(device.lineSettings().c_iflag & (IXON | IXOFF)), 0u);
}

void TestComPort::nameWithoutSlashOpensUnderDev()
{
    SimDevice device;
    const QString name = QStringLiteral("corvenna-test-%1").arg(QCoreApplication::applicationPid());
    const QByteArray link = QByteArray("/dev/") + name.toLatin1();
    if (::symlink(device.path().c_str(), link.constData()) != 0)
        QSKIP("cannot create a link in /dev here");
    TComPort port;
    port.Port = name;
    bool opened = false;
    try {
        port.open();
        opened = port.connected();
    } catch (const EComPort &) {
    }
    port.close();
    ::unlink(link.constData());
    QVERIFY(opened);
}

// Programs that don't use lock files are kept away by the tty's exclusive
// mode; root bypasses it, so the flag itself is read back.
void TestComPort::openIsExclusive()
{
    SimDevice device;
    TComPort port;
    openOn(port, device);
    QVERIFY(port.connected());
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    int exclusive = 0;
    const int got = ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    QCOMPARE(got, 0);
    QVERIFY(exclusive != 0);
    port.close();
}

void TestComPort::openFailsAsAWhole_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("device held by another port") << true;
    QTest::newRow("device missing") << false;
}

void TestComPort::openFailsAsAWhole()
{
    QFETCH(bool, busy);
    SimDevice device;
    TComPort first;
    if (busy)
        openOn(first, device);
    TComPort port;
    port.Port = busy ? first.Port : QStringLiteral("/dev/corvenna-no-such-device");
    QSignalSpy connection(&port, &TComPort::connectionChanged);
    try {
        port.open();
        QFAIL("open succeeded");
    } catch (const EComPort &e) {
        QCOMPARE(e.code(), 1);
        // A taken lock file stops the open before the system is asked:
        // whatever errno holds then is no reason.
        QCOMPARE(QByteArray(e.what()), busy ? QByteArray("Opening the port failed")
                                            : QByteArray("Opening the port failed: No such file or directory (error 2)"));
        QCOMPARE(port.openFailure().lockHolderPid, busy ? QCoreApplication::applicationPid() : 0);
        QCOMPARE(port.openFailure().deviceExists, busy);
    }
    QVERIFY(!port.connected());
    QCOMPARE(port.nativeHandle(), qintptr(-1));
    QCOMPARE(connection.count(), 0);
    char c;
    QVERIFY(!port.readChar(c)); // a closed port reads nothing and raises nothing
    QCOMPARE(port.write("r", 1), qsizetype(0));
    if (busy) {
        QVERIFY(first.connected());
        device.send("g");
        QCOMPARE(readUpTo(first, 1), QByteArray("g"));
    }
}

void TestComPort::readCharNeverWaits()
{
    SimDevice device;
    TComPort port;
    openOn(port, device);
    device.send("g", 300ms);
    QElapsedTimer clock;
    clock.start();
    char c;
    int polls = 0;
    while (!port.readChar(c) && clock.elapsed() < 5000)
        ++polls;
    QCOMPARE(c, 'g');
    // Thousands of polls passed in the device's 300 ms; a waiting read
    // would have made a handful.
    QVERIFY2(polls > 1000, qPrintable(QString::number(polls)));
}

void TestComPort::waitForReadable()
{
    SimDevice device;
    TComPort port;
    QVERIFY(!port.waitForReadable(1s)); // closed: at once
    openOn(port, device);
    QVERIFY(!port.waitForReadable(20ms));
    device.send("x", 50ms);
    QVERIFY(port.waitForReadable(5s));
    char c;
    QVERIFY(port.readChar(c));
    QCOMPARE(c, 'x');
}

void TestComPort::purgeDropsWhatCameBefore()
{
    SimDevice device;
    TComPort port;
    openOn(port, device);
    device.send("abc");
    QVERIFY(device.waitForSent(2s));
    QVERIFY(port.waitForReadable(1s));
    QCoreApplication::processEvents(); // some of it into QSerialPort's buffer
    device.send("def");
    QVERIFY(device.waitForSent(2s));
    port.purge();
    char c;
    QVERIFY(!port.readChar(c));
    device.send("g");
    QCOMPARE(readUpTo(port, 1), QByteArray("g"));
}

void TestComPort::writeTimesOutOnAStalledDevice()
{
    SimDevice device;
    device.setReading(false);
    TComPort port;
    port.Timeouts.WriteTotalMultiplier = 0;
    port.Timeouts.WriteTotalConstant = 50;
    openOn(port, device);

    // Fill everything the pty can hold.
    const QByteArray block(1 << 20, 'a');
    const qsizetype filled = port.write(block.constData(), block.size());
    QVERIFY(filled > 0);
    QVERIFY(filled < block.size());

    port.Timeouts.WriteTotalMultiplier = 20;
    port.Timeouts.WriteTotalConstant = 100;
    const qsizetype n = 10;
    const qint64 limit = 20 * n + 100;
    QElapsedTimer clock;
    clock.start();
    const qsizetype taken = port.write("0123456789", n);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(taken < n);
    QVERIFY2(elapsed >= limit - 5 && elapsed < limit + 5000, qPrintable(QString::number(elapsed)));

    // The counts are what the driver really took.
    device.setReading(true);
    QVERIFY(device.waitForReceived(std::size_t(filled + taken), 5s));
    QTest::qWait(50);
    QCOMPARE(device.received().size(), std::size_t(filled + taken));
}

void TestComPort::everyByteReachesTheDevice_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("software flow control") << int(fcSoftware);
    QTest::newRow("none") << int(fcNone);
}

void TestComPort::everyByteReachesTheDevice()
{
    QFETCH(int, mode);
    SimDevice device;
    TComPort port;
    port.FlowControl.SetFlowControl(TFlowControl(mode));
    openOn(port, device);
    const std::vector<std::uint8_t> all = allByteValues();
    // One byte per write, as the upload sends them.
    for (std::uint8_t b : all)
        QCOMPARE(port.write(reinterpret_cast<const char *>(&b), 1), qsizetype(1));
    QVERIFY(device.waitForReceived(all.size(), 5s));
    QTest::qWait(20);
    QCOMPARE(device.received(), all);
}

void TestComPort::flowControlTakesOnlyItsCharacters_data()
{
    QTest::addColumn<TComPortSettings>("settings");
    QTest::newRow("XON/XOFF both ways") << TComPortSettings();
    QTest::newRow("none") << with([](TComPortSettings &s) { s.FlowControl.SetFlowControl(fcNone); });
    QTest::newRow("XON/XOFF on input only")
        << with([](TComPortSettings &s) { s.FlowControl.XonXoffOut = false; });
    QTest::newRow("XON/XOFF on output, own characters") << with([](TComPortSettings &s) {
        s.FlowControl.XonXoffIn = false;
        s.FlowControl.XonChar = 'A';
        s.FlowControl.XoffChar = 'B';
    });
}

void TestComPort::flowControlTakesOnlyItsCharacters()
{
    QFETCH(TComPortSettings, settings);
    SimDevice device;
    TComPort port;
    static_cast<TComPortSettings &>(port) = settings;
    openOn(port, device);

    std::vector<std::uint8_t> sent = allByteValues();
    sent.push_back(settings.FlowControl.XonChar); // don't leave the output stopped
    QByteArray expected;
    for (std::uint8_t b : sent) {
        const bool flow = b == settings.FlowControl.XonChar || b == settings.FlowControl.XoffChar;
        if (!(flow && settings.FlowControl.XonXoffOut))
            expected += char(b);
    }
    device.send(sent);
    QCOMPARE(readUpTo(port, int(sent.size())), expected);
    // Output still flows afterwards.
    QCOMPARE(port.write("r", 1), qsizetype(1));
    QVERIFY(device.waitForReceived(1, 2s));
}

void TestComPort::discardNull_data()
{
    QTest::addColumn<bool>("discard");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("kept") << false << QByteArray("\0a\0\0b", 5);
    QTest::newRow("discarded") << true << QByteArray("ab");
}

void TestComPort::discardNull()
{
    QFETCH(bool, discard);
    QFETCH(QByteArray, expected);
    SimDevice device;
    TComPort port;
    port.DiscardNull = discard;
    openOn(port, device);
    device.send(std::string_view("\0a\0\0b", 5));
    QVERIFY(device.waitForSent(2s));
    QCOMPARE(readUpTo(port, 5), expected);
}

void TestComPort::lampOrder()
{
    SimDevice device;
    TComPort port;
    LampLog log(port);
    using E = QList<QPair<int, int>>;
    auto take = [&log] {
        E e = log.events;
        log.events.clear();
        return e;
    };
    char c;

    openOn(port, device);
    QCOMPARE(take(), E({{lsConn, lsOn}}));

    QVERIFY(!port.readChar(c));
    QVERIFY(!port.readChar(c));
    QCOMPARE(take(), E({{lsRx, lsOff}, {lsRx, lsOff}})); // also when already off

    // Read before the event loop saw it: on, then off as the queue is empty.
    device.send("g");
    QVERIFY(port.waitForReadable(2s));
    QVERIFY(port.readChar(c));
    QCOMPARE(take(), E({{lsRx, lsOn}, {lsRx, lsOff}}));

    // Seen by the event loop first; off only with the read that empties it.
    device.send("ab");
    QVERIFY(device.waitForSent(2s));
    QTRY_VERIFY(!log.events.isEmpty());
    QCOMPARE(take(), E({{lsRx, lsOn}}));
    QVERIFY(port.readChar(c));
    QCOMPARE(take(), E());
    QVERIFY(port.readChar(c));
    QCOMPARE(take(), E({{lsRx, lsOff}}));

    QCOMPARE(port.write("r", 1), qsizetype(1));
    QCOMPARE(take(), E({{lsTx, lsOn}})); // off comes from the event loop
    QTRY_VERIFY(!log.events.isEmpty());
    QCOMPARE(take(), E({{lsTx, lsOff}}));

    port.close();
    QCOMPARE(take(), E({{lsConn, lsOff}}));
    QVERIFY(!port.readChar(c));
    QCOMPARE(take(), E());
}

void TestComPort::notificationsProcessEvents_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("open") << "open";
    QTest::newRow("empty read") << "read";
    QTest::newRow("write") << "write";
    QTest::newRow("close") << "close";
}

void TestComPort::notificationsProcessEvents()
{
    QFETCH(QString, action);
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    if (action != QLatin1String("open"))
        port.open();
    LampLog log(port);

    bool timerRan = false;
    bool ranBeforeHandler = false;
    connect(&log.conn, &TComLed::Change, this, [&] { ranBeforeHandler |= timerRan; });
    connect(&log.rx, &TComLed::Change, this, [&] { ranBeforeHandler |= timerRan; });
    connect(&log.tx, &TComLed::Change, this, [&] { ranBeforeHandler |= timerRan; });
    QTimer::singleShot(0, this, [&] { timerRan = true; });

    char c;
    if (action == QLatin1String("open"))
        port.open();
    else if (action == QLatin1String("read"))
        port.readChar(c);
    else if (action == QLatin1String("write"))
        port.write("r", 1);
    else
        port.close();
    QCOMPARE(log.events.size(), 1);
    QVERIFY(!ranBeforeHandler); // the handler comes first ...
    QVERIFY(timerRan);          // ... then the pending events
}

void TestComPort::ledReportsOffWhenDestroyed()
{
    TComPort port;
    QList<int> states;
    {
        TComLed led(lsRx);
        led.setComPort(&port);
        connect(&led, &TComLed::Change, this, [&](TComLed *, TLedState s) { states << int(s); });
        emit port.rxChanged(true);
    }
    QCOMPARE(states, QList<int>({lsOn, lsOff}));
}

void TestComPort::hangUpRaisesWithoutFlooding_data()
{
    QTest::addColumn<bool>("eventsFirst");
    QTest::newRow("event loop sees the hang-up first") << true;
    QTest::newRow("a read sees it first") << false;
}

void TestComPort::hangUpRaisesWithoutFlooding()
{
    QFETCH(bool, eventsFirst);
    SimDevice device;
    TComPort port;
    QSignalSpy connection(&port, &TComPort::connectionChanged);
    openOn(port, device);
    device.hangUp();

    auto readRaises = [&port](int code) {
        try {
            char c;
            port.readChar(c);
        } catch (const EComPort &e) {
            return e.code() == code
                   && QByteArray(e.what()) == "Reading from the port failed: Input/output error (error 5)";
        }
        return false;
    };
    auto eventLoopPasses = [] {
        // With nothing to do the loop sleeps; a flood of errors would make it
        // spin hundreds of thousands of times.
        QTimer wake;
        wake.start(5);
        int passes = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 100) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            ++passes;
        }
        return passes;
    };

    if (eventsFirst) {
        const int passes = eventLoopPasses();
        QVERIFY2(passes < 1000, qPrintable(QString::number(passes)));
    }
    QVERIFY(readRaises(3));
    QVERIFY(readRaises(3)); // every later read, too
    const int passes = eventLoopPasses();
    QVERIFY2(passes < 1000, qPrintable(QString::number(passes)));
    QVERIFY(port.waitForReadable(10s)); // at once: the read reports it
    try {
        port.write("r", 1);
        QFAIL("write succeeded");
    } catch (const EComPort &e) {
        QCOMPARE(e.code(), 2);
    }
    QVERIFY(port.connected());
    QCOMPARE(connection.count(), 1);

    port.close();
    QVERIFY(!port.connected());
    QCOMPARE(connection.count(), 2);
    QCOMPARE(connection.last().at(0).toBool(), false);
    char c;
    QVERIFY(!port.readChar(c));
}

QTEST_GUILESS_MAIN(TestComPort)
#include "test_comport.moc"
