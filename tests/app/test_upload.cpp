// "Begin uploading" through the real window against a simulated bootloader
// on a pty: what goes on the line, the logs, the progress bar and the
// completion dialog, and every way an upload ends.
#include "devicerig.h"

#include <QScreen>
#include <QScrollBar>

#include <cerrno>

using rig::DeviceRig;
using rig::ModalWatch;

namespace {

using Progress = QPair<int, int>; // maximum, position

std::vector<std::uint8_t> expectedLine(const QByteArray &image, int finishingBytes)
{
    std::vector<std::uint8_t> line;
    line.reserve(1 + std::size_t(image.size()) + std::size_t(finishingBytes));
    line.push_back('r');
    for (char c : image)
        line.push_back(std::uint8_t(c));
    line.resize(line.size() + std::size_t(finishingBytes), 0xFF);
    return line;
}

// The state of the window while the completion dialog is up.
struct AtDialog {
    QString title;
    Progress progress;
    bool stepButtonsEnabled = false;
    QString uploadCaption;
    bool windowVisible = false;
};

QByteArray imageOf(int length)
{
    QByteArray image;
    for (int i = 0; i < length; ++i)
        image += char(0x10 + i);
    return image;
}

} // namespace

class TestUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upload_data();
    void upload();
    void emptyImageAsks_data();
    void emptyImageAsks();
    void requestsSentAhead();
    void stop_data();
    void stop();
    void timeout_data();
    void timeout();
    void closeWhenFinished_data();
    void closeWhenFinished();
    void guards_data();
    void guards();
    void shownWhenItEnds_data();
    void shownWhenItEnds();
    void deviceHangsUp();

private:
    // Everything the program writes after the handshake, with the bar as it
    // stood when each byte had gone out.
    void recordWrites(DeviceRig &r, QList<Progress> &atWrite);
    std::function<void(QWidget *)> recordDialog(DeviceRig &r, AtDialog &at);
};

void TestUpload::initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

void TestUpload::recordWrites(DeviceRig &r, QList<Progress> &atWrite)
{
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&r, &atWrite](bool on) {
        if (on)
            atWrite.append({r.progress->maximum(), r.progress->position()});
    });
}

std::function<void(QWidget *)> TestUpload::recordDialog(DeviceRig &r, AtDialog &at)
{
    return [&r, &at](QWidget *modal) {
        at.title = modal->windowTitle();
        at.progress = {r.progress->maximum(), r.progress->position()};
        at.stepButtonsEnabled = r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled();
        at.uploadCaption = r.upload->text();
        at.windowVisible = r.win->isVisible();
    };
}

void TestUpload::upload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("dataMax");
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one byte") << QByteArray("\x5A") << 4;
    QTest::newRow("three bytes") << QByteArray("\x0A\x1B\xC2") << 10;
    QTest::newRow("four bytes") << QByteArray("\xA0\xA1\xA2\xA3") << 14;
    QTest::newRow("five bytes") << QByteArray("\x00\x01\x02\x03\x04", 5) << 18;
}

