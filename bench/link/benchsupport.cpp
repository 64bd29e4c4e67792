/*
 * Supplies the link benchmarks with figures, test images and three hosts for an upload to one
 * simulated device: a bare read and write loop, the real window and the command-line program. The
 * caller first scripts the device with startBootloader; the host run then has the greeting "g"
 * sent and answers the requests that follow. The device keeps the send and answer times, and the
 * round trips and rates are worked out from those afterwards. The window is driven by clicking its
 * buttons, and a click returns only when the connection attempt or upload it began is over.
 */
#include "benchsupport.h"

#include "comport.h"
#include "simdevice.h"
#include "tarvix.h"
#include "taskdialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bench {

// ---- figures -----------------------------------------------------------------

Spread spreadOf(std::vector<double> values)
{
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    // The index is the truncated q * n, capped at the last value, with no interpolation. With 40
    // values the median is index 20 and p99 is index 39 (39.6 cut), the same as the maximum.
    auto at = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = values.back();
    double sum = 0;
    for (double v : values)
        sum += v;
    s.mean = sum / double(values.size());
    return s;
}

std::string spreadText(const Spread &s, const char *unit)
{
    char text[160];
    std::snprintf(text, sizeof text, "median %.1f %s, p99 %.1f %s, mean %.1f %s, max %.0f %s (n=%zu)", s.p50, unit,
                  s.p99, unit, s.mean, unit, s.max, unit, s.count);
    return text;
}

// Leaves out the first `from` requests and those with an answer time of 0, which marks a request
// that got no answer.
std::vector<double> roundTripsUs(const SimDevice &device, std::size_t from)
{
    std::vector<double> values;
    const std::vector<SimDevice::RequestTiming> timings = device.requestTimings();
    for (std::size_t i = from; i < timings.size(); ++i) {
        if (timings[i].answeredNs != 0)
            values.push_back(double(timings[i].answeredNs - timings[i].sentNs) / 1000.0);
    }
    return values;
}

// The span runs from the first request sent to the last answer, so the host's pauses in between
// count too: 3 answers over 1.5 ms give 2,000 a second.
double answersPerSecond(const SimDevice &device)
{
    const std::vector<SimDevice::RequestTiming> timings = device.requestTimings();
    std::size_t answered = 0;
    std::int64_t last = 0;
    for (const SimDevice::RequestTiming &t : timings) {
        if (t.answeredNs != 0) {
            ++answered;
            last = t.answeredNs;
        }
    }
    // The zero test must come first: with no timings at all, front() would be called on an empty
    // vector.
    if (answered == 0 || last <= timings.front().sentNs)
        return 0;
    return double(answered) / (double(last - timings.front().sentNs) / 1e9);
}

namespace {
double seconds(const timespec &t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

// `field` includes the colon. "VmRSS:    12345 kB" loses the field and the blanks, and the first
// word left, 12345, is the result; -1 means the file couldn't be opened or has no such line.
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').front().toLong();
    }
    return -1;
}
} // namespace

double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return seconds(t);
}

// Counts the calling thread alone, so it has to be called on the thread being measured.
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return seconds(t);
}

long residentKiB() { return statusKiB("VmRSS:"); }
// A high-water mark: a difference of two readings shows only growth beyond the earlier peak.
long peakResidentKiB() { return statusKiB("VmHWM:"); }

// ---- images ------------------------------------------------------------------

std::vector<std::uint8_t> makeImage(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    // The same size gives the same bytes in every run. 151 is odd, so each full block of 256 holds
    // every byte value once, and the shift makes the next block start one higher: byte 0 is 0,
    // byte 256 is 1.
    for (std::size_t i = 0; i < size; ++i)
        image[i] = std::uint8_t(i * 151 + (i >> 8));
    return image;
}

namespace {
std::string record(int type, unsigned address, const std::uint8_t *data, std::size_t count)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](unsigned byte) {
        line += kHex[(byte >> 4) & 15];
        line += kHex[byte & 15];
        sum += byte;
    };
    put(unsigned(count));
    put((address >> 8) & 0xFF);
    put(address & 0xFF);
    put(unsigned(type));
    for (std::size_t i = 0; i < count; ++i)
        put(data[i]);
    // Makes all the record's bytes add up to 0 modulo 256. For the bytes 02 00 00 04 00 01 the sum
    // is 7 and the checksum F9. The outer mask turns 0x100 into 00 when the sum's low byte is 0.
    put((0x100 - (sum & 0xFF)) & 0xFF);
    return line + "\r\n";
}
} // namespace

