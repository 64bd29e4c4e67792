// The block mode through the real window, against the simulated device that
// plays our bootloader's block mode on the pty: the connect's reply and
// history, the upload's bytes, logs, progress and dialog, and every way it
// ends other than a success; and that the byte protocol stays exactly as it
// was wherever the block mode is not agreed.
#include "blockmode.h"
#include "devicerig.h"

#include <QRegularExpression>
#include <cerrno>
#include <set>

using rig::DeviceRig;
using rig::ModalWatch;
using Script = SimDevice::BlockBootloader;
using Fault = Script::Fault;

Q_DECLARE_METATYPE(SimDevice::BlockBootloader)

namespace {

using Progress = QPair<int, int>; // maximum, position

QByteArray imageOf(int length)
{
    QByteArray image;
    for (int i = 0; i < length; ++i)
        image += char((i * 7 + 0x13) & 0xFF);
    return image;
}

// "1 byte", "1,000 bytes"
QString counted(long long n, const char *one, const char *many)
{
    return QLocale(QLocale::English).toString(qlonglong(n)) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

// The device greets a moment after it starts, well after the connect's purge.
void connectTo(DeviceRig &r, const Script &script)
{
    r.device.startBlockBootloader(script);
    r.click(r.connect);
}

std::vector<std::uint8_t> bytesOf(const QString &s)
{
    const QByteArray latin = s.toLatin1();
    return {latin.begin(), latin.end()};
}

const QString kConnected328 = "Connected: ATmega328P, 31,744 bytes for the application; fast uploads.";

} // namespace

class TestWindowBlockMode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void connect_data();
    void connect();
    void disconnectWhileWaitingForReady();
    void byteProtocol_data();
    void byteProtocol();
    void upload_data();
    void upload();
    void stop();
    void tooLarge();
    void deviceHangsUp();
    void endsWithoutSuccess_data();
    void endsWithoutSuccess();
    void damagedConfirmationThenARealOne();
};

void TestWindowBlockMode::connect_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("replies"); // what the window sent
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("connected");
    const QString waiting = "Waiting MCU response...";
    Script s;
    QTest::newRow("announced") << s << "F" << QStringList{waiting, kConnected328} << true;
    s.missedReplies = 2;
    QTest::newRow("the device missed F twice") << s << "FFF" << QStringList{waiting, kConnected328} << true;
    // Then the greeting gets the byte protocol's reply.
    s.missedReplies = 3;
    QTest::newRow("the device missed F three times") << s << "FFFr" << QStringList{waiting, "Connected."} << true;
    s = {};
    s.signature = 0x1E9801;
    s.pageSize = 256;
    s.applicationSize = 0x3E000;
    QTest::newRow("a Mega") << s << "F"
                            << QStringList{waiting,
                                           "Connected: ATmega2560, 253,952 bytes for the application; fast uploads."}
                            << true;
    s = {};
    s.signature = 0x1E9999;
    QTest::newRow("a chip without a name")
        << s << "F"
        << QStringList{waiting, "Connected: 1E9999, 31,744 bytes for the application; fast uploads."} << true;
    s = {};
    s.fault = Fault::Nonsense;
    QTest::newRow("text instead of the ready message")
        << s << "F"
        << QStringList{waiting,
                       "Error: the device offered fast uploads but did not start one: no ready message \"A\" after "
                       "the reply \"F\". If the bootloader can't do them, turn off \"Fast uploads with Corvenna's "
                       "bootloader\" in Change Settings.",
                       "Disconnected."}
        << false;
}

