// The block mode through the real window, against our bootloader's block
// mode played on a pty: the connect's reply and history, the upload's bytes,
// logs, progress and dialog, and every way it ends other than a success;
// and that the byte protocol stays exactly as it was wherever the block mode
// is not agreed.
#include "blockdevice.h"
#include "devicerig.h"

#include <cerrno>

using rig::BlockDevice;
using rig::DeviceRig;
using rig::ModalWatch;

Q_DECLARE_METATYPE(BlockDevice::Script)

namespace {

using Progress = QPair<int, int>; // maximum, position

QByteArray imageOf(int length)
{
    QByteArray image;
    for (int i = 0; i < length; ++i)
        image += char((i * 7 + 0x13) & 0xFF);
    return image;
}

// The greeting (an announcement before its "g") comes right after the
// connect's first poll, so the purge has run.
void connectTo(DeviceRig &r, BlockDevice &block)
{
    bool greeted = false; // every wait counts its polls from 1
    r.win->setPollObserver([&block, &greeted](int count) {
        if (count == 1 && !greeted) {
            greeted = true;
            block.greet();
        }
    });
    r.click(r.connect);
    r.win->setPollObserver(nullptr);
}

std::vector<std::uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

const QString kConnected328 = "Connected: ATmega328P, 31,744 bytes for the application; fast uploads.";

} // namespace

class TestBlockMode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void connect_data();
    void connect();
    void byteProtocol_data();
    void byteProtocol();
    void upload_data();
    void upload();
    void stop();
    void tooLarge();
    void deviceHangsUp();
    void endsWithoutSuccess_data();
    void endsWithoutSuccess();
};

void TestBlockMode::connect_data()
{
    QTest::addColumn<BlockDevice::Script>("script");
    QTest::addColumn<QString>("replies"); // what the window sent
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("connected");
    const QString waiting = "Waiting MCU response...";
    BlockDevice::Script s;
    QTest::newRow("announced") << s << "F" << QStringList{waiting, kConnected328} << true;
    s.missedReplies = 2;
    QTest::newRow("the device missed F twice") << s << "FFF" << QStringList{waiting, kConnected328} << true;
    // Then the greeting gets the byte protocol's reply.
    s.missedReplies = 3;
    QTest::newRow("the device missed F three times") << s << "FFFr" << QStringList{waiting, "Connected."} << true;
    s = {};
    s.signature = 0x1E9801;
    s.page = 256;
    s.applicationSize = 0x3E000;
    QTest::newRow("a Mega") << s << "F"
                            << QStringList{waiting,
                                           "Connected: ATmega2560, 253,952 bytes for the application; fast uploads."}
                            << true;
    s = {};
    s.signature = 0x1E9999;
    QTest::newRow("a chip without a name") << s << "F"
                                           << QStringList{waiting,
                                                          "Connected: 1E9999, 31,744 bytes for the application; fast "
                                                          "uploads."}
                                           << true;
    s = {};
    s.neverReady = true;
    QTest::newRow("no ready message after F")
        << s << "F"
        << QStringList{waiting,
                       "Error: the device offered fast uploads but did not start one: no ready message \"A\" after "
                       "the reply \"F\". Upload with fast uploads turned off to use the byte protocol.",
                       "Disconnected."}
        << false;
}

