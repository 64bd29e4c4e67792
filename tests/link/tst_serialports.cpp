// The list of ports: its order, and which configured paths it keeps.
#include <QTemporaryDir>
#include <QtTest>

#include "serialports.h"
#include "simdevice.h"

class TestSerialPorts : public QObject {
    Q_OBJECT
private slots:
    void sortOrder_data();
    void sortOrder();
    void currentPortKept_data();
    void currentPortKept();
};

void TestSerialPorts::sortOrder_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("sorted");
    QTest::newRow("digits as text") << QStringList{"COM2", "COM10", "COM1"}
                                    << QStringList{"COM1", "COM10", "COM2"};
    QTest::newRow("letter case ignored") << QStringList{"com3", "COM20", "Com1", "COM4"}
                                         << QStringList{"Com1", "COM20", "com3", "COM4"};
    QTest::newRow("Linux names") << QStringList{"ttyUSB0", "ttyACM1", "ttyS0", "ttyACM0"}
                                 << QStringList{"ttyACM0", "ttyACM1", "ttyS0", "ttyUSB0"};
}

void TestSerialPorts::sortOrder()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, sorted);
    sortPortNames(names);
    QCOMPARE(names, sorted);
}

void TestSerialPorts::currentPortKept_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("kept");
    QTest::newRow("pty path") << "pty" << true;
    QTest::newRow("link to a pty") << "link" << true;
    QTest::newRow("regular file") << "file" << false;
    QTest::newRow("missing path") << "missing" << false;
    QTest::newRow("relative name") << "relative" << false;
}

void TestSerialPorts::currentPortKept()
{
    QFETCH(QString, kind);
    QFETCH(bool, kept);
    SimDevice device;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString current;
    if (kind == QLatin1String("pty")) {
        current = QString::fromStdString(device.path());
    } else if (kind == QLatin1String("link")) {
        current = dir.filePath(QStringLiteral("uart0"));
        QVERIFY(QFile::link(QString::fromStdString(device.path()), current));
    } else if (kind == QLatin1String("file")) {
        current = dir.filePath(QStringLiteral("ttyFake"));
        QFile f(current);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("missing")) {
        current = dir.filePath(QStringLiteral("gone"));
    } else {
        current = QString::fromStdString(device.path()).section(QLatin1Char('/'), -1);
    }

    QStringList without;
    ListSerialPorts(without);
    QStringList with;
    ListSerialPorts(with, current);
    QCOMPARE(with.contains(current), kept);
    // Nothing else changes, and the order holds.
    with.removeAll(current);
    QCOMPARE(with, without);
    QStringList sorted = with;
    sortPortNames(sorted);
    QCOMPARE(with, sorted);
}

QTEST_GUILESS_MAIN(TestSerialPorts)
#include "tst_serialports.moc"