void TestWindowBlockMode::connect()
{
    QFETCH(Script, script);
    QFETCH(QString, replies);
    QFETCH(QStringList, lines);
    QFETCH(bool, connected);
    DeviceRig r;
    QVERIFY(r.complete());
    if (!connected)
        r.win->setIdlePollPause(std::chrono::microseconds(0)); // the wait runs out fast
    r.markHistory();

    connectTo(r, script);

    QCOMPARE(r.newHistory(), lines);
    const std::vector<std::uint8_t> sent = bytesOf(replies);
    QVERIFY(r.device.waitForReceived(sent.size(), std::chrono::seconds(2)));
    QVERIFY(r.nothingMoreThan(sent.size()));
    QCOMPARE(r.device.received(), sent);
    QCOMPARE(r.device.blockOutcome().fastReplies, int(replies.count('F')));
    QCOMPARE(r.win->ComPort1->connected(), connected);
    QCOMPARE(r.connect->text(), connected ? QString("Disconnect") : QString("Connect"));
    QVERIFY(r.upload->isEnabled());
}

// "Waiting... Disconnect" after the reply "F": the wait for the device's
// ready message ends with the port closed, and nothing more is said.
void TestWindowBlockMode::disconnectWhileWaitingForReady()
{
    DeviceRig r;
    QVERIFY(r.complete());
    Script script;
    script.fault = Fault::Nonsense; // never ready
    r.win->setPollObserver([&](int count) {
        if (count == 1000 && r.device.received().size() == 1) // the "F" went out; its wait runs
            QTimer::singleShot(0, r.connect, [&] { r.click(r.connect); });
    });
    r.markHistory();

    connectTo(r, script);

    QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Disconnected."}));
    QVERIFY(!r.win->ComPort1->connected());
    QCOMPARE(r.connect->text(), QString("Connect"));
    QVERIFY(r.upload->isEnabled());
    QCOMPARE(r.device.received(), bytesOf("F"));
}

void TestWindowBlockMode::byteProtocol_data()
{
    QTest::addColumn<int>("fault");      // Fault
    QTest::addColumn<bool>("blockMode"); // the setup dialog's switch
    QTest::newRow("announced, switch off") << int(Fault::None) << false;
    QTest::newRow("announcement broken") << int(Fault::BrokenAnnouncement) << true;
    QTest::newRow("never announces") << int(Fault::NeverAnnounces) << true;
}

// Wherever the block mode isn't agreed, the line carries exactly the byte
// protocol's bytes: "r", the image, 511 x 0xFF.
void TestWindowBlockMode::byteProtocol()
{
    QFETCH(int, fault);
    QFETCH(bool, blockMode);
    DeviceRig r;
    QVERIFY(r.complete());
    r.win->ComPort1->BlockMode = blockMode;
    const QByteArray image = imageOf(5);
    r.loadImage(image);
    Script script;
    script.fault = Fault(fault);
    script.byteRequests = std::size_t(image.size()) + 511;
    connectTo(r, script);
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
    QCOMPARE(modals.seen.size(), 1);
}

void TestWindowBlockMode::upload_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<Script>("script");
    Script s;
    QTest::newRow("one byte") << 1 << s;
    QTest::newRow("one whole block") << 128 << s;
    QTest::newRow("three blocks, the last one short") << 300 << s;
    s.inFlight = 1;
    QTest::newRow("one request in flight") << 700 << s;
    s = {};
    // The blocks in flight behind a damaged one are asked for again too.
    s.damagedArrivals = {2, 6};
    QTest::newRow("two blocks damaged on the line") << 1000 << s;
    s = {};
    s.fault = Fault::StrayGreeting;
    s.faultAt = 1;
    QTest::newRow("a lone g on the line") << 300 << s;
    s = {};
    s.pageSize = 256;
    s.signature = 0x1E9801;
    s.applicationSize = 0x3E000;
    QTest::newRow("a Mega's larger pages") << 20000 << s;
}