bool writeHexFile(const QString &path, const std::vector<std::uint8_t> &image)
{
    std::string text;
    for (std::size_t at = 0; at < image.size(); at += 32) {
        // Data records carry 16 address bits, so each further 64 KiB needs its upper half set
        // first: at 0x10000 the two bytes are 00 01. Since 32 divides 0x10000, no data record
        // crosses the boundary.
        if (at % 0x10000 == 0 && at > 0) {
            const std::uint8_t upper[2] = {std::uint8_t(at >> 24), std::uint8_t(at >> 16)};
            text += record(4, 0, upper, 2);
        }
        text += record(0, unsigned(at & 0xFFFF), image.data() + at, std::min<std::size_t>(32, image.size() - at));
    }
    text += ":00000001FF\r\n";
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

// ---- hosts -------------------------------------------------------------------

bool runMinimalHost(SimDevice &device, const std::vector<std::uint8_t> &image)
{
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    // Each read blocks until one byte is there, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIOFLUSH);
    // Scheduled after the flush, which could otherwise throw the greeting away.
    device.send("g", std::chrono::milliseconds(2));

    auto readByte = [fd](char &c) {
        ssize_t n;
        do
            n = ::read(fd, &c, 1);
        while (n < 0 && errno == EINTR);
        return n == 1;
    };
    bool ok = true;
    char c = 0;
    while (ok && c != 'g')
        ok = readByte(c);
    const char reply = 'r';
    ok = ok && ::write(fd, &reply, 1) == 1;
    // Must match the number of requests the device is scripted to send; with fewer, the next read
    // would wait without end. A 16-byte image takes 527 answers, the last 511 of them 0xFF.
    const std::size_t total = image.size() + 511;
    for (std::size_t i = 0; ok && i < total; ++i) {
        // The request's value isn't looked at: the nth byte read gets the nth answer.
        ok = readByte(c);
        const char answer = i < image.size() ? char(image[i]) : char(0xFF);
        ok = ok && ::write(fd, &answer, 1) == 1;
    }
    // The last answer must reach the device before the line is closed.
    ::tcdrain(fd);
    device.waitForBootloaderDone(std::chrono::seconds(5));
    ::close(fd);
    return ok;
}

bool greetWhenConfigured(SimDevice &device, std::chrono::microseconds settle)
{
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
    // IXON in the line settings is the sign that the host has set up its port. A greeting sent
    // earlier could be lost in that setup.
    while (!(device.lineSettings().c_iflag & IXON)) {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device.send("g", settle);
    return true;
}

WindowRig::WindowRig(SimDevice &device, const QString &hexFile, bool activityPanel)
    : m_device(device), m_dir(std::make_unique<QTemporaryDir>())
{
    // Each rig keeps its settings file in a temporary directory of its own, so two rigs don't
    // share one.
    TTarvix::StartOptions options;
    options.settingsPath = m_dir->filePath(QStringLiteral("Settings.ini"));
    m_window = std::make_unique<TTarvix>(options);
    m_window->show();
    settle(std::chrono::milliseconds(200));
    // The port check at show replaces a port it doesn't list; ptys never are.
    m_window->ComPort1->Port = QString::fromStdString(device.path());
    if (activityPanel) {
        click("AdvGlowButton1");
        settle(std::chrono::milliseconds(600)); // the panel slides open
    }
    m_window->WMDropFiles({hexFile});
}

WindowRig::~WindowRig() = default;

void WindowRig::settle(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    // Events are handled for at least `time`; the short sleep keeps the loop from using a whole
    // core.
    while (timer.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Finds the button by its object name. The click handler runs to its end before this returns,
// which connect() and upload() rely on.
void WindowRig::click(const char *button)
{
    auto *b = m_window->findChild<QAbstractButton *>(QString::fromLatin1(button));
    if (b)
        b->click();
    else
        std::fprintf(stderr, "no button %s\n", button);
}

bool WindowRig::connect(std::chrono::microseconds greetAfter, std::function<void(int)> eachPoll)
{
    // A negative delay counts as already greeted, so the device stays silent and the wait runs to
    // its timeout.
    bool greeted = greetAfter.count() < 0;
    m_window->setPollObserver([this, &greeted, greetAfter, &eachPoll](int count) {
        if (!greeted) {
            greeted = true;
            // The greeting is scheduled at the first poll, when the window is known to be waiting.
            // Callers add the delay to this moment to get the time the device writes it.
            m_greetingAt = Clock::now();
            m_device.send("g", greetAfter);
        }
        if (eachPoll)
            eachPoll(count);
    });
    click("ButtonConnect");
    // The observer holds references to this call's locals and must be gone before they are.
    m_window->setPollObserver({});
    auto *b = m_window->findChild<QAbstractButton *>(QStringLiteral("ButtonConnect"));
    return b && b->text() == QLatin1String("Disconnect");
}

void WindowRig::disconnect()
{
    // The same button connects and disconnects, so clicking it on a closed port would begin a new
    // connection attempt.
    if (m_window->ComPort1->connected())
        click("ButtonConnect");
}

bool WindowRig::upload()
{
    // The click below doesn't return while a task dialog waits for its answer, so a timer running
    // in the event loop accepts it.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [this] {
        if (QDialog *dialog = m_window->AdvTaskDialog1->dialog())
            dialog->accept();
    });
    // Not too often: its ticks wake the window's idle waits too.
    closer.start(100);
    click("ButtonStartBootloader");
    closer.stop();
    auto *history = m_window->findChild<QPlainTextEdit *>(QStringLiteral("MemoHistoryWindow"));
    return history && history->toPlainText().contains(QLatin1String("Completed successfully."));
}

// Returns the program's exit code, or -1 if it didn't start, didn't set up the port within 10 s,
// ran longer than 10 minutes or crashed. The greeting goes out 20 ms after the port is seen to be
// set up.
int runCliUpload(SimDevice &device, const QString &cli, const QString &hexFile, const QStringList &options)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(cli, QStringList{QStringLiteral("upload"), QStringLiteral("--port"),
                                   QString::fromStdString(device.path())}
                           + options + QStringList{hexFile});
    if (!process.waitForStarted() || !greetWhenConfigured(device, std::chrono::milliseconds(20)))
        return -1;
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// Has to run before QApplication is constructed, which reads the platform from the environment.
void prepareHeadless()
{
    // Being static, the handler is installed once; a second installation would make it its own
    // predecessor and recurse.
    static const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (!message.contains(QLatin1String("propagateSizeHints")))
                previous(type, context, message);
        });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // Static so that the directory lasts as long as the variable may be read.
        static QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
}

} // namespace bench
