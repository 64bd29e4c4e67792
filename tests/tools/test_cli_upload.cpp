// corvenna-cli upload as a process against the simulated bootloader: the
// bytes the device gets, the line settings it sees, and every failure's exit
// status and message.
#include "hexfixtures.h"
#include "processrun.h"
#include "simdevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <fcntl.h>
#include <termios.h>

using namespace fixture;
using namespace std::chrono_literals;

namespace {

constexpr int kFinishing = 511;

// Exit codes as `corvenna-cli --help` lists them.
enum Exit { ok = 0,
            portFailure = 1,
            usage = 2,
            loadError = 3,
            checksum = 4,
            openFailed = 5,
            noGreeting = 6,
            requestTimeout = 7,
            hungUp = 8,
            emptyImageRefused = 9 };

using Run = ProcessRun;

Run finish(QProcess &process) { return finishProcess(process); }

// What the device is to do while the program runs.
struct Script {
    QByteArray beforeGreeting; // sent ahead of "g"
    bool greet = false;        // "g", then the bootloader asks for requests
    int requests = 0;
    int silentAfter = -1;                  // the bootloader stops asking after this many
    int wrongAt = -1;                      // this request comes as "x" instead of "y"
    int xoffBefore = -1;                   // an XOFF goes out before this request
    int holdAfter = -1;                    // the device holds the answer to this request (see SimDevice)
    bool hangUp = false;                   // hang up once the bootloader has gone silent (or, without greeting, once opened)
    QByteArray stream;                     // bytes that are not requests, sent after the greeting (or from the start)
    std::chrono::microseconds streamGap{}; // between two of them; 0: as fast as the line goes
};

void sendStream(SimDevice &device, const Script &script)
{
    if (script.streamGap.count() == 0) {
        device.send(script.stream.toStdString(), 200ms);
        return;
    }
    for (char c : script.stream)
        device.send(std::string(1, c), script.streamGap);
}

// Runs the CLI on the device's port and plays `script` meanwhile.
Run runUpload(SimDevice &device, const QStringList &args, const Script &script, const QString &workingFolder = {})
{
    keepDescriptorsFromChildren();
    QProcess process;
    process.setWorkingDirectory(workingFolder);
    process.start(QStringLiteral(CORVENNA_CLI), args);
    if (!process.waitForStarted())
        return {};
    if (script.greet || script.hangUp || !script.stream.isEmpty()) {
        if (!waitUntilConfigured(process))
            return {};
    }
    if (script.greet) {
        SimDevice::Bootloader boot;
        boot.requests = std::size_t(script.requests);
        if (script.silentAfter >= 0)
            boot.silentAfter = std::size_t(script.silentAfter);
        if (script.xoffBefore >= 0)
            boot.xoffBefore = std::size_t(script.xoffBefore);
        if (script.holdAfter >= 0)
            boot.holdAfter = std::size_t(script.holdAfter);
        if (script.wrongAt >= 0) {
            boot.wrongAt = std::size_t(script.wrongAt);
            boot.wrongChar = 'x';
        }
        device.startBootloader(boot);
        // The program purges right after opening; greet a moment later.
        device.send(script.beforeGreeting.toStdString() + "g", 200ms);
    }
    if (!script.stream.isEmpty())
        sendStream(device, script);
    if (script.hangUp) {
        if (script.greet)
            device.waitForBootloaderDone(10s);
        device.hangUp();
    }
    return finish(process);
}

QStringList substituted(QStringList list, const QString &port, const QString &hex)
{
    for (QString &item : list)
        item.replace(QLatin1String("{port}"), port).replace(QLatin1String("{hex}"), hex);
    return list;
}

} // namespace

class TestCliUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void upload_data();
    void upload();
    void emptyImage_data();
    void emptyImage();
    void lineSettings_data();
    void lineSettings();
    void failures_data();
    void failures();
    void heldByXoff_data();
    void heldByXoff();
    void stoppedBySignal_data();
    void stoppedBySignal();
    void waitsEndAtTheirDeadline_data();
    void waitsEndAtTheirDeadline();
    void relativePortPath_data();
    void relativePortPath();
    void noAnswerAfterTheSignal_data();
    void noAnswerAfterTheSignal();
    void noAnswerAfterTheSignalOnAnyPort();

