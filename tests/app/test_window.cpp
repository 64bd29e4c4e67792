// The main window as a user meets it: start-up, the ways of choosing a HEX
// file, the error box, the activity panel's slide and the port check.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "errorbox.h"
#include "fileversion.h"
#include "hexfilechoice.h"
#include "officestatusbar.h"
#include "comport.h"
#include "glowbutton.h"
#include "radiogroup.h"
#include "styledgroupbox.h"
#include "tarvix.h"
#include "modalanswer.h"
#include "simdevice.h"

namespace {
// One Intel HEX record with its checksum.
QByteArray record(int address, int type, const QByteArray &data)
{
    // Builds a record as colon, length, address, type, data, checksum, all in upper-case hex. For
    // example, address 0, type 0 and the bytes 01 02 give a sum of 2+0+0+0+1+2 = 5, a checksum of
    // FB and the line :020000000102FB.
    QByteArray line = ":";
    // The address is added as two separate bytes because the checksum is a sum of bytes. It has to
    // stay within 0xFFFF, since the field below is four digits wide; higher addresses need a type
    // 4 record in front.
    int sum = int(data.size()) + (address >> 8) + (address & 0xFF) + type;
    line += QByteArray::number(int(data.size()), 16).rightJustified(2, '0');
    line += QByteArray::number(address, 16).rightJustified(4, '0');
    line += QByteArray::number(type, 16).rightJustified(2, '0');
    // The cast to quint8 matters where char is signed: 0xAA would otherwise be negative and come
    // out as a long run of digits instead of AA.
    for (char c : data) {
        line += QByteArray::number(quint8(c), 16).rightJustified(2, '0');
        sum += quint8(c);
    }
    // The two's complement makes all bytes of the record, checksum included, add up to 0 modulo
    // 256.
    line += QByteArray::number((-sum) & 0xFF, 16).rightJustified(2, '0');
    return line.toUpper() + "\r\n";
}

// The end-of-file record: no data, address 0, type 1, so the sum is 1 and the checksum FF.
// Fixtures append it so that the image can count as complete.
const QByteArray kEnd = ":00000001FF\r\n";

QStringList historyLines(TTarvix &w)
{
    // Splitting an empty string gives a list holding one empty string, so the empty case is
    // handled apart; otherwise a blank history would count as one line.
    const QString text = w.findChild<QPlainTextEdit *>("MemoHistoryWindow")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Plays a whole drag by sending enter, move and drop straight to the target. The order matters: Qt
// passes the move and the drop on to the widget that accepted the enter, so a drop sent alone
// would reach nobody.
void dropFiles(QWidget *target, const QStringList &paths)
{
    // The events only point to this object and don't own it. It may live on the stack because
    // sendEvent returns after the event has been handled.
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    const QPoint at(40, 40);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}
} // namespace

// Qt Test runs each private slot as a test, except init and the slots ending in _data, which
// supply the rows for the test of the same name. The tests share one temporary folder, so fixtures
// with the same name overwrite each other, while each test builds a window of its own. The usual
// pattern is to construct the window, set what the settings would have restored, call show(), then
// read the history, the file panel and the Firmware object.
class TestWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString write(const QString &name, const QByteArray &contents) const
    {
        // WriteOnly truncates an existing file, so a name can be reused between tests. The data is
        // flushed and the file closed when f goes out of scope, before the caller uses the
        // returned path.
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write fixture");
        f.write(contents);
        return f.fileName();
    }
    // Keeps the window away from the machine it runs on: settings go to the temporary folder, and
    // the port list is a fixed COM1 and COM2. Tests that need other ports replace listPorts before
    // constructing the window.
    TTarvix::StartOptions options(const QStringList &args = {}) const
    {
        TTarvix::StartOptions o;
        o.arguments = args;
        o.settingsPath = path("Settings.ini");
        o.listPorts = [](QStringList &ports, const QString &) { ports = {"COM1", "COM2"}; };
        return o;
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row
    // starts with settings that an earlier window saved. Removing a file that isn't there just
    // returns false.
    void init()
    {
        QFile::remove(path("Settings.ini"));
    }

    void startsCollapsedWithVersionAndNoFile()
    {
        TTarvix w(options());
        w.show();
        QCOMPARE(w.width(), 489);
        // Tag holds the full width that the activity panel slides out to, while 489 is the
        // collapsed width; activityPanelSlidesAndReverses relies on both.
        QCOMPARE(w.property("Tag").toInt(), 682);
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillfer Bootloader v2.0.0.0"));
        QCOMPARE(w.filePanelText(), QStringLiteral(": No files opened."));
        auto *mcu = w.findChild<QComboBox *>("MCUComboBox");
        QCOMPARE(mcu->count(), 1);
        QVERIFY(mcu->currentText().contains("AVR"));
        QVERIFY(!mcu->isEnabled());
        // The combo box shows its single AVR entry, yet the family index is still -1: a displayed
        // entry doesn't mean that a family has been chosen.
        QCOMPARE(w.familyIndex(), -1);
        QVERIFY(!w.findChild<QWidget *>("AdvReflectionLabel1")->isVisible());
        QVERIFY(!w.findChild<StyledGroupBox *>("AdvGroupBox2")->transparent());
        QCOMPARE(w.findChild<StyledGroupBox *>("AdvGroupBox2")->color(), QColor(220, 220, 220));
        QCOMPARE(w.pos(), QPoint(234, 120));
        // COM1 is listed, so the check says nothing.
        QVERIFY(historyLines(w).isEmpty());
        // With no settings file these are the defaults, COM1 at 9600. COM1 has to be in the list
        // from options(), or the port check would write to the history.
        QCOMPARE(w.findChild<QLabel *>("JvLabel6")->text(), QStringLiteral("COM1"));
        QCOMPARE(w.findChild<QLabel *>("JvLabel7")->text(), QStringLiteral("9600"));
    }

    void fileVersionComesFromTheProgramFile()
    {
        QCOMPARE(FileVersionText(QCoreApplication::applicationFilePath()), QStringLiteral("2.0.0.0"));
        // A file without version data and a missing file both give an empty string rather than an
        // error.
        QCOMPARE(FileVersionText(write("plain.bin", QByteArray(4096, 'x'))), QString());
        QCOMPARE(FileVersionText(path("missing.bin")), QString());
    }

    void errorBoxAppendsFullStopByRule_data()
    {
        // The rows fit one rule: a stop is added when the last character sorts after '.' (0x2E).
        // The letter 'e' (0x65) gets one, while '!' (0x21), ')' (0x29) and the stop itself don't,
        // and an empty message stays empty.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "'$G1' is not a valid integer value"
                                << "'$G1' is not a valid integer value.";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("bang") << "Stop!"
                              << "Stop!";
        QTest::newRow("bracket sorts before the stop") << "Reading from the port failed: Input/output error (error 5)"
                                                       << "Reading from the port failed: Input/output error (error 5)";
        QTest::newRow("empty") << ""
                               << "";
    }
    void errorBoxAppendsFullStopByRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(errorBoxText(message), shown);
    }

