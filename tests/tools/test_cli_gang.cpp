// corvenna-cli upload to several ports at once, as a process against a gang
// of simulated bootloaders paced at 115200 baud: every good board gets the
// whole upload whatever the others do, the table tells each port's end, and
// the exit status is that of the first failing port in command-line order.
#include "hexfixtures.h"
#include "processrun.h"
#include "simgang.h"

#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace fixture;
using namespace std::chrono_literals;

namespace {

constexpr int kFinishing = 511;
constexpr int kImageSize = 64;
constexpr const char *kMissingPort = "/dev/corvenna-no-such-port";

// How each board behaves: a whole upload, never a greeting, a hang-up after
// 20 answers, or a port that does not exist.
enum Board { good,
             silent,
             hangsUp,
             missing };
constexpr std::size_t kHangUpAfter = 20;

QByteArray image()
{
    QByteArray bytes;
    for (int i = 0; i < kImageSize; ++i)
        bytes += char(i * 37 + 0x11); // 0x11 (XON) first, and every kind of byte after
    return bytes;
}

QByteArray hexOf(const QByteArray &bytes)
{
    QByteArray hex;
    for (int at = 0; at < bytes.size(); at += 16)
        hex += data(std::uint16_t(at), bytes.mid(at, 16)) + "\r\n";
    return hex + endOfFile + "\r\n";
}

QByteArray bytesOf(const std::vector<std::uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

} // namespace

class TestCliGang : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_hex = m_dir.filePath(QStringLiteral("gang.hex"));
        QVERIFY(writeFile(m_hex, hexOf(image())));
    }
    void gang_data();
    void gang();
    void progressOnTerminal();
    void samePortTwice();
    void stoppedBySignal_data();
    void stoppedBySignal();
    void portWithoutThread();
    void closedReader_data();
    void closedReader();
    void signalWhileTheTableWaits();

private:
    QTemporaryDir m_dir;
    QString m_hex;
};

void TestCliGang::gang_data()
{
    QTest::addColumn<QList<int>>("boards"); // Board values, in command-line order
    QTest::addColumn<int>("exitCode");

    QTest::newRow("all good") << QList<int>{good, good, good, good} << 0;
    // The hang-up comes long before the silent board's timeout: the status
    // is still the silent board's, the first failing port on the line.
    QTest::newRow("silent and hang-up") << QList<int>{good, silent, hangsUp, good} << 6;
    QTest::newRow("hang-up first") << QList<int>{hangsUp, good, silent, good} << 8;
    QTest::newRow("a port that doesn't open") << QList<int>{good, missing, good} << 5;
}

void TestCliGang::gang()
{
    QFETCH(QList<int>, boards);
    QFETCH(int, exitCode);

    std::vector<SimGang::Board> scripts;
    for (int kind : boards) {
        SimGang::Board script;
        script.requests = kImageSize + kFinishing + 1; // one more than the upload needs: never answered
        script.greets = kind != silent;
        if (kind == hangsUp)
            script.hangUpAfter = kHangUpAfter;
        scripts.push_back(script);
    }
    SimGang sim(scripts, 115200);
    QStringList args{"upload", "--baud", "115200", "--timeout", "1"};
    QStringList ports;
    for (int i = 0; i < boards.size(); ++i) {
        ports << (boards[i] == missing ? QString::fromLatin1(kMissingPort) : QString::fromStdString(sim.path(i)));
        args << "--port" << ports.back();
    }
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI), args << m_hex);
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.exitCode, exitCode);

    const QByteArray whole = "r" + image() + QByteArray(kFinishing, char(0xFF));
    const QStringList table = QString::fromUtf8(run.out).split(u'\n').filter(QRegularExpression("^\\S+\\s{2,}\\S"));
    QVERIFY2(table.contains(QRegularExpression("^port\\s+result\\s+bytes\\s+seconds$")), run.out.constData());
    for (int i = 0; i < boards.size(); ++i) {
        const QString port = QRegularExpression::escape(ports[i]);
        const QByteArray got = bytesOf(sim.result(std::size_t(i)).received);
        QString row;
        QByteArray expected;
        QString message;
        switch (boards[i]) {
        case good:
            expected = whole;
            row = port + "\\s+ok\\s+" + QString::number(whole.size() - 1);
            message = ports[i] + ": Completed successfully.";
            break;
        case silent:
            row = port + "\\s+no greeting \\(6\\)\\s+0";
            message = ports[i] + ": Error: Timeout waiting for MCU: no greeting \"g\" within 1 s.";
            break;
        case hangsUp:
            expected = whole.left(1 + int(kHangUpAfter));
            row = port + "\\s+hung up \\(8\\)\\s+" + QString::number(kHangUpAfter);
            message = ports[i] + ": Error: the device hung up while waiting for the request for image byte 21 of 64";
            break;
        case missing:
            row = port + "\\s+not opened \\(5\\)\\s+0";
            message = ports[i] + ": Unable to open COM port: ";
            break;
        }
        QCOMPARE(got.toHex(), expected.toHex());
        QVERIFY2(table.contains(QRegularExpression("^" + row + "\\s+\\d+\\.\\d\\d$")),
                 qPrintable(row + "\n" + run.out));
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    }
    QCOMPARE(table.size(), boards.size() + 1);
    // A script that reads stdout gets the table alone.
    QCOMPARE(run.out.count('\n'), boards.size() + 1);
    // Not a terminal: no progress bars.
    QVERIFY2(!run.err.contains('['), run.err.constData());
}