void TestBlockMode::connect()
{
    QFETCH(BlockDevice::Script, script);
    QFETCH(QString, replies);
    QFETCH(QStringList, lines);
    QFETCH(bool, connected);
    DeviceRig r;
    QVERIFY(r.complete());
    if (script.neverReady)
        r.win->setIdlePollPause(std::chrono::microseconds(0));
    BlockDevice block(r.device, script);
    r.markHistory();

    connectTo(r, block);

    QCOMPARE(r.newHistory(), lines);
    const std::vector<std::uint8_t> sent = text(replies.toStdString());
    QVERIFY(r.device.waitForReceived(sent.size(), std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(sent.size()));
    QCOMPARE(r.device.received(), sent);
    QCOMPARE(r.win->ComPort1->connected(), connected);
    QCOMPARE(r.connect->text(), connected ? QString("Disconnect") : QString("Connect"));
    QVERIFY(r.upload->isEnabled());
}

void TestBlockMode::byteProtocol_data()
{
    QTest::addColumn<QString>("greeting"); // "announced", "broken" or "plain"
    QTest::addColumn<bool>("blockMode");   // the setup dialog's switch
    QTest::newRow("announced, switch off") << "announced" << false;
    QTest::newRow("announcement broken") << "broken" << true;
    QTest::newRow("never announces") << "plain" << true;
}

// Wherever the block mode isn't agreed, the line carries exactly the byte
// protocol's bytes: "r", the image, 511 x 0xFF.
void TestBlockMode::byteProtocol()
{
    QFETCH(QString, greeting);
    QFETCH(bool, blockMode);
    DeviceRig r;
    QVERIFY(r.complete());
    r.win->ComPort1->BlockMode = blockMode;
    const QByteArray image = imageOf(5);
    r.loadImage(image);
    BlockDevice::Script script;
    script.brokenAnnouncement = greeting == "broken";
    BlockDevice announcer(r.device, script);
    const std::string greetingText = greeting == "plain" ? std::string("g") : announcer.greeting();
    r.device.startBootloader({std::size_t(image.size()) + 511});
    r.win->setPollObserver([&](int count) {
        if (count == 1)
            r.device.send(greetingText);
    });
    r.click(r.connect);
    r.win->setPollObserver(nullptr);
    QCOMPARE(r.allHistory().last(), QString("Connected."));
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QVERIFY(r.device.waitForBootloaderDone(std::chrono::seconds(10)));
    std::vector<std::uint8_t> line;
    line.reserve(std::size_t(image.size()) + 512);
    line.push_back('r');
    for (const char c : image)
        line.push_back(std::uint8_t(c));
    line.resize(line.size() + 511, 0xFF);
    QVERIFY(r.nothingMoreThan(line.size()));
    QCOMPARE(r.device.received(), line);
    QCOMPARE(r.newHistory(),
             QStringList({"Uploading...", "Finishing...", "Completed successfully.", "Disconnected."}));
    QCOMPARE(r.terminal->lineCount(), image.size());
    QCOMPARE(r.terminal->line(0), rig::terminalLine(false, quint8(image[0])));
}

void TestBlockMode::upload_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<BlockDevice::Script>("script");
    QTest::addColumn<int>("resends");
    BlockDevice::Script s;
    QTest::newRow("one byte") << 1 << s << 0;
    QTest::newRow("one whole block") << 128 << s << 0;
    QTest::newRow("three blocks, the last one short") << 300 << s << 0;
    s.inFlight = 1;
    QTest::newRow("one request in flight") << 700 << s << 0;
    s = {};
    s.damagedOnce = {2, 0};
    // Block 2 and the two in flight behind it, then block 0 again.
    QTest::newRow("two blocks damaged on the line") << 1000 << s << 4;
    s = {};
    s.page = 256;
    s.signature = 0x1E9801;
    s.applicationSize = 0x3E000;
    QTest::newRow("a Mega's larger pages") << 20000 << s << 0;
}