    void commandLineFileIsOpenedAtStart_data()
    {
        // An empty name stands for a file that is never written. The other rows show that the
        // extension is matched without regard to case and has to come last in the name.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("opened");
        QTest::newRow("capital extension") << "APP.HEX" << true;
        QTest::newRow("hex.bak") << "app.hex.bak" << false;
        QTest::newRow("missing") << "" << false;
    }
    void commandLineFileIsOpenedAtStart()
    {
        QFETCH(QString, name);
        QFETCH(bool, opened);
        const QString file = name.isEmpty() ? path("nothere.hex") : write(name, record(0, 0, "\x01\x02") + kEnd);
        TTarvix w(options({file}));
        w.show();
        if (opened) {
            // The range in the history line includes its last address: two bytes from 0 end at
            // 0x0001.
            QCOMPARE(historyLines(w), (QStringList{"Opened: " + file, "Image: 2 bytes, 0x0000\u20130x0001."}));
            QVERIFY(w.Firmware.complete);
            QCOMPARE(w.Firmware.FImage, (std::vector<std::uint8_t>{1, 2}));
            QVERIFY(w.filePanelText().endsWith(QFileInfo(file).fileName()));
        } else {
            // An argument that can't be used is passed over silently, with no history line and no
            // change to the panel.
            QVERIFY(historyLines(w).isEmpty());
            QCOMPARE(w.filePanelText(), QStringLiteral(": No files opened."));
        }
    }