// With stderr on a terminal every port has a line of its own that ends
// showing how the port ended, with the count the table gives; the table
// still goes to stdout. The image is large enough that one byte more or
// less doesn't move the bar.
void TestCliGang::progressOnTerminal()
{
    constexpr int kLarge = 2048;
    constexpr std::size_t kHungUpAt = 100;
    const QString hex = m_dir.filePath(QStringLiteral("large.hex"));
    QVERIFY(writeFile(hex, hexOf(QByteArray(kLarge, char(0x5A)))));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const QString terminal = QString::fromLatin1(::ptsname(master));
    // Held open so that what the program wrote stays readable after it ends.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);

    SimGang::Board script;
    script.requests = kLarge + kFinishing;
    SimGang::Board silentBoard;
    silentBoard.greets = false;
    SimGang::Board hangingUp = script;
    hangingUp.hangUpAfter = kHungUpAt;
    SimGang sim({script, silentBoard, hangingUp}, 115200);
    const QString port0 = QString::fromStdString(sim.path(0));
    const QString port1 = QString::fromStdString(sim.path(1));
    const QString port2 = QString::fromStdString(sim.path(2));
    QProcess process;
    process.setStandardErrorFile(terminal);
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--baud", "115200", "--timeout", "1", "--port", port0,
                                                 "--port", port1, "--port", port2, hex});
    QByteArray screen;
    auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            screen.append(buf, n);
    };
    // The terminal's buffer is small: read while the program writes.
    for (int i = 0; i < 3000 && !process.waitForFinished(10); ++i)
        drain();
    drain();
    ::close(slave);
    ::close(master);
    QCOMPARE(process.exitCode(), 6);

    const QString text = QString::fromUtf8(screen);
    const QString port0Rx = QRegularExpression::escape(port0), port1Rx = QRegularExpression::escape(port1);
    QVERIFY2(text.contains(QRegularExpression(port0Rx + " +Uploading \\[#*\\.*\\]")), screen.constData());
    QVERIFY2(text.contains(QRegularExpression(port0Rx + " +Done +\\[#{20}\\] 100\\.0%")), screen.constData());
    QVERIFY2(text.contains(QRegularExpression(port1Rx + " +Failed")), screen.constData());
    QVERIFY2(text.contains(port1 + ": Error: Timeout waiting for MCU"), screen.constData());
    const QString port2Rx = QRegularExpression::escape(port2);
    QVERIFY2(text.contains(QRegularExpression(port2Rx + " +Failed +\\[#*\\.*\\] +[0-9.]+%  100/2048")),
             screen.constData());
    const QByteArray table = process.readAllStandardOutput();
    QVERIFY2(table.contains("port  "), "the table is on stdout");
    QVERIFY2(QString::fromUtf8(table).contains(QRegularExpression(port2Rx + "\\s+hung up \\(8\\)\\s+100\\s")),
             table.constData());
}

// Two uploads over each other on one line would garble both.
void TestCliGang::samePortTwice()
{
    SimGang sim({SimGang::Board{}}, 0);
    const QString port = QString::fromStdString(sim.path(0));
    QString alias = port; // the same device by another path
    alias.replace(QLatin1String("/dev/pts/"), QLatin1String("/dev/pts/../pts/"));
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", port, "--port", alias, m_hex});
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("given twice"), run.err.constData());
    QCOMPARE(bytesOf(sim.result(0).received), QByteArray());
}

