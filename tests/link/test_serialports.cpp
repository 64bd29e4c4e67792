// The list of ports: its order, which configured paths it keeps, and the
// setup dialog's entries with their descriptions.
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
    void dialogEntriesInOrder();
    void description_data();
    void description();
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

// Ports by name, each followed by the links that lead to it; other paths
// (a link whose port is gone, the configured pty) last.
void TestSerialPorts::dialogEntriesInOrder()
{
    SimDevice device;
    const QString pty = QString::fromStdString(device.path());
    const SerialPortEntry usb1{"ttyUSB1", "CP2102 USB to UART Bridge Controller, Silicon Labs (0001)", ""};
    const SerialPortEntry usb0{"ttyUSB0", "FT232R USB UART, FTDI (A50285BI)", ""};
    const SerialPortEntry acm0{"ttyACM0", "", ""};
    const SerialPortEntry usb0Link{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "stays with this board (now ttyUSB0)", "ttyUSB0"};
    const SerialPortEntry usb1Link{"/dev/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0", "stays with this board (now ttyUSB1)", "ttyUSB1"};
    const SerialPortEntry orphan{"/dev/serial/by-id/usb-gone", "stays with this board (now ttyUSB9)", "ttyUSB9"};
    const QList<SerialPortEntry> system{usb1Link, orphan, usb1, usb0Link, acm0, usb0};
    QCOMPARE(portEntriesFor(system, pty),
             (QList<SerialPortEntry>{acm0, usb0, usb0Link, usb1, usb1Link, orphan, {pty, "", ""}}));
    // A configured port the system lists already, or a path that is no
    // terminal device, adds nothing.
    QCOMPARE(portEntriesFor(system, "ttyUSB0").size(), system.size());
    QCOMPARE(portEntriesFor(system, usb0Link.name).size(), system.size());
    QCOMPARE(portEntriesFor({}, "/dev/null"), QList<SerialPortEntry>{});
}

void TestSerialPorts::description_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("description");
    QTest::newRow("all three") << "FT232R USB UART"
                               << "FTDI"
                               << "A50285BI"
                               << "FT232R USB UART, FTDI (A50285BI)";
    QTest::newRow("maker beside the product") << "Arduino Uno"
                                              << "Arduino (www.arduino.cc)"
                                              << "857353"
                                              << "Arduino Uno, Arduino (www.arduino.cc) (857353)";
    QTest::newRow("maker inside the product") << "Silicon Labs CP2102"
                                              << "silicon labs"
                                              << ""
                                              << "Silicon Labs CP2102";
    QTest::newRow("serial only") << ""
                                 << ""
                                 << "0001"
                                 << "(0001)";
    QTest::newRow("maker only") << ""
                                << "Prolific"
                                << " "
                                << "Prolific";
    QTest::newRow("nothing (a UART on the board)") << ""
                                                   << ""
                                                   << ""
                                                   << "";
}

void TestSerialPorts::description()
{
    QFETCH(QString, product);
    QFETCH(QString, manufacturer);
    QFETCH(QString, serial);
    QFETCH(QString, description);
    QCOMPARE(portDescription(product, manufacturer, serial), description);
}

QTEST_GUILESS_MAIN(TestSerialPorts)
#include "test_serialports.moc"
