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
    // and waits until its pty is there. `until` as avrboard takes it.
    bool start(const QString &dir, const Chip &c, const QByteArray &application, const QString &until = "line")
    {
        m_chip = &c;
        m_flashPath = QDir(dir).filePath(QStringLiteral("flash.bin"));
        QStringList args{"--chip", QLatin1String(c.name), "--until", until, "--limit", "120"};
        if (!application.isEmpty()) {
            const QString app = QDir(dir).filePath(QStringLiteral("application.bin"));
            if (!writeFile(app, application))
                return false;
            args << QStringLiteral("--app") << app;
        }
        args << bootloader(c, ".hex") << m_flashPath; // what a programmer would write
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
        if (!m_process.waitForFinished(150000) || m_process.exitStatus() != QProcess::NormalExit
            || m_process.exitCode() != 0) {
            failure = m_process.readAllStandardError();
            return false;
        }
        for (const QByteArray &l : m_process.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = l.split(' ');
            if (f[0] == "greeting" && f.size() == 2)
                greetings << f[1].toDouble();
            else if (f[0] == "reset" && f.size() == 2)
                resets << f[1].toDouble();
            else if (f[0] == "line" && f.size() >= 2)
                line = l.mid(l.indexOf(' ', 5) + 1);
            else if (f[0] == "done" && f.size() == 3) {
                fed = f[1].toLongLong();
                seconds = f[2].toDouble();
            }
        }
        flash = readFile(m_flashPath);
        return flash.size() == m_chip->flashSize;
    }

    // The rate of the upload as the device saw it: answers per second.
    double rate() const { return seconds > 0 ? double(fed - 1) / seconds : 0; }

    QString pty;
    QByteArray flash;
    QByteArray line;         // the application's line, if it wrote one
    QList<double> greetings; // simulated seconds of the first "g" after the start and each reset
    QList<double> resets;
    qint64 fed = 0;     // bytes the device took: the reply "r" and every answer
    double seconds = 0; // from the first of them to the last
    QByteArray failure;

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
            do { // greetings sent before the reply arrived
                if (!next(c))
                    return false;
            } while (c == 'g');
            if (c != (i % 2 == 0 ? 'y' : 'x'))
                return false;
            if (i == pauseAt)
                ::usleep(useconds_t(pauseMs) * 1000);
            if (!send(stream[i]))
                return false;
        }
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