// The system's requests to end the program stop every upload as the
// window's Stop does: nothing more goes out, the ports close (their lock
// files go), the table tells what each port did, and the status is the
// shell's for the signal.
void TestCliGang::stoppedBySignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT") << SIGINT << 130;
    QTest::newRow("SIGTERM") << SIGTERM << 143;
    QTest::newRow("SIGHUP") << SIGHUP << 129;
}

void TestCliGang::stoppedBySignal()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    constexpr int kLarge = 4096;
    const QString hex = m_dir.filePath(QStringLiteral("stop.hex"));
    QVERIFY(writeFile(hex, hexOf(QByteArray(kLarge, char(0xA5)))));
    SimGang::Board uploading;
    uploading.requests = kLarge + kFinishing;
    SimGang::Board silentBoard;
    silentBoard.greets = false;
    SimGang sim({uploading, silentBoard}, 115200);
    const QString port0 = QString::fromStdString(sim.path(0));
    const QString port1 = QString::fromStdString(sim.path(1));
    QProcess process;
    catchableEndSignals(process);
    process.start(QStringLiteral(CORVENNA_CLI),
                  {"upload", "--baud", "115200", "--timeout", "30", "--port", port0, "--port", port1, hex});
    // Mid-upload on one port, in the greeting wait on the other.
    QVERIFY(sim.waitForReceived(0, 200, 20s));
    const auto signalled = std::chrono::steady_clock::now();
    QVERIFY(signalChild(process, signal));
    const ProcessRun run = finishProcess(process);

    QCOMPARE(run.exitCode, exitCode);
    const SimGang::Result got = sim.result(0);
    QVERIFY2(got.received.size() < std::size_t(1 + kLarge), "the upload stopped");
    // Loose: the program notices at once; an upload that ran on would go on for a second.
    QVERIFY(got.lastAnswerNs < std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   (signalled + 250ms).time_since_epoch())
                                   .count());
    QCOMPARE(bytesOf(sim.result(1).received), QByteArray());
    const QString text = QString::fromUtf8(run.out);
    const QString stopped = QStringLiteral("\\s+stopped \\(%1\\)\\s+").arg(exitCode);
    QVERIFY2(text.contains(QRegularExpression("^" + QRegularExpression::escape(port0) + stopped
                                                  + QString::number(got.received.size() - 1) + "\\s",
                                              QRegularExpression::MultilineOption)),
             run.out.constData());
    QVERIFY2(text.contains(QRegularExpression("^" + QRegularExpression::escape(port1) + stopped + "0\\s",
                                              QRegularExpression::MultilineOption)),
             run.out.constData());
    // The row's name is the signal's.
    QVERIFY2(run.err.contains(port1.toUtf8() + ": Stopped by " + QTest::currentDataTag()
                              + " while waiting for the greeting.\n"),
             run.err.constData());
    // The ports are closed: their lock files are gone.
    for (const QString &port : {port0, port1}) {
        const QString lock = "/run/lock/LCK.." + port.mid(5).replace(u'/', u'_');
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    }
}

// A user who may run no more threads than this program's main thread and
// one other: the first port gets its thread, the others get none. Each of
// those fails alone with its own message and code, the first one's upload
// goes on to the end, and the program ends.
void TestCliGang::portWithoutThread()
{
    if (::geteuid() != 0)
        QSKIP("runs as root only, to run the program as a user of its own (root is not bound by ulimit -u)");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (setpriv.isEmpty() || prlimit.isEmpty())
        QSKIP("setpriv or prlimit is missing");
    // A user id no account has, so that no other process counts against the limit.
    uid_t user = 0;
    for (uid_t candidate = 61000 + uid_t(::getpid() % 3000); candidate < 65000 && user == 0; ++candidate) {
        if (!::getpwuid(candidate))
            user = candidate;
    }
    QVERIFY(user != 0);
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);

    SimGang::Board whole;
    whole.requests = kImageSize + kFinishing;
    SimGang sim({whole, whole, whole}, 115200);
    QStringList args{"--reuid=" + QString::number(user), "--regid=" + QString::number(user), "--clear-groups",
                     prlimit, "--nproc=2", QStringLiteral(CORVENNA_CLI), "upload", "--baud", "115200", "--timeout", "5"};
    for (std::size_t i = 0; i < sim.size(); ++i) {
        const QString port = QString::fromStdString(sim.path(i));
        QVERIFY(::chmod(QFile::encodeName(port).constData(), 0666) == 0);
        args << "--port" << port;
    }
    QProcess process;
    process.start(setpriv, args << m_hex);
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.exitCode, 10);
    QCOMPARE(bytesOf(sim.result(0).received), "r" + image() + QByteArray(kFinishing, char(0xFF)));
    for (std::size_t i = 1; i < sim.size(); ++i) {
        const QString port = QString::fromStdString(sim.path(i));
        QCOMPARE(bytesOf(sim.result(i).received), QByteArray());
        QVERIFY2(run.err.contains(port.toUtf8() + ": Error: the system gave this port's upload no thread to run on"),
                 run.err.constData());
        QVERIFY2(QString::fromUtf8(run.out).contains(QRegularExpression(QRegularExpression::escape(port)
                                                                        + "\\s+no thread \\(10\\)\\s+0\\s")),
                 run.out.constData());
    }
}

