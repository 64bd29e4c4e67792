// corvenna-cli upload into our bootloader on a simulated ATmega328P: the
// flash the board ends with, byte for byte, for real avr-gcc builds.
#include "avrboardrun.h"
#include "processrun.h"

#include <QTemporaryDir>

class TestAvrCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { avr::checkBuilds(); }
    void upload_data() { avr::uploadRows(); }
    void upload()
    {
        QTemporaryDir dir;
        const avr::Row row = avr::currentRow(dir.path());
        QVERIFY(!row.hex.isEmpty());
        avr::Board board;
        QVERIFY(board.start(dir.path(), row.previous));

        QProcess cli;
        cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--port"), board.pty, row.hex});
        const ProcessRun run = finishProcess(cli);
        QVERIFY2(run.exitCode == 0, run.err.constData());

        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, row);
    }
};

QTEST_GUILESS_MAIN(TestAvrCli)
#include "test_avr_cli.moc"
