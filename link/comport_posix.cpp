// POSIX side of the port seam: termios and the tty ioctls on the descriptor
// QSerialPort opened. Reads and writes go to the descriptor directly so that
// the program's polls see bytes as soon as the driver has them and nothing
// waits in QSerialPort's write buffer.
#include "comport_native.h"

#include <thread>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace comnative {

namespace {

timespec toTimespec(std::chrono::nanoseconds ns)
{
    if (ns.count() < 0)
        ns = std::chrono::nanoseconds(0);
    timespec ts;
    ts.tv_sec = time_t(ns.count() / 1000000000);
    ts.tv_nsec = long(ns.count() % 1000000000);
    return ts;
}

void setModemLine(int fd, int line, bool raise)
{
    // A pty has no modem lines and answers ENOTTY/EINVAL: nothing to do then.
    (void)::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &line);
}

} // namespace

QString devicePath(const QString &name)
{
    if (name.contains(QLatin1Char('/')))
        return name;
    return QStringLiteral("/dev/") + name;
}

QSerialPort::StopBits stopBitsFor(TStopBits bits)
{
    switch (bits) {
    case sbOneStopBit:
        return QSerialPort::OneStop;
    case sbOne5StopBits:
        // termios knows one or two stop bits. Two is the closer choice: a
        // UART with five data bits sends 1.5 for CSTOPB, and a receiver
        // expecting 1.5 accepts 2, whereas 1 would be too short.
        return QSerialPort::TwoStop;
    case sbTwoStopBits:
        return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

int applyLineExtras(Port &port, const TComPortSettings &s)
{
    const int fd = int(port.fd);
    // QSerialPort locks the device with a lock file; TIOCEXCL also keeps
    // other programs that don't use lock files away (root bypasses it).
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)
        return errno;

    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return errno;

    // Raw binary line: no translation, no echo, no signals. The data bits,
    // parity bits and stop bits stay as QSerialPort set them.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IMAXBEL
                           | IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    // MIN 1 with the non-blocking descriptor: an empty queue reads EAGAIN
    // and only a hang-up reads 0 (MIN 0 would read 0 for both).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    // Parity checking: off passes every byte as it came. On drops a faulty
    // byte, or with Replace delivers it as character 0; termios can't put
    // another character there, so ReplaceChar has no effect here.
    if (s.Parity.Check) {
        t.c_iflag |= INPCK;
        if (!s.Parity.Replace)
            t.c_iflag |= IGNPAR;
    }

    // XON/XOFF separately per direction; IXANY stays off so that only XON
    // resumes output.
    const TComFlowControl &f = s.FlowControl;
    if (f.XonXoffOut)
        t.c_iflag |= IXON;
    if (f.XonXoffIn)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = cc_t(f.XonChar);
    t.c_cc[VSTOP] = cc_t(f.XoffChar);

#ifdef CRTSCTS
    // One flag carries both CTS output flow and RTS input handshake, so it is
    // set only when both are asked for; either one alone has no effect.
    if (f.OutCTSFlow && f.ControlRTS == rtsHandshake)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~tcflag_t(CRTSCTS);
#endif
#ifdef CMSPAR
    // Mark and space parity are PARENB | CMSPAR; QSerialPort has set that.
#endif

    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return errno;
    return 0;
}

void applyModemLines(Port &port, const TComFlowControl &flow)
{
    const int fd = int(port.fd);
    // dtrHandshake has no POSIX equivalent: DTR is simply raised. For
    // rtsHandshake the driver drives RTS when CRTSCTS is on; rtsToggle (RTS
    // only while sending) can't be done by the driver here and keeps RTS low.
    setModemLine(fd, TIOCM_DTR, flow.ControlDTR != dtrDisable);
    setModemLine(fd, TIOCM_RTS, flow.ControlRTS == rtsEnable || flow.ControlRTS == rtsHandshake);
}

void requestLowLatency(Port &port)
{
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    serial_struct ss;
    if (::ioctl(int(port.fd), TIOCGSERIAL, &ss) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)::ioctl(int(port.fd), TIOCSSERIAL, &ss);
    }
#else
    (void)port;
#endif
}

