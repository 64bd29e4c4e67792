// The flow-control mode: read from four switches, written to the same four.
#include <QtTest>

#include "comsettings.h"

namespace {
// Every switch away from its start value, in a combination no mode matches.
TComFlowControl unusual()
{
    TComFlowControl f;
    f.OutCTSFlow = true;
    f.OutDSRFlow = true;
    f.ControlDTR = dtrHandshake;
    f.ControlRTS = rtsToggle;
    f.XonXoffOut = false;
    f.XonXoffIn = true;
    f.DSRSensitivity = true;
    f.TxContinueOnXoff = true;
    f.XonChar = 'a';
    f.XoffChar = 'b';
    return f;
}

TComFlowControl switches(TRTSFlowControl rts, bool cts, bool xonIn, bool xonOut)
{
    TComFlowControl f;
    f.ControlRTS = rts;
    f.OutCTSFlow = cts;
    f.XonXoffIn = xonIn;
    f.XonXoffOut = xonOut;
    return f;
}
} // namespace

class TestFlowControl : public QObject {
    Q_OBJECT
private slots:
    void readingTheMode_data();
    void readingTheMode();
    void settingTheMode_data();
    void settingTheMode();
};

void TestFlowControl::readingTheMode_data()
{
    QTest::addColumn<int>("rts");
    QTest::addColumn<bool>("cts");
    QTest::addColumn<bool>("xonIn");
    QTest::addColumn<bool>("xonOut");
    QTest::addColumn<int>("mode");
    QTest::newRow("hardware") << int(rtsHandshake) << true << false << false << int(fcHardware);
    QTest::newRow("software") << int(rtsDisable) << false << true << true << int(fcSoftware);
    QTest::newRow("none") << int(rtsDisable) << false << false << false << int(fcNone);
    QTest::newRow("RTS raised, nothing else") << int(rtsEnable) << false << false << false
                                              << int(fcCustom);
    QTest::newRow("CTS without RTS handshake") << int(rtsDisable) << true << false << false
                                               << int(fcCustom);
    QTest::newRow("RTS handshake without CTS") << int(rtsHandshake) << false << false << false
                                               << int(fcCustom);
    QTest::newRow("XON/XOFF in only") << int(rtsDisable) << false << true << false << int(fcCustom);
    QTest::newRow("XON/XOFF out only") << int(rtsDisable) << false << false << true << int(fcCustom);
    QTest::newRow("hardware plus XON/XOFF") << int(rtsHandshake) << true << true << true
                                            << int(fcCustom);
}

void TestFlowControl::readingTheMode()
{
    QFETCH(int, rts);
    QFETCH(bool, cts);
    QFETCH(bool, xonIn);
    QFETCH(bool, xonOut);
    QFETCH(int, mode);
    TComFlowControl f = switches(TRTSFlowControl(rts), cts, xonIn, xonOut);
    QCOMPARE(int(f.FlowControl()), mode);
    // The other switches take no part.
    const TComFlowControl u = unusual();
    f.OutDSRFlow = u.OutDSRFlow;
    f.ControlDTR = u.ControlDTR;
    f.DSRSensitivity = u.DSRSensitivity;
    f.TxContinueOnXoff = u.TxContinueOnXoff;
    f.XonChar = u.XonChar;
    f.XoffChar = u.XoffChar;
    QCOMPARE(int(f.FlowControl()), mode);
}

void TestFlowControl::settingTheMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("rts");
    QTest::addColumn<bool>("cts");
    QTest::addColumn<bool>("xonIn");
    QTest::addColumn<bool>("xonOut");
    const TComFlowControl u = unusual();
    QTest::newRow("hardware") << int(fcHardware) << int(rtsHandshake) << true << false << false;
    QTest::newRow("software") << int(fcSoftware) << int(rtsDisable) << false << true << true;
    QTest::newRow("none") << int(fcNone) << int(rtsDisable) << false << false << false;
    QTest::newRow("custom changes nothing")
        << int(fcCustom) << int(u.ControlRTS) << u.OutCTSFlow << u.XonXoffIn << u.XonXoffOut;
}

void TestFlowControl::settingTheMode()
{
    QFETCH(int, mode);
    QFETCH(int, rts);
    QFETCH(bool, cts);
    QFETCH(bool, xonIn);
    QFETCH(bool, xonOut);
    TComFlowControl f = unusual();
    f.SetFlowControl(TFlowControl(mode));

    TComFlowControl expected = unusual();
    expected.ControlRTS = TRTSFlowControl(rts);
    expected.OutCTSFlow = cts;
    expected.XonXoffIn = xonIn;
    expected.XonXoffOut = xonOut;
    QVERIFY(f == expected); // the four switches of the row, nothing else
    QCOMPARE(int(f.FlowControl()), mode);
}

QTEST_GUILESS_MAIN(TestFlowControl)
#include "test_flowcontrol.moc"
