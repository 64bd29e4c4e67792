// Which names are opened, and how a path is shortened for the file panel.
#include "hexfilechoice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestHexFileChoice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void candidate_data();
    void candidate();
    void fitPathToWidth_data();
    void fitPathToWidth();

private:
    QTemporaryDir m_dir;
};

void TestHexFileChoice::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QDir dir(m_dir.path());
    // "\" and ":" are plain characters in Linux names, so these files show
    // that they still end an extension.
    QStringList names{"A.HEX", "a.Hex", ".hex", "a.hex.bak", "a.hex ", "a.hexx", "noext"};
#ifndef _WIN32
    names << "x.hex\\file"
          << "x.hex:file"; // not names a Windows file can have
#endif
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(dir.mkpath("folder.hex"));
    QVERIFY(dir.mkpath("d.hex"));
    QFile inside(dir.filePath("d.hex/firmware"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
}

void TestHexFileChoice::candidate_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opened");
    QTest::newRow("upper case") << "A.HEX" << true;
    QTest::newRow("mixed case") << "a.Hex" << true;
    QTest::newRow("extension only") << ".hex" << true;
    QTest::newRow("later extension") << "a.hex.bak" << false;
    QTest::newRow("trailing blank") << "a.hex " << false;
    QTest::newRow("longer extension") << "a.hexx" << false;
    QTest::newRow("no extension") << "noext" << false;
    QTest::newRow("backslash after the dot") << "x.hex\\file" << false;
    QTest::newRow("colon after the dot") << "x.hex:file" << false;
    QTest::newRow("dot in the folder only") << "d.hex/firmware" << false;
    QTest::newRow("folder named .hex") << "folder.hex" << false;
    QTest::newRow("missing file") << "absent.hex" << false;
}

void TestHexFileChoice::candidate()
{
    QFETCH(QString, name);
    QFETCH(bool, opened);
    QCOMPARE(isHexFileCandidate(QDir(m_dir.path()).filePath(name)), opened);
}

void TestHexFileChoice::fitPathToWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxWidth");
    QTest::addColumn<QString>("shown");

    // 6 px a character: each row allows one cut more than the one before.
    const QString windows = ": C:\\work\\fw\\out\\blink.hex"; // 26 characters
    QTest::newRow("windows fits") << windows << 156 << windows;
    QTest::newRow("windows cut 1") << windows << 155 << "...\\work\\fw\\out\\blink.hex";
    QTest::newRow("windows cut 2") << windows << 149 << "...\\fw\\out\\blink.hex";
    QTest::newRow("windows cut 3") << windows << 119 << "...\\out\\blink.hex";
    QTest::newRow("windows cut 4") << windows << 101 << "...\\blink.hex";
    QTest::newRow("windows name only") << windows << 77 << "blink.hex";
    QTest::newRow("windows name still too wide") << windows << 6 << "blink.hex";
    QTest::newRow("drive without folder") << ": C:blink.hex" << 60 << "blink.hex";

    // The first cut of a Linux path is wider than the text (".../" for ": /"),
    // so it is never the result.
    const QString linux = ": /home/dev/fw/blink.hex"; // 24 characters
    QTest::newRow("linux fits") << linux << 144 << linux;
    QTest::newRow("linux cut 2") << linux << 143 << ".../dev/fw/blink.hex";
    QTest::newRow("linux cut 3") << linux << 119 << ".../fw/blink.hex";
    QTest::newRow("linux cut 4") << linux << 95 << ".../blink.hex";
    QTest::newRow("linux name only") << linux << 77 << "blink.hex";

    QTest::newRow("mixed: the cut separator is kept") << ": C:\\fw/out\\a.hex" << 78 << ".../out\\a.hex";
}

void TestHexFileChoice::fitPathToWidth()
{
    QFETCH(QString, text);
    QFETCH(int, maxWidth);
    QFETCH(QString, shown);
    QCOMPARE(FitPathToWidth(text, maxWidth, [](const QString &s) { return 6 * int(s.size()); }), shown);
}

QTEST_GUILESS_MAIN(TestHexFileChoice)
#include "test_hexfilechoice.moc"
