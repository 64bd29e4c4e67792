// The port setup dialog, answered from a timer as a user would.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <span>

#include "comport.h"
#include "comsetupdialog.h"
#include "serialports.h"
#include "simdevice.h"

Q_DECLARE_METATYPE(TComPortSettings)

namespace {

using Answer = std::function<void(TComSetupFrm &)>;

// Runs the modal dialog for `port` and lets `answer` act on it once shown.
// Returns false when the dialog never showed up.
bool runDialog(TComPort &port, const Answer &answer)
{
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<TComSetupFrm *>(QApplication::activeModalWidget());
        if (!dialog || answered)
            return;
        answered = true;
        poll.stop();
        answer(*dialog);
    });
    poll.start();
    // Don't hang if the answer never closes it.
    QTimer::singleShot(10000, [] {
        if (QWidget *w = QApplication::activeModalWidget())
            w->close();
    });
    RunPortSetupDialog(port);
    return answered;
}

TComComboBox *combo(TComSetupFrm &d, const char *name)
{
    auto *c = d.findChild<TComComboBox *>(QLatin1String(name));
    if (!c)
        qWarning("no combo %s", name);
    return c;
}

void pick(TComSetupFrm &d, const char *name, const QString &text)
{
    TComComboBox *c = combo(d, name);
    const int i = c->findText(text);
    if (i < 0)
        qWarning("no entry %s in %s", qPrintable(text), name);
    c->setCurrentIndex(i);
}

void click(TComSetupFrm &d, const char *button)
{
    QTest::mouseClick(d.findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
}

TComPortSettings settingsOf(const TComPort &port) { return port; }

} // namespace

class TestComSetupDialog : public QObject {
    Q_OBJECT
private slots:
    void layoutAndLists();
    void currentValuesSelected_data();
    void currentValuesSelected();
    void closingOtherwiseChangesNothing_data();
    void closingOtherwiseChangesNothing();
    void okAppliesTheChoices();
    void okKeepsWhatWasNotTouched();
    void vanishedPortBecomesEmpty();
    void customBaudRateRunsAt9600();
    void customFlowControlLeavesTheSwitches();
};

void TestComSetupDialog::layoutAndLists()
{
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    const bool shown = runDialog(port, [&](TComSetupFrm &d) {
        QCOMPARE(d.windowTitle(), QStringLiteral("Setup"));
        QCOMPARE(d.minimumSize(), d.maximumSize()); // fixed size
        auto *group = d.findChild<QGroupBox *>();
        QVERIFY(group);
        QCOMPARE(group->title(), QStringLiteral(" Settings "));
        QStringList captions;
        for (QLabel *l : group->findChildren<QLabel *>())
            captions << l->text();
        QCOMPARE(captions, QStringList({"Port", "Baud rate", "Data bits", "Stop bits", "Parity",
                                        "Flow control"}));

        const struct {
            const char *name;
            TComProperty property;
            std::span<const char *const> texts;
        } lists[] = {{"ComboBaudRate", cpBaudRate, baudRateTexts()},
                     {"ComboDataBits", cpDataBits, dataBitsTexts()},
                     {"ComboStopBits", cpStopBits, stopBitsTexts()},
                     {"ComboParity", cpParity, parityTexts()},
                     {"ComboFlowControl", cpFlowControl, flowControlTexts()}};
        for (const auto &l : lists) {
            TComComboBox *c = combo(d, l.name);
            QVERIFY(c);
            QVERIFY(!c->isEditable());
            QCOMPARE(c->ComProperty(), l.property);
            QStringList items, texts;
            for (int i = 0; i < c->count(); ++i)
                items << c->itemText(i);
            for (const char *t : l.texts)
                texts << QString::fromLatin1(t);
            QCOMPARE(items, texts);
        }
        QStringList ports;
        ListSerialPorts(ports, port.Port);
        TComComboBox *p = combo(d, "ComboPort");
        QCOMPARE(p->count(), ports.size());
        for (int i = 0; i < ports.size(); ++i)
            QCOMPARE(p->itemText(i), ports[i]);

        auto *ok = d.findChild<QPushButton *>(QStringLiteral("ButtonOK"));
        QVERIFY(ok && ok->isDefault());
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QCOMPARE(d.findChild<QPushButton *>(QStringLiteral("ButtonCancel"))->text(),
                 QStringLiteral("Cancel"));
        click(d, "ButtonCancel");
    });
    QVERIFY(shown);
}