ReadResult readByte(Port &port, char &c, int &error)
{
    // QSerialPort moves bytes into its own buffer whenever the event loop
    // runs its read notifier; those come first, they arrived earlier.
    if (port.serial->bytesAvailable() > 0 && port.serial->getChar(&c))
        return ReadResult::Byte;
    for (;;) {
        const ssize_t n = ::read(int(port.fd), &c, 1);
        if (n == 1)
            return ReadResult::Byte;
        if (n == 0)
            return ReadResult::HungUp; // a tty reads 0 only after a hang-up
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult::Empty;
        if (errno == EIO)
            return ReadResult::HungUp;
        error = errno;
        return ReadResult::Failed;
    }
}

int rxQueueEmpty(Port &port, int &error)
{
    if (port.serial->bytesAvailable() > 0)
        return 0;
    int waiting = 0;
    if (::ioctl(int(port.fd), FIONREAD, &waiting) != 0) {
        error = errno;
        return -1;
    }
    return waiting == 0 ? 1 : 0;
}

qsizetype writeBytes(Port &port, const char *data, qsizetype count, qint64 timeoutMs, int &error)
{
    using Clock = std::chrono::steady_clock;
    const int fd = int(port.fd);
    qsizetype done = 0;
    Clock::time_point deadline{};
    bool haveDeadline = false;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, size_t(count - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return -1;
        }
        // The driver's queue is full (or flow control holds it): wait for
        // room until the write timeout. The clock is read only here, so a
        // write the driver takes at once costs one system call.
        pollfd p{fd, POLLOUT, 0};
        int r;
        if (timeoutMs < 0) {
            r = ::ppoll(&p, 1, nullptr, nullptr);
        } else {
            const Clock::time_point now = Clock::now();
            if (!haveDeadline) {
                deadline = now + std::chrono::milliseconds(timeoutMs);
                haveDeadline = true;
            }
            if (now >= deadline)
                break;
            const timespec ts = toTimespec(deadline - now);
            r = ::ppoll(&p, 1, &ts, nullptr);
        }
        if (r < 0 && errno != EINTR) {
            error = errno;
            return -1;
        }
        // POLLHUP/POLLERR: the next write reports the failure.
    }
    return done;
}

bool txQueueEmpty(Port &port)
{
    int queued = 0;
    if (::ioctl(int(port.fd), TIOCOUTQ, &queued) != 0)
        return true; // nothing more to learn; don't keep the lamp on
    return queued == 0;
}

WaitResult waitReadable(Port &port, std::chrono::microseconds timeout)
{
    pollfd p{int(port.fd), POLLIN, 0};
    const timespec ts = toTimespec(timeout);
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0)
        return errno == EINTR ? WaitResult::Timeout : WaitResult::Failed;
    if (r == 0)
        return WaitResult::Timeout;
    if (p.revents & POLLIN)
        return WaitResult::Readable;
    return WaitResult::HungUp; // POLLHUP, POLLERR or POLLNVAL
}

bool hungUp(Port &port)
{
    pollfd p{int(port.fd), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int flushQueues(Port &port)
{
    return ::tcflush(int(port.fd), TCIOFLUSH) == 0 ? 0 : errno;
}

void finishOutput(Port &port, std::chrono::milliseconds bound)
{
    const int fd = int(port.fd);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int queued = 0;
    while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (queued > 0)
        (void)::tcflush(fd, TCOFLUSH);
}

// The self-pipe: a signal handler may do next to nothing, so it only writes
// a byte, and the event loop reads it like any other descriptor.
namespace {
int endRequestPipe[2] = {-1, -1};

void noteEndRequest(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a request: the byte may go.
    (void)!::write(endRequestPipe[1], &byte, 1);
    errno = saved;
}
} // namespace

qintptr watchEndRequests()
{
    if (endRequestPipe[0] >= 0)
        return endRequestPipe[0];
    if (::pipe2(endRequestPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = noteEndRequest;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        (void)::sigaction(signal, &action, nullptr);
    }
    return endRequestPipe[0];
}

bool takeEndRequests(qintptr fd)
{
    bool any = false;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t count = ::read(int(fd), bytes, sizeof bytes);
        if (count > 0)
            any = true;
        else if (count < 0 && errno == EINTR)
            continue;
        else
            return any;
    }
}

} // namespace comnative
