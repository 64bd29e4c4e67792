// corvenna-cli upload --port PORT [--baud RATE] [--family N] [--timeout SECONDS] FILE:
// the window's upload without the window. Same loader, same TComPort with the
// window's default line settings, same protocol plan; the waits block on the
// port with a deadline instead of counting polls, so a silent device costs
// no CPU and a request is answered as soon as it arrives.
#include "cli_common.h"
#include "cli_load.h"

#include "comerror.h"
#include "comport.h"
#include "hexloader.h"
#include "openfailure.h"
#include "uploadplan.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// isatty() is POSIX; Windows would use _isatty(_fileno(stderr)). Not built there.
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The upload's own failures, after the codes every command shares.
enum UploadExit : int {
    exitOpenFailed = 5,
    exitNoGreeting = 6,
    exitRequestTimeout = 7,
    exitHungUp = 8,
};

constexpr double kDefaultTimeoutSeconds = 10;
constexpr double kMostTimeoutSeconds = 24 * 3600;

// A failure of the upload: the message (without the port's name) and the exit code.
struct UploadFailure {
    int exitCode;
    std::string message;
};

TBaudRate parseBaud(const std::string &text)
{
    const auto texts = baudRateTexts();
    std::string known;
    // brCustom has no speed of its own; every other rate is named by its text.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        if (text == texts[i])
            return TBaudRate(i);
        known += (i > 1 ? ", " : "") + std::string(texts[i]);
    }
    throw cli::UsageError("--baud must be one of " + known);
}

double parseSeconds(const std::string &text)
{
    double value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || !(value > 0) || value > kMostTimeoutSeconds)
        throw cli::UsageError("--timeout must be a number of seconds above 0 and at most 86400");
    return value;
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The progress bar on stderr, drawn only for a person watching a terminal;
// redrawn only when what it shows changes, so it costs nothing per byte.
class ProgressLine {
public:
    ProgressLine() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { end(); }

    void show(const char *phase, long long done, long long total)
    {
        if (!m_enabled)
            return;
        const int permille = total > 0 ? int(done * 1000 / total) : 1000;
        if (phase == m_phase && permille == m_permille)
            return;
        m_phase = phase;
        m_permille = permille;
        constexpr int width = 40;
        char bar[width + 1];
        const int filled = permille * width / 1000;
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        std::fprintf(stderr, "\r%-9s [%s] %5.1f%%  %lld/%lld", phase, bar, permille / 10.0, done, total);
        std::fflush(stderr);
        m_drawn = true;
    }
    // Leaves the bar's line so that messages start on a line of their own.
    void end()
    {
        if (m_drawn)
            std::fputc('\n', stderr);
        m_drawn = false;
        m_phase = nullptr;
    }

private:
    bool m_enabled;
    bool m_drawn = false;
    const char *m_phase = nullptr;
    int m_permille = -1;
};

// Waits for `awaited` until `timeout` has passed, blocking in the port between
// characters. Other characters are dropped, as the window drops them; a flood
// of them still ends the wait in time.
bool waitForChar(TComPort &port, char awaited, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        char c;
        while (port.readChar(c)) {
            if (c == awaited)
                return true;
            if (Clock::now() >= deadline)
                return false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        port.waitForReadable(std::chrono::ceil<std::chrono::microseconds>(deadline - now));
    }
}

// "image byte 12 of 4096 (address 0x000B)" / "finishing byte 3 of 511".
std::string byteText(const bootproto::UploadPlan &plan, long long index)
{
    char text[96];
    if (plan.isImageRequest(index))
        std::snprintf(text, sizeof text, "image byte %lld of %lld (address 0x%04llX)", index + 1,
                      plan.imageLength(), index);
    else
        std::snprintf(text, sizeof text, "finishing byte %lld of %d", index - plan.imageLength() + 1,
                      bootproto::FinishingCount);
    return text;
}

// One upload on an open port. It remembers where it is, so a port error
// (a hang-up above all) can say at which step it came.
class Upload {
public:
    Upload(TComPort &port, const bootproto::UploadPlan &plan, Clock::duration timeout, std::string timeoutText,
           std::string where)
        : m_port(port), m_plan(plan), m_timeout(timeout), m_timeoutText(std::move(timeoutText)),
          m_where(std::move(where))
    {
    }

    // Greets the device and answers every request. Port errors pass as
    // EComPort; the expected failures come back as an UploadFailure.
    UploadFailure run()
    {
        QObject::connect(&m_port, &TComPort::txChanged, [this](bool on) { m_txBusy = on; });
        m_port.purge();
        say("Waiting MCU response...");
        if (!waitForChar(m_port, bootproto::Greeting, m_timeout))
            return {exitNoGreeting, "Error: Timeout waiting for MCU: no greeting \"g\" within " + m_timeoutText + "."};
        say("Connected.");
        m_step = Step::Reply;
        const char reply = bootproto::Reply;
        if (m_port.write(&reply, 1) != 1)
            return {exitRequestTimeout, "Error: the device did not take the reply \"r\" (write timeout)."};

        say("Uploading...");
        const long long total = m_plan.requestCount();
        for (m_index = 0; m_index < total; ++m_index) {
            if (m_index == m_plan.imageLength()) {
                m_progress.end();
                say("Finishing...");
            }
            m_step = Step::Request;
            const char request = bootproto::UploadPlan::requestFor(m_index);
            if (!waitForChar(m_port, request, m_timeout))
                return {exitRequestTimeout, std::string("Error: Timeout waiting for MCU: no request \"") + request
                                                + "\" for " + byteText(m_plan, m_index) + " within " + m_timeoutText
                                                + "."};
            m_step = Step::Answer;
            const char answer = char(m_plan.answerFor(m_index));
            if (m_port.write(&answer, 1) != 1)
                return {exitRequestTimeout,
                        "Error: the device did not take " + byteText(m_plan, m_index) + " (write timeout)."};
            if (m_plan.isImageRequest(m_index))
                m_progress.show("Uploading", m_index + 1, m_plan.imageLength());
            else
                m_progress.show("Finishing", m_index + 1 - m_plan.imageLength(), bootproto::FinishingCount);
        }
        m_progress.end();
        letOutputDrain();
        say("Completed successfully.");
        return {cli::exitOk, {}};
    }

