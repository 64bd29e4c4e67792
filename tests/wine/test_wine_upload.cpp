// The Windows build's upload under Wine: corvenna-cli.exe, and the window in
// test_wine_window.exe, on a COM port of Wine's whose link leads to the
// simulated bootloader on a pty. The device must get exactly "r", the image
// (as the Linux build's loader makes it) and 511 × 0xFF, also for a file in
// a folder that no code page holds (a user's name in Cyrillic or CJK).
#include "hexfixtures.h"
#include "processrun.h"
#include "simdevice.h"
#include "winerig.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <fcntl.h>
#include <termios.h>

using namespace fixture;
using namespace std::chrono_literals;

namespace {

constexpr int kFinishing = 511;

// The program has opened the port and set its line up (XON/XOFF, as the
// program starts out; the device's raw line has no IXON). Wine takes its time
// to start.
bool waitUntilConfigured(const SimDevice &device)
{
    for (int i = 0; i < 3000; ++i) {
        if (device.lineSettings().c_iflag & IXON)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// test_wine_window prints "greet" when the window first polls for the
// greeting, after its purge.
bool waitForGreetCue(QProcess &process, QByteArray &out)
{
    if (!process.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains("greet") && process.state() == QProcess::Running && clock.elapsed() < 60000) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    return out.contains("greet");
}

QByteArray receivedBytes(const SimDevice &device)
{
    const std::vector<std::uint8_t> got = device.received();
    return QByteArray(reinterpret_cast<const char *>(got.data()), qsizetype(got.size()));
}

} // namespace

class TestWineUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase()
    {
        winerig::stopWine();
        const QStringList made = winerig::desktopFiles();
        QVERIFY2(made.isEmpty(), qPrintable("Wine made in its home: " + made.join(", ")));
    }
    void cliUpload_data();
    void cliUpload();
    void cliNoGreeting();
    void cliHangUp_data();
    void cliHangUp();
    void windowUpload_data();
    void windowUpload();
    void windowHangUp();

private:
    QString writeHex(const QByteArray &contents, const QString &folder = QString())
    {
        if (!folder.isEmpty() && !QDir(m_dir.path()).mkpath(folder))
            return {};
        const QString path = m_dir.filePath((folder.isEmpty() ? "" : folder + "/") + QStringLiteral("f%1.hex").arg(++m_files));
        return writeFile(path, contents) ? path : QString();
    }
    // The Linux build's image of the file: the bytes the device must get.
    QByteArray linuxImageOf(const QString &hex)
    {
        QProcess process;
        process.start(QStringLiteral(CORVENNA_CLI), QStringList{"image", hex});
        const ProcessRun run = finishProcess(process);
        return run.exitCode == 0 ? run.out : QByteArray("?");
    }

    QTemporaryDir m_dir;
    int m_files = 0;
    QString m_cli;
    QString m_window;
};

void TestWineUpload::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_cli = winerig::windowsBuildFile("corvenna-cli.exe");
    m_window = winerig::windowsBuildFile("test_wine_window.exe");
    QVERIFY2(!m_cli.isEmpty() && !m_window.isEmpty() && !winerig::windowsBuildFile("runwithfix.exe").isEmpty()
                 && !winerig::windowsBuildFile("commwaitfix.dll").isEmpty(),
             "the Windows build (CORVENNA_WINDOWS_BUILD_DIR) lacks corvenna-cli.exe, test_wine_window.exe, "
             "runwithfix.exe or commwaitfix.dll");
    QVERIFY2(winerig::startWine(), "wineboot could not make the Wine prefix");
}

void TestWineUpload::cliUpload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("com");
    QTest::addColumn<QString>("folder");
    QTest::newRow("4 bytes") << awkwardBytes(4) << 3 << QString();
    // The finishing run then starts with "x".
    QTest::newRow("3 bytes") << awkwardBytes(3) << 3 << QString();
    QTest::newRow("empty image") << QByteArray() << 3 << QString();
    QTest::newRow("1000 bytes on COM12") << awkwardBytes(1000) << 12 << QString();
    QTest::newRow("Cyrillic folder") << awkwardBytes(48) << 3 << QStringLiteral("\u0418\u0432\u0430\u043D");
    QTest::newRow("CJK folder") << awkwardBytes(48) << 3 << QStringLiteral("\u6E2C\u8A66");
}