    void rememberedFileReplacesTheArgument()
    {
        const QString arg = write("arg.hex", record(0, 0, "\x11") + kEnd);
        const QString remembered = write("remembered.hex", record(0, 0, "\x22\x33") + kEnd);
        TTarvix w(options({arg}));
        // Has to be set before show(): the history is read straight afterwards and must already
        // contain the remembered file.
        w.OpenDialog1.FileName = remembered; // as the settings would restore it
        w.show();
        QCOMPARE(historyLines(w), (QStringList{"Opened: " + arg, "Image: 1 byte, 0x0000\u20130x0000.",
                                               "Opened: " + remembered, "Image: 2 bytes, 0x0000\u20130x0001."}));
        // The second load replaces the image instead of merging with it, so the 0x11 from the
        // argument's file is gone.
        QCOMPARE(w.Firmware.FImage, (std::vector<std::uint8_t>{0x22, 0x33}));
    }

    void dropOpensTheFirstHexFileOnly()
    {
        const QString notes = write("notes.txt", "hello");
        const QString a = write("a.hex", record(0, 0, "\xAA") + kEnd);
        const QString b = write("b.hex", record(0, 0, "\xBB") + kEnd);
        // A folder whose name ends in .hex, to show that the extension alone isn't enough. The
        // drop skips it and notes.txt, opens a.hex and leaves b.hex alone.
        QDir().mkpath(path("folder.hex"));
        TTarvix w(options());
        w.show();
        dropFiles(&w, {path("folder.hex"), notes, a, b});
        QCOMPARE(historyLines(w), (QStringList{"Opened: " + a, "Image: 1 byte, 0x0000\u20130x0000."}));
        QCOMPARE(w.Firmware.FImage, std::vector<std::uint8_t>{0xAA});
        // A dropped file isn't stored as the dialog's file name, unlike one picked in the dialog
        // (see dialogWayWithMissingFile).
        QVERIFY(w.OpenDialog1.FileName.isEmpty());
    }

    // The type 4 record carries the upper half of the address, 0x0081, so the data record after it
    // at offset 0 lands at 0x810000. Its bytes are given with an explicit length because the first
    // one is zero and would end a plain C string.
    void eepromSectionIsSummedUpAndWarned()
    {
        // avr-objcopy without -R .eeprom puts the EEPROM's bytes at 0x810000.
        const QString file = write("eeprom.hex", record(0, 0, "\x0C\x94") + record(0, 4, QByteArray("\x00\x81", 2))
                                                     + record(0, 0, "\xEE") + kEnd);
        TTarvix w(options());
        w.show();
        dropFiles(&w, {file});
        const QStringList lines = historyLines(w);
        QCOMPARE(lines.size(), 3);
        // The size counts the gap as well: from 0 up to and including 0x810000 is 8,454,144 + 1
        // bytes, although the file holds only three data bytes.
        QCOMPARE(lines.mid(0, 2), (QStringList{"Opened: " + file, "Image: 8,454,145 bytes, 0x0000\u20130x810000."}));
        QVERIFY2(lines[2].startsWith("Warning: the image reaches past 256 KiB") && lines[2].contains("line 3 (address 0x810000)"),
                 qPrintable(lines[2]));
        QVERIFY(w.Firmware.complete); // warned, not refused
    }