private:
    QString writeHex(const QByteArray &contents)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.hex").arg(++m_files));
        return writeFile(path, contents) ? path : QString();
    }
    QByteArray imageOf(const QString &hex, const QStringList &familyArgs)
    {
        QProcess process;
        process.start(QStringLiteral(CORVENNA_CLI), QStringList{"image"} + familyArgs + QStringList{hex});
        const Run run = finish(process);
        return run.exitCode == 0 ? run.out : QByteArray("?");
    }

    QTemporaryDir m_dir;
    int m_files = 0;
};

void TestCliUpload::upload_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("beforeGreeting");

    QTest::newRow("4 bytes") << hexOfImage(awkwardBytes(4)) << QStringList() << QByteArray();
    // The finishing run then starts with "x".
    QTest::newRow("3 bytes") << hexOfImage(awkwardBytes(3)) << QStringList() << QByteArray();
    QTest::newRow("1000 bytes") << hexOfImage(awkwardBytes(1000)) << QStringList{"--baud", "115200"} << QByteArray();
    // A gap the family fills with its own pattern.
    QTest::newRow("--family 0 with a gap") << (data(0, "\x01\x02") + "\r\n" + data(6, "\x03") + "\r\n" + endOfFile)
                                           << QStringList{"--family", "0"} << QByteArray();
    QTest::newRow("other characters before the greeting") << hexOfImage(awkwardBytes(5)) << QStringList() << QByteArray("xy?");
}

void TestCliUpload::upload()
{
    QFETCH(QByteArray, hex);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, beforeGreeting);
    const QString file = writeHex(hex);
    QStringList familyArgs;
    if (const qsizetype at = options.indexOf("--family"); at >= 0)
        familyArgs = options.mid(at, 2);
    const QByteArray image = imageOf(file, familyArgs);
    QVERIFY(image != "?");

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    Script script;
    script.greet = true;
    script.beforeGreeting = beforeGreeting;
    // One request more than the upload needs: it must stay unanswered.
    script.requests = int(image.size()) + kFinishing + 1;
    const Run run = runUpload(device, QStringList{"upload", "--port", port} + options + QStringList{file}, script);

    QCOMPARE(run.exitCode, int(ok));
    // Every message on stderr (not a terminal: no progress bar); stdout
    // carries only a gang's table.
    QCOMPARE(run.out, QByteArray());
    QByteArray said;
    for (const char *message : {"Waiting MCU response...", "Connected.", "Uploading...", "Finishing...", "Completed successfully."})
        said += port.toUtf8() + ": " + message + "\n";
    QCOMPARE(run.err, said);
    const std::vector<std::uint8_t> got = device.received();
    const QByteArray expected = "r" + image + QByteArray(kFinishing, char(0xFF));
    const QByteArray bytes(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
    QCOMPARE(bytes.size(), expected.size());
    QCOMPARE(bytes.toHex(), expected.toHex());
}

// A file without data records loads into an empty image, whose upload
// leaves the device without an application: it goes out only when asked
// for, and then exactly as any upload ends.
void TestCliUpload::emptyImage_data()
{
    QTest::addColumn<QString>("file"); // {hex}: a file of `hex`
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("an empty file") << "{hex}" << QByteArray() << false;
    QTest::newRow("/dev/null") << "/dev/null" << QByteArray() << false;
    QTest::newRow("an all-NUL file") << "{hex}" << QByteArray(512, '\0') << false;
    QTest::newRow("cut after its address record") << "{hex}" << (upper(0) + "\r\n") << false;
    QTest::newRow("the end record only") << "{hex}" << (endOfFile + "\r\n") << false;
    QTest::newRow("the end record only, --allow-empty") << "{hex}" << (endOfFile + "\r\n") << true;
    QTest::newRow("/dev/null, --allow-empty") << "/dev/null" << QByteArray() << true;
}

