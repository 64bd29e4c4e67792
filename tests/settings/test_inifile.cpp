// The INI text rules: what a read keeps, how a write lays it out, lookups and
// the storage-path mapping.
#include <QTest>

#include "inifile.h"

class TestIniFile : public QObject {
    Q_OBJECT
private slots:
    void readThenWrite_data();
    void readThenWrite();
    void lookup_data();
    void lookup();
    void setValue_data();
    void setValue();
    void locate_data();
    void locate();
    void textBeyondTheCodePage_data();
    void textBeyondTheCodePage();
};

// A name the code page can't hold (on Windows: Cyrillic, CJK under code page
// 1252) is written as UTF-8 behind a byte order mark and reads back whole;
// what the code page holds is written as earlier versions wrote it, and their
// files read as before.
void TestIniFile::textBeyondTheCodePage_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("ASCII") << QStringLiteral("C:\\fw\\blink.hex");
    QTest::newRow("Latin-1") << QStringLiteral("C:\\Users\\Jos\u00E9\\fw.hex");
    QTest::newRow("Cyrillic") << QStringLiteral("C:\\Users\\\u0418\u0432\u0430\u043D\\fw.hex");
    QTest::newRow("CJK") << QStringLiteral("C:\\\u6E2C\u8A66\\fw.hex");
}

void TestIniFile::textBeyondTheCodePage()
{
    QFETCH(QString, value);
    IniFile ini;
    ini.setValue("frmTarvix", "OpenDialog1_FileName", value);
    const QByteArray text = ini.toText();
    const QByteArray mark = "\xEF\xBB\xBF";
    const QByteArray inCodePage = value.toLocal8Bit();
    if (QString::fromLocal8Bit(inCodePage) == value) {
        QCOMPARE(text, "[frmTarvix]\r\nOpenDialog1_FileName=" + inCodePage + "\r\n\r\n");
    } else {
        QCOMPARE(text, mark + "\r\n[frmTarvix]\r\nOpenDialog1_FileName=" + value.toUtf8() + "\r\n\r\n");
    }
    IniFile again;
    again.read(text);
    QCOMPARE(again.value("frmTarvix", "OpenDialog1_FileName"), std::optional<QString>(value));
    // Marked UTF-8 reads whatever the code page, the mark right before the
    // first section too.
    again.read(mark + "[frmTarvix]\r\nOpenDialog1_FileName=" + value.toUtf8() + "\r\n");
    QCOMPARE(again.value("frmTarvix", "OpenDialog1_FileName"), std::optional<QString>(value));
}

void TestIniFile::readThenWrite_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("CR LF, LF and CR all end lines")
        << QByteArray("[a]\r\nk=1\nj=2\rl=3\n\r") << QByteArray("[a]\r\nk=1\r\nj=2\r\nl=3\r\n\r\n");
    QTest::newRow("blanks and control characters trimmed")
        << QByteArray(" \t[  sec ]\x01\r\n  key\t =  two words \x1b\x02\r\n")
        << QByteArray("[sec]\r\nkey=two words\r\n\r\n");
    QTest::newRow("comments and empty lines dropped")
        << QByteArray("[a]\r\n; comment\r\n\r\n   ; indented=1\r\n\t\r\nk=v\r\n")
        << QByteArray("[a]\r\nk=v\r\n\r\n");
    QTest::newRow("lines before the first section dropped")
        << QByteArray("k=v\r\nstray\r\n[a]\r\nx=1") << QByteArray("[a]\r\nx=1\r\n\r\n");
    QTest::newRow("a line without = is carried along, trimmed")
        << QByteArray("[a]\r\n   loose line  \r\n[half\r\nk=v")
        << QByteArray("[a]\r\nloose line\r\n[half\r\nk=v\r\n\r\n");
    QTest::newRow("the value is everything after the first =")
        << QByteArray("[a]\r\nk = a = b \r\nempty=\r\n=nokey")
        << QByteArray("[a]\r\nk=a = b\r\nempty=\r\n=nokey\r\n\r\n");
    QTest::newRow("sections and keys keep their order, empty sections too")
        << QByteArray("[z]\r\n[b]\r\nz=1\r\na=2\r\n[a]\r\nm=3")
        << QByteArray("[z]\r\n\r\n[b]\r\nz=1\r\na=2\r\n\r\n[a]\r\nm=3\r\n\r\n");
    QTest::newRow("no sections at all gives an empty file")
        << QByteArray("k=v\r\n; only\r\n") << QByteArray();
    // Only the file's first bytes can be its mark: further in, the bytes
    // are text, and a second read must find them again.
    QTest::newRow("a line that starts with a byte order mark keeps it")
        << QByteArray("[a]\r\n\xEF\xBB\xBFloose\r\n\xEF\xBB\xBFk=v\r\n")
        << QByteArray("[a]\r\n\xEF\xBB\xBFloose\r\n\xEF\xBB\xBFk=v\r\n\r\n");
    QTest::newRow("non-ASCII paths survive")
        << QByteArray("[frmTarvix]\r\nOpenDialog1_FileName=/home/j\xc3\xbcrgen/\xe2\x82\xac.hex\r\n")
        << QByteArray("[frmTarvix]\r\nOpenDialog1_FileName=/home/j\xc3\xbcrgen/\xe2\x82\xac.hex\r\n\r\n");
}

