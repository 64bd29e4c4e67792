// corvenna-cli image as a process: exit codes, the bytes it writes, the
// texts it prints.
#include "hexfixtures.h"
#include "hexloader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "processrun.h"

using namespace fixture;

namespace {

using Run = ProcessRun;

Run runProcess(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Run run = finishProcess(process);
#ifdef _WIN32
    // stderr is a text stream on Windows: each line ends in "\r\n" there.
    run.err.replace("\r\n", "\n");
#endif
    return run;
}

// b0..b7, a gap at 8 and 9, c0 at 10: the families' fill and compaction
// differ on it.
const QByteArray kInput = data(0, "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7") + "\r\n" + data(10, "\xC0") + "\r\n" + endOfFile;
const QByteArray kNone = "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xFF\xFF\xC0";
const QByteArray kP16 = "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xFF\x3F\xC0";
const QByteArray kDsPic = "\xB0\xB1\xB2\xB4\xB5\xB6\xFF\xFF\xC0";

} // namespace

class TestCliImage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkdir("folder.hex"));
    }
    void run_data();
    void run();
    void outOfMemory_data();
    void outOfMemory();
    void readsPipe_data();
    void readsPipe();
    void namesBeyondAnyCodePage_data();
    void namesBeyondAnyCodePage();

private:
    QString m_cli = QStringLiteral(CORVENNA_CLI);
    QTemporaryDir m_dir;
};

void TestCliImage::run_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("stdoutBytes");
    QTest::addColumn<QByteArray>("outFile"); // null: OUT must not exist
    QTest::addColumn<QByteArray>("stderrText");
    QTest::addColumn<bool>("stderrExact"); // else it need only contain the text

    const QByteArray none; // no OUT file
    // The load's summary goes to stderr, the image to stdout or OUT.
    const QByteArray eleven = "Image: 11 bytes, 0x0000\u20130x000A.\n";
    auto ok = [&](const char *name, const QStringList &args, const QByteArray &out, const QByteArray &file,
                  const QByteArray &summary) {
        QTest::newRow(name) << args << kInput << 0 << out << file << summary << true;
    };
    ok("to stdout", {"image", "{hex}"}, kNone, none, eleven);
    ok("to OUT", {"image", "{hex}", "-o", "{out}"}, "", kNone, eleven);
    ok("--family 0", {"image", "--family", "0", "{hex}"}, kP16, none, eleven);
    ok("--family=0", {"image", "--family=0", "{hex}"}, kP16, none, eleven);
    ok("--family -1", {"image", "--family", "-1", "{hex}"}, kNone, none, eleven);
    ok("--family=-1", {"image", "--family=-1", "{hex}"}, kNone, none, eleven);
    ok("options after the file", {"image", "{hex}", "-o", "{out}", "--family", "3"}, "", kDsPic,
       "Image: 9 bytes, 0x0000\u20130x0008.\n");
    ok("--quiet", {"image", "--quiet", "{hex}"}, kNone, none, "");
    ok("--quiet after the file", {"image", "{hex}", "-o", "{out}", "--quiet"}, "", kNone, "");
    // EEPROM data where avr-objcopy puts it: the image is sent all the same.
    QTest::newRow("EEPROM section") << QStringList{"image", "{hex}", "-o", "{out}"}
                                    << data(0, "\x0C\x94") + "\r\n" + upper(0x0081) + "\r\n" + data(0, "\xEE") + "\r\n" + endOfFile
                                    << 0 << QByteArray() << QByteArray("\x0C\x94" + QByteArray(0x810000 - 2, '\xFF') + "\xEE")
                                    << QByteArray("Image: 8,454,145 bytes, 0x0000\u20130x810000.\n"
                                                  "Warning: the image reaches past 256 KiB, more than any AVR's flash; the first "
                                                  "record beyond it is at line 3 (address 0x810000). The file likely holds EEPROM "
                                                  "or fuse sections (avr-objcopy -R .eeprom -R .fuse leaves them out).\n")
                                    << true;

    // Files that load without an error into nothing at all.
    const QByteArray empty = "Image: empty (0 bytes): the file holds no data records to upload.\n";
    auto nothing = [&](const char *name, const QStringList &args, const QByteArray &input) {
        QTest::newRow(name) << args << input << 0 << QByteArray() << none << empty << true;
    };
    nothing("an empty file", {"image", "{hex}"}, "");
