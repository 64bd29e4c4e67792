// corvenna-cli uploads into our bootloader on simulated chips: the flash the
// board ends with, byte for byte, and the line the application writes when it
// starts; one table of chips and cases.
#include "avrboardrun.h"
#include "processrun.h"

#include <QTemporaryDir>

namespace {

// The byte protocol, also with our bootloader: the block mode's rows are
// test_avr_blockmode's. Waits as long as the board may take for the upload
// (`bound` seconds).
ProcessRun cliUpload(const QString &pty, const QString &hex, double bound,
                     const QString &timeout = QStringLiteral("10"))
{
    QProcess cli;
    cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--port"), pty,
                                             QStringLiteral("--timeout"), timeout, QStringLiteral("--byte-protocol"), hex});
    ProcessRun run;
    if (!cli.waitForFinished(int(bound * 1000)) || cli.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = cli.exitCode();
    run.out = cli.readAllStandardOutput();
    run.err = cli.readAllStandardError();
    return run;
}

} // namespace

class TestAvrCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        for (const avr::Chip &c : avr::kChips) {
            const QByteArray boot = avr::readFile(avr::bootloader(c, ".bin"));
            QVERIFY2(!boot.isEmpty() && boot.size() <= c.flashSize - c.bootStart, c.name);
            qInfo("%s: the bootloader takes %lld of %d bytes", c.name, qlonglong(boot.size()),
                  c.flashSize - c.bootStart);
        }
        // The fixtures are what the rows say they are.
        const avr::Chip &m328 = avr::chip("atmega328p");
        const int full = int(avr::readFile(avr::program("app_full_atmega328p.bin")).size());
        QVERIFY(full < m328.bootStart && full + avr::kFinishing > m328.bootStart);
        QCOMPARE(avr::readFile(avr::program("app_over_atmega328p.bin")).at(m328.bootStart) == char(0xFF), false);
        QVERIFY(avr::readFile(avr::program("app_far_atmega2560.bin")).size() > 0x10080);
        QCOMPARE(avr::readFile(avr::program("app_v2_atmega328p.bin")).size() % 2, 1);
    }

    // Each chip: a fresh one, one with an application and nobody to answer,
    // one that an upload is cut off on.
    void upload_data()
    {
        columns();
        for (const avr::Chip &c : avr::kChips) {
            const QString chip = QLatin1String(c.name);
            const QString v2 = QStringLiteral("app_v2_") + chip;
            QTest::addRow("%s: a fresh chip takes an upload", c.name) << chip << v2 << ""
                                                                      << "cli" << true
                                                                      << QByteArray("app v2 fresh");
            QTest::addRow("%s: no reply, the old application starts", c.name)
                << chip << QString() << "v1"
                << "none" << true << QByteArray("app v1 fresh");
            // Cut off in its third page: the next greeting comes, with no
            // application to start, and a new upload completes.
            QTest::addRow("%s: cut off, then a new upload", c.name) << chip << v2 << "pattern"
                                                                    << "cut off" << true
                                                                    << QByteArray("app v2 fresh");
        }
    }
    void upload() { run(); }

    // Images that matter on one chip or two: over an old application, empty,
    // up to the boot section, past 64 KiB, too large; and a pausing host.
    void images_data()
    {
        columns();
        QTest::newRow("atmega328p: odd length, over an old application")
            << "atmega328p"
            << "app_v2_atmega328p"
            << "pattern"
            << "cli" << true << QByteArray("app v2 fresh");
        QTest::newRow("atmega2560: odd length, over an old application")
            << "atmega2560"
            << "app_v2_atmega2560"
            << "pattern"
            << "cli" << true << QByteArray("app v2 fresh");
        QTest::newRow("atmega328p: the empty image leaves no application")
            << "atmega328p" << QString() << "pattern"
            << "cli" << false << QByteArray();
        QTest::newRow("atmega328p: fills the application area, the finishing run reaches past it")
            << "atmega328p"
            << "app_full_atmega328p"
            << ""
            << "cli" << true << QByteArray("app full fresh");
        QTest::newRow("atmega2560: past 64 KiB") << "atmega2560"
                                                 << "app_far_atmega2560"
                                                 << ""
                                                 << "cli" << true
                                                 << QByteArray("app far fresh");
        for (const char *chip : {"atmega328p", "atmega168pa"})
            QTest::addRow("%s: larger than the application area", chip)
                << chip << QStringLiteral("app_over_") + chip << ""
                << "cli" << false << QByteArray();
        // Its own watchdog reset leads the application into the greeting,
        // not straight back to itself.
        QTest::newRow("atmega328p: the application's watchdog reset")
            << "atmega328p"
            << "app_wdt_atmega328p"
            << ""
            << "cli" << true << QByteArray("app wdt fresh");
        // The device waits for an answer by the wall clock, however fast the
        // simulation could run: a pause of 600 ms loses nothing.
        QTest::newRow("atmega328p: a pause before an answer")
            << "atmega328p"
            << "app_v2_atmega328p"
            << "pattern"
            << "pause" << true << QByteArray("app v2 fresh");
    }
    void images() { run(); }

