// POSIX side of the port seam: termios and the tty ioctls on the descriptor
// QSerialPort opened. Reads and writes go to the descriptor directly so that
// the program's polls see bytes as soon as the driver has them and nothing
// waits in QSerialPort's write buffer.
#include "comport_native.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <array>
#include <system_error>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// One text per error code, in this system's terms.
constexpr std::array<const char *, 23> kErrorTexts{
    "Opening the port failed",
    "Writing to the port failed",
    "Reading from the port failed",
    "Invalid parameter for an asynchronous transfer",
    "Emptying the port's queues failed",
    "Reading the state of a transfer failed",
    "Setting the line (speed, data bits, parity, stop bits, flow control) failed",
    "Setting the port's timeouts failed",
    "Setting the port's buffer sizes failed",
    "Checking the port's receive queue failed",
    "Reading the modem lines failed",
    "Setting a modem line or a break failed",
    "Sending a priority character failed",
    "Cannot set property while connected",
    "Listing the serial ports failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if ComPort is selected",
    "Cannot wait for event if event thread is created",
    "Waiting for a port event failed",
    "A component is linked to OnRxBuf event",
    "Reading the system's list of serial ports failed",
};

QString userName(uid_t uid)
{
    std::array<char, 4096> buffer;
    passwd entry;
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid)
{
    std::array<char, 4096> buffer;
    group entry;
    group *found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

// Where QSerialPort keeps the lock file of a device: the first of the usual
// lock folders that holds it, named LCK.. and the device's path below /dev
// with "/" as "_".
QString findLockFile(const QString &device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString file = QStringLiteral("/LCK..") + name;
    const QString folders[] = {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
                               QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                               QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
                               QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    for (const QString &folder : folders) {
        if (QFileInfo::exists(folder + file))
            return folder + file;
    }
    return {};
}

// Lock files begin with the holder's process id (QLockFile's and the
// older "%10d" form alike).
void readLockHolder(PortOpenFailure &f)
{
    f.lockFile = findLockFile(f.device);
    if (f.lockFile.isEmpty())
        return;
    QFile lock(f.lockFile);
    if (!lock.open(QIODevice::ReadOnly))
        return;
    bool ok = false;
    const qint64 pid = lock.readLine(64).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return;
    f.lockHolderPid = pid;
    f.lockHolderRuns = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (f.lockHolderRuns && comm.open(QIODevice::ReadOnly))
        f.lockHolderName = QString::fromLocal8Bit(comm.readAll().trimmed());
}

} // namespace

std::span<const char *const> errorCodeTexts() { return kErrorTexts; }

// generic_category() reads the text through strerror_r: corvenna-cli serves
// several ports from threads of their own, and strerror's buffer is shared.
std::string systemErrorSuffix(int systemCode)
{
    return ": " + std::generic_category().message(systemCode) + " (error " + std::to_string(systemCode) + ")";
}

QString systemErrorText(int systemCode)
{
    return QString::fromStdString(std::generic_category().message(systemCode));
}

int systemErrorBehind(const QString &layerText, int savedCode)
{
    // QSerialPort's text of a system failure is the system's text of errno.
    return savedCode > 0 && layerText == systemErrorText(savedCode) ? savedCode : 0;
}

int lastSystemCode() { return errno; }

OpenFailureKind openFailureKind(int systemCode)
{
    switch (systemCode) {
    case EBUSY:
        return OpenFailureKind::InUse;
    case EACCES:
    case EPERM:
        return OpenFailureKind::Denied;
    case ENXIO:
    case ENODEV:
        return OpenFailureKind::NoDevice;
    case ENOTTY:
        return OpenFailureKind::NotTerminal;
    default:
        return OpenFailureKind::Other;
    }
}

QString missingDeviceHint(const QString &device)
{
    // A device under /dev (not a pty) comes with hardware; anything else (a
    // pty, a link in /tmp) is made by a program.
    if (device.startsWith(QLatin1String("/dev/")) && !device.startsWith(QLatin1String("/dev/pts/")))
        return QStringLiteral("the board may be unplugged");
    return QStringLiteral("the program that provides it (a simulator or bridge) may have stopped");
}

QString errorNumberNote(int systemCode) { return QStringLiteral(" (error %1)").arg(systemCode); }

void describeOpenFailure(PortOpenFailure &f)
{
    const QByteArray path = QFile::encodeName(f.device);
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        // A dangling link (a simulator that has stopped) counts as missing.
        if (errno == ENOENT || errno == ENOTDIR)
            f.deviceExists = false;
    } else {
        f.ownerName = userName(st.st_uid);
        f.groupName = groupName(st.st_gid);
        f.groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        f.accessDenied = ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES;
    }
    readLockHolder(f);
}

QStringList portNames()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names << info.portName();
    return names;
}

