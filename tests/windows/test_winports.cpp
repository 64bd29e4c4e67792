// The Windows side of the port seam on the COM ports of Wine's prefix (set up
// by wine-run --init and the pty fixture): COM1 (Wine's own), COM3, COM12 on
// a pseudo-terminal, COM5 whose device has gone. What is checked is what the
// program shows: the port list, and the error text and reason line of an
// open that fails.
#include <QtTest>

#include "comerror.h"
#include "comport.h"
#include "openfailure.h"
#include "serialports.h"

class TestWinPorts : public QObject {
    Q_OBJECT
private slots:
    void listsComPorts();
    void openFailure_data();
    void openFailure();
    void twoDigitPortOpens();
};

void TestWinPorts::listsComPorts()
{
    QStringList names;
    ListSerialPorts(names);
    // The registry's names, sorted as text: COM12 before COM3.
    QVERIFY2(names.indexOf("COM1") >= 0 && names.indexOf("COM12") > names.indexOf("COM1")
                 && names.indexOf("COM3") > names.indexOf("COM12"),
             qPrintable(names.join(',')));
    QStringList entries;
    for (const SerialPortEntry &entry : SystemSerialPorts())
        entries << entry.name;
    for (const char *port : {"COM1", "COM3", "COM12"})
        QVERIFY2(entries.contains(port), qPrintable(entries.join(',')));
}

void TestWinPorts::openFailure_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    const QString unplugged = "; the adapter may be unplugged, or the COM number may be wrong (the Device Manager lists the ports).";
    QTest::newRow("no such COM number")
        << "COM250"
        << "Unable to open com port (win error code: 2)"
        << "Not present: COM250 does not exist" + unplugged;
    // Wine's own answer for a COM link whose device has gone: not one of
    // the known cases, so the line gives the system's message.
    QTest::newRow("the system's message")
        << "COM5"
        << "Unable to open com port (win error code: 1)"
        << "Reason: * (win error code: 1).";
}

void TestWinPorts::openFailure()
{
    QFETCH(QString, port);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    TComPort com;
    com.Port = port;
    QString thrown;
    try {
        com.open();
    } catch (const EComPort &e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, error);
    QVERIFY(!com.connected());
    const QString shown = openFailureReason(com.openFailure());
    if (reason.contains('*')) {
        // The system's own text stands at the star, without its full stop.
        const QStringList parts = reason.split('*');
        QVERIFY2(shown.startsWith(parts[0]) && shown.endsWith(parts[1]) && !shown.contains(". ("), qPrintable(shown));
    } else {
        QCOMPARE(shown, reason);
    }
}

// COM12 leads to a pseudo-terminal: a two-digit port opens (as \\.\COM12)
// with every line setting applied, and closes. (Windows refuses a second
// open of a COM port with "access denied"; Wine lets it through, so that
// case is one of test_openfailure's rows.)
void TestWinPorts::twoDigitPortOpens()
{
    TComPort com;
    com.Port = "COM12";
    com.open();
    QVERIFY(com.connected());
    QVERIFY(com.nativeHandle() != -1);
    com.close();
    QVERIFY(!com.connected());
}

QTEST_GUILESS_MAIN(TestWinPorts)
#include "test_winports.moc"