void TestUpload::upload()
{
    QFETCH(QByteArray, image);
    QFETCH(int, dataMax);
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(image);
    QVERIFY(r.win->Firmware.complete);
    QCOMPARE(r.win->Firmware.FImage, rig::bytes(image));
    // The dialog names the file the open dialog last chose, not the dropped one.
    r.win->OpenDialog1.FileName = "/work/fw/chosen.hex";
    r.device.startBootloader({std::size_t(image.size()) + 511});
    QVERIFY(r.handshake());
    QList<Progress> atWrite;
    recordWrites(r, atWrite);
    AtDialog at;
    ModalWatch modals(recordDialog(r, at));
    r.markHistory();

    r.click(r.upload);

    QVERIFY(r.device.waitForBootloaderDone(std::chrono::seconds(10)));
    QCOMPARE(r.device.requestsSent(), std::size_t(image.size()) + 511);
    QCOMPARE(r.device.received(), expectedLine(image, 511));
    QCOMPARE(r.newHistory(),
             QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}));

    QCOMPARE(r.terminal->lineCount(), image.size());
    for (int k = 0; k < image.size(); ++k)
        QCOMPARE(r.terminal->line(k), rig::terminalLine(k % 2 == 1, quint8(image[k])));

    QList<Progress> expected;
    for (int k = 0; k < image.size(); ++k)
        expected.append({dataMax, 7 * ((k + 1) / 2)}); // the bar steps just before each "x" byte
    for (int j = 0; j < 511; ++j)
        expected.append({3577, 7 * j}); // and just after each 0xFF
    QCOMPARE(atWrite, expected);

    // The empty image is asked about first (the watch answers Yes).
    const int asked = image.isEmpty() ? 1 : 0;
    QCOMPARE(modals.seen.size(), 1 + asked);
    if (asked)
        QCOMPARE(modals.seen[0].name, QString("EmptyImageQuestion"));
    QCOMPARE(modals.seen[asked].name, QString("TaskDialog"));
    QCOMPARE(modals.seen[asked].text, QString("Uploading program has finished."));
    QCOMPARE(modals.seen[asked].expanded, QString("Uploading program \"/work/fw/chosen.hex\" has finished with success."));
    QCOMPARE(at.title, QString("Success"));
    QCOMPARE(at.progress, Progress(3577, 3577));
    QVERIFY(!at.stepButtonsEnabled);
    QCOMPARE(at.uploadCaption, QString("Begin uploading"));

    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QCOMPARE(r.progress->position(), 0);
    QVERIFY(r.win->isVisible());

    // The port is closed: the next upload needs a new handshake.
    r.markHistory();
    r.click(r.upload);
    QCOMPARE(r.newHistory(), QStringList({"Error: Connect first."}));
}

// A file without data records loads into an empty image, which would leave
// the device without an application: the window asks, and only Yes sends
// (exactly what upload() shows for it); No and Escape send nothing and keep
// the connection.
void TestUpload::emptyImageAsks_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("answer");
    QTest::newRow("an empty file, No") << QByteArray() << int(QMessageBox::No);
    QTest::newRow("an empty file, Escape") << QByteArray() << int(QMessageBox::NoButton);
    QTest::newRow("an all-NUL file, No") << QByteArray(300, '\0') << int(QMessageBox::No);
    QTest::newRow("the end record only, Yes") << rig::hexFile({}) << int(QMessageBox::Yes);
}

void TestUpload::emptyImageAsks()
{
    QFETCH(QByteArray, hex);
    QFETCH(int, answer);
    DeviceRig r;
    QVERIFY(r.complete());
    r.drop(r.writeFile("empty.hex", hex));
    QVERIFY(r.win->Firmware.complete && r.win->Firmware.FImage.empty());
    QCOMPARE(r.newHistory().last(), QString("Image: empty (0 bytes): the file holds no data records to upload."));
    r.device.startBootloader({511});
    QVERIFY(r.handshake());
    ModalWatch modals;
    modals.questionAnswer = QMessageBox::StandardButton(answer);
    r.markHistory();

    r.click(r.upload);

    QVERIFY(!modals.seen.isEmpty());
    QCOMPARE(modals.seen[0].name, QString("EmptyImageQuestion"));
    if (answer == QMessageBox::Yes) {
        QVERIFY(r.device.waitForBootloaderDone(std::chrono::seconds(10)));
        QCOMPARE(r.device.received(), expectedLine({}, 511));
        QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}));
        return;
    }
    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(r.newHistory(), QStringList{"Not uploaded: the image is empty."});
    QVERIFY(r.nothingMoreThan(1));
    QCOMPARE(r.device.received(), expectedLine({}, 0)); // the reply "r" alone
    QVERIFY(r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Disconnect"));
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.upload->isEnabled() && r.openHex->isEnabled());
}

// Requests that came before the click are answered (the upload doesn't
// purge), and one that isn't the awaited character is dropped, whichever it is.
void TestUpload::requestsSentAhead()
{
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image("\xC3\x3C");
    r.loadImage(image);
    QVERIFY(r.handshake());
    std::string requests = "xyyx";
    for (int j = 0; j < 511; ++j)
        requests += j % 2 ? 'x' : 'y';
    r.device.send(requests);
    QVERIFY(r.device.waitForSent(std::chrono::seconds(2)));
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(),
             QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}));
    const std::vector<std::uint8_t> line = expectedLine(image, 511);
    QVERIFY(r.device.waitForReceived(line.size(), std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(line.size()));
    QCOMPARE(r.device.received(), line);
    QCOMPARE(r.terminal->lineCount(), 2);
    QCOMPARE(modals.seen.size(), 1);
}