void TestCliUpload::emptyImage()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, hex);
    QFETCH(bool, allowed);
    file.replace("{hex}", writeHex(hex));
    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    Script script;
    script.greet = allowed;
    script.requests = kFinishing + 1;
    const QStringList options = allowed ? QStringList{"--allow-empty"} : QStringList();
    const Run run = runUpload(device, QStringList{"upload", "--port", port} + options + QStringList{file}, script);

    const QByteArray said = (file + ": Image: empty (0 bytes): the file holds no data records to upload.\n").toUtf8();
    QVERIFY2(run.err.startsWith(said), run.err.constData());
    const std::vector<std::uint8_t> got = device.received();
    const QByteArray bytes(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
    if (allowed) {
        QCOMPARE(run.exitCode, int(ok));
        // The summary, then the upload's own messages, nothing else.
        QVERIFY2(run.err.mid(said.size()).startsWith(port.toUtf8() + ": Waiting MCU response...\n"), run.err.constData());
        QVERIFY2(run.err.endsWith(port.toUtf8() + ": Completed successfully.\n"), run.err.constData());
        QCOMPARE(bytes.toHex(), ("r" + QByteArray(kFinishing, char(0xFF))).toHex());
    } else {
        QCOMPARE(run.exitCode, int(emptyImageRefused));
        QVERIFY2(run.err.contains("nothing was uploaded") && run.err.contains("--allow-empty"), run.err.constData());
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(bytes, QByteArray());
    }
}

void TestCliUpload::lineSettings_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("speed");
    QTest::addColumn<uint>("flow"); // the flow-control flags of c_iflag and c_cflag, or'ed
    const uint software = IXON | IXOFF;
    QTest::newRow("default") << QStringList() << 9600 << software;
    QTest::newRow("--baud 115200") << QStringList{"--baud", "115200"} << 115200 << software;
    QTest::newRow("--baud=57600") << QStringList{"--baud=57600"} << 57600 << software;
    QTest::newRow("--flow-control None") << QStringList{"--flow-control", "None"} << 9600 << 0u;
    QTest::newRow("--flow-control hardware") << QStringList{"--flow-control", "hardware"} << 9600 << uint(CRTSCTS);
}

// 8N1 with XON/XOFF both ways, as the window's port starts out, unless
// asked otherwise.
void TestCliUpload::lineSettings()
{
    QFETCH(QStringList, options);
    QFETCH(int, speed);
    QFETCH(uint, flow);
    SimDevice device;
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI), QStringList{"upload", "--port", QString::fromStdString(device.path()),
                                                            "--timeout", "1"}
                                                    + options + QStringList{writeHex(hexOfImage(awkwardBytes(2)))});
    QVERIFY(waitUntilConfigured(process));
    const termios t = device.lineSettings();
    const int seen = device.lineSpeed();
    QCOMPARE(finish(process).exitCode, int(noGreeting));

    QCOMPARE(seen, speed);
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
    QCOMPARE((t.c_iflag & (IXON | IXOFF | IXANY)) | (t.c_cflag & CRTSCTS), tcflag_t(flow));
}

