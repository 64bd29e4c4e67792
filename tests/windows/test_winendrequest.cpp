// Ctrl+C and Ctrl+Break in the console reach the program as an end request
// on its event loop (the console's handler runs on a thread of its own),
// named as the user pressed it.
#include <QtTest>
#include <windows.h>

#include "endrequestwatch.h"
#include "hostsystem.h"

class TestWinEndRequest : public QObject {
    Q_OBJECT
private slots:
    // A console of its own when started without one (as by CTest).
    void initTestCase() { AllocConsole(); }
    void consoleEvent_data();
    void consoleEvent();
};

void TestWinEndRequest::consoleEvent_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("name"); // as "Stopped by NAME" says it
    QTest::newRow("Ctrl+C") << int(CTRL_C_EVENT) << "Ctrl+C";
    QTest::newRow("Ctrl+Break") << int(CTRL_BREAK_EVENT) << "Ctrl+Break";
}

void TestWinEndRequest::consoleEvent()
{
    QFETCH(int, event);
    QFETCH(QString, name);
    EndRequestWatch watch;
    QSignalSpy requested(&watch, &EndRequestWatch::endRequested);
    EndRequest kind = EndRequest::None;
    connect(&watch, &EndRequestWatch::endRequested, this, [&kind](EndRequest k) { kind = k; });
    if (!GenerateConsoleCtrlEvent(DWORD(event), 0))
        QSKIP("this console can't send that event (Wine sends no Ctrl+Break)");
    QVERIFY(requested.wait(5000));
    // One request, one signal: the event is taken.
    QTest::qWait(200);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(kind, EndRequest::Interrupt);
    QCOMPARE(QString::fromStdString(hostsys::endRequestName(kind)), name);
}

QTEST_GUILESS_MAIN(TestWinEndRequest)
#include "test_winendrequest.moc"