void TestUpload::stop_data()
{
    QTest::addColumn<int>("stopAfter"); // bytes written by the upload before the click
    QTest::addColumn<bool>("silent");   // no request comes after them: the click ends a wait
    QTest::addColumn<int>("terminalLines");
    QTest::addColumn<int>("positionAtDialog");
    QTest::newRow("data phase") << 3 << false << 3 << 0;
    QTest::newRow("data phase, device silent") << 3 << true << 3 << 0;
    QTest::newRow("finishing phase") << 8 + 100 << false << 8 << 700;
    QTest::newRow("finishing phase, device silent") << 8 + 100 << true << 8 << 700;
}

void TestUpload::stop()
{
    QFETCH(int, stopAfter);
    QFETCH(bool, silent);
    QFETCH(int, terminalLines);
    QFETCH(int, positionAtDialog);
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image = imageOf(8);
    r.loadImage(image);
    r.win->OpenDialog1.FileName = "/work/fw/chosen.hex";
    SimDevice::Bootloader script;
    script.requests = 8 + 511;
    if (silent)
        script.silentAfter = std::size_t(stopAfter);
    r.device.startBootloader(script);
    QVERIFY(r.handshake());
    auto clickStop = [&] { QTimer::singleShot(0, r.upload, [&] { r.click(r.upload); }); };
    int written = 0;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && ++written == stopAfter && !silent)
            clickStop(); // while the byte is being written
    });
    r.win->setPollObserver([&](int count) {
        if (silent && written == stopAfter && count == 1000)
            clickStop();
    });
    AtDialog at;
    ModalWatch modals(recordDialog(r, at));
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Finishing...", "Disconnected."}));
    const std::vector<std::uint8_t> line = expectedLine(image.left(stopAfter), std::max(0, stopAfter - 8));
    QVERIFY(r.device.waitForReceived(line.size(), std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(line.size()));
    QCOMPARE(r.device.received(), line);
    QCOMPARE(r.terminal->lineCount(), terminalLines);

    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].text, QString("Uploading program was aborted."));
    QCOMPARE(modals.seen[0].expanded, QString("Uploading program \"/work/fw/chosen.hex\" was aborted."));
    QCOMPARE(at.title, QString("Upload stopped"));
    QCOMPARE(at.progress, Progress(3577, positionAtDialog));
    QVERIFY(at.stepButtonsEnabled); // the stop click gave them back already
    QCOMPARE(at.uploadCaption, QString("Begin uploading"));

    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QCOMPARE(r.progress->position(), 0);
}

void TestUpload::timeout_data()
{
    QTest::addColumn<int>("silentAfter");     // the device's requests; with XOFF, the answers it gets
    QTest::addColumn<bool>("xoff");           // an XOFF and no XON before the next request: its answer isn't taken
    QTest::addColumn<bool>("requestAtLimit"); // the awaited request is read by the last poll
    QTest::addColumn<QStringList>("lines");
    const QStringList data{"Uploading...", "Error: Timeout waiting for MCU.", "Disconnected."};
    QTest::newRow("data phase, request read by the last poll") << 2 << false << true << data;
    QTest::newRow("finishing phase") << 4 + 10 << false << false
                                     << QStringList({"Uploading...", "Finishing...", "Error: Timeout waiting for MCU.",
                                                     "Disconnected."});
    // The write gives up; the history says why and what to try before the wait runs out.
    QTest::newRow("an answer held by XOFF")
        << 2 << true << false
        << QStringList{"Uploading...",
                       "Error: the device did not take image byte 3 of 4 (address 0x0002) (write timeout): output is "
                       "held by flow control (the device sent XOFF and no XON). If the bootloader doesn't use "
                       "XON/XOFF, choose Flow control \"None\" in Change Settings.",
                       "Error: Timeout waiting for MCU.", "Disconnected."};
}