void TestCliUpload::failures_data()
{
    QTest::addColumn<QByteArray>("hex"); // null: the file doesn't exist
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("greet"); // 0: silent device; else the bootloader's request count
    QTest::addColumn<int>("silentAfter");
    QTest::addColumn<int>("wrongAt");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("stderrHas");
    QTest::addColumn<int>("answered"); // image bytes the device got after "r"; -1: it got nothing at all

    const QByteArray eight = hexOfImage(awkwardBytes(8));
    const QStringList upload{"upload", "--port", "{port}", "--timeout", "1", "{hex}"};
    const int all = 8 + kFinishing;
    QTest::newRow("no greeting") << eight << upload << 0 << -1 << -1 << false << int(noGreeting)
                                 << QStringList{"{port}: ", "no greeting \"g\" within 1 s"} << -1;
    QTest::newRow("silent in the image") << eight << upload << all << 5 << -1 << false << int(requestTimeout)
                                         << QStringList{"{port}: ", "no request \"x\" for image byte 6 of 8 (address 0x0005)"} << 5;
    QTest::newRow("silent in the finishing run") << eight << upload << all << 11 << -1 << false << int(requestTimeout)
                                                 << QStringList{"{port}: ", "no request \"x\" for finishing byte 4 of 511"} << 11;
    // An "x" where "y" is due is dropped and never answered.
    QTest::newRow("wrong request") << eight << upload << all << -1 << 2 << false << int(requestTimeout)
                                   << QStringList{"{port}: ", "no request \"y\" for image byte 3 of 8"} << 2;
    QTest::newRow("hang-up in the image") << eight << upload << all << 4 << -1 << true << int(hungUp)
                                          << QStringList{"{port}: ", "hung up while waiting for the request for image byte 5 of 8"} << 4;
    QTest::newRow("hang-up before the greeting") << eight << upload << 0 << -1 << -1 << true << int(hungUp)
                                                 << QStringList{"{port}: ", "hung up while waiting for the greeting"} << -1;
    QTest::newRow("missing port") << eight << QStringList{"upload", "--port", "/dev/corvenna-no-such-port", "{hex}"}
                                  << 0 << -1 << -1 << false << int(openFailed)
                                  << QStringList{"/dev/corvenna-no-such-port: Unable to open COM port: "} << -1;
    // A bad file never reaches the device.
    QTest::newRow("missing file") << QByteArray() << upload << 0 << -1 << -1 << false << int(loadError)
                                  << QStringList{"File not found: "} << -1;
    QTest::newRow("bad hex digit") << QByteArray(":02000000G1020B\r\n" + endOfFile) << upload << 0 << -1 << -1 << false
                                   << int(loadError) << QStringList{} << -1;
    QTest::newRow("checksum failure") << QByteArray(":0200000001020C\r\n" + endOfFile) << upload << 0 << -1 << -1 << false
                                      << int(checksum) << QStringList{"CRC check failed. Invalid CRC at line "} << -1;
    QTest::newRow("no --port") << eight << QStringList{"upload", "{hex}"} << 0 << -1 << -1 << false << int(usage)
                               << QStringList{"--port"} << -1;
    QTest::newRow("unknown --baud") << eight << QStringList{"upload", "--port", "{port}", "--baud", "12345", "{hex}"}
                                    << 0 << -1 << -1 << false << int(usage) << QStringList{"--baud must be one of"} << -1;
    // brCustom has no speed of its own to name; the list names the real ones.
    QTest::newRow("--baud Custom") << eight << QStringList{"upload", "--port", "{port}", "--baud", "Custom", "{hex}"}
                                   << 0 << -1 << -1 << false << int(usage)
                                   << QStringList{"--baud must be one of 110, 300, 600, "} << -1;
    QTest::newRow("--timeout twice") << eight << QStringList{"upload", "--port", "{port}", "--timeout", "1", "--timeout", "5", "{hex}"}
                                     << 0 << -1 << -1 << false << int(usage) << QStringList{"--timeout given twice"} << -1;
    // Not "unexpected argument FILE": --port took the next option as its value.
    QTest::newRow("--port without its value") << eight << QStringList{"upload", "--port", "--baud", "9600", "{hex}"}
                                              << 0 << -1 << -1 << false << int(usage)
                                              << QStringList{"--port needs a value: it took --baud as its value"} << -1;
    // A timeout shorter than the wait's look at the stop would end at the first look.
    const QStringList shortest{"--timeout must be a number of seconds from 0.05 (the shortest wait) to 86400"};
    for (const char *seconds : {"0", "1e-12", "0.049"})
        QTest::addRow("--timeout %s", seconds) << eight << QStringList{"upload", "--port", "{port}", "--timeout", seconds, "{hex}"}
                                               << 0 << -1 << -1 << false << int(usage) << shortest << -1;
    QTest::newRow("--timeout 0.05") << eight << QStringList{"upload", "--port", "{port}", "--timeout", "0.05", "{hex}"}
                                    << 0 << -1 << -1 << false << int(noGreeting)
                                    << QStringList{"no greeting \"g\" within 0.05 s."} << -1;
}

