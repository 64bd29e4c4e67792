// The window's connect and upload into our bootloader on simulated chips,
// headless: the flash the board ends with, byte for byte, and the line the
// application writes when it starts.
#include "avrboardrun.h"
#include "devicerig.h"

class TestAvrWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void upload_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<bool>("overOldApplication");
        QTest::addColumn<int>("thinkMs"); // between Connect and Begin uploading
        for (const avr::Chip &c : avr::kChips)
            QTest::addRow("%s: a fresh chip", c.name) << QString::fromLatin1(c.name) << false << 0;
        QTest::newRow("atmega328p: over an old application") << QStringLiteral("atmega328p") << true << 0;
        // The device's first request waits for the user, far longer than
        // any later one waits for its answer.
        QTest::newRow("atmega2560: uploading a while after Connect") << QStringLiteral("atmega2560") << false << 4000;
    }
    void upload()
    {
        QFETCH(QString, chip);
        QFETCH(bool, overOldApplication);
        QFETCH(int, thinkMs);
        const avr::Chip &c = avr::chip(chip);
        rig::DeviceRig r; // its own simulated device stays idle: the port is the board's
        QVERIFY(r.complete());
        const QString name = QStringLiteral("app_v2_") + chip;
        const QByteArray image = avr::readFile(avr::program(name + ".bin"));
        r.drop(avr::program(name + ".hex"));
        QCOMPARE(r.win->Firmware.FImage, rig::bytes(image));
        const QByteArray application = overOldApplication ? avr::patternApplication(c) : QByteArray();
        avr::Board board;
        QVERIFY(board.start(r.dir.path(), c, application));
        r.win->ComPort1->Port = board.pty;
        rig::ModalWatch modals;
        r.markHistory();

        r.click(r.connect); // the bootloader greets until it gets the reply
        QCOMPARE(r.connect->text(), QStringLiteral("Disconnect"));
        QTest::qWait(thinkMs);
        r.click(r.upload);

        QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected.", "Uploading...", "Finishing...",
                                              "Completed successfully.", "Disconnected."}));
        QCOMPARE(modals.seen.size(), 1);
        QVERIFY2(board.finish(), board.failure.constData());
        QByteArray expected = avr::flashHolding(c, application);
        avr::applyUpload(expected, c, avr::withFinishing(image), true);
        avr::checkFlash(board, expected);
        QCOMPARE(board.line, QByteArray("app v2 fresh"));
    }
};

QTEST_MAIN(TestAvrWindow)
#include "test_avr_window.moc"