#ifndef _WIN32
    nothing("/dev/null", {"image", "/dev/null"}, kInput);
#endif
    nothing("an all-NUL file", {"image", "{hex}"}, QByteArray(4096, '\0'));
    nothing("cut after its address record", {"image", "{hex}"}, upper(0) + "\r\n");

    auto usage = [&](const char *name, const QStringList &args) {
        QTest::newRow(name) << args << kInput << 2 << QByteArray() << none << QByteArray("usage: corvenna-cli") << false;
    };
    usage("no command", {});
    usage("unknown command", {"imgae", "{hex}"});
    usage("no file", {"image"});
    usage("two files", {"image", "{hex}", "{hex}"});
    usage("family too high", {"image", "--family", "4", "{hex}"});
    usage("family too low", {"image", "--family=-2", "{hex}"});
    usage("family not a number", {"image", "--family", "1x", "{hex}"});
    usage("family without value", {"image", "{hex}", "--family"});
    usage("unknown option", {"image", "--bogus", "{hex}"});

    auto failed = [&](const char *name, const QStringList &args, const QByteArray &input, int code,
                      const QByteArray &message) {
        QTest::newRow(name) << args << input << code << QByteArray() << none << message << true;
    };
    failed("file missing", {"image", "{dir}/absent.hex", "-o", "{out}"}, kInput, 3,
           "File not found: {dir}/absent.hex\n");
    failed("file is a folder", {"image", "{dir}/folder.hex", "-o", "{out}"}, kInput, 3,
           "Folder, not a file: {dir}/folder.hex\n");
    failed("conversion error", {"image", "{hex}", "-o", "{out}"}, ":01000000G1EE\n", 3,
           "'$G1' is not a valid integer value\n");
    failed("checksum failure", {"image", "{hex}", "-o", "{out}"}, data(0, "\x01") + "\n:01000000AA00\n", 4,
           "CRC check failed. Invalid CRC at line 1 in file 'in.hex'.\nNo data will be loaded.\n");
    failed("beyond the image", {"image", "{hex}"}, upper(0x8000) + "\n" + data(0, "\x01"), 3,
           "Address 80000000 at line 1 is beyond what the image can hold\n");
    QTest::newRow("output not writable") << QStringList{"image", "{hex}", "-o", "{dir}/no/such/folder.bin"} << kInput
                                         << 1 << QByteArray() << none << QByteArray("Cannot create file") << false;
}

void TestCliImage::run()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, stdoutBytes);
    QFETCH(QByteArray, outFile);
    QFETCH(QByteArray, stderrText);
    QFETCH(bool, stderrExact);

    const QString hex = m_dir.filePath("in.hex");
    const QString out = m_dir.filePath("out.bin");
    QFile::remove(out);
    QVERIFY(writeFile(hex, input));
    for (QString &arg : args)
        arg.replace("{hex}", hex).replace("{out}", out).replace("{dir}", m_dir.path());
    stderrText.replace("{dir}", QFile::encodeName(m_dir.path()));

    const Run run = runProcess(m_cli, args);
    QCOMPARE(run.exitCode, exitCode);
    if (stderrExact)
        QCOMPARE(run.err, stderrText);
    else
        QVERIFY2(run.err.contains(stderrText), run.err.constData());
    QCOMPARE(run.out, stdoutBytes);
    QFile written(out);
    QCOMPARE(written.exists(), !outFile.isNull());
    if (!outFile.isNull()) {
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), outFile);
    }
}

// Under a 1 GB address-space limit the one record that ends exactly at
// 2147483647 is still an image to be had (and fails for memory), while one
// byte further is beyond any image.
void TestCliImage::outOfMemory_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("stderrText");
    QTest::newRow("ends at 2147483647") << upper(0x7FFF) + "\n" + data(0xFFFE, "\x01") << QByteArray("Out of memory\n");
    QTest::newRow("ends one past") << upper(0x7FFF) + "\n" + data(0xFFFF, "\x01")
                                   << QByteArray("Address 7FFFFFFF at line 1 is beyond what the image can hold\n");
}