void TestCliUpload::failures()
{
    QFETCH(QByteArray, hex);
    QFETCH(QStringList, args);
    QFETCH(int, greet);
    QFETCH(int, silentAfter);
    QFETCH(int, wrongAt);
    QFETCH(bool, hangUp);
    QFETCH(int, exitCode);
    QFETCH(QStringList, stderrHas);
    QFETCH(int, answered);

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    const QString file = hex.isNull() ? m_dir.filePath(QStringLiteral("absent.hex")) : writeHex(hex);
    Script script;
    script.greet = greet > 0;
    script.requests = greet;
    script.silentAfter = silentAfter;
    script.wrongAt = wrongAt;
    script.hangUp = hangUp;
    const Run run = runUpload(device, substituted(args, port, file), script);

    QCOMPARE(run.exitCode, exitCode);
    for (const QString &text : substituted(stderrHas, port, file))
        QVERIFY2(run.err.contains(text.toUtf8()), run.err.constData());
    if (exitCode != usage && exitCode != loadError && exitCode != checksum)
        QVERIFY2(!run.err.isEmpty(), "a failure says what went wrong");
    const std::vector<std::uint8_t> got = device.received();
    const QByteArray bytes(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
    if (answered < 0)
        QCOMPARE(bytes.toHex(), QByteArray());
    else
        QCOMPARE(bytes.toHex(), ("r" + (awkwardBytes(8) + QByteArray(kFinishing, char(0xFF))).left(answered)).toHex());
}

// A device that sends XOFF and never XON holds the program's output: the
// write gives up whatever --timeout says, and the message says why and what
// to try. Without flow control the XOFF is one more stray byte.
void TestCliUpload::heldByXoff_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("beforeGreeting");
    QTest::addColumn<int>("xoffBefore");
    QTest::addColumn<int>("holdAfter"); // the answer to this request is taken and held (see SimDevice)
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<int>("answered"); // image bytes the device got after "r"; -1: not even "r"

    const QString hint = QStringLiteral(": output is held by flow control (the device sent XOFF and no XON)."
                                        " If the bootloader doesn't use XON/XOFF, upload with --flow-control None.\n");
    const QString held = " (write timeout)" + hint;
    // A timeout far beyond the write's own: the write gives up first.
    const QStringList software{"--timeout", "30"};
    QTest::newRow("before the greeting") << software << QByteArray("\x13") << -1 << -1 << int(requestTimeout)
                                         << "{port}: Error: the device did not take the reply \"r\"" + held << -1;
    QTest::newRow("mid-upload") << software << QByteArray() << 5 << -1 << int(requestTimeout)
                                << "{port}: Error: the device did not take image byte 6 of 8 (address 0x0005)" + held << 5;
    QTest::newRow("in the finishing run") << software << QByteArray() << 8 + 3 << -1 << int(requestTimeout)
                                          << "{port}: Error: the device did not take finishing byte 4 of 511" + held
                                          << 8 + 3;
    QTest::newRow("--flow-control None") << QStringList{"--timeout", "30", "--flow-control", "None"} << QByteArray("\x13")
                                         << 5 << -1 << int(ok) << QString("{port}: Completed successfully.")
                                         << 8 + kFinishing;
    // A UART's driver takes the answer into its queue while XOFF holds the
    // line: then the wait for the next request is what runs out.
    const QString noRequest = QStringLiteral("{port}: Error: Timeout waiting for MCU: no request \"y\" for image byte 7 of 8"
                                             " (address 0x0006) within 1 s");
    QTest::newRow("answer held in the queue") << QStringList{"--timeout", "1"} << QByteArray() << -1 << 5
                                              << int(requestTimeout) << noRequest + hint << 5;
    // Without flow control the XOFF is a stray byte: the device is just silent.
    QTest::newRow("answer unread, --flow-control None")
        << QStringList{"--timeout", "1", "--flow-control", "None"} << QByteArray() << -1 << 5 << int(requestTimeout)
        << noRequest + ".\n"
        << 5;
}

