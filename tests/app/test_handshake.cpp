// "Connect" through the real window against a simulated device on a pty:
// the greeting wait, its end by greeting, by timeout and by a second click,
// and an open that fails with the reason why; how soon a click is handled
// while a wait (greeting or request) gets nothing, how long a silent wait
// lasts and what it costs, and what time in a handler counts for.
#include "devicerig.h"

#include "asuser.h"

#include <atomic>
#include <ctime>
#include <thread>

using rig::DeviceRig;
using rig::ModalWatch;

class TestHandshake : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void greeting_data();
    void greeting();
    void notAGreeting_data();
    void notAGreeting();
    void replyHeldByXoff();
    void bytesBeforeClickArePurged();
    void secondClickDisconnects();
    void openFailure_data();
    void openFailure();
    void permissionDeniedAsUser();
    void greetingAtPoll_data();
    void greetingAtPoll();
    void clickDuringSilentWait_data();
    void clickDuringSilentWait();
    void silentWaitLength();
    void blockedHandlerInWait();
};

namespace {

std::chrono::nanoseconds threadCpuTime()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

void TestHandshake::initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

void TestHandshake::greeting_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("g") << QByteArray("g");
    QTest::newRow("x, y, then g") << QByteArray("xyg");
    QTest::newRow("the reply and a capital first") << QByteArray("rGg");
    QTest::newRow("g, then a request too early") << QByteArray("gy");
}

void TestHandshake::greeting()
{
    QFETCH(QByteArray, sent);
    DeviceRig r;
    QVERIFY(r.complete());
    for (int i = 0; i < 200; ++i) // left over from an earlier upload, more than fit
        r.terminal->appendByteLine(TerminalView::EvenRequestLine, 0x12);
    r.terminal->showPending();
    QVERIFY(r.terminal->verticalScrollBar()->maximum() > 0);
    for (int i = 0; i < 20; ++i) // enough for the history to scroll
        r.history->appendPlainText(QStringLiteral("Earlier line %1.").arg(i));
    r.markHistory();
    ModalWatch modals;

    bool uploadEnabledDuringWait = true;
    QString captionDuringWait;
    r.win->setPollObserver([&](int count) {
        if (count == 1) {
            uploadEnabledDuringWait = r.upload->isEnabled();
            captionDuringWait = r.connect->text();
            r.device.send(std::string_view(sent.constData(), std::size_t(sent.size())));
        }
    });
    // The history's last line and the terminal when the first byte goes out.
    QString lastLineAtSend;
    int terminalLinesAtSend = -1;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && lastLineAtSend.isEmpty()) {
            lastLineAtSend = r.allHistory().last();
            terminalLinesAtSend = r.terminal->lineCount();
        }
    });

    r.click(r.connect);

    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected."}));
    QCOMPARE(lastLineAtSend, QString("Connected."));
    QCOMPARE(terminalLinesAtSend, 0);
    // Once the click is handled the history shows its new last line at the bottom.
    const QPoint bottomLeft(4, r.history->viewport()->height() - 4);
    QCOMPARE(r.history->cursorForPosition(bottomLeft).block().text(), QString("Connected."));
    QCOMPARE(r.history->verticalScrollBar()->value(), r.history->verticalScrollBar()->maximum());
    QVERIFY(r.device.waitForReceived(1, std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(1));
    QCOMPARE(r.device.received(), rig::bytes("r"));
    QVERIFY(!uploadEnabledDuringWait);
    QCOMPARE(captionDuringWait, QString("Waiting... Disconnect"));
    QCOMPARE(r.connect->text(), QString("Disconnect"));
    QVERIFY(r.upload->isEnabled());
    QVERIFY(r.win->ComPort1->connected());
    QCOMPARE(r.terminal->lineCount(), 0);
    QCOMPARE(r.terminal->verticalScrollBar()->maximum(), 0); // the view followed the clear
    // Lamp changes held back while the reply was due show with the next frame:
    // a byte still unread keeps the receive lamp lit.
    QTRY_COMPARE(r.win->findChild<QWidget *>("RxOn")->isVisible(), sent.endsWith('y'));
    QVERIFY(r.win->findChild<QWidget *>("ConnectedOn")->isVisible());
    QVERIFY(modals.seen.isEmpty());

    // The same button now closes the port.
    r.markHistory();
    r.terminal->appendByteLine(TerminalView::OddRequestLine, 0x34);
    r.click(r.connect);
    QCOMPARE(r.newHistory(), QStringList({"Disconnected."}));
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.terminal->lineCount(), 0);
}

