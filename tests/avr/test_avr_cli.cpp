// corvenna-cli upload into our bootloader on a simulated ATmega328P: the
// flash the board ends with, byte for byte, for real avr-gcc builds.
#include "avrboardrun.h"
#include "processrun.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A host of the test's own on the board's pty, for what corvenna-cli never
// does: a pause before one answer.
class PausingHost {
public:
    explicit PausingHost(const QString &pty) : m_fd(::open(pty.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        termios t{};
        if (m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~PausingHost()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Greets, then answers each request with the next byte of `stream`,
    // sleeping `pauseMs` before the answer at `pauseAt`. False when the
    // device stops asking (for longer than 5 s) or asks for the wrong one.
    bool upload(const QByteArray &stream, int pauseAt, int pauseMs)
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

private:
    bool next(char &c)
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1 && ::read(m_fd, &c, 1) == 1;
    }
    bool send(char c) { return ::write(m_fd, &c, 1) == 1; }

    int m_fd;
};

} // namespace

class TestAvrCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { avr::checkBuilds(); }
    void upload_data() { avr::uploadRows(); }
    void upload()
    {
        QTemporaryDir dir;
        const avr::Row row = avr::currentRow(dir.path());
        QVERIFY(!row.hex.isEmpty());
        avr::Board board;
        QVERIFY(board.start(dir.path(), row.previous));

        QProcess cli;
        cli.start(QStringLiteral(CORVENNA_CLI), {QStringLiteral("upload"), QStringLiteral("--port"), board.pty, row.hex});
        const ProcessRun run = finishProcess(cli);
        QVERIFY2(run.exitCode == 0, run.err.constData());

        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, row);
    }

    // The device waits for an answer by the wall clock, however fast the
    // simulation could run: a host that pauses for 600 ms (a third of a
    // free-running simulation's second, far below the device's wait) loses
    // nothing.
    void pauseBeforeAnAnswer()
    {
        QTemporaryDir dir;
        avr::Board board;
        QVERIFY(board.start(dir.path(), avr::previousApplication()));
        const avr::Row row{QString(), avr::readFile(avr::built(QStringLiteral("app_odd.bin"))),
                           avr::previousApplication()};
        QByteArray stream = row.image + QByteArray(avr::kFinishing, char(0xFF));
        PausingHost host(board.pty);
        QVERIFY(host.upload(stream, 100, 600));
        QVERIFY2(board.finish(), board.failure.constData());
        avr::checkFlash(board, row);
    }
};

QTEST_GUILESS_MAIN(TestAvrCli)
#include "test_avr_cli.moc"