void TestCliUpload::heldByXoff()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, beforeGreeting);
    QFETCH(int, xoffBefore);
    QFETCH(int, holdAfter);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    QFETCH(int, answered);

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    Script script;
    script.greet = true;
    script.requests = 8 + kFinishing;
    script.beforeGreeting = beforeGreeting;
    script.xoffBefore = xoffBefore;
    script.holdAfter = holdAfter;
    QElapsedTimer timer;
    timer.start();
    const Run run = runUpload(device, QStringList{"upload", "--port", port} + options + QStringList{writeHex(hexOfImage(awkwardBytes(8)))},
                              script);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(stderrHas.replace("{port}", port).toUtf8()), run.err.constData());
    QVERIFY2(timer.elapsed() < 20000, "the write gave up long before --timeout");
    const std::vector<std::uint8_t> got = device.received();
    const QByteArray bytes(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
    const QByteArray expected = answered < 0 ? QByteArray() : "r" + (awkwardBytes(8) + QByteArray(kFinishing, char(0xFF))).left(answered);
    QCOMPARE(bytes.toHex(), expected.toHex());
}

// A signal stops the upload where it is: nothing more goes out, the port
// closes (its lock file goes) and the status is the shell's for the signal.
// A write held by XOFF gives up at once, and its byte stays unsent when the
// device's XON comes after all.
void TestCliUpload::stoppedBySignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("silentAfter"); // -1: no greeting
    QTest::addColumn<bool>("held");       // the reply's write is held by XOFF when the signal comes
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<int>("answered"); // image bytes the device got after "r"; -1: not even "r"

    QTest::newRow("SIGINT in the greeting wait") << SIGINT << -1 << false << 130
                                                 << "{port}: Stopped by SIGINT while waiting for the greeting.\n"
                                                 << -1;
    QTest::newRow("SIGTERM in the upload")
        << SIGTERM << 5 << false << 143
        << "{port}: Stopped by SIGTERM while waiting for the request for image byte 6 of 8 (address 0x0005).\n"
        << 5;
    QTest::newRow("SIGHUP in the finishing run") << SIGHUP << 8 + 2 << false << 129
                                                 << "{port}: Stopped by SIGHUP while waiting for the request for "
                                                    "finishing byte 3 of 511.\n"
                                                 << 8 + 2;
    QTest::newRow("SIGINT while XOFF holds the reply") << SIGINT << 0 << true << 130
                                                       << "{port}: Stopped by SIGINT while sending the reply.\n"
                                                       << -1;
}

