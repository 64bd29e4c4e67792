// corvenna-cli upload against the simulated block-mode bootloader: the image
// the device takes, the byte protocol wherever the block mode is not agreed
// (exactly its bytes), every fault's exit status and message, and the stops.
#include "hexfixtures.h"
#include "processrun.h"
#include "simdevice.h"
#include "usbadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <fcntl.h>

using namespace fixture;
using namespace std::chrono_literals;
using Fault = SimDevice::BlockBootloader::Fault;

Q_DECLARE_METATYPE(SimDevice::BlockBootloader)

namespace {

constexpr int kFinishing = 511;

// Exit codes as `corvenna-cli --help` lists them.
enum Exit { ok = 0,
            hungUp = 8,
            tooLarge = 20,
            notReady = 21,
            silence = 22,
            blockFailed = 23,
            notVerified = 24,
            damagedConfirmation = 25 };

// What the device is to have received.
enum class Sent { Nothing,
                  Replies,      // only the replies to its greetings
                  Blocks,       // the replies, the start, and blocks: the device took the image
                  ByteProtocol, // the replies, then "r", the image and 511 x 0xFF
                  Something };  // a fault cut the upload short: checked by the device's outcome

QByteArray bytesOf(const std::vector<std::uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

QString lockFileOf(const QString &port) { return "/run/lock/LCK.." + port.mid(5).replace(u'/', u'_'); }

SimDevice::BlockBootloader device(Fault fault = Fault::None, long long faultAt = 0)
{
    SimDevice::BlockBootloader script;
    script.fault = fault;
    script.faultAt = faultAt;
    return script;
}

// What the device received, and what it took as the image.
void expectSent(Sent sent, const QByteArray &got, const QByteArray &replies, const QByteArray &image,
                const SimDevice::BlockOutcome &outcome, const SimDevice::BlockBootloader &script)
{
    switch (sent) {
    case Sent::Nothing:
        QCOMPARE(got.toHex(), QByteArray());
        break;
    case Sent::Replies:
        QCOMPARE(got, replies);
        break;
    case Sent::ByteProtocol:
        QCOMPARE(got.toHex(), (replies + "r" + image + QByteArray(kFinishing, char(0xFF))).toHex());
        QVERIFY(!outcome.started);
        break;
    case Sent::Blocks:
        QVERIFY(outcome.confirmed);
        QCOMPARE(bytesOf(outcome.image).toHex(), image.toHex());
        // The replies, the start and one block per request: nothing unasked.
        QVERIFY(got.startsWith(replies + 'S'));
        // (A request damaged on its way gets no answer.)
        QVERIFY(got.size() <= replies.size() + 8 + outcome.requests * (script.pageSize + 4));
        QCOMPARE((got.size() - replies.size() - 8) % (script.pageSize + 4), 0);
        break;
    case Sent::Something:
        QVERIFY(got.startsWith(replies + 'S'));
        QCOMPARE(outcome.length, image.size());
        break;
    }
}

// The count of blocks sent again, when the output tells one, is the
// device's count of requests it repeated; a request damaged on its way
// never reached the host, so its repetition may be a first for the host.
void expectResendsTold(const QByteArray &told, const SimDevice::BlockOutcome &outcome, bool requestsDamaged)
{
    const QByteArray head = "Blocks sent again at the device's request: ";
    const qsizetype at = told.indexOf(head);
    if (at < 0)
        return;
    const long long count = told.mid(at + head.size()).split('.').front().toLongLong();
    QVERIFY2(count > 0 && (requestsDamaged ? count <= outcome.repeated : count == outcome.repeated), told.constData());
}

} // namespace

class TestCliBlockMode : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void upload_data();
    void upload();
    void throughAdapter_data();
    void throughAdapter();
    void stopped_data();
    void stopped();

private:
    QString writeHex(const QByteArray &image)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.hex").arg(++m_files));
        return writeFile(path, hexOfImage(image)) ? path : QString();
    }

    QTemporaryDir m_dir;
    int m_files = 0;
};

