// The window's connect and upload into our bootloader on a simulated
// ATmega328P, headless: the flash the board ends with, byte for byte, for
// real avr-gcc builds.
#include "avrboardrun.h"
#include "devicerig.h"

class TestAvrWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        avr::checkBuilds();
    }
    void upload_data() { avr::uploadRows(); }
    void upload()
    {
        QFETCH(QString, hex);
        QFETCH(QString, reference);
        QFETCH(bool, overOldApplication);
        const QByteArray image = reference.isEmpty() ? QByteArray() : avr::readFile(reference);
        rig::DeviceRig r; // its own simulated device stays idle: the port is the board's
        QVERIFY(r.complete());
        const QString hexPath = avr::hexOfRow(hex, r.dir.path());
        QVERIFY(!hexPath.isEmpty());
        r.drop(hexPath);
        QCOMPARE(r.win->Firmware.FImage, rig::bytes(image));
        avr::Board board;
        QVERIFY(board.start(r.dir.path(), overOldApplication ? avr::previousApplication() : QByteArray()));
        r.win->ComPort1->Port = board.pty;
        rig::ModalWatch modals;
        r.markHistory();

        r.click(r.connect); // the bootloader greets until it gets the reply
        QCOMPARE(r.connect->text(), QStringLiteral("Disconnect"));
        r.click(r.upload);

        QCOMPARE(r.newHistory(), QStringList({"Waiting MCU response...", "Connected.", "Uploading...", "Finishing...",
                                              "Completed successfully.", "Disconnected."}));
        QCOMPARE(modals.seen.size(), 1);
        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, image, overOldApplication);
    }
};

QTEST_MAIN(TestAvrWindow)
#include "test_avr_window.moc"