void TestComSetupDialog::currentValuesSelected_data()
{
    QTest::addColumn<TComPortSettings>("settings");
    QTest::addColumn<QStringList>("shown"); // baud, data, stop, parity, flow
    QTest::newRow("start values") << TComPortSettings()
                                  << QStringList{"9600", "8", "1", "None", "Software"};
    TComPortSettings s;
    s.BaudRate = brCustom;
    s.DataBits = dbFive;
    s.StopBits = sbOne5StopBits;
    s.Parity.Bits = prSpace;
    s.FlowControl.SetFlowControl(fcHardware);
    QTest::newRow("others") << s << QStringList{"Custom", "5", "1.5", "Space", "Hardware"};
    s.FlowControl.ControlRTS = rtsToggle;
    QTest::newRow("unmatched switches show Custom")
        << s << QStringList{"Custom", "5", "1.5", "Space", "Custom"};
}

void TestComSetupDialog::currentValuesSelected()
{
    QFETCH(TComPortSettings, settings);
    QFETCH(QStringList, shown);
    SimDevice device;
    TComPort port;
    static_cast<TComPortSettings &>(port) = settings;
    port.Port = QString::fromStdString(device.path());
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        QStringList texts;
        for (const char *name :
             {"ComboBaudRate", "ComboDataBits", "ComboStopBits", "ComboParity", "ComboFlowControl"})
            texts << combo(d, name)->currentText();
        QCOMPARE(texts, shown);
        QCOMPARE(combo(d, "ComboPort")->currentText(), port.Port);
        click(d, "ButtonCancel");
    }));
}

void TestComSetupDialog::closingOtherwiseChangesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel") << "cancel";
    QTest::newRow("Escape key") << "escape";
    QTest::newRow("window closed") << "close";
}

void TestComSetupDialog::closingOtherwiseChangesNothing()
{
    QFETCH(QString, how);
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    port.BaudRate = br115200;
    const TComPortSettings before = settingsOf(port);
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        pick(d, "ComboBaudRate", "300");
        pick(d, "ComboDataBits", "6");
        pick(d, "ComboStopBits", "2");
        pick(d, "ComboParity", "Odd");
        pick(d, "ComboFlowControl", "None");
        combo(d, "ComboPort")->setCurrentIndex(-1);
        if (how == QLatin1String("cancel"))
            click(d, "ButtonCancel");
        else if (how == QLatin1String("escape"))
            QTest::keyClick(&d, Qt::Key_Escape);
        else
            d.close();
    }));
    QVERIFY(settingsOf(port) == before);
}

void TestComSetupDialog::okAppliesTheChoices()
{
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    port.FlowControl.ControlDTR = dtrEnable;
    port.Parity.Check = true;
    TComPortSettings expected = settingsOf(port);
    expected.BaudRate = br19200;
    expected.DataBits = dbSeven;
    expected.StopBits = sbTwoStopBits;
    expected.Parity.Bits = prEven;
    expected.FlowControl.ControlRTS = rtsHandshake;
    expected.FlowControl.OutCTSFlow = true;
    expected.FlowControl.XonXoffIn = false;
    expected.FlowControl.XonXoffOut = false;
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        pick(d, "ComboBaudRate", "19200");
        pick(d, "ComboDataBits", "7");
        pick(d, "ComboStopBits", "2");
        pick(d, "ComboParity", "Even");
        pick(d, "ComboFlowControl", "Hardware");
        click(d, "ButtonOK");
    }));
    QVERIFY(settingsOf(port) == expected);
    QCOMPARE(port.FlowControl.ControlDTR, dtrEnable);
}

void TestComSetupDialog::okKeepsWhatWasNotTouched()
{
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    port.BaudRate = br57600;
    port.StopBits = sbTwoStopBits;
    const TComPortSettings before = settingsOf(port);
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) { QTest::keyClick(&d, Qt::Key_Return); }));
    QVERIFY(settingsOf(port) == before);
}

void TestComSetupDialog::vanishedPortBecomesEmpty()
{
    TComPort port;
    port.Port = QStringLiteral("/dev/corvenna-unplugged");
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        QCOMPARE(combo(d, "ComboPort")->currentIndex(), -1);
        click(d, "ButtonOK");
    }));
    QCOMPARE(port.Port, QString());
}

void TestComSetupDialog::customBaudRateRunsAt9600()
{
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    port.BaudRate = br115200;
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        pick(d, "ComboBaudRate", "Custom");
        click(d, "ButtonOK");
    }));
    QCOMPARE(port.BaudRate, brCustom);
    QCOMPARE(BaudRateText(port.BaudRate), QStringLiteral("Custom"));
    port.open();
    QCOMPARE(device.lineSpeed(), 9600);
}

void TestComSetupDialog::customFlowControlLeavesTheSwitches()
{
    SimDevice device;
    TComPort port;
    port.Port = QString::fromStdString(device.path());
    const TComPortSettings before = settingsOf(port);
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        pick(d, "ComboFlowControl", "Custom");
        click(d, "ButtonOK");
    }));
    QVERIFY(settingsOf(port) == before);
    QCOMPARE(port.FlowControl.FlowControl(), fcSoftware);
}

QTEST_MAIN(TestComSetupDialog)
#include "tst_comsetupdialog.moc"