void TestCliImage::outOfMemory()
{
#ifdef CORVENNA_SANITIZED
    QSKIP("the sanitizers' shadow memory does not run under an address-space limit");
#endif
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, stderrText);
    const QString hex = m_dir.filePath("big.hex");
    QVERIFY(writeFile(hex, input));
#ifdef _WIN32
    QSKIP("the memory limit comes from a POSIX shell's ulimit");
#endif
    const Run run = runProcess("/bin/sh", {"-c", "ulimit -v 1000000 && exec \"$0\" image \"$1\" -o /dev/null", m_cli, hex});
    QCOMPARE(run.err, stderrText);
    QCOMPARE(run.exitCode, 3);
}

// A user's folder in Cyrillic or CJK, for the file and for OUT: on Windows
// the command line's UTF-16 reaches the loader and the output whole.
void TestCliImage::namesBeyondAnyCodePage_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("Cyrillic") << QStringLiteral("\u0418\u0432\u0430\u043D");
    QTest::newRow("CJK") << QStringLiteral("\u6E2C\u8A66");
}

void TestCliImage::namesBeyondAnyCodePage()
{
    QFETCH(QString, folder);
    QVERIFY(QDir(m_dir.path()).mkpath(folder));
    const QString hex = m_dir.filePath(folder + "/in.hex");
    const QString out = m_dir.filePath(folder + "/out.bin");
    QVERIFY(writeFile(hex, kInput));
    Run run = runProcess(m_cli, {"image", hex, "-o", out});
    QCOMPARE(run.err, QByteArray("Image: 11 bytes, 0x0000\u20130x000A.\n"));
    QCOMPARE(run.exitCode, 0);
    QFile written(out);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), kNone);
    // The name in a message is the one given, in UTF-8 on a pipe.
    const QString missing = m_dir.filePath(folder + "/absent.hex");
    run = runProcess(m_cli, {"image", missing});
    QCOMPARE(run.err, "File not found: " + missing.toUtf8() + "\n");
    QCOMPARE(run.exitCode, 3);
}

// A pipe can't be read twice, as a load reads a file: the text of more than
// one piece (written twice over, the same image) must come through whole.
// Its messages name it as the user did, not by its bare name ("stdin", or
// the descriptor's number of <(...)).
void TestCliImage::readsPipe_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("stderrText");
    QTest::addColumn<QByteArray>("image");
    QByteArray text;
    QByteArray image;
    for (int i = 0; i < 4096; ++i) {
        const QByteArray bytes = QByteArray::number(i, 16).rightJustified(16, 'z');
        text += data(std::uint16_t(i * 16), bytes) + "\r\n";
        image += bytes;
    }
    text += text;
    QTest::newRow("more than a piece") << text << 0 << QByteArray("Image: 65,536 bytes, 0x0000\u20130xFFFF.\n") << image;
    QTest::newRow("a checksum failure after a piece")
        << text + ":01000000AA00\n"
        << 4
        << QByteArray("CRC check failed. Invalid CRC at line 8192 in file '/dev/stdin'.\nNo data will be loaded.\n")
        << QByteArray();
    QTest::newRow("nothing") << QByteArray() << 0
                             << QByteArray("Image: empty (0 bytes): the file holds no data records to upload.\n")
                             << QByteArray();
}

void TestCliImage::readsPipe()
{
#ifdef _WIN32
    QSKIP("/dev/stdin is POSIX's");
#endif
    QFETCH(QByteArray, text);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, stderrText);
    QFETCH(QByteArray, image);
    QProcess process;
    process.start(m_cli, {"image", "/dev/stdin"});
    QVERIFY(process.waitForStarted());
    process.write(text);
    process.closeWriteChannel();
    const ProcessRun run = finishProcess(process);
    QCOMPARE(run.err, stderrText);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, image);
}

QTEST_GUILESS_MAIN(TestCliImage)
#include "test_cli_image.moc"