void TestWindowBlockMode::upload()
{
    QFETCH(int, length);
    QFETCH(Script, script);
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image = imageOf(length);
    r.loadImage(image);
    r.win->OpenDialog1.FileName = "/work/fw/chosen.hex";
    connectTo(r, script);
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

    QVERIFY(r.device.waitForBlockDone(std::chrono::seconds(10)));
    const SimDevice::BlockOutcome outcome = r.device.blockOutcome();
    QVERIFY(outcome.confirmed);
    QCOMPARE(outcome.image, rig::bytes(image));
    QCOMPARE(outcome.repeated > 0, !script.damagedArrivals.empty());
    QStringList lines{"Uploading..."};
    if (outcome.repeated > 0)
        lines << "Blocks sent again at the device's request: " + QLocale(QLocale::English).toString(outcome.repeated) + ".";
    lines << "Completed successfully; the device verified " + counted(length, "byte", "bytes") + "."
          << "Disconnected.";
    QCOMPARE(r.newHistory(), lines);

    // The terminal: the start, then one line per block sent, as the device asked.
    const long count = (length + script.pageSize - 1) / script.pageSize;
    QCOMPARE(r.terminal->lineCount(), qsizetype(1 + outcome.requests));
    QCOMPARE(r.terminal->line(0), "start: " + counted(length, "byte", "bytes"));
    // The bar, as each write began, counts the image's bytes in the blocks sent before it.
    const QRegularExpression blockLine(
        QStringLiteral("^block (\\d+)/%1 at 0x([0-9A-F]{4,})( again)?$").arg(count));
    std::set<long> sent;
    QList<Progress> expected{{length, 0}}; // at the start's write
    int position = 0, again = 0;
    for (qsizetype j = 1; j < r.terminal->lineCount(); ++j) {
        const QRegularExpressionMatch m = blockLine.match(r.terminal->line(j));
        QVERIFY2(m.hasMatch(), qPrintable(r.terminal->line(j)));
        const long index = m.captured(1).toLong() - 1;
        QCOMPARE(m.captured(2).toLong(nullptr, 16), index * script.pageSize);
        const bool first = sent.insert(index).second;
        QCOMPARE(m.captured(3).isEmpty(), first);
        expected.append({length, position});
        if (first)
            position += int(std::min<long>(script.pageSize, length - index * script.pageSize));
        else
            ++again;
        if (j == 1)
            QCOMPARE(index, count > 1 ? 1 : 0); // block 0 comes last
    }
    QCOMPARE(long(sent.size()), count);
    QCOMPARE(again, int(outcome.repeated));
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
void TestWindowBlockMode::stop()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(2000));
    connectTo(r, {});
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
    QVERIFY(!r.device.blockOutcome().confirmed);
}

// An image larger than the application area is refused before a byte goes
// out, and the connection stays for a smaller one.
void TestWindowBlockMode::tooLarge()
{
    DeviceRig r;
    QVERIFY(r.complete());
    Script script;
    script.applicationSize = 0x180;
    r.loadImage(imageOf(0x181));
    connectTo(r, script);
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
    QVERIFY(r.device.waitForBlockDone(std::chrono::seconds(10)));
    QCOMPARE(r.device.blockOutcome().image, rig::bytes(fits));
    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Completed successfully; the device verified 384 bytes.",
                                          "Disconnected."}));
}

// The device goes away between two blocks: as in the byte protocol, the
// read's error shows in the error box and nothing is undone; "Stop
// uploading" and then "Disconnect" recover.
void TestWindowBlockMode::deviceHangsUp()
{
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(1000));
    Script script;
    script.inFlight = 1; // nothing left to read when the line goes
    connectTo(r, script);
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

