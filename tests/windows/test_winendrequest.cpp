// Ctrl+C and Ctrl+Break in the console reach the program as an end request
// on its event loop (the console's handler runs on a thread of its own).
#include <QtTest>
#include <windows.h>

#include "endrequestwatch.h"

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
    QTest::newRow("Ctrl+C") << int(CTRL_C_EVENT);
    QTest::newRow("Ctrl+Break") << int(CTRL_BREAK_EVENT);
}

void TestWinEndRequest::consoleEvent()
{
    QFETCH(int, event);
    EndRequestWatch watch;
    QSignalSpy requested(&watch, &EndRequestWatch::endRequested);
    if (!GenerateConsoleCtrlEvent(DWORD(event), 0))
        QSKIP("this console can't send that event (Wine sends no Ctrl+Break)");
    QVERIFY(requested.wait(5000));
    // One request, one signal: the event is taken.
    QTest::qWait(200);
    QCOMPARE(requested.count(), 1);
}

QTEST_GUILESS_MAIN(TestWinEndRequest)
#include "test_winendrequest.moc"