void TestUpload::timeout()
{
    QFETCH(int, silentAfter);
    QFETCH(bool, xoff);
    QFETCH(bool, requestAtLimit);
    QFETCH(QStringList, lines);
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image = imageOf(4);
    r.loadImage(image);
    SimDevice::Bootloader script;
    script.requests = 4 + 511;
    if (xoff)
        script.xoffBefore = std::size_t(silentAfter);
    else
        script.silentAfter = std::size_t(silentAfter);
    r.device.startBootloader(script);
    QVERIFY(r.handshake());
    r.win->setIdlePollPause(std::chrono::microseconds(0));
    bool lateRequestReady = !requestAtLimit;
    if (requestAtLimit) {
        r.win->setPollObserver([&](int count) {
            if (count == PollLimit - 1 && !lateRequestReady) {
                r.device.send("y");
                lateRequestReady = r.win->ComPort1->waitForReadable(std::chrono::seconds(2));
            }
        });
    }
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QVERIFY(lateRequestReady);
    QCOMPARE(r.newHistory(), lines);
    QCOMPARE(r.win->PollCount, PollLimit);
    if (requestAtLimit)
        QCOMPARE(r.win->LastReceived, std::string("y"));
    const std::vector<std::uint8_t> line = expectedLine(image.left(silentAfter), std::max(0, silentAfter - 4));
    QVERIFY(r.device.waitForReceived(line.size(), std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(line.size()));
    QCOMPARE(r.device.received(), line);
    // Only what went out: an answer the port didn't take isn't listed.
    const int sent = std::min(silentAfter, int(image.size()));
    QCOMPARE(r.terminal->lineCount(), sent);
    QCOMPARE(r.terminal->line(sent - 1), rig::terminalLine(sent % 2 == 0, quint8(image[sent - 1])));
    QVERIFY(modals.seen.isEmpty()); // a timeout shows no dialog
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QCOMPARE(r.progress->position(), 0);
}

void TestUpload::shownWhenItEnds_data()
{
    QTest::addColumn<int>("stopAfter"); // bytes before a stop click; 0: the upload completes
    QTest::newRow("completed") << 0;
    QTest::newRow("stopped in the data phase") << 150;
}

// While an upload runs the window shows its progress once a frame; by the
// time the dialog is up, everything shows as it is: the terminal scrolled
// to its last line and the bar drawn where it stands.
void TestUpload::shownWhenItEnds()
{
    QFETCH(int, stopAfter);
    DeviceRig r;
    QVERIFY(r.complete());
    r.win->resize(800, r.win->height()); // the terminal on screen
    const QByteArray image = imageOf(200);
    r.loadImage(image);
    r.device.startBootloader({std::size_t(image.size()) + 511});
    QVERIFY(r.handshake());
    int written = 0;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && ++written == stopAfter)
            QTimer::singleShot(0, r.upload, [&] { r.click(r.upload); });
    });
    QScrollBar *bar = r.terminal->verticalScrollBar();
    int lines = -1, barValue = -1, barMaximum = -1, barPage = -1;
    QImage progressOnScreen, progressNow;
    ModalWatch modals([&](QWidget *) {
        lines = int(r.terminal->lineCount());
        barValue = bar->value();
        barMaximum = bar->maximum();
        barPage = bar->pageStep();
        QCoreApplication::processEvents(); // the dialog's loop paints what is due
        // What the window has painted so far, as the screen has it.
        const QPoint at = r.progress->mapTo(r.win.get(), QPoint(0, 0));
        progressOnScreen = r.win->screen()
                               ->grabWindow(r.win->winId(), at.x(), at.y(), r.progress->width(), r.progress->height())
                               .toImage();
        progressNow = r.progress->grab().toImage();
    });

    r.click(r.upload);

    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(lines, stopAfter ? stopAfter : 200);
    QVERIFY(barPage > 0 && barPage < lines);
    QCOMPARE(barMaximum, lines - barPage);
    QCOMPARE(barValue, barMaximum);
    QVERIFY(!progressOnScreen.isNull());
    QCOMPARE(progressOnScreen.convertToFormat(QImage::Format_RGB32), progressNow.convertToFormat(QImage::Format_RGB32));
}

void TestUpload::closeWhenFinished_data()
{
    QTest::addColumn<bool>("completes");
    QTest::newRow("completed") << true;
    QTest::newRow("timed out") << false;
}