private:
    static void columns()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("image");   // a test program's name; empty: the empty image
        QTest::addColumn<QString>("before");  // what the flash holds: "" erased, "pattern", or "v1"
        QTest::addColumn<QString>("host");    // "cli", "none", "cut off", "pause"
        QTest::addColumn<bool>("whole");      // the upload is taken whole, and the application runs
        QTest::addColumn<QByteArray>("line"); // what the application writes
    }

    static void run()
    {
        QFETCH(QString, chip);
        QFETCH(QString, image);
        QFETCH(QString, before);
        QFETCH(QString, host);
        QFETCH(bool, whole);
        QFETCH(QByteArray, line);
        const avr::Chip &c = avr::chip(chip);
        QTemporaryDir dir;

        QString hex = avr::program(image + QStringLiteral(".hex"));
        const QByteArray bytes = image.isEmpty() ? QByteArray() : avr::readFile(avr::program(image + ".bin"));
        if (image.isEmpty()) {
            hex = dir.filePath(QStringLiteral("empty.hex"));
            QVERIFY(avr::writeFile(hex, ":00000001FF\r\n"));
        }
        QByteArray application;
        if (before == QLatin1String("pattern"))
            application = avr::patternApplication(c);
        else if (before == QLatin1String("v1"))
            application = avr::readFile(avr::program(QStringLiteral("app_v1_") + chip + ".bin"));
        QByteArray expected = avr::flashHolding(c, application);

        avr::Board board;
        board.limit = avr::boundFor(bytes.size());
        // The board is done when the application writes its line, or when
        // the bootloader greets again after a reset: no application to
        // start, or one that reset itself through the watchdog.
        const bool watchdog = image.startsWith(QLatin1String("app_wdt"));
        QVERIFY(board.start(dir.path(), c, application, whole && !watchdog ? "line" : "greeting"));
        if (host == QLatin1String("cli")) {
            const ProcessRun run =
                cliUpload(board.pty, hex, board.limit, whole ? QStringLiteral("10") : QStringLiteral("3"));
            if (whole) {
                QVERIFY2(run.exitCode == 0, run.err.constData());
                avr::applyUpload(expected, c, avr::withFinishing(bytes), true);
            } else if (!bytes.isEmpty()) {
                // The device stops asking at the first byte it can't place,
                // and starts again from its greeting (the board is done then
                // and hangs up; a real one leaves the host to its timeout).
                QVERIFY2(run.exitCode != 0, run.out.constData());
                const QByteArray stopped = QStringLiteral("image byte %1 of").arg(c.bootStart + 2).toUtf8();
                QVERIFY2(run.err.contains(stopped), run.err.constData());
                avr::applyUpload(expected, c, bytes.left(c.bootStart + 1), false);
            } else {
                QVERIFY2(run.exitCode == 0, run.err.constData());
                avr::applyUpload(expected, c, avr::withFinishing(bytes), true);
            }
        } else if (host == QLatin1String("cut off")) {
            // Code, not text: the bootloader erases page 0 only for what
            // looks like an image.
            const QByteArray cut = avr::withFinishing(bytes).left(2 * c.pageSize + c.pageSize / 2);
            {
                avr::OwnHost own(board.pty);
                QVERIFY(own.upload(cut));
                QVERIFY(own.greetsAgain()); // after its wait for the next answer
            }
            avr::applyUpload(expected, c, cut, false);
            QCOMPARE(uchar(expected[0]), uchar(0xFF)); // the chip holds no application now
            const ProcessRun run = cliUpload(board.pty, hex, board.limit);
            QVERIFY2(run.exitCode == 0, run.err.constData());
            avr::applyUpload(expected, c, avr::withFinishing(bytes), true);
        } else if (host == QLatin1String("pause")) {
            avr::OwnHost own(board.pty);
            QVERIFY(own.upload(avr::withFinishing(bytes), 100, 600));
            avr::applyUpload(expected, c, avr::withFinishing(bytes), true);
        }

        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, expected);
        QCOMPARE(board.line, line);
        QVERIFY(!board.greetings.isEmpty());
        if (watchdog)
            QCOMPARE(board.resets.size(), 2); // the start of the application, and its watchdog
        if (host == QLatin1String("none")) {
            QCOMPARE(board.resets.size(), 1);
            qInfo("%s: greets for %.3f s (simulated) before the application starts", c.name,
                  board.resets[0] - board.greetings[0]);
            QVERIFY(board.resets[0] - board.greetings[0] > 3.0);
        } else if (host == QLatin1String("cli") && whole) {
            qInfo("%s: %lld answers in %.3f s: %.0f B/s", c.name, qlonglong(board.fed - 1), board.seconds,
                  board.rate());
        }
    }
};

QTEST_GUILESS_MAIN(TestAvrCli)
#include "test_avr_cli.moc"