void TestIniFile::readThenWrite()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, written);
    IniFile ini;
    ini.read(file);
    QCOMPARE(ini.toText(), written);
}

void TestIniFile::lookup_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");

    const QByteArray file("[FrmTarvix]\r\nComPort1_Port=COM3\r\nloose\r\nEmpty=\r\n"
                          "Twice=first\r\nTwice=second\r\n[Other]\r\nOnlyHere=1\r\n");
    QTest::newRow("section and key ignore case")
        << file << "frmtarvix"
        << "COMPORT1_PORT" << true << "COM3";
    QTest::newRow("a key with nothing after = is present and empty")
        << file << "frmTarvix"
        << "empty" << true << "";
    QTest::newRow("the first of two equal keys") << file << "frmTarvix"
                                                 << "Twice" << true << "first";
    QTest::newRow("a line without = is no key") << file << "frmTarvix"
                                                << "loose" << false << "";
    QTest::newRow("a key of another section") << file << "frmTarvix"
                                              << "OnlyHere" << false << "";
    QTest::newRow("missing section") << file << "Nowhere"
                                     << "ComPort1_Port" << false << "";
}

void TestIniFile::lookup()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(bool, present);
    QFETCH(QString, value);
    IniFile ini;
    ini.read(file);
    const std::optional<QString> found = ini.value(section, key);
    QCOMPARE(found.has_value(), present);
    if (present)
        QCOMPARE(*found, value);
}

void TestIniFile::setValue_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("an existing key is replaced in place, its spelling kept")
        << QByteArray("[A]\r\nx=1\r\nKey=2\r\ny=3\r\n") << "a"
        << "KEY"
        << "9"
        << QByteArray("[A]\r\nx=1\r\nKey=9\r\ny=3\r\n\r\n");
    QTest::newRow("a new key is appended to its own section")
        << QByteArray("[a]\r\nx=1\r\nloose\r\n[b]\r\ny=2\r\n") << "A"
        << "z"
        << "3"
        << QByteArray("[a]\r\nx=1\r\nloose\r\nz=3\r\n\r\n[b]\r\ny=2\r\n\r\n");
    QTest::newRow("a new section is appended")
        << QByteArray("[a]\r\nx=1\r\n") << "frmTarvix\\ComPort1_Parity"
        << "Bits"
        << "prNone"
        << QByteArray("[a]\r\nx=1\r\n\r\n[frmTarvix\\ComPort1_Parity]\r\nBits=prNone\r\n\r\n");
    QTest::newRow("values are written as they are")
        << QByteArray() << "frmTarvix"
        << "OpenDialog1_InitialDir"
        << ""
        << QByteArray("[frmTarvix]\r\nOpenDialog1_InitialDir=\r\n\r\n");
}

void TestIniFile::setValue()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    IniFile ini;
    ini.read(file);
    ini.setValue(section, key, value);
    QCOMPARE(ini.toText(), written);
}

void TestIniFile::locate_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");

    QTest::newRow("entry") << "frmTarvix\\ComPort1_Port"
                           << "frmTarvix"
                           << "ComPort1_Port";
    QTest::newRow("object one level deeper")
        << "frmTarvix\\ComPort1_Parity\\Bits"
        << "frmTarvix\\ComPort1_Parity"
        << "Bits";
    QTest::newRow("runs of \\ count as one")
        << "frmTarvix\\\\\\ComPort1_FlowControl\\\\XonChar"
        << "frmTarvix\\ComPort1_FlowControl"
        << "XonChar";
    QTest::newRow("a leading \\ is dropped") << "\\\\frmTarvix\\FormVersion"
                                             << "frmTarvix"
                                             << "FormVersion";
}

void TestIniFile::locate()
{
    QFETCH(QString, path);
    QFETCH(QString, section);
    QFETCH(QString, key);
    const IniFile::Location where = IniFile::locate(path);
    QCOMPARE(where.section, section);
    QCOMPARE(where.key, key);

    IniFile ini;
    ini.setValueAt(path, QStringLiteral("v"));
    QCOMPARE(ini.value(section, key), std::optional<QString>(QStringLiteral("v")));
    QCOMPARE(ini.valueAt(path), std::optional<QString>(QStringLiteral("v")));
}

QTEST_APPLESS_MAIN(TestIniFile)
#include "test_inifile.moc"