void TestCliUpload::stoppedBySignal()
{
    QFETCH(int, signal);
    QFETCH(int, silentAfter);
    QFETCH(bool, held);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    QFETCH(int, answered);

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    keepDescriptorsFromChildren();
    QProcess process;
    catchableEndSignals(process);
    process.start(QStringLiteral(CORVENNA_CLI),
                  {"upload", "--port", port, "--timeout", "30", writeHex(hexOfImage(awkwardBytes(8)))});
    QVERIFY(waitUntilConfigured(process));
    if (silentAfter >= 0) {
        SimDevice::Bootloader boot;
        boot.requests = 8 + kFinishing;
        boot.silentAfter = std::size_t(silentAfter);
        device.startBootloader(boot);
        // XOFF holds the reply: its write would block for a second.
        device.send(held ? "\x13g" : "g", 200ms);
        if (held)
            QVERIFY(process.waitForReadyRead(5000) && process.peek(4096).contains("Connected."));
        else
            QVERIFY(device.waitForBootloaderDone(10s));
    }
    QThread::msleep(100); // well inside the wait (or the held write)
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QVERIFY(signalChild(process, signal));
    if (held)
        device.send("\x11", 200ms); // the XON that used to let the held reply go
    QVERIFY(process.waitForFinished(10000));
    if (held) {
        // Loose: the held write gave up at the signal, not at its own bound of 1.1 s.
        QVERIFY2(sinceSignal.elapsed() < 900, qPrintable(QString::number(sinceSignal.elapsed())));
        QVERIFY(device.waitForSent(5s));
        QThread::msleep(100); // time for a byte let go by the XON to arrive
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains(QString(stderrHas).replace("{port}", port).toUtf8()), err.constData());
    QVERIFY(!QFile::exists("/run/lock/LCK.." + port.mid(5).replace(u'/', u'_')));
    const std::vector<std::uint8_t> got = device.received();
    const QByteArray bytes(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
    const QByteArray expected = answered < 0 ? QByteArray() : "r" + (awkwardBytes(8) + QByteArray(kFinishing, char(0xFF))).left(answered);
    QCOMPARE(bytes.toHex(), expected.toHex());
}

// --timeout bounds every wait, the greeting's too, and bytes that are not
// what the wait is for neither restart nor extend it: a one-second wait ends
// well within three seconds however the device babbles.
void TestCliUpload::waitsEndAtTheirDeadline_data()
{
    QTest::addColumn<int>("greet"); // 0: no greeting; else the bootloader's request count
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    const QString noG = QStringLiteral("no greeting \"g\" within 1 s");
    // The device sends its requests after what is queued before them: the
    // stream holds back the first one.
    const QString noRequest = QStringLiteral("no request \"y\" for image byte 1 of 8 (address 0x0000) within 1 s");
    const int all = 8 + kFinishing;
    QTest::newRow("silent device") << 0 << QByteArray() << 0 << int(noGreeting) << noG;
    QTest::newRow("a byte every 20 ms before the greeting") << 0 << QByteArray(250, 'z') << 20
                                                            << int(noGreeting) << noG;
    // 2 MiB outlast the wait by seconds, so a wait that only ends when the
    // queue runs dry shows here.
    QTest::newRow("a flood before the greeting") << 0 << QByteArray(1 << 21, 'z') << 0 << int(noGreeting) << noG;
    QTest::newRow("a byte every 20 ms after the last request") << all << QByteArray(250, 'z') << 20
                                                               << int(requestTimeout) << noRequest;
    QTest::newRow("a flood after the last request") << all << QByteArray(1 << 21, 'z') << 0
                                                    << int(requestTimeout) << noRequest;
}

void TestCliUpload::waitsEndAtTheirDeadline()
{
    QFETCH(int, greet);
    QFETCH(QByteArray, stream);
    QFETCH(int, gapMs);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    Script script;
    script.greet = greet > 0;
    script.requests = greet;
    script.stream = stream;
    script.streamGap = std::chrono::milliseconds(gapMs);
    QElapsedTimer timer;
    timer.start();
    const Run run = runUpload(device, {"upload", "--port", port, "--timeout", "1", writeHex(hexOfImage(awkwardBytes(8)))}, script);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(stderrHas.toUtf8()), run.err.constData());
    QVERIFY2(elapsed < 3000, qPrintable(QStringLiteral("the run took %1 ms").arg(elapsed)));
}

// A --port path with "/" that doesn't start at the root is taken from the
// working folder, as every command-line tool takes a path; the check for a
// port named twice sees the same device.
void TestCliUpload::relativePortPath_data()
{
    QTest::addColumn<QStringList>("ports"); // {absolute}: the link's absolute path
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("sub/link") << QStringList{"sub/link"} << int(ok) << "sub/link: Completed successfully.\n";
    QTest::newRow("./sub/../sub/link") << QStringList{"./sub/../sub/link"} << int(ok)
                                       << "./sub/../sub/link: Completed successfully.\n";
    QTest::newRow("twice, once relative") << QStringList{"sub/link", "{absolute}"} << int(usage)
                                          << "--port {absolute} given twice";
    QTest::newRow("twice, both relative") << QStringList{"sub/link", "./sub/link"} << int(usage)
                                          << "--port ./sub/link given twice";
}

void TestCliUpload::relativePortPath()
{
    QFETCH(QStringList, ports);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    QTemporaryDir work;
    QVERIFY(work.isValid() && QDir(work.path()).mkdir("sub"));
    SimDevice device;
    const QString link = work.filePath("sub/link");
    QVERIFY(QFile::link(QString::fromStdString(device.path()), link));
    QStringList args{"upload"};
    for (const QString &port : ports)
        args << "--port" << QString(port).replace("{absolute}", link);
    Script script;
    script.greet = exitCode == ok;
    script.requests = 2 + kFinishing;
    const Run run = runUpload(device, args << writeHex(hexOfImage(awkwardBytes(2))), script, work.path());
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(stderrHas.replace("{absolute}", link).toUtf8()), run.err.constData());
    const std::vector<std::uint8_t> got = device.received();
    QCOMPARE(got.size(), exitCode == ok ? std::size_t(1 + 2 + kFinishing) : 0u);
    // The link's own lock file, as for any other path.
    QVERIFY(!QFile::exists("/run/lock/LCK.." + link.mid(1).replace(u'/', u'_')));
}

