// The window's upload through the simulated USB adapter: a slow adapter's
// round trips get one word in the history, with an estimate of the upload's
// time that holds; a fast line gets none.
#include <QElapsedTimer>
#include <QRegularExpression>

#include "devicerig.h"
#include "usbadapter.h"

using namespace rig;
using namespace std::chrono_literals;

class TestLatency : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void advice_data();
    void advice();
};

void TestLatency::advice_data()
{
    QTest::addColumn<int>("latency");
    QTest::newRow("direct") << 0;
    QTest::newRow("a 4 ms adapter") << 4;
}

void TestLatency::advice()
{
    QFETCH(int, latency);
    DeviceRig r;
    QVERIFY(r.complete());
    UsbAdapter adapter(r.device.path(), {std::chrono::milliseconds(latency), {}, false});
    r.win->ComPort1->Port = QString::fromStdString(adapter.path());
    r.win->ComPort1->BaudRate = br115200;
    QByteArray image(256, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    r.loadImage(image);
    r.device.startBootloader({std::size_t(image.size()) + 511});
    QVERIFY(r.handshake());
    ModalWatch modals;
    r.markHistory();

    QElapsedTimer upload;
    upload.start();
    r.click(r.upload);
    const double seconds = double(upload.elapsed()) / 1000;

    QCOMPARE(r.device.received().size(), std::size_t(1 + image.size() + 511));
    QStringList history = r.newHistory();
    QCOMPARE(history.first(), "Uploading...");
    QCOMPARE(history.mid(history.size() - 3), QStringList({"Finishing...", "Completed successfully.", "Disconnected."}));
    history = history.mid(1, history.size() - 4);
    if (latency == 0) {
        QCOMPARE(history, QStringList());
        return;
    }
    QCOMPARE(history.size(), 2);
    const QRegularExpressionMatch estimate = QRegularExpression(
                                                 "^The device's requests come ([0-9.]+) ms apart, where the line needs 0\\.2 ms for a request and its "
                                                 "answer: this upload will take about ([0-9]+) s\\.$")
                                                 .match(history[0]);
    QVERIFY2(estimate.hasMatch(), qPrintable(history[0]));
    const double pace = estimate.captured(1).toDouble();
    QVERIFY2(pace >= latency * 0.9 && pace < latency * 3, qPrintable(history[0]));
    const double estimated = estimate.captured(2).toDouble();
    QVERIFY2(estimated >= seconds * 0.5 && estimated <= seconds * 1.5,
             qPrintable(QStringLiteral("%1 s estimated, %2 s taken").arg(estimated).arg(seconds)));
    QVERIFY2(history[1].startsWith("The time goes to something between " + r.win->ComPort1->Port + " and the device"),
             qPrintable(history[1]));
}

QTEST_MAIN(TestLatency)
#include "test_latency.moc"