    void dropIsIgnoredWhileUploading()
    {
        const QString a = write("a.hex", record(0, 0, "\xAA") + kEnd);
        TTarvix w(options());
        w.show();
        // Tag 1 on the start button is what marks an upload as running, so the test can set that
        // state without a port or a device.
        w.findChild<QWidget *>("ButtonStartBootloader")->setProperty("Tag", 1);
        dropFiles(&w, {a});
        QVERIFY(historyLines(w).isEmpty());
        QVERIFY(w.Firmware.FImage.empty());
    }

    void dialogWayWithMissingFile()
    {
        TTarvix w(options());
        // The native dialog isn't a Qt widget that a test can drive. Qt's own dialog lets the
        // callback below select a file and accept it.
        w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
        w.show();
        const QString missing = path("typed-name.hex");
        // Has to be set up before the click, because the click doesn't return until the modal
        // dialog has been closed.
        auto answer = ModalAnswer::of<QFileDialog>([&](QFileDialog *dialog) {
            dialog->selectFile(missing);
            // Goes through the meta-object because QFileDialog declares accept() as protected.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
        QCOMPARE(answer->answered(), 1);
        QCOMPARE(historyLines(w), QStringList{"File not found: " + missing});
        QCOMPARE(w.filePanelText(), QStringLiteral(": No files opened."));
        // The dialog's file name is the user's choice, found or not.
        QCOMPARE(w.OpenDialog1.FileName, missing);
    }

    // The warning comes before the "Opened:" line through the dialog, after it
    // through a drop; either way the panel names the file and the image is
    // empty and not complete.
    void checksumFailureOrder_data()
    {
        QTest::addColumn<bool>("byDialog");
        QTest::newRow("dialog") << true;
        QTest::newRow("drop") << false;
    }
    void checksumFailureOrder()
    {
        QFETCH(bool, byDialog);
        // The first record is good and the second is the one to be spoilt, so the test also shows
        // that good data before the error isn't kept.
        QByteArray bad = record(0, 0, "\x01\x02") + record(2, 0, "\x03");
        bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0'; // spoil line 1's checksum
        const QString file = write("Bad.hex", bad + kEnd);
        TTarvix w(options());
        w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
        w.show();
        // Stays at -1 if no box appears, which can't be confused with a warning shown over an
        // empty history.
        int linesWhenWarned = -1;
        QString warning;
        auto fileDialog = ModalAnswer::of<QFileDialog>([&](QFileDialog *dialog) {
            dialog->selectFile(file);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        auto warningBox = ModalAnswer::of<QMessageBox>([&](QMessageBox *box) {
            // Counts the history while the box is still open; once it has closed, both ways end
            // with the same single line and the order can't be seen any more.
            linesWhenWarned = int(historyLines(w).size());
            warning = box->text();
            QCOMPARE(box->windowTitle(), QStringLiteral("Warning"));
            QCOMPARE(box->icon(), QMessageBox::Warning);
            QTest::keyClick(box, Qt::Key_Return);
        });
        if (byDialog)
            QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
        else
            dropFiles(&w, {file});
        // Keeps the event loop running while it waits, so it doesn't matter whether the box
        // appears during the drop or after dropFiles has returned.
        QTRY_VERIFY(!warning.isEmpty());
        QCOMPARE(warning, QStringLiteral("CRC check failed. Invalid CRC at line 1 in file 'Bad.hex'.\r\nNo data will be loaded."));
        QCOMPARE(linesWhenWarned, byDialog ? 0 : 1);
        QCOMPARE(historyLines(w), QStringList{"Opened: " + file});
        QVERIFY(w.filePanelText().endsWith("Bad.hex"));
        // The whole image is dropped, including the two bytes of the valid first record.
        QVERIFY(w.Firmware.FImage.empty());
        QVERIFY(!w.Firmware.complete);
    }

    void loadErrorReachesTheErrorBox()
    {
        // The G is not a hex digit, so reading the record fails in number conversion instead of in
        // the checksum test.
        const QString file = write("conv.hex", ":0100000G1\r\n");
        TTarvix w(options());
        w.show();
        QString shown;
        QString caption;
        auto answer = ModalAnswer::of<QMessageBox>([&](QMessageBox *box) {
            shown = box->text();
            caption = box->windowTitle();
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QTest::keyClick(box, Qt::Key_Return);
        });
        dropFiles(&w, {file});
        QTRY_VERIFY(!shown.isEmpty());
        // Only the end is compared, as the message starts with the offending text. The final stop
        // is the one added by the rule in errorBoxAppendsFullStopByRule.
        QVERIFY2(shown.endsWith("is not a valid integer value."), qPrintable(shown));
        QCOMPARE(caption, QCoreApplication::applicationName());
        // The drop's line came before the load.
        QCOMPARE(historyLines(w), QStringList{"Opened: " + file});
    }

    void longPathIsShortenedOnThePanel()
    {
        QString deep = path("a-rather-long-folder-name/another-long-folder-name/yet-another-folder/and-more");
        // Opening a file for writing doesn't create its folders, so they have to exist before
        // write() is called.
        QDir().mkpath(deep);
        const QString file = write("a-rather-long-folder-name/another-long-folder-name/yet-another-folder/and-more/blink.hex",
                                   record(0, 0, "\x01") + kEnd);
        TTarvix w(options());
        w.show();
        dropFiles(&w, {file});
        auto *bar = w.findChild<OfficeStatusBar *>("StatusBar1");
        const QFontMetrics metrics(bar->font());
        // Has to be the same limit as the window uses, the bar's width less one 'W', because the
        // last check compares the panel with FitPathToWidth at exactly this width.
        const int maxWidth = bar->width() - metrics.horizontalAdvance('W');
        const QString text = w.filePanelText();
        // The ": " in front of the path is part of the text being shortened, so it goes with the
        // first cut.
        QVERIFY2(text.startsWith(".../"), qPrintable(text));
        QVERIFY(text.endsWith("/blink.hex"));
        QVERIFY(metrics.horizontalAdvance(text) <= maxWidth);
        // One cut fewer would not have fitted.
        QCOMPARE(text, FitPathToWidth(": " + file, maxWidth, [&](const QString &t) { return metrics.horizontalAdvance(t); }));
    }

    void activityPanelSlidesAndReverses()
    {
        TTarvix w(options());
        w.show();
        w.setProperty("Tag", 688); // the full width of the designed window on its home platform
        auto *button = w.findChild<GlowButton *>("AdvGlowButton1");
        auto *progressGroup = w.findChild<StyledGroupBox *>("AdvGroupBox8");
        // Tick by hand so the widths can be read one by one.
        w.Timer1->stop();
        // Checks that the timer is running before each hand-made step, so a slide that ends too
        // early fails here instead of being pushed on by the direct call.
        auto tick = [&] {
            QVERIFY(w.Timer1->isActive());
            w.Timer1Timer();
        };
        w.AdvGlowButton1Click();
        QCOMPARE(button->text(), QStringLiteral("Hide Activity"));
        QCOMPARE(progressGroup->color(), QColor(220, 220, 220));
        QList<int> widths;
        for (int i = 0; i < 10; ++i) {
            tick();
            widths.append(w.width());
        }
        // Each tick adds 20 pixels: nine of them lead from 489 to 669, and the tenth would give
        // 689, so it is cut to the full width of 688. The timer stops on that tick.
        QCOMPARE(widths, (QList<int>{509, 529, 549, 569, 589, 609, 629, 649, 669, 688}));
        QVERIFY(!w.Timer1->isActive());
        w.AdvGlowButton1Click();
        QCOMPARE(button->text(), QStringLiteral("Show Activity"));
        widths.clear();
        for (int i = 0; i < 10; ++i) {
            tick();
            widths.append(w.width());
            // The group keeps its open colour for the first nine closing ticks and changes on the
            // tenth, when the window is fully collapsed.
            if (i < 9)
                QCOMPARE(progressGroup->color(), QColor(220, 220, 220));
        }
        // Closing works the same way from the other end: 688 less nine steps is 508, and the next
        // step would give 488, so it stops at 489.
        QCOMPARE(widths, (QList<int>{668, 648, 628, 608, 588, 568, 548, 528, 508, 489}));
        QCOMPARE(progressGroup->color(), QColor(250, 250, 250));
        QVERIFY(!w.Timer1->isActive());

        // A second click mid-slide turns it round from where it got to.
        w.AdvGlowButton1Click();
        // Two ticks lead from 489 to 529. After the second click the same two steps lead back
        // through 509, so the slide neither jumps to an end nor finishes opening first.
        tick();
        tick();
        QCOMPARE(w.width(), 529);
        w.AdvGlowButton1Click();
        tick();
        QCOMPARE(w.width(), 509);
        tick();
        QCOMPARE(w.width(), 489);
        QCOMPARE(progressGroup->color(), QColor(250, 250, 250));

        // And the real timer finishes a slide by itself.
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(w.width(), 688);
    }

    void portCheckAtShow_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QStringList>("history");
        // A port that matches except for letter case counts as present, and the stored spelling is
        // kept instead of being replaced by the listed one.
        QTest::newRow("other letter case") << "com2" << QStringList{"COM1", "COM2"} << "com2" << QStringList{};
        // An absent port gives way to the first one in the list. With nothing listed, as in the
        // next row, the port becomes empty and the history still gets both lines.
        QTest::newRow("absent, ports listed") << "COM7" << QStringList{"COM1", "COM10", "COM2"} << "COM1"
                                              << QStringList{"Unknown COM port: COM7.", "COM port set to: COM1."};
        QTest::newRow("none listed") << "COM1" << QStringList{} << ""
                                     << QStringList{"Unknown COM port: COM1.", "COM port set to: ."};
    }
    void portCheckAtShow()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, present);
        QFETCH(QString, port);
        QFETCH(QStringList, history);
        TTarvix::StartOptions o = options();
        o.listPorts = [present](QStringList &ports, const QString &) { ports = present; };
        TTarvix w(o);
        // Set between construction and show(), as restored settings would be, because the check
        // runs at show().
        w.ComPort1->Port = stored;
        w.ComPort1->BaudRate = br115200;
        w.show();
        QCOMPARE(w.ComPort1->Port, port);
        QCOMPARE(historyLines(w), history);
        QCOMPARE(w.findChild<QLabel *>("JvLabel6")->text(), port);
        QCOMPARE(w.findChild<QLabel *>("JvLabel7")->text(), QStringLiteral("115200"));
    }

    void portLabelKeepsItsBox_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("whole");
        // The short names have to appear in full; the two long paths have to be cut at the front,
        // since their end tells one port from another.
        QTest::newRow("ttyS0") << "ttyS0" << true;
        QTest::newRow("ttyACM0") << "ttyACM0" << true;
        QTest::newRow("ttyUSB10") << "ttyUSB10" << true;
        QTest::newRow("a pty link") << "/tmp/simavr-uart0" << false;
        QTest::newRow("a by-id link") << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" << false;
    }
    // A long name is elided inside the label's box, clear of "Change Settings".
    void portLabelKeepsItsBox()
    {
        QFETCH(QString, port);
        QFETCH(bool, whole);
        TTarvix::StartOptions o = options();
        o.listPorts = [port](QStringList &ports, const QString &) { ports = QStringList{port}; };
        TTarvix w(o);
        w.ComPort1->Port = port;
        w.show();
        auto *label = w.findChild<QLabel *>("JvLabel6");
        auto *button = w.findChild<QWidget *>("ButtonSetupPort");
        QVERIFY(label && button);
        // Leaves a gap between the label and the button. QRect::right() is the last pixel inside
        // the label, not the one after it.
        QVERIFY2(label->geometry().right() + 6 < button->x(), qPrintable(QString::number(label->geometry().right())));
        QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width());
        // The tooltip carries the full name in each row, so an elided port can still be read.
        QCOMPARE(label->toolTip(), port);
        if (whole) {
            QCOMPARE(label->text(), port);
        } else {
            QVERIFY2(label->text().startsWith(QChar(0x2026)), qPrintable(label->text()));
            // What follows the ellipsis has to be the unchanged end of the name. The next check
            // asks for more than four characters, so at least four real ones remain beside the
            // ellipsis.
            QVERIFY(port.endsWith(label->text().mid(1)));
            QVERIFY(label->text().size() > 4);
        }
    }

    void virtualPortPathIsKept()
    {
        // The real port list: an existing terminal device named by its path stays.
        TTarvix::StartOptions o = options();
        // Clears the fixed list from options(), so the window falls back on the system's ports.
        o.listPorts = {};
        TTarvix w(o);
        w.ComPort1->Port = "/dev/tty";
        // Where /dev/tty doesn't exist the test checks nothing and passes.
        const bool isTerminal = QFileInfo::exists("/dev/tty");
        w.show();
        if (isTerminal)
            QCOMPARE(w.ComPort1->Port, QStringLiteral("/dev/tty"));
    }

    void setupCancelRefreshesLabelsAndLogs()
    {
        TTarvix w(options());
        w.show();
        auto cancel = ModalAnswer::of<QDialog>([](QDialog *dialog) { dialog->reject(); });
        // Changed after show(), so the label has to pick up the new rate once the setup dialog
        // returns, even though the dialog was cancelled.
        w.ComPort1->BaudRate = br57600;
        QTest::mouseClick(w.findChild<QWidget *>("ButtonSetupPort"), Qt::LeftButton);
        QCOMPARE(cancel->answered(), 1);
        QCOMPARE(historyLines(w), QStringList{"Setup: Port COM1."});
        QCOMPARE(w.findChild<QLabel *>("JvLabel7")->text(), QStringLiteral("57600"));
    }

    // A close while a handler runs (here: the open dialog's) saves at once,
    // leaves the window on screen until the handler has returned, then closes it.
    void closeDuringHandlerWaitsForIt()
    {
        TTarvix w(options());
        w.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
        w.show();
        bool visibleAfterClose = false;
        bool savedAtClose = false;
        auto answer = ModalAnswer::of<QFileDialog>([&](QFileDialog *dialog) {
            // The close arrives while the click handler is still waiting inside the dialog. Both
            // readings are taken before the dialog is rejected, because the handler can finish
            // after that and the window may go.
            w.close();
            visibleAfterClose = w.isVisible();
            savedAtClose = w.Storage.saved();
            QMetaObject::invokeMethod(dialog, "reject");
        });
        QTest::mouseClick(w.findChild<QWidget *>("ButtonOpenHex"), Qt::LeftButton);
        QVERIFY(visibleAfterClose);
        QVERIFY(savedAtClose);
        // Waits instead of checking at once, as the postponed close may need another turn of the
        // event loop.
        QTRY_VERIFY(!w.isVisible());
    }

    void lampHandlersShowGreenAndProcessEvents()
    {
        TTarvix w(options());
        w.show();
        // Pairs a lamp's image with the handler that drives it, so the three lamps run through the
        // same checks.
        struct Lamp {
            const char *image;
            void (TTarvix::*handler)(TComLed *, TLedState);
        };
        for (const Lamp &lamp : {Lamp{"ConnectedOn", &TTarvix::ComLedConnectChange}, Lamp{"RxOn", &TTarvix::ComLedRxChange},
                                 Lamp{"TxOn", &TTarvix::ComLedTxChange}}) {
            QWidget *on = w.findChild<QWidget *>(lamp.image);
            QVERIFY(on && !on->isVisible());
            // Each state is sent twice, so a repeated state must leave the lamp as it is and still
            // let pending events run.
            for (TLedState state : {lsOn, lsOn, lsOff, lsOff}) {
                bool ran = false;
                // A zero timer fires only when events are processed. Nothing else does so before
                // the check, so ran can only have been set from within the handler.
                QTimer::singleShot(0, [&] { ran = true; });
                (w.*lamp.handler)(nullptr, state);
                QVERIFY2(ran, "the handler let pending events run");
                // Changes within one screen frame show at the frame's end.
                QTRY_COMPARE(on->isVisible(), state == lsOn);
            }
        }
    }

    void lampsFollowThePort()
    {
        // Declared before the window so that it is destroyed after it; the device is still there
        // if the window's port is open at the end.
        SimDevice device;
        TTarvix w(options());
        w.show();
        // Set after show(), so the port check doesn't replace the device's path with COM1.
        w.ComPort1->Port = QString::fromStdString(device.path());
        w.ComPort1->open();
        QTRY_VERIFY(w.findChild<QWidget *>("ConnectedOn")->isVisible());
        const char byte = 'A';
        w.ComPort1->write(&byte, 1);
        QVERIFY(device.waitForReceived(1, std::chrono::seconds(2)));
        // Checks only that the lamp is dark again after the byte was sent, not that it was seen
        // lit.
        QTRY_VERIFY(!w.findChild<QWidget *>("TxOn")->isVisible());
        w.ComPort1->close();
        QTRY_VERIFY(!w.findChild<QWidget *>("ConnectedOn")->isVisible());
    }

    void setupRefusedWhilePortIsOpen()
    {
        SimDevice device;
        TTarvix w(options());
        w.show();
        w.ComPort1->Port = QString::fromStdString(device.path());
        w.ComPort1->open();
        QTest::mouseClick(w.findChild<QWidget *>("ButtonSetupPort"), Qt::LeftButton);
        // The refusal is the only history line. The "Setup: Port" line that follows even a
        // cancelled dialog must not appear.
        QCOMPARE(historyLines(w), QStringList{"Disconnect first."});
        QVERIFY(!QApplication::activeModalWidget());
    }

    void filePanelIsPaintedInsetAndClipped()
    {
        TTarvix w(options());
        w.show();
        auto *bar = w.findChild<OfficeStatusBar *>("StatusBar1");
        // Far more text than the panel can hold, so it reaches the panel's right edge and would
        // run past it without clipping.
        bar->setPanelText(0, QString(200, QLatin1Char('W')));
        QImage image(bar->size(), QImage::Format_ARGB32);
        bar->render(&image);
        const QRect panel = bar->panelRect(0);
        // Reports whether a rectangle contains a pixel darker than grey 170, taken as text. The
        // bounds are inclusive because QRect::right() and bottom() are the last pixels inside.
        auto darkIn = [&](const QRect &r) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (qGray(image.pixel(x, y)) < 170)
                        return true;
            return false;
        };
        // The two columns at the panel's left edge have to stay free of text; the next check asks
        // the same of three rows at the top. The frame lines are left out of the areas, as they
        // could be dark themselves.
        QVERIFY(!darkIn(QRect(panel.left(), panel.top() + 1, 2, panel.height() - 2)));
        QVERIFY(!darkIn(QRect(panel.left() + 2, panel.top() + 1, panel.width() - 4, 3)));
        // The counterpart to the checks for blank areas: without it they would also pass if no
        // text were painted at all.
        QVERIFY(darkIn(QRect(panel.left() + 2, panel.top() + 4, panel.width() - 4, panel.height() - 5)));
        // Clipped at the panel's right edge.
        QVERIFY(!darkIn(QRect(panel.right() + 2, 2, bar->width() - panel.right() - 3, bar->height() - 3)));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include below is required
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
