// corvenna-cli upload on a port it can't open: the reason is the window's
// (one function makes it), and a port held by another program says so
// rather than a leftover errno's "No such file or directory".
#include "processrun.h"
#include "simdevice.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

class TestCliOpenReasons : public QObject {
    Q_OBJECT
private slots:
    void reasons_data();
    void reasons();
};

void TestCliOpenReasons::reasons_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said"); // {port}, {pid} replaced
    QTest::newRow("held by another program")
        << "held"
        << "{port}: Unable to open COM port: In use: {port} is held by test_cli_open_r (process {pid}); close it there and try again.\n";
    QTest::newRow("missing") << "missing"
                             << "{port}: Unable to open COM port: Not present: {port} does not exist; the program that "
                                "provides it (a simulator or bridge) may have stopped.\n";
}

void TestCliOpenReasons::reasons()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimDevice device;
    QString port = QString::fromStdString(device.path());
    const QString hex = dir.filePath("one.hex");
    {
        QFile f(hex);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(":0100000001FE\r\n:00000001FF\r\n");
    }
    // This test is the other program: it holds the port with its lock file.
    QSerialPort other(port);
    if (kind == "held")
        QVERIFY(other.open(QIODevice::ReadWrite));
    else
        port = dir.filePath("gone");
    QProcess process;
    process.start(QStringLiteral(CORVENNA_CLI), {"upload", "--port", port, "--timeout", "1", hex});
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.exitCode, 5);
    QCOMPARE(QString::fromLocal8Bit(run.err),
             QString(said).replace("{port}", port).replace("{pid}", QString::number(QCoreApplication::applicationPid())));
    QVERIFY(device.received().empty());
}

QTEST_GUILESS_MAIN(TestCliOpenReasons)
#include "test_cli_open_reasons.moc"