void TestWineUpload::cliUpload()
{
    QFETCH(QByteArray, image);
    QFETCH(int, com);
    QFETCH(QString, folder);
    const QString file = writeHex(hexOfImage(image), folder);
    QVERIFY(!file.isEmpty());
    QCOMPARE(linuxImageOf(file), image);
    SimDevice device;
    QVERIFY(winerig::linkComPort(com, QString::fromStdString(device.path())));
    const QString port = QStringLiteral("COM%1").arg(com);
    // One request more than the upload needs: it must stay unanswered.
    SimDevice::Bootloader boot;
    boot.requests = std::size_t(image.size()) + kFinishing + 1;

    QProcess process;
    // --allow-empty: the empty image is one of the rows, uploaded on purpose.
    winerig::start(process, m_cli, {"upload", "--port", port, "--allow-empty", winerig::windowsPath(file)});
    if (!waitUntilConfigured(device)) {
        const ProcessRun run = finishProcess(process);
        QFAIL(("the port was never set up: " + run.out + run.err).constData());
    }
    device.startBootloader(boot);
    // The program purges right after setting the line up; greet a moment later.
    device.send("g", 500ms);
    const ProcessRun run = finishProcess(process);

    QVERIFY2(run.exitCode == 0, (run.out + run.err).constData());
    QVERIFY2(run.err.contains((port + ": Completed successfully.").toUtf8()), run.err.constData());
    const QByteArray expected = "r" + image + QByteArray(kFinishing, char(0xFF));
    const QByteArray got = receivedBytes(device);
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got.toHex(), expected.toHex());
    qInfo("%s: %.0f bytes/s through Wine's COM port", QTest::currentDataTag(), winerig::answerRate(device));
}

// A device that never greets: the exit code and message the Linux build gives.
void TestWineUpload::cliNoGreeting()
{
    SimDevice device;
    QVERIFY(winerig::linkComPort(4, QString::fromStdString(device.path())));
    QProcess process;
    winerig::start(process, m_cli,
                   {"upload", "--port", "COM4", "--timeout", "1", winerig::windowsPath(writeHex(hexOfImage(awkwardBytes(2))))});
    const ProcessRun run = finishProcess(process);
    QVERIFY2(run.exitCode == 6, (run.out + run.err).constData());
    QVERIFY2(run.err.contains("COM4"), run.err.constData());
    QCOMPARE(receivedBytes(device), QByteArray());
}

void TestWineUpload::cliHangUp_data()
{
    QTest::addColumn<bool>("midStream");
    // The device stops asking, then goes: the program finds it gone while it
    // waits for a request.
    QTest::newRow("while waiting") << false;
    // The device goes while the requests come: a read or a write finds it gone.
    QTest::newRow("mid-stream") << true;
}

// The adapter pulled mid-upload (the COM port's device closed under it): the
// hang-up's exit code and line, as on Linux, and nothing more sent.
void TestWineUpload::cliHangUp()
{
    QFETCH(bool, midStream);
    keepDescriptorsFromChildren();
    const QByteArray image = awkwardBytes(400);
    const QString file = writeHex(hexOfImage(image));
    SimDevice device;
    QVERIFY(winerig::linkComPort(8, QString::fromStdString(device.path())));
    SimDevice::Bootloader boot;
    boot.requests = std::size_t(image.size()) + kFinishing;
    if (!midStream)
        boot.silentAfter = 5;

    QProcess process;
    winerig::start(process, m_cli, {"upload", "--port", "COM8", "--timeout", "30", winerig::windowsPath(file)});
    QVERIFY(waitUntilConfigured(device));
    device.startBootloader(boot);
    device.send("g", 500ms);
    if (midStream) {
        QElapsedTimer clock;
        clock.start();
        while (device.requestsSent() < 200 && clock.elapsed() < 60000)
            QThread::msleep(1);
        QVERIFY(device.requestsSent() >= 200);
    } else {
        // "r" and the five answers are in: the program waits for the sixth request.
        QVERIFY(device.waitForBootloaderDone(60s));
        QVERIFY(device.waitForReceived(6, 60s));
        QThread::msleep(300);
    }
    device.hangUp();
    const ProcessRun run = finishProcess(process);

    QVERIFY2(run.exitCode == 8, (run.out + run.err).constData());
    QVERIFY2(run.err.contains("COM8: Error: the device hung up while "), run.err.constData());
    // The system's code of the failure, never POSIX's EIO read as a Windows code.
    QVERIFY2(!run.err.contains("win error code: 5)"), run.err.constData());
    QCOMPARE(run.err.count("Error: "), 1);
    qInfo("%s", run.err.trimmed().constData());
}