void TestBlockMode::upload()
{
    QFETCH(int, length);
    QFETCH(BlockDevice::Script, script);
    QFETCH(int, resends);
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image = imageOf(length);
    r.loadImage(image);
    r.win->OpenDialog1.FileName = "/work/fw/chosen.hex";
    BlockDevice block(r.device, script);
    connectTo(r, block);
    QVERIFY(r.win->ComPort1->connected());
    QList<Progress> atWrite;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on)
            atWrite.append({r.progress->maximum(), r.progress->position()});
    });
    Progress atDialog;
    ModalWatch modals([&](QWidget *) { atDialog = {r.progress->maximum(), r.progress->position()}; });
    r.markHistory();

    r.click(r.upload);

    QVERIFY(block.waitForEnd(std::chrono::seconds(10)));
    QVERIFY2(block.outcome() == "confirmed", block.outcome().c_str());
    QCOMPARE(block.flash(), rig::bytes(image));
    auto counted = [](long n, const char *one, const char *many) {
        return QLocale(QLocale::English).toString(qlonglong(n)) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
    };
    QStringList lines{"Uploading..."};
    if (resends)
        lines << QStringLiteral("The device asked again for %1 blocks.").arg(resends);
    lines << "Completed successfully; the device verified " + counted(length, "byte", "bytes") + "."
          << "Disconnected.";
    QCOMPARE(r.newHistory(), lines);

    // The terminal: the start, then one line per block sent, in the order asked.
    const std::vector<long> requests = block.requests();
    const long count = (length + script.page - 1) / script.page;
    QCOMPARE(r.terminal->lineCount(), qsizetype(1 + requests.size()));
    const QString start = "Sent the start: " + counted(length, "byte", "bytes") + " in "
                          + counted(count, "block", "blocks") + QStringLiteral(" of %1 bytes, CRC 0x").arg(script.page);
    QVERIFY2(r.terminal->line(0).startsWith(start), qPrintable(r.terminal->line(0)));
    QCOMPARE(r.terminal->line(0).size(), start.size() + 4);
    std::set<long> sent;
    QList<Progress> expected{{length, 0}}; // at the start's write
    int position = 0;
    for (std::size_t j = 0; j < requests.size(); ++j) {
        const long index = requests[j];
        const bool again = !sent.insert(index).second;
        const QString head = QStringLiteral("Sent block %1 of %2 (address 0x%3)%4, CRC 0x")
                                 .arg(index + 1)
                                 .arg(count)
                                 .arg(QString::number(index * script.page, 16).toUpper().rightJustified(4, '0'))
                                 .arg(again ? " again" : "");
        QVERIFY2(r.terminal->line(qsizetype(j + 1)).startsWith(head), qPrintable(r.terminal->line(qsizetype(j + 1))));
        expected.append({length, position});
        if (!again)
            position += int(std::min<long>(script.page, length - index * script.page));
    }
    QCOMPARE(atWrite, expected);
    QCOMPARE(atDialog, Progress(length, length));

    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].text, QString("Uploading program has finished."));
    QCOMPARE(modals.seen[0].expanded, QString("Uploading program \"/work/fw/chosen.hex\" has finished with success."));
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.progress->position(), 0);
}

// A stop while blocks flow: the block being written goes out, no other
// after it, and the dialog says the upload was aborted.
void TestBlockMode::stop()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(2000));
    BlockDevice block(r.device, {});
    connectTo(r, block);
    QVERIFY(r.win->ComPort1->connected());
    int written = 0;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && ++written == 4) // the start and three blocks
            QTimer::singleShot(0, r.upload, [&] { r.click(r.upload); });
    });
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Disconnected."}));
    const std::size_t line = 1 + 8 + 3 * (128 + 4); // "F", the start, three blocks
    QVERIFY(r.device.waitForReceived(line, std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(line));
    QCOMPARE(r.terminal->lineCount(), 4);
    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].text, QString("Uploading program was aborted."));
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(block.flash().empty()); // it still waits for the rest
}

// An image larger than the application area is refused before a byte goes
// out, and the connection stays for a smaller one.
void TestBlockMode::tooLarge()
{
    DeviceRig r;
    QVERIFY(r.complete());
    BlockDevice::Script script;
    script.applicationSize = 0x180;
    BlockDevice block(r.device, script);
    r.loadImage(imageOf(0x181));
    connectTo(r, block);
    QCOMPARE(r.allHistory().last(), QString("Connected: ATmega328P, 384 bytes for the application; fast uploads."));
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(), QStringList({"Error: the image has 385 bytes, more than the application area of the "
                                          "ATmega328P (384 bytes); nothing was sent."}));
    QVERIFY(r.nothingMoreThan(1)); // the "F"
    QVERIFY(modals.seen.isEmpty());
    QVERIFY(r.win->ComPort1->connected());
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.terminal->lineCount(), 0);

    const QByteArray fits = imageOf(0x180);
    r.loadImage(fits);
    r.markHistory();
    r.click(r.upload);
    QVERIFY(block.waitForEnd(std::chrono::seconds(10)));
    QCOMPARE(block.flash(), rig::bytes(fits));
    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Completed successfully; the device verified 384 bytes.",
                                          "Disconnected."}));
}

