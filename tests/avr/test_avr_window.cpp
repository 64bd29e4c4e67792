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
        rig::DeviceRig r; // its own simulated device stays idle: the port is the board's
        QVERIFY(r.complete());
        const avr::Row row = avr::currentRow(r.dir.path());
        QVERIFY(!row.hex.isEmpty());
        r.drop(row.hex);
        QCOMPARE(r.win->Firmware.FImage, rig::bytes(row.image));
        avr::Board board;
        QVERIFY(board.start(r.dir.path(), row.previous));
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
        avr::checkFlash(board, row);
    }
};

QTEST_MAIN(TestAvrWindow)
#include "test_avr_window.moc"