void TestWineUpload::windowUpload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("folder");
    QTest::newRow("5 bytes") << awkwardBytes(5) << QString();
    QTest::newRow("600 bytes") << awkwardBytes(600) << QString();
    QTest::newRow("Cyrillic folder") << awkwardBytes(48) << QStringLiteral("\u0418\u0432\u0430\u043D");
    QTest::newRow("CJK folder") << awkwardBytes(48) << QStringLiteral("\u6E2C\u8A66");
}

void TestWineUpload::windowUpload()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, folder);
    const QString file = writeHex(hexOfImage(image), folder);
    QVERIFY(!file.isEmpty());
    QCOMPARE(linuxImageOf(file), image);
    SimDevice device;
    QVERIFY(winerig::linkComPort(7, QString::fromStdString(device.path())));
    device.startBootloader({std::size_t(image.size()) + kFinishing});

    QProcess process;
    QProcessEnvironment env;
    env.insert("CORVENNA_WINE_PORT", "COM7");
    env.insert("CORVENNA_WINE_HEX", winerig::windowsPath(file));
    winerig::start(process, m_window, winerig::offscreenArguments() << "upload", env);
    QByteArray out;
    QVERIFY2(waitForGreetCue(process, out), out.constData());
    // A board greets until it hears the reply: on a busy machine Wine may
    // still be finishing the port's purge when the first "g" comes.
    for (int i = 0; i < 20 && process.state() == QProcess::Running; ++i) {
        device.send("g");
        if (device.waitForReceived(1, 2000ms))
            break;
    }
    const ProcessRun run = finishProcess(process);

    QVERIFY2(run.exitCode == 0,
             ("exit code " + QByteArray::number(run.exitCode) + ": " + out + run.out + run.err).constData());
    const QByteArray expected = "r" + image + QByteArray(kFinishing, char(0xFF));
    const QByteArray got = receivedBytes(device);
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got.toHex(), expected.toHex());
    qInfo("%s: %.0f bytes/s through Wine's COM port", QTest::currentDataTag(), winerig::answerRate(device));
}

// The window's side checks what it shows (test_wine_window.cpp, hangUp);
// this side pulls the adapter once the window waits for the sixth request.
void TestWineUpload::windowHangUp()
{
    keepDescriptorsFromChildren();
    const QString file = writeHex(hexOfImage(awkwardBytes(40)));
    SimDevice device;
    QVERIFY(winerig::linkComPort(9, QString::fromStdString(device.path())));
    SimDevice::Bootloader boot;
    boot.requests = 40 + kFinishing;
    boot.silentAfter = 5;
    device.startBootloader(boot);

    QProcess process;
    QProcessEnvironment env;
    env.insert("CORVENNA_WINE_PORT", "COM9");
    env.insert("CORVENNA_WINE_HEX", winerig::windowsPath(file));
    winerig::start(process, m_window, winerig::offscreenArguments() << "hangUp", env);
    QByteArray out;
    QVERIFY2(waitForGreetCue(process, out), out.constData());
    device.send("g");
    QVERIFY(device.waitForReceived(6, 60s));
    QThread::msleep(300);
    device.hangUp();
    const ProcessRun run = finishProcess(process);
    QVERIFY2(run.exitCode == 0, (out + run.out + run.err).constData());
}

QTEST_GUILESS_MAIN(TestWineUpload)
#include "test_wine_upload.moc"