void TestCliBlockMode::upload_data()
{
    QTest::addColumn<int>("size"); // of the image
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<SimDevice::BlockBootloader>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("says"); // on stdout when it succeeds, else on stderr
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("sent"); // Sent

    const QString connected = QStringLiteral("{port}: Connected: ATmega328P, 31,744 bytes for the application; fast uploads.\n");
    const QString verified = QStringLiteral("{port}: Completed successfully; the device verified 1,000 bytes.\n");
    const QString byteDone = QStringLiteral("{port}: Connected.\n{port}: Uploading...\n");
    const QStringList options{"--timeout", "5"};
    const QStringList shortWait{"--timeout", "1"};

    QTest::newRow("blocks") << 1000 << options << device() << int(ok) << QStringList{connected, verified}
                            << QByteArray("F") << int(Sent::Blocks);
    SimDevice::BlockBootloader mega = device();
    mega.signature = 0x1E9801;
    mega.pageSize = 256;
    mega.applicationSize = 0x3E000;
    mega.inFlight = 1;
    QTest::newRow("256-byte pages, one request at a time")
        << 1000 << options << mega << int(ok)
        << QStringList{"{port}: Connected: ATmega2560, 253,952 bytes for the application; fast uploads.\n", verified}
        << QByteArray("F") << int(Sent::Blocks);
    SimDevice::BlockBootloader exact = device();
    exact.applicationSize = 1000;
    QTest::newRow("the image fills the application area")
        << 1000 << options << exact << int(ok) << QStringList{verified} << QByteArray("F") << int(Sent::Blocks);
    SimDevice::BlockBootloader noisy = device();
    noisy.damagedArrivals = {2, 3, 6};
    QTest::newRow("damaged blocks are sent again")
        << 1000 << options << noisy << int(ok) << QStringList{"{port}: Blocks sent again at the device's request: ", verified}
        << QByteArray("F") << int(Sent::Blocks);
    SimDevice::BlockBootloader deaf = device();
    deaf.missedReplies = 1;
    QTest::newRow("the device missed the first F")
        << 1000 << options << deaf << int(ok) << QStringList{verified} << QByteArray("FF") << int(Sent::Blocks);
    deaf.missedReplies = 3;
    QTest::newRow("the device missed F three times")
        << 1000 << options << deaf << int(ok)
        << QStringList{"{port}: The device did not take up fast uploads; it gets the byte protocol.\n",
                       "{port}: Completed successfully.\n"}
        << QByteArray("FFF") << int(Sent::ByteProtocol);

    // The byte protocol, exactly as to any other bootloader.
    QTest::newRow("--byte-protocol") << 1000 << (options + QStringList{"--byte-protocol"}) << device() << int(ok)
                                     << QStringList{byteDone, "{port}: Completed successfully.\n"} << QByteArray()
                                     << int(Sent::ByteProtocol);
    QTest::newRow("a device that never announces")
        << 1000 << options << device(Fault::NeverAnnounces) << int(ok)
        << QStringList{byteDone, "{port}: Completed successfully.\n"} << QByteArray() << int(Sent::ByteProtocol);
    QTest::newRow("a broken announcement") << 1000 << options << device(Fault::BrokenAnnouncement) << int(ok)
                                           << QStringList{byteDone, "{port}: Completed successfully.\n"}
                                           << QByteArray() << int(Sent::ByteProtocol);

    QTest::newRow("one byte too large")
        << 1000 << options << [] {
               SimDevice::BlockBootloader small = device();
               small.applicationSize = 999;
               return small;
           }()
        << int(tooLarge) << QStringList{"{port}: Error: the image has 1,000 bytes, more than the application area of the ATmega328P "
                                        "(999 bytes); nothing was sent.\n"}
        << QByteArray() << int(Sent::Nothing);
    QTest::newRow("nonsense after announcing")
        << 1000 << shortWait << device(Fault::Nonsense) << int(notReady)
        << QStringList{"{port}: Error: the device offered fast uploads but did not start one: no ready message \"A\" "
                       "within 1 s after the reply \"F\". If the bootloader can't do them, upload with --byte-protocol.\n"}
        << QByteArray("F") << int(Sent::Replies);
    QTest::newRow("stops in the middle of a block")
        << 1000 << shortWait << device(Fault::StopsMidBlock, 3) << int(silence)
        << QStringList{"{port}: Error: Timeout waiting for MCU: no request or confirmation within 1 s after block 7 of "
                       "8 (address 0x0300); the device stopped in the middle of the upload.\n"}
        << QByteArray("F") << int(Sent::Something);
    QTest::newRow("the device starts over")
        << 1000 << options << device(Fault::StartsOver, 3) << int(silence)
        << QStringList{"{port}: Error: the device started over (it greets again) after block 7 of 8 (address 0x0300); "
                       "the upload did not complete.\n"}
        << QByteArray("F") << int(Sent::Something);
    QTest::newRow("a stray g in the middle") << 1000 << options << device(Fault::StrayGreeting, 3) << int(ok)
                                             << QStringList{verified} << QByteArray("F") << int(Sent::Blocks);
    QTest::newRow("a block whose check never matches")
        << 1000 << options << device(Fault::CheckNeverMatches, 2) << int(blockFailed)
        << QStringList{"{port}: Error: the device reported E02: a block failed its check 8 times"}
        << QByteArray("F") << int(Sent::Something);
    QTest::newRow("a confirmation that disagrees")
        << 1000 << options << device(Fault::ConfirmationDisagrees) << int(notVerified)
        << QStringList{"{port}: Error: the device's confirmation disagrees: its flash holds 1,000 bytes with CRC 0x"}
        << QByteArray("F") << int(Sent::Something);
    QTest::newRow("a damaged confirmation")
        << 1000 << options << device(Fault::DamagedConfirmation) << int(damagedConfirmation)
        << QStringList{"{port}: Error: the device's confirmation arrived damaged (its check failed); the upload is not "
                       "verified.\n"}
        << QByteArray("F") << int(Sent::Something);
}