// Asking the system for its serial ports (udev, sysfs) takes 16 ms here,
// too long to repeat twice a second on the window's thread; the names of
// the terminal devices and of the by-id links change whenever a port comes
// or goes, and listing them takes a fraction of a millisecond.
static QStringList portSignature()
{
    return QDir(QStringLiteral("/dev")).entryList({QStringLiteral("tty*")}, QDir::System | QDir::NoDotAndDotDot)
           + QDir(QStringLiteral("/dev/serial/by-id")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
}

static QList<SerialPortEntry> enumeratePorts();

QList<SerialPortEntry> portEntries()
{
    static QStringList lastSignature;
    static QList<SerialPortEntry> lastEntries;
    static bool enumerated = false;
    QStringList signature = portSignature();
    if (!enumerated || signature != lastSignature) {
        lastEntries = enumeratePorts();
        lastSignature = std::move(signature);
        enumerated = true;
    }
    return lastEntries;
}

static QList<SerialPortEntry> enumeratePorts()
{
    QList<SerialPortEntry> entries;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        entries.append({info.portName(), portDescription(info.description(), info.manufacturer(), info.serialNumber()), {}});
    // udev names each USB serial device by its maker, product and serial
    // number; that name stays with the board whichever slot it gets.
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    for (const QFileInfo &link : byId.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (!link.isSymLink())
            continue;
        const QString target = QFileInfo(link.canonicalFilePath()).fileName();
        entries.append({link.absoluteFilePath(), QStringLiteral("stays with this board (now ") + target + QLatin1Char(')'), target});
    }
    return entries;
}

bool isTerminalDevice(const QString &path) { return comnative::checkPortPath(path).usable; }

PortPathCheck checkPortPath(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // stat follows links: /tmp/simavr-uart0 is a link to the pty.
    if (::stat(native.constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {false, QStringLiteral("it does not exist")};
        // The path can't be looked into; the connect will say why.
        return {true, {}};
    }
    if (S_ISDIR(st.st_mode))
        return {false, QStringLiteral("it is a folder, not a terminal device")};
    if (!S_ISCHR(st.st_mode))
        return {false, QStringLiteral("it is not a terminal device")};
    // Opening a real serial device raises DTR, which resets many boards, so
    // ask the kernel's device list first. Ptys are not in it; opening those
    // does no harm.
    const QString sysfs = QStringLiteral("/sys/dev/char/%1:%2/subsystem").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    const QFileInfo subsystem(sysfs);
    if (subsystem.exists()) {
        if (subsystem.canonicalFilePath().endsWith(QLatin1String("/tty")))
            return {true, {}};
        return {false, QStringLiteral("it is not a terminal device")};
    }
    const int fd = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {true, {}}; // a device this user may not open: the connect says so
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    if (!tty)
        return {false, QStringLiteral("it is not a terminal device")};
    return {true, {}};
}

QString devicePath(const QString &name)
{
    // A path is taken as every program takes one: a relative one from the
    // working folder (QSerialPort would look for it below /dev).
    if (name.contains(QLatin1Char('/')))
        return QDir::isAbsolutePath(name) ? name : QDir::current().absoluteFilePath(name);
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

namespace {
// How long a write held by flow control sleeps before it looks at the stop again.
constexpr auto kHeldWriteLook = std::chrono::milliseconds(5);

bool stopped(bool (*stop)()) { return stop && stop(); }
} // namespace

qsizetype writeBytes(Port &port, const char *data, qsizetype count, qint64 timeoutMs, bool (*stop)(),
                     int &error)
{
    using Clock = std::chrono::steady_clock;
    const int fd = int(port.fd);
    qsizetype done = 0;
    Clock::time_point deadline{};
    bool haveDeadline = false;
    while (done < count) {
        if (stopped(stop)) {
            dropOutput(port);
            break;
        }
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
        // room until the write timeout, looking at the stop meanwhile. The
        // clock is read only here, so a write the driver takes at once costs
        // one system call.
        const Clock::time_point now = Clock::now();
        if (!haveDeadline) {
            deadline = now + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
            haveDeadline = true;
        }
        if (timeoutMs >= 0 && now >= deadline)
            break;
        const Clock::duration left = timeoutMs < 0 ? Clock::duration(kHeldWriteLook) : deadline - now;
        pollfd p{fd, POLLOUT, 0};
        const timespec ts = toTimespec(std::min<Clock::duration>(left, kHeldWriteLook));
        if (::ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) {
            error = errno;
            return -1;
        }
        // POLLHUP/POLLERR: the next write reports the failure.
    }
    return done;
}

void dropOutput(Port &port) { (void)::tcflush(int(port.fd), TCOFLUSH); }

bool txQueueEmpty(Port &port)
{
    int queued = 0;
    if (::ioctl(int(port.fd), TIOCOUTQ, &queued) != 0)
        return true; // nothing more to learn; don't keep the lamp on
    return queued == 0;
}

bool outputHeld(Port &port)
{
    const int fd = int(port.fd);
    // A UART's driver takes bytes into its queue while XOFF stops the line.
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        return true;
    // A pseudo-terminal keeps no queue of its own: stopped, it takes nothing
    // and so never polls writable.
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
}

void giveWay(Port &)
{
    // Short enough to go unnoticed, long enough for the far end to run.
    const timespec pause{0, 20'000};
    ::nanosleep(&pause, nullptr);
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

} // namespace comnative
