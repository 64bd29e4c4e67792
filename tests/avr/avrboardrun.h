// avrboard for a test: our bootloader on a simulated chip behind a pty of its
// own. Start it, let the program under test upload through the pty, then
// compare the flash the board dumped with what the upload must leave, and the
// line the application wrote.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace avr {

constexpr int kFinishing = 511;

struct Chip {
    const char *name; // simavr's and avr-gcc's
    int flashSize;
    int bootStart; // the boot section: from here to the end of flash
    int pageSize;
};

constexpr Chip kChips[] = {
    {"atmega328p", 0x8000, 0x7800, 128},
    {"atmega168pa", 0x4000, 0x3800, 128},
    {"atmega644p", 0x10000, 0xF800, 256},
    {"atmega1284p", 0x20000, 0x1F000, 256},
    {"atmega2560", 0x40000, 0x3F000, 256},
};

inline const Chip &chip(const QString &name)
{
    for (const Chip &c : kChips) {
        if (name == QLatin1String(c.name))
            return c;
    }
    qFatal("no such chip: %s", qPrintable(name));
}

inline QString program(const QString &name) { return QStringLiteral(PROGRAMS_DIR "/") + name; }
inline QString bootloader(const Chip &c, const char *ext)
{
    return QStringLiteral(FIRMWARE_DIR "/corvenna-boot-") + QLatin1String(c.name) + QLatin1String(ext);
}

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

// An application area that has no 0xFF byte, so every page the bootloader
// erases or rewrites shows, and so does every page it leaves alone.
inline QByteArray patternApplication(const Chip &c)
{
    QByteArray app(c.bootStart, '\0');
    for (int i = 0; i < c.bootStart; ++i)
        app[i] = char(0x20 + (i * 7 + i / 256) % 0xC0);
    return app;
}

// A fresh chip: erased, the bootloader in its section.
inline QByteArray freshFlash(const Chip &c)
{
    QByteArray flash(c.flashSize, char(0xFF));
    flash.replace(c.bootStart, int(readFile(bootloader(c, ".bin")).size()), readFile(bootloader(c, ".bin")));
    return flash;
}

inline QByteArray flashHolding(const Chip &c, const QByteArray &application)
{
    QByteArray flash = freshFlash(c);
    flash.replace(0, application.size(), application);
    return flash;
}

// What an upload leaves in `flash` when the device took `taken` (the image
// and the finishing run, or the part of it that was answered): each full
// page below the boot section written as taken, except page 0, which is
// erased once the first page is full and written last, only when the upload
// was `whole`. A partial page at the end is left as it was.
inline void applyUpload(QByteArray &flash, const Chip &c, const QByteArray &taken, bool whole)
{
    const int full = std::min<int>(int(taken.size()), c.bootStart) / c.pageSize * c.pageSize;
    if (full == 0)
        return;
    flash.replace(0, c.pageSize, QByteArray(c.pageSize, char(0xFF)));
    flash.replace(c.pageSize, full - c.pageSize, taken.mid(c.pageSize, full - c.pageSize));
    if (whole)
        flash.replace(0, c.pageSize, taken.left(c.pageSize));
}

inline QByteArray withFinishing(const QByteArray &image) { return image + QByteArray(kFinishing, char(0xFF)); }

// A bound for a byte-protocol upload of `bytes` (and its finishing run) on a
// simulated chip, with a wide margin: simavr on two busy cores still takes
// 550-700 bytes a second, a quarter of that is the floor.
inline double boundFor(qint64 bytes) { return 60 + double(bytes + kFinishing) / 150.0; }

