// Real files from the AVR toolchain and from srec_cat: the loader's image
// must equal, byte for byte, what srec_cat makes of the same file with 0xFF
// in the gaps.
#include "hexloader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>

namespace {

QByteArray pseudoRandom(int size, std::uint32_t seed)
{
    QByteArray bytes(size, '\0');
    for (char &b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = char(seed >> 24);
    }
    return bytes;
}

// A program for a 256 KiB part whose constant tables put code and data well
// past 64 KiB (one object may not exceed 32 KiB on this target).
QByteArray largeAvrProgram()
{
    QByteArray source = "#include <avr/io.h>\n#include <avr/pgmspace.h>\n";
    const int tables = 4;
    const QByteArray values = pseudoRandom(30000, 7);
    for (int t = 0; t < tables; ++t) {
        source += "const uint8_t table" + QByteArray::number(t) + "[30000] PROGMEM = {";
        for (int i = 0; i < values.size(); ++i)
            source += QByteArray::number(std::uint8_t(values[i] ^ t)) + ',';
        source += "};\n";
    }
    source += "int main(void) {\n";
    for (int t = 0; t < tables; ++t)
        source += "  PORTB = pgm_read_byte_far(pgm_get_far_address(table" + QByteArray::number(t) + ") + PINB);\n";
    source += "  for (;;) {}\n}\n";
    return source;
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

class TestHexFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesSrecCat_data();
    void matchesSrecCat();

private:
    // Runs one command line; {dir} stands for the temporary folder.
    bool run(const QString &commandLine, QString &why) const;

    QTemporaryDir m_dir;
};

void TestHexFiles::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!m_dir.path().contains(' '));
    QVERIFY(writeFile(m_dir.filePath("blob.bin"), pseudoRandom(100 * 1024, 1)));
    QVERIFY(writeFile(m_dir.filePath("small.bin"), pseudoRandom(300, 2)));
    QVERIFY(writeFile(m_dir.filePath("fw.c"), largeAvrProgram()));
}

bool TestHexFiles::run(const QString &commandLine, QString &why) const
{
    QStringList args = QProcess::splitCommand(QString(commandLine).replace("{dir}", m_dir.path()));
    const QString program = args.takeFirst();
    if (QStandardPaths::findExecutable(program).isEmpty()) {
        why = program + " is not installed (packages srecord, gcc-avr, avr-libc, binutils-avr)";
        return false;
    }
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        why = commandLine + " failed: " + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

void TestHexFiles::matchesSrecCat_data()
{
    QTest::addColumn<QStringList>("make");
    QTest::addColumn<QByteArray>("mustContain");

    QTest::newRow("avr-objcopy of a 100 KiB blob, segments")
        << QStringList{"avr-objcopy -I binary -O ihex --change-addresses 0x1000 {dir}/blob.bin {dir}/out.hex"}
        << QByteArray(":02000002");
    QTest::newRow("avr-gcc program past 64 KiB")
        << QStringList{"avr-gcc -mmcu=atmega2560 -Os -o {dir}/fw.elf {dir}/fw.c",
                       "avr-objcopy -O ihex -R .eeprom {dir}/fw.elf {dir}/out.hex"}
        << QByteArray(":02000002");
    QTest::newRow("srec_cat linear, 32-byte records, CR LF")
        << QStringList{"srec_cat {dir}/blob.bin -binary -offset 0x1F000 -o {dir}/out.hex -intel"
                       " -Output_Block_Size 32 -Line_Termination crlf"}
        << QByteArray(":02000004");
    QTest::newRow("srec_cat segmented, two pieces far apart")
        << QStringList{"srec_cat {dir}/small.bin -binary -offset 0x100 {dir}/blob.bin -binary -offset 0x30000"
                       " -o {dir}/out.hex -intel --address-length=3"}
        << QByteArray(":02000002");
    QTest::newRow("srec_cat 16-byte records from an odd address")
        << QStringList{"srec_cat {dir}/blob.bin -binary -offset 0x7F -o {dir}/out.hex -intel -Output_Block_Size 16"}
        << QByteArray("\n:10");
}

void TestHexFiles::matchesSrecCat()
{
    QFETCH(QStringList, make);
    QFETCH(QByteArray, mustContain);

    QString why;
    for (const QString &command : make) {
        if (!run(command, why)) {
            if (why.contains("not installed"))
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
    }
    QFile hex(m_dir.filePath("out.hex"));
    QVERIFY(hex.open(QIODevice::ReadOnly));
    QVERIFY2(hex.readAll().contains(mustContain), "the tool did not make the records this row is about");

    // The end comes from srec_cat alone: its plain binary ends at the last byte.
    if (!run("srec_cat {dir}/out.hex -intel -o {dir}/plain.bin -binary", why))
        QFAIL(qPrintable(why));
    const qint64 end = QFileInfo(m_dir.filePath("plain.bin")).size();
    if (!run(QString("srec_cat {dir}/out.hex -intel -fill 0xFF 0 %1 -o {dir}/ref.bin -binary").arg(end), why))
        QFAIL(qPrintable(why));
    QFile ref(m_dir.filePath("ref.bin"));
    QVERIFY(ref.open(QIODevice::ReadOnly));
    const QByteArray expected = ref.readAll();
    QCOMPARE(expected.size(), end);

    FirmwareImage image;
    QCOMPARE(LoadHexFile(image, m_dir.filePath("out.hex").toStdString(), familyNone).status, HexLoadResult::Loaded);
    QVERIFY(image.complete);
    const QByteArray actual(reinterpret_cast<const char *>(image.FImage.data()), qsizetype(image.FImage.size()));
    QCOMPARE(actual.size(), expected.size());
    QVERIFY2(actual == expected, "the image differs from srec_cat's");
}

QTEST_GUILESS_MAIN(TestHexFiles)
#include "test_hexfiles.moc"
