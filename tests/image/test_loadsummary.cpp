// The summary after a load: size and range, and the warning for an AVR
// image that reaches past any AVR's flash, with the record that does it.
#include "hexfixtures.h"
#include "hexloader.h"
#include "loadsummary.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace fixture;

namespace {

const QString kWarning = "Warning: the image reaches past 256 KiB, more than any AVR's flash; the first record beyond "
                         "it is at line %1 (address %2). The file likely holds EEPROM or fuse sections "
                         "(avr-objcopy -R .eeprom -R .fuse leaves them out).";

QStringList summaryOf(const QByteArray &hex, int family, QTemporaryDir &dir)
{
    const QString path = dir.filePath("in.hex");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(hex) != hex.size())
        return {"cannot write"};
    f.close();
    FirmwareImage image;
    if (LoadHexFile(image, QFile::encodeName(path).toStdString(), family).status != HexLoadResult::Loaded)
        return {"not loaded"};
    QStringList lines;
    for (const std::string &line : loadSummaryLines(image, family))
        lines << QString::fromStdString(line);
    return lines;
}

} // namespace

class TestLoadSummary : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void summary_data();
    void summary();
    void avrObjcopyWithEeprom();

private:
    QTemporaryDir m_dir;
};

void TestLoadSummary::summary_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("family");
    QTest::addColumn<QStringList>("lines");
    const QByteArray end = endOfFile + "\r\n";
    auto line = [](const QByteArray &record) { return record + "\r\n"; };
    QTest::newRow("no data") << end << int(familyNone)
                             << QStringList{"Image: empty (0 bytes): the file holds no data records to upload."};
    QTest::newRow("one byte") << line(data(0, "\x01")) + end << int(familyNone) << QStringList{"Image: 1 byte, 0x0000\u20130x0000."};
    QTest::newRow("from a gap to 0x7A3F") << line(data(0x7A30, QByteArray(16, '\x22'))) + end << int(familyNone)
                                          << QStringList{"Image: 31,296 bytes, 0x0000\u20130x7A3F."};
    // The last byte of the largest AVR's flash, then one beyond it.
    const QByteArray lastFlashByte = line(upper(0x0003)) + line(data(0xFFFF, "\x33"));
    QTest::newRow("up to 256 KiB") << lastFlashByte + end << int(familyNone)
                                   << QStringList{"Image: 262,144 bytes, 0x0000\u20130x3FFFF."};
    QTest::newRow("a record across 256 KiB") << line(upper(0x0003)) + line(data(0xFFFF, "\x33\x44")) + end << int(familyNone)
                                             << QStringList{"Image: 262,145 bytes, 0x0000\u20130x40000.",
                                                            kWarning.arg(2).arg("0x3FFFF")};
    QTest::newRow("the first record beyond, not the highest")
        << line(data(0, "\x01")) + line(upper(0x0004)) + line(data(0x10, "\x55")) + line(upper(0x0081)) + line(data(0, "\x66")) + end
        << int(familyNone) << QStringList{"Image: 8,454,145 bytes, 0x0000\u20130x810000.", kWarning.arg(3).arg("0x40010")};
    QTest::newRow("a PIC family: no AVR warning") << line(upper(0x0004)) + line(data(0x10, "\x55")) + end << int(familyP24)
                                                  << QStringList{"Image: 262,161 bytes, 0x0000\u20130x40010."};
}

void TestLoadSummary::summary()
{
    QFETCH(QByteArray, hex);
    QFETCH(int, family);
    QFETCH(QStringList, lines);
    QCOMPARE(summaryOf(hex, family, m_dir), lines);
}

// What avr-objcopy makes of a program with EEPROM data when it isn't told
// to leave the section out.
void TestLoadSummary::avrObjcopyWithEeprom()
{
    const QString gcc = QStandardPaths::findExecutable("avr-gcc");
    const QString objcopy = QStandardPaths::findExecutable("avr-objcopy");
    if (gcc.isEmpty() || objcopy.isEmpty())
        QSKIP("avr-gcc and avr-objcopy are needed");
    const QString source = m_dir.filePath("eeprom.c");
    QFile c(source);
    QVERIFY(c.open(QIODevice::WriteOnly));
    c.write("#include <avr/eeprom.h>\nuint8_t EEMEM table[4] = {1, 2, 3, 4};\n"
            "int main(void) { return eeprom_read_byte(&table[1]); }\n");
    c.close();
    const QString elf = m_dir.filePath("eeprom.elf");
    const QString hex = m_dir.filePath("eeprom.hex");
    QCOMPARE(QProcess::execute(gcc, {"-mmcu=atmega328p", "-Os", "-o", elf, source}), 0);
    QCOMPARE(QProcess::execute(objcopy, {"-O", "ihex", elf, hex}), 0);
    QFile file(hex);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = file.readAll().split('\n');
    int eepromLine = 0; // the record after the 0081 upper-address record
    for (int i = 0; i < records.size() && eepromLine == 0; ++i)
        if (records[i].startsWith(":020000040081"))
            eepromLine = i + 2;
    QVERIFY(eepromLine > 0);
    FirmwareImage image;
    QCOMPARE(LoadHexFile(image, QFile::encodeName(hex).toStdString(), familyNone).status, HexLoadResult::Loaded);
    const std::vector<std::string> lines = loadSummaryLines(image, familyNone);
    QCOMPARE(lines.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(lines[0]), "Image: 8,454,148 bytes, 0x0000\u20130x810003.");
    QCOMPARE(QString::fromStdString(lines[1]), kWarning.arg(eepromLine).arg("0x810000"));
}

QTEST_GUILESS_MAIN(TestLoadSummary)
#include "test_loadsummary.moc"