void TestUpload::closeWhenFinished()
{
    QFETCH(bool, completes);
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(2));
    r.closeWhenFinished->setChecked(true);
    SimDevice::Bootloader script;
    script.requests = 2 + 511;
    if (!completes) {
        script.silentAfter = 1;
        r.win->setIdlePollPause(std::chrono::microseconds(0));
    }
    r.device.startBootloader(script);
    QVERIFY(r.handshake());
    AtDialog at;
    ModalWatch modals(recordDialog(r, at));

    r.click(r.upload);

    QTRY_VERIFY(!r.win->isVisible());
    QCOMPARE(r.allHistory().last(), QString("Disconnected."));
    QCOMPARE(modals.seen.size(), completes ? 1 : 0);
    if (completes)
        QVERIFY(at.windowVisible); // the window closes after the dialog, not before
}

void TestUpload::guards_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("load"); // none, good, checksum, conversion
    QTest::addColumn<QString>("loadBox");
    QTest::addColumn<QStringList>("lines");
    const QStringList noFile{"Error: Load HEX file first."};
    QTest::newRow("not connected, no file") << false << "none" << QString()
                                            << QStringList({"Error: Connect first.", "Error: Load HEX file first."});
    QTest::newRow("not connected") << false << "good" << QString() << QStringList({"Error: Connect first."});
    QTest::newRow("no file") << true << "none" << QString() << noFile;
    QTest::newRow("after a checksum failure") << true << "checksum"
                                              << "ChecksumWarning" << noFile;
    QTest::newRow("after a conversion error") << true << "conversion"
                                              << "ErrorBox" << noFile;
}

void TestUpload::guards()
{
    QFETCH(bool, connected);
    QFETCH(QString, load);
    QFETCH(QString, loadBox);
    QFETCH(QStringList, lines);
    DeviceRig r;
    QVERIFY(r.complete());
    ModalWatch modals;
    QByteArray text = rig::hexFile("\x01\x02\x03\x04");
    if (load == "checksum")
        text[text.indexOf("\r\n") - 1] = text[text.indexOf("\r\n") - 1] == '0' ? '1' : '0';
    if (load == "conversion")
        text.replace("01020304", "01G20304");
    if (load != "none") {
        r.drop(r.writeFile("image.hex", text));
        QCOMPARE(r.win->Firmware.complete, load == "good");
        QVERIFY(r.win->filePanelText() != TTarvix::NoFilesText); // the panel names the file all the same
    }
    QCOMPARE(modals.seen.size(), loadBox.isEmpty() ? 0 : 1);
    if (!loadBox.isEmpty())
        QCOMPARE(modals.seen[0].name, loadBox);
    // A running bootloader would take whatever an upload sent.
    r.device.startBootloader({4 + 511});
    if (connected)
        QVERIFY(r.handshake());
    const QString connectCaption = r.connect->text();
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(), lines);
    QVERIFY(r.nothingMoreThan(connected ? 1 : 0));
    QCOMPARE(r.win->ComPort1->connected(), connected);
    QCOMPARE(r.connect->text(), connectCaption);
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.terminal->lineCount(), 0);
    QCOMPARE(modals.seen.size(), loadBox.isEmpty() ? 0 : 1);
}

// The device goes away mid-upload: the read's error shows in the error box
// and nothing is undone; "Stop uploading" and then "Disconnect" recover.
void TestUpload::deviceHangsUp()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(16));
    QVERIFY(r.handshake());
    // Five requests and no more, so nothing is left to read when the line goes.
    r.device.send("yxyxy");
    QVERIFY(r.device.waitForSent(std::chrono::seconds(2)));
    int written = 0;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && ++written == 5)
            r.device.hangUp();
    });
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].name, QString("ErrorBox"));
    QCOMPARE(modals.seen[0].text, "Reading from the port failed: Input/output error (error " + QString::number(EIO) + ")");
    QCOMPARE(r.newHistory(), QStringList({"Uploading..."}));
    QCOMPARE(r.terminal->lineCount(), 5);
    QCOMPARE(r.upload->text(), QString("Stop uploading"));
    QVERIFY(!r.connect->isEnabled() && !r.setupPort->isEnabled() && !r.openHex->isEnabled());
    QVERIFY(r.win->ComPort1->connected());

    r.click(r.upload);
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.newHistory(), QStringList({"Uploading..."}));
    QCOMPARE(r.connect->text(), QString("Disconnect"));

    r.click(r.connect);
    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Disconnected."}));
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(!r.win->ComPort1->connected());
    QTest::qWait(20); // the event loop is quiet again
    QCOMPARE(modals.seen.size(), 1);
}

QTEST_MAIN(TestUpload)
#include "test_upload.moc"