// A reader that goes early (`| head`) neither ends the uploads half-way nor
// leaves a lock file: every board gets its whole upload, the status is the
// boards', and a table that can't be written is reported on stderr.
void TestCliGang::closedReader_data()
{
    QTest::addColumn<QString>("redirect");
    QTest::addColumn<bool>("tableLost"); // stderr says the table could not be written
    QTest::newRow("stdout | true") << QStringLiteral("| true") << true;
    QTest::newRow("both | head -c 1") << QStringLiteral("2>&1 | head -c 1 >/dev/null") << false;
}

void TestCliGang::closedReader()
{
    QFETCH(QString, redirect);
    QFETCH(bool, tableLost);
    SimGang::Board whole;
    whole.requests = kImageSize + kFinishing;
    SimGang sim({whole, whole}, 115200);
    const QString port0 = QString::fromStdString(sim.path(0));
    const QString port1 = QString::fromStdString(sim.path(1));
    QProcess process;
    // The reader has gone long before the table comes (`true` ends at once).
    process.start(QStringLiteral("bash"),
                  {"-c", "\"$0\" \"$@\" " + redirect + "; exit ${PIPESTATUS[0]}", QStringLiteral(CORVENNA_CLI), "upload",
                   "--baud", "115200", "--timeout", "5", "--port", port0, "--port", port1, m_hex});
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.exitCode, 0);
    const QByteArray whole0 = "r" + image() + QByteArray(kFinishing, char(0xFF));
    for (std::size_t i = 0; i < 2; ++i)
        QCOMPARE(bytesOf(sim.result(i).received).toHex(), whole0.toHex());
    QCOMPARE(run.err.contains("the table of results could not be written to standard output (Broken pipe)"), tableLost);
    for (const QString &port : {port0, port1}) {
        const QString lock = "/run/lock/LCK.." + port.mid(5).replace(u'/', u'_');
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    }
}

// Once the uploads have ended the requests are no longer caught: Ctrl+C
// while the table waits for a reader ends the program at once.
void TestCliGang::signalWhileTheTableWaits()
{
    const QString fifo = m_dir.filePath(QStringLiteral("table.fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    // Reader and writer at once, so that opening it never waits; filled, so
    // that the table's write blocks.
    const int held = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(held >= 0);
    const QByteArray filler(4096, 'f');
    while (::write(held, filler.constData(), size_t(filler.size())) > 0) {
    }
    SimGang::Board whole;
    whole.requests = kImageSize + kFinishing;
    SimGang sim({whole, whole}, 115200);
    QProcess process;
    catchableEndSignals(process);
    process.setStandardOutputFile(fifo);
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--baud", "115200", "--timeout", "5", "--port",
                                                 QString::fromStdString(sim.path(0)), "--port",
                                                 QString::fromStdString(sim.path(1)), m_hex});
    QByteArray err;
    for (int i = 0; i < 1000 && err.count("Completed successfully.") < 2; ++i) {
        process.waitForReadyRead(20);
        err += process.readAllStandardError();
    }
    QVERIFY2(err.count("Completed successfully.") == 2, err.constData());
    QThread::msleep(200); // now in the table's write
    QCOMPARE(process.state(), QProcess::Running);
    QVERIFY(signalChild(process, SIGINT));
    const bool ended = process.waitForFinished(5000);
    ::close(held);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    QVERIFY2(ended, "the signal was swallowed");
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
}

QTEST_GUILESS_MAIN(TestCliGang)
#include "test_cli_gang.moc"
