// The Windows build's upload under Wine: corvenna-cli.exe, and the window in
// test_wine_window.exe, on a COM port of Wine's whose link leads to the
// simulated bootloader on a pty. The device must get exactly "r", the image
// (as the Linux build's loader makes it) and 511 × 0xFF.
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
    void cleanupTestCase() { winerig::stopWine(); }
    void cliUpload_data();
    void cliUpload();
    void cliNoGreeting();
    void windowUpload_data();
    void windowUpload();

private:
    QString writeHex(const QByteArray &contents)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.hex").arg(++m_files));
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
    QTest::newRow("4 bytes") << awkwardBytes(4) << 3;
    // The finishing run then starts with "x".
    QTest::newRow("3 bytes") << awkwardBytes(3) << 3;
    QTest::newRow("empty image") << QByteArray() << 3;
    QTest::newRow("1000 bytes on COM12") << awkwardBytes(1000) << 12;
}

void TestWineUpload::cliUpload()
{
    QFETCH(QByteArray, image);
    QFETCH(int, com);
    const QString file = writeHex(hexOfImage(image));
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
    QVERIFY(waitUntilConfigured(device));
    device.startBootloader(boot);
    // The program purges right after setting the line up; greet a moment later.
    device.send("g", 500ms);
    const ProcessRun run = finishProcess(process);

    QVERIFY2(run.exitCode == 0, (run.out + run.err).constData());
    QVERIFY2(run.out.contains((port + ": Completed successfully.").toUtf8()), run.out.constData());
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

void TestWineUpload::windowUpload_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("5 bytes") << awkwardBytes(5);
    QTest::newRow("600 bytes") << awkwardBytes(600);
}

void TestWineUpload::windowUpload()
{
    QFETCH(QByteArray, image);
    const QString file = writeHex(hexOfImage(image));
    QCOMPARE(linuxImageOf(file), image);
    SimDevice device;
    QVERIFY(winerig::linkComPort(7, QString::fromStdString(device.path())));
    device.startBootloader({std::size_t(image.size()) + kFinishing});

    QProcess process;
    QProcessEnvironment env;
    env.insert("CORVENNA_WINE_PORT", "COM7");
    env.insert("CORVENNA_WINE_HEX", winerig::windowsPath(file));
    winerig::start(process, m_window, winerig::offscreenArguments(), env);
    QVERIFY(process.waitForStarted());
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // Windows' text mode ends the line with "\r\n".
    while (!out.contains("greet") && process.state() == QProcess::Running && clock.elapsed() < 60000) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    QVERIFY2(out.contains("greet"), out.constData());
    device.send("g");
    const ProcessRun run = finishProcess(process);

    QVERIFY2(run.exitCode == 0, (out + run.out + run.err).constData());
    const QByteArray expected = "r" + image + QByteArray(kFinishing, char(0xFF));
    const QByteArray got = receivedBytes(device);
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got.toHex(), expected.toHex());
    qInfo("%s: %.0f bytes/s through Wine's COM port", QTest::currentDataTag(), winerig::answerRate(device));
}

QTEST_GUILESS_MAIN(TestWineUpload)
#include "test_wine_upload.moc"
