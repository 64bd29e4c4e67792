// corvenna-cli upload through the simulated USB adapter: a slow adapter's
// round trips get one word on stderr, with an estimate of the upload's time
// that holds; a fast line gets none.
#include "hexfixtures.h"
#include "processrun.h"
#include "simdevice.h"
#include "latencyadvice.h"
#include "usbadapter.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;

class TestCliLatency : public QObject {
    Q_OBJECT
private slots:
    void advice_data();
    void advice();
};

void TestCliLatency::advice_data()
{
    QTest::addColumn<int>("latency");
    QTest::newRow("direct") << 0;
    QTest::newRow("a 4 ms adapter") << 4;
}

void TestCliLatency::advice()
{
    QFETCH(int, latency);
    QTemporaryDir dir;
    const QByteArray image = fixture::awkwardBytes(256);
    const QString hex = dir.filePath("image.hex");
    QVERIFY(fixture::writeFile(hex, fixture::hexOfImage(image)));
    SimDevice device;
    UsbAdapter adapter(device.path(), {.latency = std::chrono::milliseconds(latency)});
    const QString port = QString::fromStdString(adapter.path());

    QProcess process;
    process.start(CORVENNA_CLI, {"upload", "--port", port, "--baud", "115200", hex});
    QVERIFY(process.waitForStarted());
    QVERIFY(adapter.waitForHostSetUp(10s));
    device.startBootloader({std::size_t(image.size()) + 511});
    // The program purges right after setting the line up; greet a moment later.
    device.send("g", 200ms);
    QElapsedTimer upload;
    upload.start();
    const ProcessRun run = finishProcess(process);
    const double seconds = double(upload.elapsed()) / 1000;
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.err.contains(port.toUtf8() + ": Completed successfully.\n"));
    // The last answer may still be on its way through the adapter.
    QVERIFY(device.waitForReceived(std::size_t(1 + image.size() + 511), 5s));
    QCOMPARE(device.received().size(), std::size_t(1 + image.size() + 511));

    // The advice among the upload's other messages, which go to stderr too.
    const QStringList err = QString::fromUtf8(run.err)
                                .split('\n', Qt::SkipEmptyParts)
                                .filter(QRegularExpression("^" + QRegularExpression::escape(port) + ": The "));
    // Direct, the requests come far faster than a word is worth, unless
    // the machine is so busy that they really do not: then the word must
    // be true.
    if (latency == 0 && err.isEmpty())
        return;
    QCOMPARE(err.size(), 2);
    const QRegularExpressionMatch estimate = QRegularExpression(
                                                 "^" + QRegularExpression::escape(port) + ": The device's requests come ([0-9.]+) ms apart, where the line "
                                                                                          "needs 0\\.2 ms for a request and its answer: this upload will take about ([0-9]+) s\\.$")
                                                 .match(err[0]);
    QVERIFY2(estimate.hasMatch(), qPrintable(err[0]));
    const double pace = estimate.captured(1).toDouble();
    QVERIFY2(pace >= std::max(latency * 0.9, 0.2 + bootproto::LatencyAdvice::SlowMs), qPrintable(err[0]));
    // The estimate against the upload's own time (greeting and all).
    const double estimated = estimate.captured(2).toDouble();
    QVERIFY2(estimated >= seconds * 0.4 && estimated <= seconds * 2.5,
             qPrintable(QStringLiteral("%1 s estimated, %2 s taken").arg(estimated).arg(seconds)));
    // A pty has no adapter the system knows of.
    QVERIFY2(err[1].startsWith(port + ": The time goes to something between " + port + " and the device: a USB serial adapter's latency timer"),
             qPrintable(err[1]));
}

QTEST_GUILESS_MAIN(TestCliLatency)
#include "test_cli_latency.moc"