void TestHandshake::notAGreeting_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("x") << QByteArray("x");
    QTest::newRow("the reply") << QByteArray("r");
    QTest::newRow("line noise") << QByteArray("\x00\xFF\x80yxG \x7F\x01", 9);
}

// Bytes that come during the wait but are no greeting: each is read and
// dropped, and the wait runs on to its limit without a reply.
void TestHandshake::notAGreeting()
{
    QFETCH(QByteArray, sent);
    DeviceRig r;
    QVERIFY(r.complete());
    r.win->setIdlePollPause(std::chrono::microseconds(0));
    QByteArray read;
    r.win->setPollObserver([&](int count) {
        if (count == 1)
            r.device.send(std::string_view(sent.constData(), std::size_t(sent.size())));
        if (!r.win->LastReceived.empty())
            read += QByteArray::fromStdString(r.win->LastReceived);
    });

    r.click(r.connect);

    QCOMPARE(read, sent);
    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
    QCOMPARE(r.win->PollCount, PollLimit);
    QVERIFY(r.nothingMoreThan(0));
    QVERIFY(!r.win->ComPort1->connected());
}

// An XOFF and no XON ahead of the greeting holds the reply: the write gives
// up, and the history says why and what to try.
void TestHandshake::replyHeldByXoff()
{
    DeviceRig r;
    QVERIFY(r.complete());
    ModalWatch modals;
    r.win->setPollObserver([&r](int count) {
        if (count == 1)
            r.device.send("\x13g");
    });
    r.click(r.connect);
    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected.",
                                          "Error: the device did not take the reply \"r\" (write timeout): output is "
                                          "held by flow control (the device sent XOFF and no XON). If the bootloader "
                                          "doesn't use XON/XOFF, choose Flow control \"None\" in Change Settings."}));
    QVERIFY(r.nothingMoreThan(0));
    QVERIFY(modals.seen.isEmpty());
}

void TestHandshake::bytesBeforeClickArePurged()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.device.send("g");
    QVERIFY(r.device.waitForSent(std::chrono::seconds(2)));
    r.win->setIdlePollPause(std::chrono::microseconds(0));

    r.click(r.connect);

    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
    QCOMPARE(r.win->PollCount, PollLimit);
    QVERIFY(r.nothingMoreThan(0));
    QVERIFY(!r.win->ComPort1->connected());
}

void TestHandshake::secondClickDisconnects()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.terminal->appendByteLine(TerminalView::EvenRequestLine, 0x56);
    r.win->setPollObserver([&](int count) {
        if (count == 100)
            QTimer::singleShot(0, r.connect, [&] { r.click(r.connect); });
    });
    int pollsAtClose = -1;
    QObject::connect(r.win->ComPort1, &TComPort::connectionChanged, r.win.get(), [&](bool on) {
        if (!on)
            pollsAtClose = r.win->PollCount;
    });

    r.click(r.connect);

    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
    QVERIFY(pollsAtClose >= 100);
    QCOMPARE(r.win->PollCount, pollsAtClose); // the wait ended without a further poll
    QCOMPARE(r.connect->text(), QString("Connect"));
    QCOMPARE(r.terminal->lineCount(), 0);
    QVERIFY(r.upload->isEnabled());
    QVERIFY(!r.win->ComPort1->connected());
    QVERIFY(r.nothingMoreThan(0));
}

void TestHandshake::openFailure_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("busy"); // the device's path, already opened elsewhere
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing COM1") << "COM1" << false
                                  << "Not present: /dev/COM1 does not exist; the board may be unplugged.";
    QTest::newRow("missing path") << "/dev/pts/no-such-tty" << false
                                  << "Not present: /dev/pts/no-such-tty does not exist; the program that provides it "
                                     "(a simulator or bridge) may have stopped.";
    QTest::newRow("not a tty") << "/dev/null" << false
                               << "Not a serial port: /dev/null is not a terminal device (Inappropriate ioctl for device).";
    // The lock file names this very process.
    QTest::newRow("busy") << QString() << true
                          << "In use: {port} is held by test_handshake (process "
                                 + QString::number(QCoreApplication::applicationPid()) + "); close it there and try again.";
}