// The stop is set where the signal is taken, before the next write: once
// kill() has returned, the device gets no further answer, however long the
// program's other threads wait for a core. The device sends the signal
// itself just before a request, so that an answer to it can only have been
// written after the signal.
void TestCliUpload::noAnswerAfterTheSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("signalBefore"); // the request the signal comes just before
    QTest::newRow("SIGTERM in the image") << SIGTERM << 400;
    QTest::newRow("SIGINT in the finishing run") << SIGINT << 1024 + 100;
}

void TestCliUpload::noAnswerAfterTheSignal()
{
    QFETCH(int, signal);
    QFETCH(int, signalBefore);
    constexpr int kImage = 1024;
    SimDevice device;
    const QString port = QString::fromStdString(device.path());
    keepDescriptorsFromChildren();
    QProcess process;
    catchableEndSignals(process);
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", port, "--timeout", "30",
                                                 writeHex(hexOfImage(QByteArray(kImage, char(0x5A))))});
    QVERIFY(waitUntilConfigured(process));
    SimDevice::Bootloader boot;
    boot.requests = kImage + kFinishing;
    boot.signalBefore = std::size_t(signalBefore);
    boot.signalTo = int(process.processId());
    boot.signalNumber = signal;
    device.startBootloader(boot);
    device.send("g", 200ms);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 128 + signal);
    QVERIFY(device.waitForSent(5s));
    // "r" and the answers to the requests before the signal, nothing more.
    const std::size_t got = device.received().size();
    QVERIFY2(got >= std::size_t(1 + signalBefore), "the signal came before its request");
    qInfo("answers after the signal: %zu", got - std::size_t(1 + signalBefore));
    QCOMPARE(got, std::size_t(1 + signalBefore));
}

// Several ports: until the main thread has taken the signal, however long
// it waits for a core, every port's thread sees it pending. One device
// sends the signal, the other's next request comes only once kill() has
// returned: neither gets an answer after it.
void TestCliUpload::noAnswerAfterTheSignalOnAnyPort()
{
    constexpr int kImage = 1024;
    constexpr std::size_t kAt = 400;
    SimDevice first, second;
    keepDescriptorsFromChildren();
    QProcess process;
    catchableEndSignals(process);
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", QString::fromStdString(first.path()), "--port",
                                                 QString::fromStdString(second.path()), "--timeout", "30",
                                                 writeHex(hexOfImage(QByteArray(kImage, char(0x5A))))});
    QVERIFY(waitUntilConfigured(process));
    std::atomic<bool> signalled{false};
    std::atomic<bool> secondWaits{false};
    SimDevice::Bootloader boot;
    boot.requests = kImage + kFinishing;
    boot.signalBefore = kAt;
    boot.signalTo = int(process.processId());
    boot.signalNumber = SIGTERM;
    boot.signalled = &signalled;
    boot.gatedRequest = kAt; // the signal comes once the other device waits
    boot.gate = &secondWaits;
    first.startBootloader(boot);
    SimDevice::Bootloader gated;
    gated.requests = kImage + kFinishing;
    gated.gatedRequest = kAt / 2;
    gated.gate = &signalled;
    gated.atGate = &secondWaits;
    second.startBootloader(gated);
    first.send("g", 200ms);
    second.send("g", 200ms);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 143);
    QVERIFY(first.waitForSent(5s) && second.waitForSent(5s));
    const std::size_t afterFirst = first.received().size() - (1 + kAt);
    const std::size_t afterSecond = second.received().size() - (1 + kAt / 2);
    qInfo("answers after the signal: %zu and %zu", afterFirst, afterSecond);
    QCOMPARE(afterFirst, std::size_t(0));
    QCOMPARE(afterSecond, std::size_t(0));
}

QTEST_GUILESS_MAIN(TestCliUpload)
#include "test_cli_upload.moc"
