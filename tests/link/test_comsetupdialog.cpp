// The port setup dialog, answered from a timer as a user would.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <span>

#include "asuser.h"
#include "comport.h"
#include "comsetupdialog.h"
#include "serialports.h"
#include "simdevice.h"

Q_DECLARE_METATYPE(TComPortSettings)

namespace {

using Answer = std::function<void(TComSetupFrm &)>;

// Runs the modal dialog for `port` and lets `answer` act on it once shown.
// Returns false when the dialog never showed up.
bool runDialog(TComPort &port, const Answer &answer, SerialPortSource ports = {})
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
    RunPortSetupDialog(port, std::move(ports));
    return answered;
}

QStringList itemTexts(const QComboBox *c, int role = Qt::EditRole)
{
    QStringList texts;
    for (int i = 0; i < c->count(); ++i)
        texts << c->model()->index(i, 0).data(role).toString();
    return texts;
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
    void listFollowsTheSystem();
    void typedPortAtOk_data();
    void typedPortAtOk();
    void typedDeviceTheUserMayNotOpen();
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
        // Below the lists, in the same group: the block mode's switch, on as the port starts.
        auto *fast = group->findChild<QCheckBox *>(QStringLiteral("CheckBlockMode"));
        QVERIFY(fast);
        QCOMPARE(fast, d.blockModeSwitch());
        QCOMPARE(fast->text(), QStringLiteral("Fast uploads with Corvenna's bootloader"));
        QVERIFY(fast->isChecked());
        QVERIFY(fast->isEnabled());
        QVERIFY(fast->geometry().top() > combo(d, "ComboFlowControl")->geometry().bottom());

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
        // The system's ports, then the configured pty's path.
        QStringList ports;
        for (const SerialPortEntry &e : portEntriesFor(SystemSerialPorts(), port.Port))
            ports << e.name;
        TComComboBox *p = combo(d, "ComboPort");
        QVERIFY(p->isEditable());
        QCOMPARE(itemTexts(p), ports);
        QCOMPARE(ports.constLast(), port.Port);
        QCOMPARE(p->currentText(), port.Port);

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
    QTest::addColumn<QStringList>("shown"); // baud, data, stop, parity, flow, block mode
    QTest::newRow("start values") << TComPortSettings()
                                  << QStringList{"9600", "8", "1", "None", "Software", "on"};
    TComPortSettings s;
    s.BlockMode = false;
    s.BaudRate = brCustom;
    s.DataBits = dbFive;
    s.StopBits = sbOne5StopBits;
    s.Parity.Bits = prSpace;
    s.FlowControl.SetFlowControl(fcHardware);
    QTest::newRow("others") << s << QStringList{"Custom", "5", "1.5", "Space", "Hardware", "off"};
    s.FlowControl.ControlRTS = rtsToggle;
    QTest::newRow("unmatched switches show Custom")
        << s << QStringList{"Custom", "5", "1.5", "Space", "Custom", "off"};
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
        texts << (d.blockModeSwitch()->isChecked() ? "on" : "off");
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
        QTest::mouseClick(d.blockModeSwitch(), Qt::LeftButton);
        QVERIFY(!d.blockModeSwitch()->isChecked());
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
    expected.BlockMode = false;
    QVERIFY(runDialog(port, [&](TComSetupFrm &d) {
        QTest::keyClick(d.blockModeSwitch(), Qt::Key_Space);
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
    port.BlockMode = false;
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

// While the dialog is open its list follows the system (here a list the test
// changes), and neither a choice nor typed text is touched by it.
void TestComSetupDialog::listFollowsTheSystem()
{
    const SerialPortEntry acm0{"ttyACM0", "", ""};
    const SerialPortEntry usb0{"ttyUSB0", "FT232R USB UART, FTDI (A50285BI)", ""};
    const SerialPortEntry usb0Link{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                                   "stays with this board (now ttyUSB0)", "ttyUSB0"};
    const SerialPortEntry acm1{"ttyACM1", "Arduino Uno (8573531323335171E0E1)", ""};
    QList<SerialPortEntry> present{acm0};
    TComPort port;
    port.Port = "ttyACM0";
    port.BaudRate = br19200;
    // Twenty refreshes: the list follows within one; the rest is room for a busy machine.
    const int refreshBound = 10 * 1000;
    QVERIFY(runDialog(
        port, [&](TComSetupFrm &d) {
        TComComboBox *c = combo(d, "ComboPort");
        QCOMPARE(itemTexts(c), QStringList{"ttyACM0"});
        QCOMPARE(c->currentText(), QString("ttyACM0"));

        // Typing, when a board is plugged in: its port and its by-id link
        // appear, described; the typed text and its cursor stay.
        c->lineEdit()->selectAll();
        QTest::keyClicks(c->lineEdit(), "/tmp/sim");
        c->lineEdit()->setCursorPosition(5);
        present = {usb0Link, usb0, acm0};
        QTRY_COMPARE_WITH_TIMEOUT(itemTexts(c), (QStringList{"ttyACM0", "ttyUSB0", usb0Link.name}), refreshBound);
        QCOMPARE(itemTexts(c, Qt::DisplayRole),
                 (QStringList{"ttyACM0", "ttyUSB0 \u2014 FT232R USB UART, FTDI (A50285BI)",
                              usb0Link.name + " \u2014 stays with this board (now ttyUSB0)"}));
        QCOMPARE(c->currentText(), QString("/tmp/sim"));
        QCOMPARE(c->lineEdit()->cursorPosition(), 5);

        // A choice: another board comes and the first goes; the chosen one stays chosen.
        c->setCurrentIndex(1);
        QCOMPARE(c->currentText(), QString("ttyUSB0"));
        present = {usb0, acm1, usb0Link};
        QTRY_COMPARE_WITH_TIMEOUT(itemTexts(c), (QStringList{"ttyACM1", "ttyUSB0", usb0Link.name}), refreshBound);
        QCOMPARE(c->currentText(), QString("ttyUSB0"));
        QCOMPARE(c->currentIndex(), 1);

        // The chosen board unplugged: gone from the list, still the choice.
        present = {acm1};
        QTRY_COMPARE_WITH_TIMEOUT(itemTexts(c), QStringList{"ttyACM1"}, refreshBound);
        QCOMPARE(c->currentText(), QString("ttyUSB0"));
        pick(d, "ComboBaudRate", "57600");
        click(d, "ButtonOK"); }, [&present] { return present; }));
    QCOMPARE(port.Port, QString("ttyUSB0")); // a name keeps its meaning: /dev/ttyUSB0
    QCOMPARE(port.BaudRate, br57600);
}

void TestComSetupDialog::typedPortAtOk_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem"); // "" when OK takes the port
    QTest::newRow("pty path") << "pty"
                              << "";
    QTest::newRow("link to a pty") << "link"
                                   << ""; // as /tmp/simavr-uart0 is
    QTest::newRow("pasted with blanks around") << "pasted"
                                               << "";
    QTest::newRow("name") << "ttyUSB7"
                          << "";
    QTest::newRow("missing path") << "missing"
                                  << "it does not exist";
    QTest::newRow("dangling link") << "dangling"
                                   << "it does not exist";
    QTest::newRow("regular file") << "file"
                                  << "it is not a terminal device";
    QTest::newRow("folder") << "folder"
                            << "it is a folder, not a terminal device";
    QTest::newRow("device, not a terminal") << "/dev/null"
                                            << "it is not a terminal device";
    QTest::newRow("relative path") << "pts/7"
                                   << "a path must begin with \"/\" (a name without \"/\" names a device in /dev)";
}

// A typed port is taken at OK only when it can be one; otherwise the dialog
// says why, stays open and applies nothing.
void TestComSetupDialog::typedPortAtOk()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    SimDevice device;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pty = QString::fromStdString(device.path());
    QString typed = kind;
    QString stored = kind;
    if (kind == "pty") {
        typed = stored = pty;
    } else if (kind == "link") {
        typed = stored = dir.filePath("uart0");
        QVERIFY(QFile::link(pty, typed));
    } else if (kind == "pasted") {
        typed = "  " + pty + "\n";
        stored = pty;
    } else if (kind == "missing") {
        typed = dir.filePath("gone");
    } else if (kind == "dangling") {
        typed = dir.filePath("uart0");
        QVERIFY(QFile::link(dir.filePath("gone"), typed));
    } else if (kind == "file") {
        typed = dir.filePath("ttyFake");
        QFile f(typed);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == "folder") {
        typed = dir.path();
    }
    TComPort port;
    port.Port = "ttyS0";
    const TComPortSettings before = settingsOf(port);
    QString said;
    bool openAfterMessage = false;
    QVERIFY(runDialog(
        port, [&](TComSetupFrm &d) {
        combo(d, "ComboPort")->lineEdit()->setText(typed);
        pick(d, "ComboBaudRate", "300");
        if (problem.isEmpty()) {
            click(d, "ButtonOK");
            return;
        }
        QTimer::singleShot(0, &d, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            said = box->text();
            box->accept();
            QTimer::singleShot(0, &d, [&] {
                openAfterMessage = d.isVisible() && QApplication::activeModalWidget() == &d;
                click(d, "ButtonCancel");
            });
        });
        click(d, "ButtonOK"); }, [] { return QList<SerialPortEntry>{}; }));
    if (problem.isEmpty()) {
        QCOMPARE(port.Port, stored);
        QCOMPARE(port.BaudRate, br300);
    } else {
        QCOMPARE(said, "Port \"" + typed + "\" can't be used: " + problem + ".");
        QVERIFY(openAfterMessage);
        QVERIFY(settingsOf(port) == before);
    }
}

// A device that is there but closed to the user (not in its group) is a
// port all the same: the connect says why it doesn't open, not the dialog.
void TestComSetupDialog::typedDeviceTheUserMayNotOpen()
{
    if (asuser::isChild()) {
        const QString path = qEnvironmentVariable("CORVENNA_TEST_DEVICE");
        TComPort port;
        bool messaged = false;
        QVERIFY(runDialog(
            port, [&](TComSetupFrm &d) {
            combo(d, "ComboPort")->lineEdit()->setText(path);
            QTimer::singleShot(0, &d, [&] {
                if (qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                    messaged = true;
                    QApplication::activeModalWidget()->close();
                }
            });
            click(d, "ButtonOK"); }, [] { return QList<SerialPortEntry>{}; }));
        QVERIFY(!messaged);
        QCOMPARE(port.Port, path);
        return;
    }
    const asuser::ClosedDeviceRun run = asuser::runOnClosedDevice(QStringLiteral("typedDeviceTheUserMayNotOpen"));
    if (!run.skipped.isEmpty())
        QSKIP(qPrintable(run.skipped));
    QVERIFY2(run.passed, run.output.constData());
}

QTEST_MAIN(TestComSetupDialog)
#include "test_comsetupdialog.moc"
