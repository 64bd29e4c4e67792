// The system's requests to end the program (SIGTERM, SIGINT, SIGHUP) close
// the real window as its close button does: the settings are saved, and an
// upload in progress runs on to its end, dialog included, before the close.
#include <csignal>

#include "devicerig.h"
#include "endrequestwatch.h"

using rig::DeviceRig;
using rig::ModalWatch;

class TestEndRequest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void whileIdle_data();
    void whileIdle();
    void duringUpload_data();
    void duringUpload();

private:
    EndRequestWatch *m_watch = nullptr;
    QList<int> m_ignoredAtStart; // left ignored by the watch, as for nohup
};

void TestEndRequest::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            m_ignoredAtStart << signal;
    }
    m_watch = new EndRequestWatch(this);
}

void TestEndRequest::whileIdle_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestEndRequest::whileIdle()
{
    QFETCH(int, signal);
    if (m_ignoredAtStart.contains(signal))
        QSKIP("the signal was ignored when the test started (a background job): the watch leaves it so");
    DeviceRig r;
    QVERIFY(r.complete());
    connect(m_watch, &EndRequestWatch::endRequested, r.win.get(), &QWidget::close);
    QVERIFY(r.win->isVisible());

    QVERIFY(::raise(signal) == 0);

    QTRY_VERIFY(!r.win->isVisible());
    QVERIFY(r.win->Storage.saved());
}

void TestEndRequest::duringUpload_data()
{
    QTest::addColumn<bool>("blockMode"); // the device announces fast uploads
    QTest::newRow("byte protocol") << false;
    QTest::newRow("block mode") << true;
}

void TestEndRequest::duringUpload()
{
    QFETCH(bool, blockMode);
    DeviceRig r;
    QVERIFY(r.complete());
    connect(m_watch, &EndRequestWatch::endRequested, r.win.get(), &QWidget::close);
    QByteArray image;
    for (int i = 0; i < (blockMode ? 1000 : 64); ++i)
        image += char(0x40 + i);
    r.loadImage(image);
    if (blockMode) {
        r.device.startBlockBootloader({});
        r.click(r.connect);
        QCOMPARE(r.connect->text(), QString("Disconnect"));
    } else {
        r.device.startBootloader({std::size_t(image.size()) + 511});
        QVERIFY(r.handshake());
    }
    bool raised = false;
    r.win->setPollObserver([&raised](int) {
        if (!raised)
            raised = ::raise(SIGTERM) == 0;
    });
    bool visibleAtDialog = false;
    ModalWatch modals([&](QWidget *) { visibleAtDialog = r.win->isVisible(); });

    r.click(r.upload);

    QVERIFY(raised);
    QTRY_VERIFY(!r.win->isVisible());
    if (blockMode) {
        QVERIFY(r.device.waitForBlockDone(std::chrono::seconds(10)));
        QVERIFY(r.device.blockOutcome().confirmed);
        QCOMPARE(r.device.blockOutcome().image, rig::bytes(image));
    } else {
        QVERIFY(r.device.waitForBootloaderDone(std::chrono::seconds(10)));
        std::vector<std::uint8_t> line{'r'};
        line.insert(line.end(), image.begin(), image.end());
        line.resize(line.size() + 511, 0xFF);
        QCOMPARE(r.device.received(), line);
    }
    QCOMPARE(modals.seen.size(), 1); // the completion dialog, with the window still up
    QVERIFY(visibleAtDialog);
    QCOMPARE(r.allHistory().last(), QString("Disconnected."));
    QVERIFY(r.win->Storage.saved());
}

QTEST_MAIN(TestEndRequest)
#include "test_endrequest.moc"
