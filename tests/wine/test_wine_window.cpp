// The window's upload as a Windows program, run under Wine by test_wine_upload
// (the Linux side, which plays the device on a pty behind the COM port and
// checks the bytes it got). This side clicks Connect and Begin uploading
// in-process, on the port CORVENNA_WINE_PORT names, with the HEX file
// CORVENNA_WINE_HEX chosen in the open dialog after another file was
// dropped, and checks what the window says. It prints "greet" when
// the window first polls for the greeting, so the device greets after the
// purge.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>

#include "comport.h"
#include "modalanswer.h"
#include "tarvix.h"

class TestWineWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void upload();
};

void TestWineWindow::upload()
{
    const QString port = qEnvironmentVariable("CORVENNA_WINE_PORT");
    const QString hex = qEnvironmentVariable("CORVENNA_WINE_HEX");
    QVERIFY2(!port.isEmpty() && !hex.isEmpty(), "run by test_wine_upload, which sets the port and the file");
    QTemporaryDir dir;
    TTarvix::StartOptions options;
    options.settingsPath = dir.filePath("Settings.ini");
    TTarvix win(options);
    win.show();
    win.ComPort1->Port = port;
    auto *connect = win.findChild<QAbstractButton *>("ButtonConnect");
    auto *upload = win.findChild<QAbstractButton *>("ButtonStartBootloader");
    auto *history = win.findChild<QPlainTextEdit *>("MemoHistoryWindow");
    QVERIFY(connect && upload && history);

    // Another file first: its image must not be what goes out.
    const QString previous = dir.filePath("previous.hex");
    {
        QFile f(previous);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(":045000005A5A5A5A44\r\n:00000001FF\r\n");
    }
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(previous)});
    const QPointF at(40, 40);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&win, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&win, &drop);
    QVERIFY(win.Firmware.complete);

    win.OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
    auto chosen = ModalAnswer::of<QFileDialog>([&hex](QFileDialog *dialog) {
        dialog->selectFile(hex);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(win.findChild<QAbstractButton *>("ButtonOpenHex"), Qt::LeftButton);
    QCOMPARE(chosen->answered(), 1);
    QVERIFY(win.Firmware.complete);
    // With the system's separators, as the user knows the path.
    const QString native = QDir::toNativeSeparators(hex);
    QVERIFY2(history->toPlainText().contains("Opened: " + native + "\n"), qPrintable(history->toPlainText()));
    QVERIFY2(win.filePanelText().endsWith(native.section(QLatin1Char('\\'), -2)), qPrintable(win.filePanelText()));

    win.setPollObserver([](int count) {
        if (count == 1) {
            std::fputs("greet\n", stdout);
            std::fflush(stdout);
        }
    });
    QTest::mouseClick(connect, Qt::LeftButton);
    win.setPollObserver(nullptr);
    QCOMPARE(connect->text(), QString("Disconnect"));

    QString finished;
    auto answer = ModalAnswer::of<QDialog>([&finished](QDialog *dialog) {
        if (auto *content = dialog->findChild<QLabel *>("Content"))
            finished = content->text();
        dialog->accept();
    });
    const int mark = int(history->toPlainText().split(QLatin1Char('\n')).size());
    QTest::mouseClick(upload, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answer->answered(), 1, 120000);
    QCOMPARE(finished, QString("Uploading program has finished."));
    QTRY_COMPARE_WITH_TIMEOUT(history->toPlainText().split(QLatin1Char('\n')).mid(mark),
                              QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}),
                              10000);
}

QTEST_MAIN(TestWineWindow)
#include "test_wine_window.moc"
