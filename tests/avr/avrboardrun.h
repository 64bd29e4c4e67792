// avrboard for a test: our bootloader on a simulated ATmega328P behind a pty
// of its own. Start it, let the program under test upload through the pty,
// then compare the flash the board dumped with what the upload must leave.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

#include <algorithm>

namespace avr {

constexpr int kFlashSize = 0x8000;
constexpr int kAppEnd = 0x7000; // the boot section starts here
constexpr int kPageSize = 128;
constexpr int kFinishing = 511;

inline QString built(const QString &name) { return QStringLiteral(BOOTLOADER_DIR "/") + name; }

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The application a board holds before the upload. It has no 0xFF byte, so
// every page the bootloader erases or rewrites shows, and so does every page
// it leaves alone.
inline QByteArray previousApplication()
{
    QByteArray app(kAppEnd, '\0');
    for (int i = 0; i < kAppEnd; ++i)
        app[i] = char(0x20 + (i * 7 + i / 256) % 0xC0);
    return app;
}

// What the flash must hold after an upload of `image` to a board whose
// application area held `previous` (empty: an erased chip). The device
// writes every page it took a byte for below 0x7000: the image, then the
// finishing run's 0xFF, the last page padded with 0xFF. The pages beyond
// keep what they held, and the boot section holds the bootloader.
inline QByteArray expectedFlash(const QByteArray &image, const QByteArray &previous, const QByteArray &bootloader)
{
    QByteArray flash(kFlashSize, char(0xFF));
    flash.replace(0, previous.size(), previous);
    const int taken = int(image.size()) + kFinishing;
    const int written = std::min(kAppEnd, (taken + kPageSize - 1) / kPageSize * kPageSize);
    for (int at = 0; at < written; ++at)
        flash[at] = at < image.size() ? image[at] : char(0xFF);
    flash.replace(kAppEnd, bootloader.size(), bootloader);
    return flash;
}

// The first address in [from, to) where the two differ, or -1.
inline int firstDifference(const QByteArray &a, const QByteArray &b, int from, int to)
{
    if (a.size() < to || b.size() < to)
        return std::min(a.size(), b.size());
    for (int at = from; at < to; ++at) {
        if (a[at] != b[at])
            return at;
    }
    return -1;
}

class Board {
public:
    ~Board()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Starts the board, its application area holding `previous` (or erased),
    // and waits until its pty is there.
    bool start(const QString &dir, const QByteArray &previous)
    {
        m_flashPath = QDir(dir).filePath(QStringLiteral("flash.bin"));
        QStringList args;
        if (!previous.isEmpty()) {
            const QString app = QDir(dir).filePath(QStringLiteral("previous.bin"));
            if (!writeFile(app, previous))
                return false;
            args << QStringLiteral("--app") << app;
        }
        args << built(QStringLiteral("bootloader.elf")) << m_flashPath;
        m_process.start(QStringLiteral(AVRBOARD), args);
        if (!m_process.waitForStarted())
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("pty "))
            return false;
        pty = QString::fromLocal8Bit(line.mid(4));
        return true;
    }

    // Waits for the firmware to end (it does once a request goes unanswered)
    // and reads the flash it left.
    bool finish()
    {
        if (!m_process.waitForFinished(60000) || m_process.exitStatus() != QProcess::NormalExit
            || m_process.exitCode() != 0) {
            failure = m_process.readAllStandardError();
            return false;
        }
        const QList<QByteArray> done = m_process.readAllStandardOutput().trimmed().split(' ');
        if (done.size() != 3 || done[0] != "done")
            return false;
        fed = done[1].toLongLong();
        seconds = done[2].toDouble();
        flash = readFile(m_flashPath);
        return flash.size() == kFlashSize;
    }

    // The rate of the upload as the device saw it: answers per second.
    double rate() const { return seconds > 0 ? double(fed - 1) / seconds : 0; }

    QString pty;
    QByteArray flash;
    qint64 fed = 0;     // bytes the device took: the reply "r" and every answer
    double seconds = 0; // from the first of them to the last
    QByteArray failure;

private:
    QProcess m_process;
    QString m_flashPath;
};

// The builds both front ends upload: the HEX file, its image as avr-objcopy
// makes it (the reference), and whether the board already holds an
// application.
inline void uploadRows()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<bool>("overOldApplication");
    // 28,220 bytes: with the finishing run the device is offered bytes
    // beyond 0x7000, which it must take but not write.
    QTest::newRow("fills the application area") << built("app_large.hex") << built("app_large.bin") << false;
    QTest::newRow("odd length, over an old application") << built("app_odd.hex") << built("app_odd.bin") << true;
    QTest::newRow("empty image, over an old application") << QString() << QString() << true;
}

// One row as a test uses it.
struct Row {
    QString hex;         // empty when the file could not be written
    QByteArray image;    // what the upload must send
    QByteArray previous; // what the board holds before it (empty: an erased chip)
};

// The current row; the empty image is a HEX file in `dir` with only its end record.
inline Row currentRow(const QString &dir)
{
    QFETCH(QString, hex);
    QFETCH(QString, reference);
    QFETCH(bool, overOldApplication);
    Row row{hex, reference.isEmpty() ? QByteArray() : readFile(reference),
            overOldApplication ? previousApplication() : QByteArray()};
    if (row.hex.isEmpty()) {
        const QString path = QDir(dir).filePath(QStringLiteral("empty.hex"));
        if (writeFile(path, ":00000001FF\r\n"))
            row.hex = path;
    }
    return row;
}

// The fixtures are what the rows say they are.
inline void checkBuilds()
{
    const QByteArray bootloader = readFile(built(QStringLiteral("bootloader.bin")));
    QVERIFY(!bootloader.isEmpty());
    QVERIFY(bootloader.size() <= kFlashSize - kAppEnd);
    const int large = int(readFile(built(QStringLiteral("app_large.bin"))).size());
    QVERIFY(large > kAppEnd - 1024 && large < kAppEnd && large + kFinishing > kAppEnd);
    QCOMPARE(readFile(built(QStringLiteral("app_odd.bin"))).size() % 2, 1);
}

// Everything the board's flash must show after the upload of the row.
inline void checkFlash(const Board &board, const Row &row)
{
    const QByteArray bootloader = readFile(built(QStringLiteral("bootloader.bin")));
    const QByteArray expected = expectedFlash(row.image, row.previous, bootloader);
    QCOMPARE(board.fed, 1 + row.image.size() + kFinishing);
    QCOMPARE(firstDifference(board.flash, expected, 0, kAppEnd), -1);
    QCOMPARE(firstDifference(board.flash, expected, kAppEnd, kFlashSize), -1);
    qInfo("%lld bytes compared; %lld answers in %.3f s: %.0f B/s", qlonglong(kFlashSize), qlonglong(board.fed - 1),
          board.seconds, board.rate());
}

} // namespace avr
