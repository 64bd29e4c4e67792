// The device's side of our bootloader on simulated chips, driven by hosts of
// the tests' own (avrboardrun.h): the block mode with a real part's flash
// times, and the byte mode against what is no host (text on the line, line
// errors), entered without a reset, and the reset cause it passes on. One
// table of chips and cases.
#include "avrboardrun.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

namespace {

// An image of `size` bytes that runs: the test application, then bytes
// that are never 0xFF, so every page shows whether it was written.
QByteArray runnableImage(const avr::Chip &c, int size)
{
    QByteArray image = avr::readFile(avr::program(QStringLiteral("app_v2_") + c.name + ".bin"));
    for (int i = int(image.size()); i < size; ++i)
        image.append(char(0x20 + (i * 13 + i / 256) % 0xC0));
    return image;
}

// What a block-mode upload of `image` leaves: pages 1 on written (padded
// with 0xFF), page 0 erased, and written too when the upload was `whole`.
void applyBlocks(QByteArray &flash, const avr::Chip &c, const QByteArray &image, bool whole)
{
    const int pages = int((image.size() + c.pageSize - 1) / c.pageSize);
    QByteArray padded = image + QByteArray(pages * c.pageSize - image.size(), char(0xFF));
    flash.replace(0, c.pageSize, whole ? padded.left(c.pageSize) : QByteArray(c.pageSize, char(0xFF)));
    flash.replace(c.pageSize, padded.size() - c.pageSize, padded.mid(c.pageSize));
}

QByteArray message(char tag, const QByteArray &body) { return tag + body + avr::hex(avr::crc16(tag + body), 4); }

} // namespace

class TestAvrBoot : public QObject {
    Q_OBJECT

private slots:
    void device_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("kind");
        // Block mode: a whole image (the whole application area where it
        // shows the pages the CPU halts for), a block sent damaged twice,
        // a cut-off upload and a new one, on every chip.
        for (const avr::Chip &c : avr::kChips) {
            for (const char *kind : {"block: whole image", "block: a damaged block is asked for again",
                                     "block: cut off, greets, then a new upload completes"})
                QTest::addRow("%s: %s", c.name, kind) << QString::fromLatin1(c.name) << QString::fromLatin1(kind);
        }
        const QList<QPair<const char *, const char *>> rows = {
            {"atmega328p", "block: a framing error inside a block"},
            {"atmega328p", "block: larger than the application area"},
            {"atmega2560", "block: larger than the application area"},
            {"atmega328p", "block: a start whose check fails"},
            {"atmega328p", "block: the reply damaged, the next greeting answered"},
            {"atmega328p", "block: the image's CRC differs"},
            {"atmega328p", "block: a block that never arrives right"},
            {"atmega328p", "byte: text with r in it during the greeting"},
            {"atmega328p", "byte: a lone r, then text"},
            {"atmega328p", "byte: a lone r, then text a character per request"},
            {"atmega328p", "byte: a framing error"},
            {"atmega2560", "byte: a framing error"},
            {"atmega328p", "byte: an overrun"},
            {"atmega328p", "entered without a reset"},
            {"atmega2560", "entered without a reset"},
            {"atmega328p", "the application reads the reset cause"},
        };
        for (const auto &[chip, kind] : rows)
            QTest::addRow("%s: %s", chip, kind) << QString::fromLatin1(chip) << QString::fromLatin1(kind);
    }

    void device()
    {
        QFETCH(QString, chip);
        QFETCH(QString, kind);
        const avr::Chip &c = avr::chip(chip);
        QTemporaryDir dir;
        const QByteArray v1 = avr::readFile(avr::program(QStringLiteral("app_v1_") + chip + ".bin"));
        const QByteArray v2 = avr::readFile(avr::program(QStringLiteral("app_v2_") + chip + ".bin"));
        QVERIFY(!v1.isEmpty() && !v2.isEmpty());
        avr::Board board;

        if (kind.startsWith(QLatin1String("block:"))) {
            runBlock(board, dir.path(), c, kind, v1);
        } else if (kind.startsWith(QLatin1String("byte:"))) {
            runByte(board, dir.path(), c, kind, v1, v2);
        } else if (kind == QLatin1String("entered without a reset")) {
            // The application jumps into the bootloader with timer 1 in PWM
            // mode; the bootloader resets the chip and greets for its whole
            // window before the application starts again.
            const QByteArray jump = avr::readFile(avr::program(QStringLiteral("app_jump_") + chip + ".bin"));
            QVERIFY(board.start(dir.path(), c, jump, "line", {"--lines", "2"}));
            QVERIFY2(board.finish(), board.failure.constData());
            QCOMPARE(board.lines, QList<QByteArray>({"app jump fresh", "app jump fresh"}));
            // The reset that started the application, the one after the
            // jump, the one that started the application again.
            QCOMPARE(board.resets.size(), 3);
            QVERIFY(board.resets[1] > board.lineTimes[0]);
            qInfo("greets for %.3f s after the jump", board.resets[2] - board.resets[1]);
            QVERIFY(board.resets[2] - board.resets[1] > 3.0);
            avr::checkFlash(board, avr::flashHolding(c, jump));
        } else if (kind == QLatin1String("the application reads the reset cause")) {
            // Power-on first (PORF), then its own watchdog (WDRF).
            const QByteArray app = avr::readFile(avr::program(QStringLiteral("app_cause_") + chip + ".bin"));
            QVERIFY(board.start(dir.path(), c, app, "line", {"--lines", "2"}));
            QVERIFY2(board.finish(), board.failure.constData());
            QCOMPARE(board.lines,
                     QList<QByteArray>({"app cause fresh cause 01", "app cause fresh cause 08"}));
        } else {
            QFAIL("no such case");
        }
    }