    // Where the upload was: "waiting for the request for image byte 3 of 8 (address 0x0002)".
    std::string stepText() const
    {
        switch (m_step) {
        case Step::Greeting:
            return "waiting for the greeting";
        case Step::Reply:
            return "sending the reply";
        case Step::Request:
            return "waiting for the request for " + byteText(m_plan, m_index);
        case Step::Answer:
            return "sending " + byteText(m_plan, m_index);
        }
        return {};
    }

    // Ends the progress bar's line before a message goes to stderr.
    void endProgress() { m_progress.end(); }

private:
    enum class Step { Greeting, Reply, Request, Answer };

    // Closing the port aborts what is still queued for sending, and the
    // device must get the last 0xFF. The port says from its event loop when
    // the driver has sent everything; the UART's own FIFO (or a pty's hand-over
    // to the other side) then needs a few character times more.
    void letOutputDrain()
    {
        if (m_txBusy) {
            QEventLoop loop;
            QObject::connect(&m_port, &TComPort::txChanged, &loop, [&loop](bool on) {
                if (!on)
                    loop.quit();
            });
            QTimer::singleShot(m_port.Timeouts.WriteTotalMultiplier + m_port.Timeouts.WriteTotalConstant, &loop,
                               &QEventLoop::quit);
            loop.exec();
        }
        const int baud = baudRateValue(m_port.BaudRate, m_port.CustomBaudRate);
        const auto characters = std::chrono::microseconds(baud > 0 ? 3 * 10'000'000LL / baud : 0);
        std::this_thread::sleep_for(std::max<std::chrono::microseconds>(characters, std::chrono::milliseconds(2)));
    }

    void say(const char *text)
    {
        std::printf("%s: %s\n", m_where.c_str(), text);
        std::fflush(stdout);
    }

    TComPort &m_port;
    const bootproto::UploadPlan &m_plan;
    Clock::duration m_timeout;
    std::string m_timeoutText;
    std::string m_where;
    ProgressLine m_progress;
    Step m_step = Step::Greeting;
    long long m_index = 0;
    bool m_txBusy = false;
};

// Loads FILE as the window would and refuses anything but a complete load.
// Returns 0 or the exit code after printing why.
int loadImage(FirmwareImage &image, const std::string &file, int family)
{
    if (const int failed = cli::loadHexFile(image, file, family))
        return failed;
    if (!image.complete) {
        std::fprintf(stderr, "%s: the file did not load completely; nothing was uploaded.\n", file.c_str());
        return cli::exitLoadError;
    }
    return cli::exitOk;
}

} // namespace

int runUpload(cli::Arguments &args)
{
    const std::optional<std::string> portName = args.takeValue("--port");
    const std::optional<std::string> baudText = args.takeValue("--baud");
    const std::optional<std::string> familyText = args.takeValue("--family");
    const std::optional<std::string> timeoutArg = args.takeValue("--timeout");
    const std::string file = args.positionals(1, 1).front();
    if (!portName || portName->empty())
        throw cli::UsageError("--port is required");
    const TBaudRate baud = baudText ? parseBaud(*baudText) : br9600;
    const int family = familyText ? cli::parseInt(*familyText, familyNone, familyDsPic, "--family") : familyNone;
    const double seconds = timeoutArg ? parseSeconds(*timeoutArg) : kDefaultTimeoutSeconds;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    // The file first: a bad file never touches the device.
    FirmwareImage image;
    if (const int failed = loadImage(image, file, family))
        return failed;

    // QSerialPort's notifiers and timers want an application object; its
    // event loop never runs, the waits block in the port.
    int qtArgc = 1;
    char qtName[] = "corvenna-cli";
    char *qtArgv[] = {qtName, nullptr};
    QCoreApplication application(qtArgc, qtArgv);

    const std::string &where = *portName;
    TComPort port;
    port.Port = QString::fromStdString(*portName);
    port.BaudRate = baud;
    try {
        port.open();
    } catch (const EComPort &) {
        std::fprintf(stderr, "%s: Unable to open COM port: %s\n", where.c_str(),
                     openFailureReason(port.openFailure()).toLocal8Bit().constData());
        return exitOpenFailed;
    }

    const bootproto::UploadPlan plan(image.FImage);
    Upload upload(port, plan, timeout, secondsText(seconds), where);
    UploadFailure outcome{cli::exitOk, {}};
    try {
        outcome = upload.run();
    } catch (const EComPort &error) {
        // A hung-up port stays "connected" without a descriptor until closed.
        const bool hungUp = port.connected() && port.nativeHandle() < 0;
        outcome = {hungUp ? int(exitHungUp) : int(cli::exitFailure),
                   std::string(hungUp ? "Error: the device hung up while " : "Error: port failure while ")
                       + upload.stepText() + " (" + error.what() + ")."};
    }
    upload.endProgress();
    port.close();
    if (outcome.exitCode != cli::exitOk)
        std::fprintf(stderr, "%s: %s\n", where.c_str(), outcome.message.c_str());
    return outcome.exitCode;
}