// The first address where the two differ, or -1.
inline int firstDifference(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return int(std::min(a.size(), b.size()));
    for (int at = 0; at < a.size(); ++at) {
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

    // Starts the board, its flash holding `application` at 0 (or erased),
    // and waits until its pty is there. `until`, `options` and `more` (e.g.
    // "--flash-times", "--line-error", "130:fe", "--lines", "2") as avrboard
    // takes them.
    bool start(const QString &dir, const Chip &c, const QByteArray &application, const QString &until = "line",
               const QStringList &more = {})
    {
        m_chip = &c;
        m_flashPath = QDir(dir).filePath(QStringLiteral("flash.bin"));
        QStringList args{"--chip", QLatin1String(c.name), "--until", until, "--limit", QString::number(limit)};
        args << more;
        if (!application.isEmpty()) {
            const QString app = QDir(dir).filePath(QStringLiteral("application.bin"));
            if (!writeFile(app, application))
                return false;
            args << QStringLiteral("--app") << app;
        }
        args << options << bootloader(c, ".hex") << m_flashPath; // what a programmer would write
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

    // Waits for the board to be done and reads what it reported and the
    // flash it left.
    bool finish()
    {
        if (!m_process.waitForFinished(int((limit + 30) * 1000)) || m_process.exitStatus() != QProcess::NormalExit
            || m_process.exitCode() != 0) {
            failure = m_process.readAllStandardError();
            return false;
        }
        for (const QByteArray &l : m_process.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = l.split(' ');
            if (f[0] == "greeting" && f.size() == 2)
                greetings << f[1].toDouble();
            else if (f[0] == "overrun" && f.size() == 2)
                overruns << f[1].toDouble();
            else if (f[0] == "reset" && f.size() == 2)
                resets << f[1].toDouble();
            else if (f[0] == "line" && f.size() >= 2) {
                line = l.mid(l.indexOf(' ', 5) + 1);
                lines << line;
                lineTimes << f[1].toDouble();
            } else if (f[0] == "done" && f.size() == 3) {
                fed = f[1].toLongLong();
                seconds = f[2].toDouble();
            }
        }
        flash = readFile(m_flashPath);
        return flash.size() == m_chip->flashSize;
    }

    // The rate of the upload as the device saw it: answers per second.
    double rate() const { return seconds > 0 ? double(fed - 1) / seconds : 0; }

    QStringList options; // more of avrboard's, for start() ("--flash-times")
    QString pty;
    QByteArray flash;
    QByteArray line;         // the application's (last) line, if it wrote one
    QList<QByteArray> lines; // all of them, and when (simulated seconds)
    QList<double> lineTimes;
    QList<double> overruns;  // bytes the UART lost, as the board's line holds only three
    QList<double> greetings; // simulated seconds of the first "g" after the start and each reset
    QList<double> resets;
    qint64 fed = 0;     // bytes the device took: the reply "r" and every answer
    double seconds = 0; // from the first of them to the last
    QByteArray failure;
    // Seconds of wall time the board may take (set before start): size it
    // with boundFor() where an upload may be long.
    double limit = 120;

private:
    QProcess m_process;
    QString m_flashPath;
    const Chip *m_chip = nullptr;
};

// A host of our own on the board's pty, as small as a host can be (a
// blocking read of each request, the answer written): for what corvenna-cli
// never does, a pause before one answer or an upload cut off for good, and as
// the reference a benchmark measures corvenna-cli against.
class OwnHost {
public:
    explicit OwnHost(const QString &pty) : m_fd(::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        termios t{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~OwnHost()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Greets, then answers each request with the next byte of `stream`,
    // sleeping `pauseMs` before the answer at `pauseAt`. False when the
    // device stops asking (for longer than 5 s) or asks for the wrong one.
    bool upload(const QByteArray &stream, int pauseAt = -1, int pauseMs = 0)
    {
        char c = 0;
        do {
            if (!next(c))
                return false;
        } while (c != 'g');
        if (!send('r'))
            return false;
        for (int i = 0; i < stream.size(); ++i) {
            do { // greetings (and their announcements) sent before the reply arrived
                if (!next(c))
                    return false;
            } while (i == 0 && c != 'y');
            if (c != (i % 2 == 0 ? 'y' : 'x'))
                return false;
            if (i == pauseAt)
                ::usleep(useconds_t(pauseMs) * 1000);
            if (!send(stream[i]))
                return false;
        }
        return true;
    }

    // Writes `bytes` as they are, e.g. text that is no host's.
    bool write(const QByteArray &bytes) { return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

    // Waits for the next "g" (the end of a greeting).
    bool waitGreeting() { return greetsAgain(); }

    // Waits for the device's next request (or other byte) `want`.
    bool waitFor(char want)
    {
        char c = 0;
        do {
            if (!next(c))
                return false;
        } while (c != want);
        return true;
    }

    // True once the device greets again (after the upload it was in ended).
    bool greetsAgain()
    {
        char c = 0;
        do {
            if (!next(c))
                return false;
        } while (c != 'g');
        return true;
    }

private:
    bool next(char &c)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1 && ::read(m_fd, &c, 1) == 1;
    }
    bool send(char c) { return ::write(m_fd, &c, 1) == 1; }

    int m_fd;
};

// CRC-16/XMODEM, as both ends of the block mode compute it.
inline quint16 crc16(const QByteArray &data, quint16 crc = 0)
{
    for (const char byte : data) {
        crc ^= quint16(uchar(byte) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = quint16(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline QByteArray hex(quint32 value, int digits)
{
    return QByteArray::number(value, 16).toUpper().rightJustified(digits, '0');
}

struct BlockFaults {
    int damagedBlock = -1; // this block's first `damagedTimes` sends carry a flipped bit
    int damagedTimes = 0;
    int answers = -1;      // answer only this many requests, then go silent
    qint64 length = -1;    // LEN to claim instead of the image's
    bool wrongCrc = false; // IMGCRC off by one
    bool badStart = false; // the start's own CRC off by one
};
struct BlockResult {
    QByteArray end;      // the device's last message: "V...", "E.." (CHK checked), or empty
    int requests = 0;    // valid requests answered
    int resends = 0;     // requests for a block sent before
    QByteArray announce; // the announcement the reply "F" answered
};

// A block-mode host of our own for the device's side, as small as it can be:
// a blocking read of each message, the answer written. Faults it can make on
// purpose: a block sent damaged, a start that lies, an upload cut off.
class BlockHost {
public:
    explicit BlockHost(const QString &pty) : m_fd(::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        termios t{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~BlockHost()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Waits for a whole, valid announcement and its "g", replies "F", waits
    // for "A" CHK, sends the start and answers every request; `pageSize`
    // from the announcement. Returns at the device's last message, or when
    // it said nothing for 5 s.
    BlockResult upload(const QByteArray &image, const BlockFaults &faults = BlockFaults())
    {
        BlockResult result;
        // A device that missed the reply greets again: answer that
        // greeting (3 tries).
        if (!greeted(result.announce))
            return result;
        int ready = 0;
        for (int tries = 0; tries < 3 && ready == 0; ++tries)
            ready = send(QByteArray("F")) ? awaitReady() : -1;
        if (ready != 1)
            return result;
        const int page = result.announce.mid(8, 4).toInt(nullptr, 16);
        const qint64 length = faults.length >= 0 ? faults.length : image.size();
        const quint16 imageCrc = quint16(crc16(image) + (faults.wrongCrc ? 1 : 0));
        QByteArray start;
        start.append(char(length >> 16)).append(char(length >> 8)).append(char(length));
        start.append(char(imageCrc >> 8)).append(char(imageCrc));
        const quint16 check = quint16(crc16(start) + (faults.badStart ? 1 : 0));
        if (!send("S" + start + char(check >> 8) + char(check)))
            return result;
        QList<int> sent(int((image.size() + page - 1) / page), 0);
        for (;;) {
            const QByteArray m = message();
            if (!m.startsWith('N')) {
                result.end = m;
                return result;
            }
            const int index = m.mid(1, 4).toInt(nullptr, 16);
            if (index >= sent.size())
                continue; // not ours to answer
            if (faults.answers >= 0 && result.requests == faults.answers) {
                result.end.clear();
                return result; // cut off: nothing more from here
            }
            ++result.requests;
            if (sent[index]++ > 0)
                ++result.resends;
            QByteArray block = image.mid(index * page, page);
            block.append(QByteArray(page - block.size(), char(0xFF)));
            block.prepend(char(index)).prepend(char(index >> 8));
            const quint16 crc = crc16(block);
            block.append(char(crc >> 8)).append(char(crc));
            if (index == faults.damagedBlock && sent[index] <= faults.damagedTimes)
                block[2 + page / 2] = char(block[2 + page / 2] ^ 0x10);
            if (!send(block))
                return result;
        }
    }

    // True once the device greets again (with its announcement).
    bool greetsAgain()
    {
        QByteArray announce;
        return greeted(announce);
    }

private:
    // After the reply: 1 at "A" CHK, 0 at another greeting, -1 after 5 s
    // of neither.
    int awaitReady()
    {
        const QByteArray ready = "A" + hex(crc16("A"), 4);
        QByteArray seen;
        char c = 0;
        while (next(c, 5000)) {
            seen.append(c);
            if (seen.endsWith(ready))
                return 1;
            if (seen.endsWith("}g"))
                return 0;
        }
        return -1;
    }
    // An announcement whose check holds, with "g" right after it.
    bool greeted(QByteArray &announce)
    {
        QByteArray seen;
        char c = 0;
        while (next(c, 10000)) {
            seen.append(c);
            if (c != 'g' || seen.size() < 24)
                continue;
            const QByteArray a = seen.right(24).chopped(1);
            if (a.startsWith("{1") && a.endsWith('}') && a.mid(18, 4) == hex(crc16(a.left(18)), 4)) {
                announce = a;
                return true;
            }
        }
        return false;
    }
    // The next device message whose check holds ("A", "N", "V", "E"), or
    // empty after 5 s without one.
    QByteArray message()
    {
        QByteArray m;
        char c = 0;
        while (next(c, 5000)) {
            if (m.isEmpty() && !QByteArray("ANVE").contains(c))
                continue;
            m.append(c);
            const int size = m[0] == 'A' ? 5 : m[0] == 'N' ? 9
                                           : m[0] == 'V'   ? 15
                                                           : 7;
            if (m.size() < size)
                continue;
            if (m.right(4) == hex(crc16(m.chopped(4)), 4))
                return m;
            m.clear();
        }
        return {};
    }
    bool next(char &c, int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 && ::read(m_fd, &c, 1) == 1;
    }
    bool send(const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n = ::write(m_fd, bytes.constData() + at, size_t(bytes.size() - at));
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }

    int m_fd;
};

// The board's flash against what it must hold.
inline void checkFlash(const Board &board, const QByteArray &expected)
{
    const int at = firstDifference(board.flash, expected);
    const auto byte = [at](const QByteArray &a) { return at >= 0 && at < a.size() ? uchar(a[at]) : 0; };
    QVERIFY2(at == -1, qPrintable(QStringLiteral("the flash differs at 0x%1: 0x%2, not 0x%3")
                                      .arg(at, 0, 16)
                                      .arg(byte(board.flash), 2, 16, QLatin1Char('0'))
                                      .arg(byte(expected), 2, 16, QLatin1Char('0'))));
}

} // namespace avr