void TestHandshake::openFailure()
{
    QFETCH(QString, port);
    QFETCH(bool, busy);
    QFETCH(QString, reason);
    DeviceRig r;
    QVERIFY(r.complete());
    TComPort other;
    if (busy) {
        port = r.win->ComPort1->Port;
        other.Port = port;
        other.open();
        QVERIFY(other.connected());
    }
    r.win->ComPort1->Port = port;
    r.terminal->appendByteLine(TerminalView::EvenRequestLine, 0x78);
    ModalWatch modals;

    r.click(r.connect);

    QCOMPARE(r.newHistory(), QStringList({"Unable to open COM port: " + port + ".", reason.replace("{port}", port)}));
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(r.upload->isEnabled());
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.terminal->lineCount(), 1);
    QVERIFY(modals.seen.isEmpty());
}

// A device the user may not open, as a USB adapter is to a user outside its
// group. Root may open anything, so as root the test runs this one function
// again as "nobody", on a pty given the group dialout (or uucp) and mode 660.
void TestHandshake::permissionDeniedAsUser()
{
    if (asuser::isChild()) {
        const QString device = qEnvironmentVariable("CORVENNA_TEST_DEVICE");
        const QString group = qEnvironmentVariable("CORVENNA_TEST_DEVICE_GROUP");
        DeviceRig r;
        QVERIFY(r.complete());
        r.win->ComPort1->Port = device;
        r.click(r.connect);
        QCOMPARE(r.newHistory(), QStringList({"Unable to open COM port: " + device + ".",
                                              "Permission denied: " + device + " belongs to the group \"" + group
                                                  + "\"; add yourself to it (sudo usermod -aG " + group
                                                  + " $USER) and log in again."}));
        QVERIFY(!r.win->ComPort1->connected());
        return;
    }
    const asuser::ClosedDeviceRun run = asuser::runOnClosedDevice(QStringLiteral("permissionDeniedAsUser"));
    if (!run.skipped.isEmpty())
        QSKIP(qPrintable(run.skipped));
    QVERIFY2(run.passed, run.output.constData());
}

void TestHandshake::greetingAtPoll_data()
{
    QTest::addColumn<int>("poll");
    QTest::addColumn<bool>("connects");
    QTest::newRow("one poll before the limit") << PollLimit - 1 << true;
    QTest::newRow("at the limit") << PollLimit << false;
}

void TestHandshake::greetingAtPoll()
{
    QFETCH(int, poll);
    QFETCH(bool, connects);
    DeviceRig r;
    QVERIFY(r.complete());
    r.terminal->appendByteLine(TerminalView::EvenRequestLine, 0x9A);
    r.win->setIdlePollPause(std::chrono::microseconds(0));
    bool ready = false;
    r.win->setPollObserver([&](int count) {
        if (count == poll - 1) {
            // The greeting is waiting in the driver when poll number `poll` reads.
            r.device.send("g");
            ready = r.win->ComPort1->waitForReadable(std::chrono::seconds(2));
        }
    });

    r.click(r.connect);

    QVERIFY(ready);
    QCOMPARE(r.win->PollCount, poll);
    QCOMPARE(r.win->LastReceived, std::string("g"));
    QVERIFY(r.upload->isEnabled());
    if (connects) {
        QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected."}));
        QCOMPARE(r.connect->text(), QString("Disconnect"));
        QVERIFY(r.win->ComPort1->connected());
        QCOMPARE(r.terminal->lineCount(), 0);
        QVERIFY(r.device.waitForReceived(1, std::chrono::seconds(2)));
        QCOMPARE(r.device.received(), rig::bytes("r"));
    } else {
        QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
        QCOMPARE(r.connect->text(), QString("Connect"));
        QVERIFY(!r.win->ComPort1->connected());
        QCOMPARE(r.terminal->lineCount(), 1); // a timeout leaves the terminal as it was
        QVERIFY(r.nothingMoreThan(0));
    }
}

void TestHandshake::clickDuringSilentWait_data()
{
    QTest::addColumn<bool>("inUpload"); // the wait for a request, else the greeting wait
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("greeting wait, Waiting... Disconnect") << false
                                                          << QStringList({"Waiting MCU response...", "Disconnected."});
    QTest::newRow("wait for a request, Stop uploading")
        << true << QStringList({"Uploading...", "Finishing...", "Disconnected."});
}

