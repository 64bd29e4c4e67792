// The window's connect and upload into our bootloader on simulated chips,
// headless, in the byte protocol (the setup dialog's switch off) and in the
// block mode: the flash the board ends with, byte for byte, and the line the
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
        QTest::addColumn<bool>("fast");   // the setup dialog's switch
        for (const avr::Chip &c : avr::kChips)
            QTest::addRow("%s: a fresh chip", c.name) << QString::fromLatin1(c.name) << false << 0 << false;
        QTest::newRow("atmega328p: over an old application") << QStringLiteral("atmega328p") << true << 0 << false;
        // The device's first request waits for the user, far longer than
        // any later one waits for its answer.
        QTest::newRow("atmega2560: uploading a while after Connect")
            << QStringLiteral("atmega2560") << false << 4000 << false;
        QTest::newRow("atmega328p: fast uploads") << QStringLiteral("atmega328p") << false << 0 << true;
        // Larger pages, and the old application's pages past the image stay.
        QTest::newRow("atmega2560: fast uploads over an old application, a while after Connect")
            << QStringLiteral("atmega2560") << true << 2000 << true;
    }
    void upload()
    {
        QFETCH(QString, chip);
        QFETCH(bool, overOldApplication);
        QFETCH(int, thinkMs);
        QFETCH(bool, fast);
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
        r.win->ComPort1->BlockMode = fast;
        rig::ModalWatch modals;
        r.markHistory();

        r.click(r.connect); // the bootloader greets until it gets the reply
        QCOMPARE(r.connect->text(), QStringLiteral("Disconnect"));
        QTest::qWait(thinkMs);
        r.click(r.upload);

        if (fast) {
            const QLocale english(QLocale::English);
            // On a busy machine the simulated board may lose a byte, and the
            // device then asks for its block again: the flash below still
            // has to be exact.
            QStringList history = r.newHistory();
            history.removeIf(
                [](const QString &line) { return line.startsWith("Blocks sent again at the device's request: "); });
            QCOMPARE(history,
                     QStringList({"Waiting MCU response...",
                                  "Connected: ATmega" + chip.mid(6).toUpper() + ", " + english.toString(c.bootStart)
                                      + " bytes for the application; fast uploads.",
                                  "Uploading...",
                                  "Completed successfully; the device verified " + english.toString(image.size())
                                      + " bytes.",
                                  "Disconnected."}));
        } else {
            QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected.", "Uploading...",
                                                  "Finishing...", "Completed successfully.", "Disconnected."}));
        }
        QCOMPARE(modals.seen.size(), 1);
        QVERIFY2(board.finish(), board.failure.constData());
        QByteArray expected = avr::flashHolding(c, application);
        // Block mode writes the image's pages, the last one filled up with
        // 0xFF, and nothing past them; the byte protocol's finishing run
        // writes on as far as it reaches.
        const QByteArray pages = image + QByteArray((c.pageSize - image.size() % c.pageSize) % c.pageSize, char(0xFF));
        avr::applyUpload(expected, c, fast ? pages : avr::withFinishing(image), true);
        avr::checkFlash(board, expected);
        QCOMPARE(board.line, QByteArray("app v2 fresh"));
    }

    // Stopped in the middle of the block mode, the chip (page 0 erased)
    // greets again, and the next connect and upload complete.
    void stopThenUploadAgain()
    {
        const avr::Chip &c = avr::chip("atmega328p");
        rig::DeviceRig r;
        QVERIFY(r.complete());
        QByteArray image = avr::readFile(avr::program("app_v2_atmega328p.bin"));
        QVERIFY(!image.isEmpty());
        for (int i = int(image.size()); i < 16 * c.pageSize; ++i)
            image += char((i * 13 + 5) & 0xFF); // past the code: data it never runs
        r.loadImage(image);
        const QByteArray application = avr::patternApplication(c);
        avr::Board board;
        QVERIFY(board.start(r.dir.path(), c, application));
        r.win->ComPort1->Port = board.pty;
        int written = 0;
        auto counter = QObject::connect(r.win->ComPort1, &TComPort::txChanged, r.win.get(), [&](bool on) {
            if (on && ++written == 4) // the start and three blocks
                QTimer::singleShot(0, r.upload, [&] { r.click(r.upload); });
        });
        rig::ModalWatch modals;
        r.click(r.connect);
        QCOMPARE(r.connect->text(), QStringLiteral("Disconnect"));
        r.click(r.upload);
        QCOMPARE(modals.seen.size(), 1);
        QCOMPARE(modals.seen[0].text, QStringLiteral("Uploading program was aborted."));
        QObject::disconnect(counter);
        r.markHistory();

        r.click(r.connect); // the device gave up after a second's silence and greets again
        QCOMPARE(r.connect->text(), QStringLiteral("Disconnect"));
        r.click(r.upload);

        QCOMPARE(r.newHistory(),
                 QStringList({"Waiting MCU response...",
                              "Connected: ATmega328P, 30,720 bytes for the application; fast uploads.", "Uploading...",
                              "Completed successfully; the device verified 2,048 bytes.", "Disconnected."}));
        QVERIFY2(board.finish(), board.failure.constData());
        QByteArray expected = avr::flashHolding(c, application);
        avr::applyUpload(expected, c, image, true);
        avr::checkFlash(board, expected);
        QCOMPARE(board.line, QByteArray("app v2 fresh"));
    }
};

QTEST_MAIN(TestAvrWindow)
#include "test_avr_window.moc"
