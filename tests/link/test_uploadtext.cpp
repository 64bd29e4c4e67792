// The flow-control hint of the failure texts: it names XON/XOFF only when
// output flow control is on (the input switch has nothing to do with a held
// output), and after a timeout only when the output is really held.
#include <QtTest>

#include "uploadtext.h"

namespace {
TComFlowControl flow(bool xonXoffOut, bool xonXoffIn)
{
    TComFlowControl f;
    f.SetFlowControl(fcNone);
    f.XonXoffOut = xonXoffOut;
    f.XonXoffIn = xonXoffIn;
    return f;
}

const std::string kHint = ": output is held by flow control (the device sent XOFF and no XON). If the bootloader "
                          "doesn't use XON/XOFF, choose None.";
} // namespace

class TestUploadText : public QObject {
    Q_OBJECT
private slots:
    void holdHint_data();
    void holdHint();
};

void TestUploadText::holdHint_data()
{
    QTest::addColumn<bool>("xonXoffOut");
    QTest::addColumn<bool>("xonXoffIn");
    QTest::addColumn<bool>("held");     // what the port says after the timeout
    QTest::addColumn<bool>("notTaken"); // the write's text has the hint
    QTest::addColumn<bool>("timedOut"); // the timeout's text has the hint
    QTest::newRow("XON/XOFF both ways, held") << true << true << true << true << true;
    QTest::newRow("XON/XOFF both ways, not held") << true << true << false << true << false;
    QTest::newRow("XON/XOFF on output only, held") << true << false << true << true << true;
    QTest::newRow("XON/XOFF on input only, held") << false << true << true << false << false;
    QTest::newRow("none, held") << false << false << true << false << false;
}

void TestUploadText::holdHint()
{
    QFETCH(bool, xonXoffOut);
    QFETCH(bool, xonXoffIn);
    QFETCH(bool, held);
    QFETCH(bool, notTaken);
    QFETCH(bool, timedOut);
    const TComFlowControl f = flow(xonXoffOut, xonXoffIn);

    const std::string write = bootproto::notTakenText("the reply \"r\"", f, "choose None");
    QCOMPARE(write, "Error: the device did not take the reply \"r\" (write timeout)" + (notTaken ? kHint : "."));
    const std::string wait = bootproto::timedOutText("Error: no request \"y\" within 1 s", f, held, "choose None");
    QCOMPARE(wait, "Error: no request \"y\" within 1 s" + (timedOut ? kHint : "."));
}

QTEST_GUILESS_MAIN(TestUploadText)
#include "test_uploadtext.moc"