// The click comes from the window system's side, at a moment the window
// doesn't choose: posted from another thread while the window sits in a wait
// that gets nothing. It is handled within a few milliseconds; the bound here
// is a second, which two busy cores keep with a wide margin, while a wait
// that held the click back to its end would take ten.
void TestHandshake::clickDuringSilentWait()
{
    QFETCH(bool, inUpload);
    QFETCH(QStringList, lines);
    DeviceRig r;
    QVERIFY(r.complete());
    QAbstractButton *button = r.connect;
    if (inUpload) {
        r.loadImage("\x01\x02\x03\x04");
        SimDevice::Bootloader script;
        script.requests = 4 + 511;
        script.silentAfter = 2;
        r.device.startBootloader(script);
        QVERIFY(r.handshake());
        button = r.upload;
    }
    ModalWatch modals;
    r.markHistory();
    using Clock = std::chrono::steady_clock;
    std::atomic<std::int64_t> postedNs{0};
    Clock::time_point handledAt{};
    QObject::connect(button, &QAbstractButton::clicked, r.win.get(), [&] {
        if (handledAt == Clock::time_point{})
            handledAt = Clock::now();
    });
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        postedNs = Clock::now().time_since_epoch().count();
        QMetaObject::invokeMethod(
            button, [&] { r.click(button); }, Qt::QueuedConnection);
    });

    r.click(button);
    user.join();

    QCOMPARE(r.newHistory(), lines);
    QVERIFY(handledAt != Clock::time_point{});
    const auto late = handledAt - Clock::time_point(Clock::duration(postedNs.load()));
    const auto lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
    QVERIFY2(lateMs < 1000, qPrintable(QString("handled %1 ms after the click").arg(lateMs)));
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(modals.seen.size(), inUpload ? 1 : 0);
}

// A silent device, the pause as the program has it: the wait gives up after
// 327,680 polls, which last about ten seconds, and the core sleeps through
// them. A wait that polled without its pauses would end after about one
// second at a whole core; one with a smaller limit would end early too.
// Both bounds are loose (a busy machine only lengthens the wait).
void TestHandshake::silentWaitLength()
{
    DeviceRig r;
    QVERIFY(r.complete());
    using Clock = std::chrono::steady_clock;
    const auto cpuBefore = threadCpuTime();
    const auto before = Clock::now();

    r.click(r.connect);

    const auto waited = Clock::now() - before;
    const auto cpu = threadCpuTime() - cpuBefore;
    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
    QCOMPARE(r.win->PollCount, 327680);
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    const auto cpuMs = std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count();
    QVERIFY2(waitedMs > 7000, qPrintable(QString("the silent wait ended after %1 ms").arg(waitedMs)));
    QVERIFY2(cpuMs < waitedMs / 4,
             qPrintable(QString("the silent wait of %1 ms used %2 ms of the core").arg(waitedMs).arg(cpuMs)));
}

// A handler that holds the window for a second during a wait (a dialog left
// open, say) is no second of polling: afterwards the wait goes on much as
// before, rather than counting the second's 31,250 polls at once and ending
// the moment the dialog closes.
void TestHandshake::blockedHandlerInWait()
{
    DeviceRig r;
    QVERIFY(r.complete());
    using Clock = std::chrono::steady_clock;
    bool blocked = false;
    Clock::time_point resumed{}; // the first poll after the handler
    int countResumed = 0;
    int countSoonAfter = 0;
    r.win->setPollObserver([&](int count) {
        if (count == 1) {
            // Due while the window sits in an idle wait, as a click would be.
            QTimer::singleShot(5, r.win.get(), [&] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                blocked = true;
            });
        } else if (blocked && resumed == Clock::time_point{}) {
            resumed = Clock::now();
            countResumed = count;
        } else if (blocked && countSoonAfter == 0 && Clock::now() - resumed >= std::chrono::milliseconds(10)) {
            countSoonAfter = count;
            r.device.send("g");
        }
    });

    r.click(r.connect);

    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected."}));
    QVERIFY(countResumed > 0);
    // The handler's second counts as two idle waits (1,250 polls) given at
    // once; the 10 ms after them add a few hundred more, or a few thousand
    // when a busy machine stretches them. The fault counts the second's
    // 31,250 polls.
    const int polls = countSoonAfter - countResumed;
    QVERIFY2(polls < 12000, qPrintable(QString("%1 polls counted in the 10 ms after the handler").arg(polls)));
}

QTEST_MAIN(TestHandshake)
#include "test_handshake.moc"