// The device goes away between two blocks: as in the byte protocol, the
// read's error shows in the error box and nothing is undone; "Stop
// uploading" and then "Disconnect" recover.
void TestBlockMode::deviceHangsUp()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(1000));
    BlockDevice::Script script;
    script.inFlight = 1; // nothing left to read when the line goes
    BlockDevice block(r.device, script);
    connectTo(r, block);
    QVERIFY(r.win->ComPort1->connected());
    int written = 0;
    QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
        if (on && ++written == 3) // the start and two blocks
            r.device.hangUp();
    });
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].name, QString("ErrorBox"));
    QCOMPARE(modals.seen[0].text, "Reading from the port failed: Input/output error (error " + QString::number(EIO) + ")");
    QCOMPARE(r.newHistory(), QStringList({"Uploading..."}));
    QCOMPARE(r.terminal->lineCount(), 3);
    QCOMPARE(r.upload->text(), QString("Stop uploading"));
    QVERIFY(r.win->ComPort1->connected());

    r.click(r.upload);
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    r.click(r.connect);
    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Disconnected."}));
    QVERIFY(!r.win->ComPort1->connected());
}

void TestBlockMode::endsWithoutSuccess_data()
{
    QTest::addColumn<BlockDevice::Script>("script");
    QTest::addColumn<QString>("error");
    BlockDevice::Script s;
    s.ending = BlockDevice::Script::WrongCrc;
    QTest::newRow("a confirmation with another CRC")
        << s << "Error: the device's confirmation disagrees: its flash holds 300 bytes with CRC 0x";
    s.ending = BlockDevice::Script::WrongLength;
    QTest::newRow("a confirmation with another length")
        << s << "Error: the device's confirmation disagrees: its flash holds 299 bytes with CRC 0x";
    s.ending = BlockDevice::Script::DamagedConfirmation;
    QTest::newRow("a damaged confirmation")
        << s << "Error: the device's confirmation arrived damaged (its check failed); the upload is not verified.";
    s.ending = BlockDevice::Script::ErrorE02;
    QTest::newRow("the device's error")
        << s << "Error: the device reported E02: a block failed its check 8 times";
    s.ending = BlockDevice::Script::GreetAgain;
    QTest::newRow("the device starts over")
        << s << "Error: the device started over (it greets again) after block 1 of 3 (address 0x0000); the upload "
                "did not complete.";
    s = {};
    s.silentAfter = 1;
    s.inFlight = 1;
    QTest::newRow("the device falls silent")
        << s << "Error: Timeout waiting for MCU: no request or confirmation after block 2 of 3 (address 0x0080); "
                "the device stopped in the middle of the upload.";
}

// A confirmation that disagrees, or none: an error line, never a success
// and never the success dialog.
void TestBlockMode::endsWithoutSuccess()
{
    QFETCH(BlockDevice::Script, script);
    QFETCH(QString, error);
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(300));
    BlockDevice block(r.device, script);
    connectTo(r, block);
    QVERIFY(r.win->ComPort1->connected());
    r.win->setIdlePollPause(std::chrono::microseconds(0));
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    const QStringList lines = r.newHistory();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QString("Uploading..."));
    QVERIFY2(lines[1].startsWith(error), qPrintable(lines[1]));
    QCOMPARE(lines[2], QString("Disconnected."));
    QVERIFY(modals.seen.isEmpty());
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QCOMPARE(r.upload->text(), QString("Begin uploading"));
    QVERIFY(r.connect->isEnabled() && r.setupPort->isEnabled() && r.openHex->isEnabled());
    QCOMPARE(r.progress->position(), 0);
}

QTEST_MAIN(TestBlockMode)
#include "test_blockmode.moc"