void TestCliBlockMode::upload()
{
    QFETCH(int, size);
    QFETCH(QStringList, options);
    QFETCH(SimDevice::BlockBootloader, script);
    QFETCH(int, exitCode);
    QFETCH(QStringList, says);
    QFETCH(QByteArray, replies);
    QFETCH(int, sent);

    const QByteArray image = awkwardBytes(size);
    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    // One request more than the byte protocol needs: it must stay unanswered.
    script.byteRequests = std::size_t(size + kFinishing + 1);
    keepDescriptorsFromChildren();
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI),
                  QStringList{"upload", "--port", port} + options + QStringList{writeHex(image)});
    QVERIFY(waitUntilConfigured(process));
    device.startBlockBootloader(script);
    const ProcessRun run = finishProcess(process);
    const SimDevice::BlockOutcome outcome = device.blockOutcome();

    QCOMPARE(run.exitCode, exitCode);
    // Where a message goes is not what these rows are about.
    const QByteArray told = run.out + run.err;
    for (QString text : says)
        QVERIFY2(told.contains(text.replace("{port}", port).toUtf8()), told.constData());
    if (exitCode != ok)
        QVERIFY2(!run.out.contains("Completed successfully"), run.out.constData());
    expectResendsTold(told, outcome, false);
    if (QString(QTest::currentDataTag()).startsWith("damaged blocks"))
        QCOMPARE(outcome.damaged, qsizetype(script.damagedArrivals.size()));

    expectSent(Sent(sent), bytesOf(device.received()), replies, image, outcome, script);
}

// Through a USB adapter's latency and line noise: bits flipped in blocks
// are caught by the device and the blocks sent again; flipped in what the
// device sends, they cost a message, never a wrong byte.
void TestCliBlockMode::throughAdapter_data()
{
    QTest::addColumn<int>("latency");
    QTest::addColumn<QStringList>("flips"); // as the usbadapter program takes them
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("resent"); // blocks went again

    const QString verified = QStringLiteral("{port}: Completed successfully; the device verified 1,000 bytes.\n");
    QTest::newRow("16 ms") << 16 << QStringList() << int(ok) << verified << QByteArray("F") << int(Sent::Blocks)
                           << false;
    // Bytes 9 .. 140 to the device are block 1, the first asked for.
    QTest::newRow("bits flipped in blocks") << 1 << QStringList{"to-device:20:0x04", "to-device:700:0x80"} << int(ok)
                                            << verified << QByteArray("F") << int(Sent::Blocks) << true;
    // The first request, after the ready message "A58E5": the host drops it
    // and answers the next, so the device
    // finds a block out of turn and asks again from the one it missed.
    QTest::newRow("a bit flipped in a request") << 1 << QStringList{"to-host:5:0x01:to-host:A"} << int(ok) << verified
                                                << QByteArray("F") << int(Sent::Blocks) << true;
    QTest::newRow("a bit flipped in the announcement")
        << 1 << QStringList{"to-host:5:0x02"} << int(ok) << QStringLiteral("{port}: Connected.\n") << QByteArray()
        << int(Sent::ByteProtocol) << false;
    // The length's first digit, "0", becomes "1": the shape holds, the check fails.
    QTest::newRow("a bit flipped in the confirmation")
        << 1 << QStringList{"to-host:0:0x01:to-host:V"} << int(damagedConfirmation)
        << QStringLiteral("{port}: Error: the device's confirmation arrived damaged") << QByteArray("F")
        << int(Sent::Something) << false;
}

