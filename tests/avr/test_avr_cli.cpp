// corvenna-cli upload into our bootloader on a simulated ATmega328P: the
// flash the board ends with, byte for byte, for real avr-gcc builds.
#include "avrboardrun.h"
#include "processrun.h"

#include <QTemporaryDir>

class TestAvrCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        avr::checkBuilds();
    }
    void upload_data() { avr::uploadRows(); }
    void upload()
    {
        QFETCH(QString, hex);
        QFETCH(QString, reference);
        QFETCH(bool, overOldApplication);
        QTemporaryDir dir;
        const QString hexPath = avr::hexOfRow(hex, dir.path());
        QVERIFY(!hexPath.isEmpty());
        avr::Board board;
        QVERIFY(board.start(dir.path(), overOldApplication ? avr::previousApplication() : QByteArray()));

        QProcess cli;
        cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--port"), board.pty, hexPath});
        const ProcessRun run = finishProcess(cli);
        QVERIFY2(run.exitCode == 0, run.err.constData());

        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, reference.isEmpty() ? QByteArray() : avr::readFile(reference), overOldApplication);
    }
};

QTEST_GUILESS_MAIN(TestAvrCli)
#include "test_avr_cli.moc"