private:
    static void runBlock(avr::Board &board, const QString &dir, const avr::Chip &c, const QString &kind,
                         const QByteArray &v1)
    {
        // Images sized to what they show: the whole application area where
        // it reaches the pages the CPU halts for (ATmega328P) or fits in a
        // few seconds (ATmega168PA), past 64 KiB on the ATmega2560, a few
        // pages elsewhere.
        int size = 6 * c.pageSize + 17;
        if (kind == QLatin1String("block: whole image")) {
            if (c.bootStart <= 0x8000)
                size = c.bootStart;
            else if (c.flashSize > 0x20000)
                size = 0x10000 + 3 * c.pageSize;
        }
        const QByteArray image = runnableImage(c, size);
        QByteArray expected = avr::flashHolding(c, v1);
        avr::BlockFaults faults;
        QByteArray end = message('V', avr::hex(quint32(image.size()), 6) + avr::hex(avr::crc16(image), 4));
        QStringList options{"--flash-times"};
        QString until = "line";
        QByteArray line = "app v2 fresh";
        bool whole = true;
        int resends = 0;
        if (kind == QLatin1String("block: a damaged block is asked for again")) {
            faults.damagedBlock = 2;
            faults.damagedTimes = 2;
            resends = 2;
        } else if (kind == QLatin1String("block: a framing error inside a block")) {
            // "F", the start's 8 bytes, then block 1: a byte in its middle.
            options << "--line-error" << QString::number(9 + c.pageSize / 2) + ":fe";
            resends = 1;
        } else if (kind == QLatin1String("block: larger than the application area")) {
            faults.length = c.bootStart + 1;
            end = message('E', "01");
            line = "app v1 fresh"; // nothing was erased
        } else if (kind == QLatin1String("block: the reply damaged, the next greeting answered")) {
            options << "--line-error"
                    << "0:fe"; // the first "F"
        } else if (kind == QLatin1String("block: a start whose check fails")) {
            faults.badStart = true;
            end = message('E', "05");
            line = "app v1 fresh";
        } else if (kind == QLatin1String("block: the image's CRC differs")) {
            faults.wrongCrc = true;
            end = message('E', "04");
            until = "greeting";
            whole = false;
        } else if (kind == QLatin1String("block: a block that never arrives right")) {
            faults.damagedBlock = 1;
            faults.damagedTimes = 8;
            end = message('E', "02");
            until = "greeting";
            resends = 7;
        }
        QVERIFY(board.start(dir, c, v1, until, options));
        avr::BlockHost host(board.pty);
        if (kind == QLatin1String("block: cut off, greets, then a new upload completes")) {
            avr::BlockFaults cut;
            cut.answers = 3;
            const avr::BlockResult first = host.upload(image, cut);
            QVERIFY(first.end.isEmpty());
            QVERIFY(host.greetsAgain()); // no application now, after the device's wait
        }
        QElapsedTimer timer;
        timer.start();
        const avr::BlockResult result = host.upload(image, faults);
        const double seconds = timer.elapsed() / 1000.0;
        QCOMPARE(result.end, end);
        // The announcement says what the chip is.
        QCOMPARE(result.announce.mid(8, 10), avr::hex(quint32(c.pageSize), 4) + avr::hex(quint32(c.bootStart), 6));
        // Every request for a block sent before counts: the damaged one's,
        // and those of the blocks in flight behind it, dropped with it.
        QVERIFY2(result.resends >= resends && result.resends <= resends * (768 / c.pageSize),
                 qPrintable(QString::number(result.resends)));
        if (kind == QLatin1String("block: whole image"))
            qInfo("%s: %lld bytes in %.2f s: %.0f B/s", c.name, qlonglong(image.size()), seconds,
                  image.size() / seconds);
        QVERIFY2(board.finish(), board.failure.constData());
        if (end.startsWith('V') || kind.contains(QLatin1String("CRC differs")))
            applyBlocks(expected, c, image, whole);
        else if (end == message('E', "02"))
            expected.replace(0, c.pageSize, QByteArray(c.pageSize, char(0xFF)));
        avr::checkFlash(board, expected);
        if (until == QLatin1String("line"))
            QCOMPARE(board.line, line);
        // Nothing was lost on the line but what a test damaged on purpose.
        QCOMPARE(board.overruns.size(), 0);
    }

    static void runByte(avr::Board &board, const QString &dir, const avr::Chip &c, const QString &kind,
                        const QByteArray &v1, const QByteArray &v2)
    {
        QByteArray expected = avr::flashHolding(c, v1);
        if (kind.contains(QLatin1String("text"))) {
            QVERIFY(board.start(dir, c, v1, "line"));
            avr::OwnHost text(board.pty);
            if (kind.contains(QLatin1String("per request"))) {
                // Paced like a host: only what it sends tells it from one.
                QByteArray typed;
                while (typed.size() < 3 * c.pageSize)
                    typed.append("temperature 21.5 C, humidity 40 %\r\n");
                // Page 0 full of text: the device asks no further.
                QVERIFY(!text.upload(typed.left(c.pageSize + 1)));
            } else if (kind.contains(QLatin1String("lone"))) {
                // Quiet before and after it, as a host's reply: taken for
                // one; then text instead of answers.
                QVERIFY(text.waitGreeting());
                QVERIFY(text.write("r"));
                QVERIFY(text.waitFor('y'));
                QVERIFY(text.write("temperature 21.5 C, humidity 40 %\r\n"));
            } else {
                // A line every 100 ms through the whole greeting window
                // (the board hangs up once the application wrote its line).
                int lines = 0;
                while (lines < 40 && text.write("ready: rx 12, error 0\r\n")) {
                    ++lines;
                    QThread::msleep(100);
                }
                QVERIFY(lines > 25);
            }
            QVERIFY2(board.finish(), board.failure.constData());
            avr::checkFlash(board, expected);
            QCOMPARE(board.line, QByteArray("app v1 fresh"));
            if (!kind.contains(QLatin1String("lone"))) {
                // No "r" in the text was taken for a reply: the greeting
                // went on for its whole window.
                QVERIFY(!board.resets.isEmpty() && !board.greetings.isEmpty());
                QVERIFY(board.resets[0] - board.greetings[0] > 3.0);
            }
            return;
        }
        // A line error on an answer in page 3: the upload ends there, page
        // 0 stays erased and the chip greets again.
        const int answer = 3 * c.pageSize + 10;
        const char *flag = kind.contains(QLatin1String("overrun")) ? ":dor" : ":fe";
        QVERIFY(board.start(dir, c, v1, "greeting", {"--line-error", QString::number(1 + answer) + flag}));
        {
            avr::OwnHost host(board.pty);
            QByteArray stream = avr::withFinishing(v2);
            stream.append(QByteArray(4 * c.pageSize, char(0x5A))); // long enough to reach page 3
            QVERIFY(!host.upload(stream));
        }
        QVERIFY2(board.finish(), board.failure.constData());
        avr::applyUpload(expected, c, avr::withFinishing(v2).append(QByteArray(4 * c.pageSize, char(0x5A))).left(answer),
                         false);
        avr::checkFlash(board, expected);
    }
};

QTEST_GUILESS_MAIN(TestAvrBoot)
#include "test_avr_boot.moc"