void TestWindowBlockMode::endsWithoutSuccess_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("resends"); // the history says how many blocks came again before it
    Script s;
    s.fault = Fault::ConfirmationDisagrees;
    QTest::newRow("a confirmation that disagrees")
        << s << "Error: the device's confirmation disagrees: its flash holds 300 bytes with CRC 0x" << false;
    s.fault = Fault::DamagedConfirmation;
    QTest::newRow("a damaged confirmation")
        << s << "Error: the device's confirmation arrived damaged (its check failed); the upload is not verified."
        << false;
    s.fault = Fault::CheckNeverMatches;
    s.faultAt = 1;
    QTest::newRow("a block whose check never matches")
        << s << "Error: the device reported E02: a block failed its check 8 times" << true;
    s.fault = Fault::StopsMidBlock;
    s.faultAt = 1;
    s.inFlight = 1;
    QTest::newRow("the device stops in the middle of a block")
        << s
        << "Error: Timeout waiting for MCU: no request or confirmation after block 3 of 3 (address 0x0100); the device "
           "stopped in the middle of the upload."
        << false;
    s = {};
    s.fault = Fault::StartsOver;
    s.faultAt = 1;
    s.inFlight = 1;
    QTest::newRow("the device starts over")
        << s
        << "Error: the device started over (it greets again) after block 3 of 3 (address 0x0100); the upload did not "
           "complete."
        << false;
}

// A confirmation that disagrees, or none: an error line, never a success
// and never the success dialog.
void TestWindowBlockMode::endsWithoutSuccess()
{
    QFETCH(Script, script);
    QFETCH(QString, error);
    QFETCH(bool, resends);
    DeviceRig r;
    QVERIFY(r.complete());
    r.loadImage(imageOf(300));
    connectTo(r, script);
    QVERIFY(r.win->ComPort1->connected());
    r.win->setIdlePollPause(std::chrono::microseconds(0));
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QStringList lines = r.newHistory();
    if (resends) {
        QVERIFY(lines.size() > 1);
        const SimDevice::BlockOutcome outcome = r.device.blockOutcome();
        QVERIFY(outcome.repeated > 0);
        QCOMPARE(lines.takeAt(1),
                 "Blocks sent again at the device's request: " + QLocale(QLocale::English).toString(outcome.repeated) + ".");
    }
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

// Noise may take the shape of a confirmation whose check fails: a real
// message that follows soon still counts.
void TestWindowBlockMode::damagedConfirmationThenARealOne()
{
    DeviceRig r;
    QVERIFY(r.complete());
    const QByteArray image = imageOf(100);
    r.loadImage(image);
    auto hex = [](unsigned long value, int digits) {
        return QByteArray::number(qulonglong(value), 16).toUpper().rightJustified(digits, '0').toStdString();
    };
    auto checked = [&](const std::string &body) { return body + hex(blockmode::crc16(body), 4); };
    const std::vector<std::uint8_t> imageBytes = rig::bytes(image);
    const std::string crc = hex(blockmode::crc16(imageBytes), 4);
    std::string damaged = checked("V" + hex(100, 6) + crc);
    damaged.back() = damaged.back() == '0' ? '1' : '0';
    // The device's part, played between the window's polls.
    int step = 0;
    r.win->setPollObserver([&](int) {
        const std::size_t got = r.device.received().size();
        if (step == 0)
            r.device.send(checked("{1" + hex(0x1E950F, 6) + hex(128, 4) + hex(0x7C00, 6)) + "}g");
        else if (step == 1 && got == 1) // "F"
            r.device.send(checked("A"));
        else if (step == 2 && got == 1 + 8) // the start
            r.device.send(checked("N0000"));
        else if (step == 3 && got == 1 + 8 + 128 + 4) // block 0
            r.device.send(damaged + checked("V" + hex(100, 6) + crc));
        else
            return;
        ++step;
    });
    r.click(r.connect);
    QCOMPARE(r.allHistory().last(), kConnected328);
    ModalWatch modals;
    r.markHistory();

    r.click(r.upload);

    QCOMPARE(r.newHistory(), QStringList({"Uploading...", "Completed successfully; the device verified 100 bytes.",
                                          "Disconnected."}));
    QCOMPARE(modals.seen.size(), 1);
    QCOMPARE(modals.seen[0].text, QString("Uploading program has finished."));
}

QTEST_MAIN(TestWindowBlockMode)
#include "test_window_blockmode.moc"
