// Settings survive a restart of the real window: what one run changes, the
// next run finds; a settings file that can't be read or written is never lost.
#include <QCheckBox>
#include <QLabel>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "comport.h"
#include "modalanswer.h"
#include "tarvix.h"

namespace {
QStringList historyLines(TTarvix &w)
{
    const QString text = w.findChild<QPlainTextEdit *>("MemoHistoryWindow")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestWindowSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString settingsPath() const { return m_dir.filePath("Settings.ini"); }
    TTarvix::StartOptions options() const
    {
        TTarvix::StartOptions o;
        o.settingsPath = settingsPath();
        o.listPorts = [](QStringList &ports, const QString &) { ports = {"COM1", "COM3"}; };
        return o;
    }

private slots:
    void init()
    {
        QFile::setPermissions(settingsPath(), QFile::ReadOwner | QFile::WriteOwner);
        QFile::remove(settingsPath());
        QDir(settingsPath()).removeRecursively();
    }

    void roundTrip()
    {
        const QString hex = m_dir.filePath("blink.hex");
        {
            QFile f(hex);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(":0200000012AB41\r\n:00000001FF\r\n");
        }
        {
            TTarvix w(options());
            w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
            w.show();
            w.ComPort1->Port = "COM3";
            w.ComPort1->BaudRate = br115200;
            w.ComPort1->DataBits = dbSeven;
            w.ComPort1->StopBits = sbTwoStopBits;
            w.ComPort1->Parity.Bits = prEven;
            w.ComPort1->FlowControl.SetFlowControl(fcHardware);
            w.setFamilyIndex(2);
            w.findChild<QCheckBox *>("CheckBoxClose")->setChecked(true);
            auto answer = ModalAnswer::of<QFileDialog>([&](QFileDialog *dialog) {
                dialog->selectFile(hex);
                QMetaObject::invokeMethod(dialog, "accept");
            });
            QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
            // With the system's separators, as Windows users write paths.
            QCOMPARE(w.OpenDialog1.FileName, QDir::toNativeSeparators(hex));
            w.close();
        }
        QByteArray text = readAll(settingsPath());
        QVERIFY(!text.isEmpty());
        // CR LF everywhere, three sections in order, each followed by an empty line.
        QVERIFY(!text.contains("\n\n") && !text.replace("\r\n", "").contains('\n'));
        const QByteArray again = readAll(settingsPath());
        const QList<QByteArray> lines = again.split('\n');
        QStringList sections;
        for (const QByteArray &l : lines) {
            if (l.startsWith('['))
                sections.append(QString::fromLatin1(l.trimmed()));
        }
        QCOMPARE(sections, (QStringList{"[frmTarvix]", "[frmTarvix\\ComPort1_Parity]", "[frmTarvix\\ComPort1_FlowControl]"}));
        QVERIFY(again.contains("\r\n\r\n[frmTarvix\\ComPort1_Parity]\r\n"));
        QVERIFY(again.endsWith("XoffChar=19\r\n\r\n"));
        for (const char *expected :
             {"FormVersion=0\r\n", "ShowCmd=1\r\n", "Flags=0\r\n", "MinMaxPos=-1,-1,-1,-1\r\n", "NormPos=234,120,",
              "ComPort1_Port=COM3\r\n", "ComPort1_BaudRate=br115200\r\n", "ComPort1_DataBits=dbSeven\r\n",
              "ComPort1_StopBits=sbTwoStopBits\r\n", "RadioGroupPICFamily_ItemIndex=2\r\n",
              "CheckBoxClose_Checked=TRUE\r\n", "OpenDialog1_InitialDir=\r\n", "Bits=prEven\r\n", "Check=FALSE\r\n",
              "ReplaceChar=0\r\n", "FlowControl=fcHardware\r\n", "OutCTSFlow=TRUE\r\n", "ControlDTR=dtrDisable\r\n",
              "ControlRTS=rtsHandshake\r\n", "XonXoffOut=FALSE\r\n", "XonXoffIn=FALSE\r\n", "XonChar=17\r\n"})
            QVERIFY2(again.contains(expected), expected);
        QVERIFY(again.contains(("OpenDialog1_FileName=" + QDir::toNativeSeparators(hex) + "\r\n").toLocal8Bit()));
        QVERIFY(QRegularExpression("NormPos\\(\\d+x\\d+\\)=234,120,").match(QString::fromLatin1(again)).hasMatch());

        TTarvix next(options());
        next.show();
        QCOMPARE(next.ComPort1->Port, QStringLiteral("COM3"));
        QCOMPARE(next.ComPort1->BaudRate, br115200);
        QCOMPARE(next.ComPort1->DataBits, dbSeven);
        QCOMPARE(next.ComPort1->StopBits, sbTwoStopBits);
        QCOMPARE(next.ComPort1->Parity.Bits, prEven);
        QCOMPARE(next.ComPort1->FlowControl.FlowControl(), fcHardware);
        QCOMPARE(next.familyIndex(), 2);
        QVERIFY(next.closeWhenFinished());
        QCOMPARE(next.width(), 489);
        // The remembered file is opened at show, under the restored family.
        QCOMPARE(historyLines(next), (QStringList{"Opened: " + QDir::toNativeSeparators(hex), "Image: 2 bytes, 0x0000\u20130x0001."}));
        QCOMPARE(next.Firmware.FImage, (std::vector<std::uint8_t>{0x12, 0xAB}));
    }

    void readOnlyFileIsNeverWritten()
    {
        {
            TTarvix w(options());
            w.show();
        }
        const QByteArray before = readAll(settingsPath());
        QVERIFY(!before.isEmpty());
        // On Windows: the file's read-only attribute.
        QVERIFY(QFile::setPermissions(settingsPath(), QFile::ReadOwner | QFile::ReadUser | QFile::ReadGroup | QFile::ReadOther));
        {
            TTarvix w(options());
            w.show();
            w.ComPort1->BaudRate = br57600;
            w.close();
        }
        QCOMPARE(readAll(settingsPath()), before);
    }

    void unreadableFileShowsErrorAndIsLeftAlone()
    {
        // A folder where the file should be can't be read, also by root.
        QVERIFY(QDir().mkpath(settingsPath()));
        QString shown;
        auto answer = ModalAnswer::recordingMessage(shown);
        {
            TTarvix w(options());
            w.show();
            QCOMPARE(w.ComPort1->BaudRate, br9600);
            w.close();
        }
        QVERIFY2(shown.contains(QDir::toNativeSeparators(settingsPath())), qPrintable(shown));
        QVERIFY(QFileInfo(settingsPath()).isDir());
    }

    void badFormVersionRestoresNothingAndIsWrittenAnew()
    {
        {
            QFile f(settingsPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[frmTarvix]\r\nFormVersion=abc\r\nComPort1_BaudRate=br57600\r\n");
        }
        QString shown;
        auto answer = ModalAnswer::recordingMessage(shown);
        {
            TTarvix w(options());
            w.show();
            QTRY_VERIFY(!shown.isEmpty());
            QCOMPARE(shown, QStringLiteral("'abc' is not a valid integer value."));
            QCOMPARE(w.ComPort1->BaudRate, br9600);
            // The show handler still ran: the port labels are set.
            QCOMPARE(w.findChild<QLabel *>("JvLabel7")->text(), QStringLiteral("9600"));
        }
        const QByteArray after = readAll(settingsPath());
        QVERIFY(after.contains("FormVersion=0\r\n"));
        QVERIFY(after.contains("ComPort1_BaudRate=br9600\r\n"));
    }
};

QTEST_MAIN(TestWindowSettings)
#include "test_window_settings.moc"