void TestCliBlockMode::throughAdapter()
{
    QFETCH(int, latency);
    QFETCH(QStringList, flips);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QFETCH(QByteArray, replies);
    QFETCH(int, sent);
    QFETCH(bool, resent);

    const QByteArray image = awkwardBytes(1000);
    SimDevice device;
    UsbAdapter::Options options;
    options.latency = std::chrono::milliseconds(latency);
    for (const QString &text : flips) {
        UsbAdapter::Flip flip;
        QVERIFY(UsbAdapter::parseFlip(text.toStdString(), flip));
        options.flips.push_back(flip);
    }
    UsbAdapter adapter(device.path(), options);
    const QString port = QString::fromStdString(adapter.path());
    SimDevice::BlockBootloader script;
    script.byteRequests = std::size_t(image.size() + kFinishing + 1);
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", port, "--timeout", "5", writeHex(image)});
    QVERIFY(process.waitForStarted());
    QVERIFY(adapter.waitForHostSetUp(10s));
    device.startBlockBootloader(script);
    const ProcessRun run = finishProcess(process);
    const SimDevice::BlockOutcome outcome = device.blockOutcome();

    QCOMPARE(adapter.flipsDone(), std::size_t(flips.size()));
    QCOMPARE(run.exitCode, exitCode);
    // Where a message goes is not what these rows are about.
    const QByteArray told = run.out + run.err;
    QVERIFY2(told.contains(says.replace("{port}", port).toUtf8()), told.constData());
    QCOMPARE(told.contains("Blocks sent again"), resent);
    expectResendsTold(told, outcome, flips.join(' ').contains("to-host"));
    expectSent(Sent(sent), bytesOf(device.received()), replies, image, outcome, script);
}

// A signal or a hang-up in the middle of the block mode: nothing more goes
// out, the port closes and the status says what ended it.
void TestCliBlockMode::stopped_data()
{
    QTest::addColumn<int>("signal"); // 0: the device hangs up instead
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    const QString where = QStringLiteral("while waiting for the next request after block 4 of 8 (address 0x0180).\n");
    QTest::newRow("SIGINT") << SIGINT << 130 << "{port}: Stopped by SIGINT " + where;
    QTest::newRow("SIGTERM") << SIGTERM << 143 << "{port}: Stopped by SIGTERM " + where;
    QTest::newRow("hang-up") << 0 << int(hungUp) << "{port}: Error: the device hung up " + where.chopped(2);
}

void TestCliBlockMode::stopped()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    keepDescriptorsFromChildren();
    QProcess process;
    catchableEndSignals(process);
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", port, "--timeout", "30", writeHex(awkwardBytes(1000))});
    QVERIFY(waitUntilConfigured(process));
    // Silent halfway through the third block that comes: block 4 of 8
    // (index 3), since the order is 1, 2, 3, ...
    SimDevice::BlockBootloader script = ::device(Fault::StopsMidBlock, 2);
    script.inFlight = 1;
    device.startBlockBootloader(script);
    QVERIFY(device.waitForBlockDone(10s));
    QThread::msleep(100); // well inside the wait
    const std::size_t before = device.received().size();
    if (signal != 0)
        QVERIFY(signalChild(process, signal));
    else
        device.hangUp();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains(QString(stderrHas).replace("{port}", port).toUtf8()), err.constData());
    QVERIFY(!process.readAllStandardOutput().contains("Completed"));
    QVERIFY(!QFile::exists(lockFileOf(port)));
    if (signal != 0)
        QCOMPARE(device.received().size(), before);
}

QTEST_GUILESS_MAIN(TestCliBlockMode)
#include "test_cli_blockmode.moc"
