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
#include <QRegularExpression>
#include <cstdio>
#include <memory>

#include "comport.h"
#include "modalanswer.h"
#include "tarvix.h"

// The window on the port and with the file the Linux side gave, greeted.
struct ConnectedWindow {
    QTemporaryDir dir;
    std::unique_ptr<TTarvix> win;
    QAbstractButton *connect = nullptr;
    QAbstractButton *upload = nullptr;
    QPlainTextEdit *history = nullptr;

    QStringList historyLines() const { return history->toPlainText().split(QLatin1Char('\n')); }

    // Drops another file, chooses the given one in the open dialog and
    // clicks Connect; the Linux side greets once it reads "greet".
    bool open()
    {
        const QString port = qEnvironmentVariable("CORVENNA_WINE_PORT");
        const QString hex = qEnvironmentVariable("CORVENNA_WINE_HEX");
        if (port.isEmpty() || hex.isEmpty()) {
            qWarning("run by test_wine_upload, which sets the port and the file");
            return false;
        }
        TTarvix::StartOptions options;
        options.settingsPath = dir.filePath("Settings.ini");
        win = std::make_unique<TTarvix>(options);
        win->show();
        win->ComPort1->Port = port;
        connect = win->findChild<QAbstractButton *>("ButtonConnect");
        upload = win->findChild<QAbstractButton *>("ButtonStartBootloader");
        history = win->findChild<QPlainTextEdit *>("MemoHistoryWindow");
        if (!connect || !upload || !history)
            return false;

        // Another file first: its image must not be what goes out.
        const QString previous = dir.filePath("previous.hex");
        {
            QFile f(previous);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write(":045000005A5A5A5A44\r\n:00000001FF\r\n");
        }
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(previous)});
        const QPointF at(40, 40);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(win.get(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(win.get(), &drop);
        if (!win->Firmware.complete)
            return false;

        win->OpenDialog1.Options = QFileDialog::DontUseNativeDialog;
        auto chosen = ModalAnswer::of<QFileDialog>([&hex](QFileDialog *dialog) {
            dialog->selectFile(hex);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        QTest::mouseClick(win->findChild<QAbstractButton *>("ButtonOpenHex"), Qt::LeftButton);
        if (chosen->answered() != 1 || !win->Firmware.complete)
            return false;
        // With the system's separators, as the user knows the path.
        const QString native = QDir::toNativeSeparators(hex);
        if (!history->toPlainText().contains("Opened: " + native + "\n")
            || !win->filePanelText().endsWith(native.section(QLatin1Char('\\'), -2))) {
            qWarning("not shown with the system's separators: %s / %s", qPrintable(history->toPlainText()),
                     qPrintable(win->filePanelText()));
            return false;
        }

        win->setPollObserver([](int count) {
            if (count == 1) {
                std::fputs("greet\n", stdout);
                std::fflush(stdout);
            }
        });
        QTest::mouseClick(connect, Qt::LeftButton);
        win->setPollObserver(nullptr);
        return connect->text() == QString("Disconnect");
    }
};

class TestWineWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void upload();
    void hangUp();
};

void TestWineWindow::upload()
{
    ConnectedWindow w;
    QVERIFY(w.open());

    QString finished;
    auto answer = ModalAnswer::of<QDialog>([&finished](QDialog *dialog) {
        if (auto *content = dialog->findChild<QLabel *>("Content"))
            finished = content->text();
        dialog->accept();
    });
    const int mark = int(w.historyLines().size());
    QTest::mouseClick(w.upload, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answer->answered(), 1, 120000);
    QCOMPARE(finished, QString("Uploading program has finished."));
    QTRY_COMPARE_WITH_TIMEOUT(w.historyLines().mid(mark),
                              QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}),
                              10000);
}

// The Linux side hangs the device up while the upload waits for a request
// (an adapter pulled): as on Linux, the read's error in one error box, the
// port closed under the window, "Stop uploading" back to Idle, "Disconnect"
// to Connect.
void TestWineWindow::hangUp()
{
    ConnectedWindow w;
    QVERIFY(w.open());

    QString box;
    auto answer = ModalAnswer::recordingMessage(box);
    const int mark = int(w.historyLines().size());
    QTest::mouseClick(w.upload, Qt::LeftButton);
    QCOMPARE(answer->answered(), 1);
    const QRegularExpression hangUpText(
        QStringLiteral("^(ReadFile|ClearCommError) function failed \\(win error code: (\\d+)\\)$"));
    const QRegularExpressionMatch m = hangUpText.match(box);
    QVERIFY2(m.hasMatch(), qPrintable(box));
    QVERIFY2(m.captured(2) != QLatin1String("5"), qPrintable(box)); // POSIX's EIO is no Windows code
    QCOMPARE(w.historyLines().mid(mark), QStringList({"Uploading..."}));
    QCOMPARE(w.upload->text(), QString("Stop uploading"));
    QVERIFY(w.win->ComPort1->connected());
    QCOMPARE(w.win->ComPort1->nativeHandle(), qintptr(-1));

    QString second;
    auto secondBox = ModalAnswer::recordingMessage(second);
    QTest::mouseClick(w.upload, Qt::LeftButton);
    QCOMPARE(w.upload->text(), QString("Begin uploading"));
    QVERIFY(w.connect->isEnabled());
    QTest::mouseClick(w.connect, Qt::LeftButton);
    QCOMPARE(w.connect->text(), QString("Connect"));
    QVERIFY(!w.win->ComPort1->connected());
    QCOMPARE(w.historyLines().mid(mark), QStringList({"Uploading...", "Disconnected."}));
    QTest::qWait(200); // the event loop stays quiet: no second box
    QVERIFY2(secondBox->answered() == 0, qPrintable(second));
}

QTEST_MAIN(TestWineWindow)
#include "test_wine_window.moc"
