// corvenna-cli upload --port PORT [--port PORT ...] [--baud RATE]
// [--flow-control MODE] [--family N] [--timeout SECONDS] FILE: the window's
// upload without the window. Same loader, same TComPort with the window's
// default line settings where no option sets them, same
// protocol plan; the waits block on the port with a deadline instead of
// counting polls, so a silent device costs no CPU and a request is answered
// as soon as it arrives.
//
// Several ports are served at once, each by a thread of its own that owns
// its TComPort and blocks in it, exactly as a single port's upload does: one
// port's silence, hang-up or slow line never holds up another.
#include "cli_common.h"
#include "cli_load.h"
#include "cli_progress.h"

#include "blockmode.h"
#include "blocktext.h"
#include "comerror.h"
#include "comport.h"
#include "console.h"
#include "endrequestwatch.h"
#include "hexloader.h"
#include "latencyadvice.h"
#include "loadsummary.h"
#include "openfailure.h"
#include "uploadplan.h"
#include "uploadtext.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The upload's own failures, after the codes every command shares.
enum UploadExit : int {
    exitOpenFailed = 5,
    exitNoGreeting = 6,
    exitRequestTimeout = 7,
    exitHungUp = 8,
    exitEmptyImage = 9, // refused without --allow-empty
    // The system gave the port's upload no thread to run on.
    exitNoThread = 10,
    // The block mode's own, from 20 on, clear of the byte protocol's.
    exitTooLarge = 20,       // the image doesn't fit the device's application area; nothing was sent
    exitNotReady = 21,       // the device offered the block mode and then didn't start it
    exitBlockSilence = 22,   // the device went silent or started over in the middle
    exitBlockFailed = 23,    // a block failed its check on the device 8 times (line errors)
    exitNotVerified = 24,    // the device's flash holds other bytes than the image
    exitDamagedConfirm = 25, // the device's confirmation failed its own check
    exitDeviceError = 26,    // any other error the device reported
    // Stopped by the user, as a shell reports a program that a signal ended
    // (128 + the signal's number).
    exitStoppedByHangUp = 129,
    exitStoppedByInterrupt = 130,
    exitStoppedByTerminate = 143,
};

constexpr double kDefaultTimeoutSeconds = 10;
constexpr double kMostTimeoutSeconds = 24 * 3600;

// How long a wait blocks at most before it looks whether the user has asked
// to stop: short for a person at Ctrl+C, long for the core (a few wake-ups a
// second while a device is silent). A timeout shorter than this would end
// at the first look, whatever it says (1e-12 s acts as none at all).
constexpr auto kStopLook = std::chrono::milliseconds(50);
constexpr double kLeastTimeoutSeconds = std::chrono::duration<double>(kStopLook).count();

// A failure of the upload: the message (without the port's name) and the exit code.
struct UploadFailure {
    int exitCode;
    std::string message;
};

// The value of `option` named by its display text, in any letter case;
// `custom` (the index of "Custom", which stands for no setting of its own)
// is refused.
std::size_t parseChoice(const std::string &text, std::span<const char *const> texts, std::size_t custom,
                        const char *option)
{
    std::string known;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i == custom)
            continue;
        if (QString::fromLatin1(text).compare(QLatin1String(texts[i]), Qt::CaseInsensitive) == 0)
            return i;
        known += (known.empty() ? "" : ", ") + std::string(texts[i]);
    }
    throw cli::UsageError(std::string(option) + " must be one of " + known);
}

double parseSeconds(const std::string &text)
{
    double value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || !(value >= kLeastTimeoutSeconds)
        || value > kMostTimeoutSeconds)
        throw cli::UsageError("--timeout must be a number of seconds from 0.05 (the shortest wait) to 86400");
    return value;
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The end request that has come so far, None until one has.
using StopRequest = EndRequest (*)();

// For the ports' writes: they look at it before each one.
bool writesMustStop() { return EndRequestWatch::requestSoFar() != EndRequest::None; }

enum class Wait { Got,
                  TimedOut,
                  Stopped };

int exitCodeOf(EndRequest request)
{
    switch (request) {
    case EndRequest::Interrupt:
        return exitStoppedByInterrupt;
    case EndRequest::HangUp:
        return exitStoppedByHangUp;
    case EndRequest::Terminate:
    case EndRequest::None:
        break;
    }
    return exitStoppedByTerminate;
}

bool isStopCode(int exitCode)
{
    return exitCode == exitStoppedByInterrupt || exitCode == exitStoppedByHangUp || exitCode == exitStoppedByTerminate;
}

// The request behind a stop's exit code, as the system's users call it.
std::string stopName(int exitCode)
{
    return hostsys::endRequestName(exitCode == exitStoppedByInterrupt ? EndRequest::Interrupt
                                   : exitCode == exitStoppedByHangUp  ? EndRequest::HangUp
                                                                      : EndRequest::Terminate);
}

// Waits until `taken` takes a received character, `timeout` has passed or
// `stop` says the user asked to end, blocking in the port between
// characters. Characters it doesn't take are dropped, as the window drops
// them; a flood of them still ends the wait in time. `queued` follows the port's
// receive notifications: while the last read left the queue empty, the wait
// goes straight to blocking, as a read then could only find nothing (on a
// pty every such call also takes a lock the kernel shares between all ptys).
template <typename Taken>
Wait waitForTaken(TComPort &port, Taken taken, Clock::duration timeout, const bool &queued, StopRequest stop)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    bool mayRead = queued;
    for (;;) {
        char c;
        while (mayRead && port.readChar(c)) {
            if (taken(c))
                return Wait::Got;
            if (Clock::now() >= deadline)
                return Wait::TimedOut;
            if (stop() != EndRequest::None)
                return Wait::Stopped;
            mayRead = queued;
        }
        if (stop() != EndRequest::None)
            return Wait::Stopped;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        // Whatever the wait says (a character, a hang-up), the read tells.
        port.waitForReadable(
            std::chrono::ceil<std::chrono::microseconds>(std::min<Clock::duration>(deadline - now, kStopLook)));
        mayRead = true;
    }
}

Wait waitForChar(TComPort &port, char awaited, Clock::duration timeout, const bool &queued, StopRequest stop)
{
    return waitForTaken(
        port, [awaited](char c) { return c == awaited; }, timeout, queued, stop);
}

// Like waitForChar, for the first of the device's block-mode messages that
// `accepted` takes; every other character and message is dropped.
template <typename Accepted>
Wait waitForMessage(TComPort &port, blockmode::MessageReader &reader, Accepted accepted, blockmode::DeviceMessage &got,
                    Clock::duration timeout, const bool &queued, StopRequest stop)
{
    const auto taken = [&](char c) {
        reader.feed(c);
        while (const std::optional<blockmode::DeviceMessage> message = reader.next()) {
            if (accepted(*message)) {
                got = *message;
                return true;
            }
        }
        return false;
    };
    return waitForTaken(port, taken, timeout, queued, stop);
}

bool isGreeting(const blockmode::DeviceMessage &m)
{
    return m.kind == blockmode::DeviceMessage::Greeting || m.kind == blockmode::DeviceMessage::AnnouncedGreeting;
}

// One upload on an open port. It remembers where it is, so a port error
// (a hang-up above all) can say at which step it came.
class Upload {
public:
    Upload(TComPort &port, const bootproto::UploadPlan &plan, std::span<const std::uint8_t> image, bool offerBlocks,
           Clock::duration timeout, std::string timeoutText, std::string where, cli::Progress &progress,
           StopRequest stop)
        : m_port(port), m_plan(plan), m_image(image), m_offerBlocks(offerBlocks), m_timeout(timeout),
          m_timeoutText(std::move(timeoutText)), m_where(std::move(where)), m_progress(progress), m_stop(stop)
    {
    }

    // Greets the device and answers every request. Port errors pass as
    // EComPort; the expected failures come back as an UploadFailure.
    UploadFailure run()
    {
        QObject::connect(&m_port, &TComPort::txChanged, [this](bool on) { m_txBusy = on; });
        QObject::connect(&m_port, &TComPort::rxChanged, [this](bool on) { m_rxQueued = on; });
        m_port.purge();
        say("Waiting MCU response...");
        if (m_offerBlocks) {
            // Returns unless the device is to get the byte protocol.
            if (const std::optional<UploadFailure> outcome = offerBlocks())
                return *outcome;
        } else {
            if (const auto failed = await(bootproto::Greeting, [this]() -> UploadFailure { return noGreeting(); }))
                return *failed;
            say("Connected.");
            m_step = Step::Reply;
            const char reply = bootproto::Reply;
            if (m_port.write(&reply, 1) != 1)
                return stopAsked() ? stopped() : notTaken("the reply \"r\"");
        }

        say("Uploading...");
        const long long total = m_plan.requestCount();
        for (m_index = 0; m_index < total; ++m_index) {
            if (m_index == m_plan.imageLength()) {
                m_progress.end();
                say("Finishing...");
            }
            m_step = Step::Request;
            const char request = bootproto::UploadPlan::requestFor(m_index);
            if (const auto failed = await(request, [&]() -> UploadFailure {
                    return timedOut(exitRequestTimeout, std::string("Error: Timeout waiting for MCU: no request \"")
                                                            + request + "\" for " + bootproto::byteText(m_plan, m_index)
                                                            + " within " + m_timeoutText);
                }))
                return *failed;
            m_step = Step::Answer;
            const char answer = char(m_plan.answerFor(m_index));
            if (m_port.write(&answer, 1) != 1)
                return stopAsked() ? stopped() : notTaken(bootproto::byteText(m_plan, m_index));
            for (const std::string &line : m_latency.requestCame(m_index))
                m_progress.message(stderr, m_where + ": " + line);
            m_answered = m_index + 1;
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
            return "waiting for the request for " + bootproto::byteText(m_plan, m_index);
        case Step::Answer:
            return "sending " + bootproto::byteText(m_plan, m_index);
        case Step::Ready:
            return "waiting for the device to start the fast upload";
        case Step::Start:
            return "sending the start of the upload";
        case Step::BlockWait:
            return m_lastBlock < 0       ? std::string("waiting for the first request")
                   : m_blocks->allSent() ? std::string("waiting for the confirmation")
                                         : "waiting for the next request after "
                                               + blockmode::blockText(*m_blocks, m_lastBlock);
        case Step::Block:
            return "sending " + blockmode::blockText(*m_blocks, m_blockIndex);
        }
        return {};
    }

    // Ends the progress bar's line before a message goes to stderr.
    void endProgress() { m_progress.end(); }

    // Answers the device has taken (image and finishing bytes).
    long long answered() const { return m_answered; }

    // A damaged confirmation came (and no good one after it): what ends the
    // upload after that, a hang-up above all, matters less than that.
    bool damagedConfirmation() const { return m_damagedConfirmation; }

private:
    enum class Step { Greeting,
                      Reply,
                      Request,
                      Answer,
                      Ready,
                      Start,
                      BlockWait,
                      Block };

    UploadFailure noGreeting() const
    {
        return timedOut(exitNoGreeting, "Error: Timeout waiting for MCU: no greeting \"g\" within " + m_timeoutText);
    }

    // Waits for a message `accepted` takes: nothing when it came, else why not.
    template <typename Accepted, typename TimedOut>
    std::optional<UploadFailure> awaitMessage(blockmode::DeviceMessage &got, Accepted accepted, TimedOut timedOut,
                                              Clock::duration timeout)
    {
        return outcomeOf(waitForMessage(m_port, m_reader, accepted, got, timeout, m_rxQueued, m_stop), timedOut);
    }

    // The greeting with the block mode on offer: an announced one is
    // answered "F" and the block mode runs to its end here; anything else
    // gets "r" and nullopt comes back for the byte protocol to follow.
    std::optional<UploadFailure> offerBlocks()
    {
        blockmode::GreetingReply replies(true);
        blockmode::DeviceMessage greeting;
        if (const auto failed = awaitMessage(
                greeting, isGreeting, [this] { return noGreeting(); }, m_timeout))
            return failed;
        bool told = false;
        for (;;) {
            const bool announced = greeting.kind == blockmode::DeviceMessage::AnnouncedGreeting;
            if (announced && !told) {
                m_device = greeting.info;
                // Refused before any byte goes out, "F" included.
                if (!blockmode::BlockUpload(m_image, m_device.pageSize).fits(m_device))
                    return UploadFailure{exitTooLarge, blockmode::tooLargeText(qsizetype(m_image.size()), m_device)};
                say(blockmode::connectedText(m_device).c_str());
            } else if (!told) {
                say("Connected.");
            }
            const char reply = replies.replyTo(greeting);
            if (reply != blockmode::FastReply && told)
                say("The device did not take up fast uploads; it gets the byte protocol.");
            told = true;
            m_step = Step::Reply;
            if (m_port.write(&reply, 1) != 1)
                return stopAsked() ? stopped() : notTaken(std::string("the reply \"") + reply + "\"");
            if (reply != blockmode::FastReply)
                return std::nullopt;

            m_step = Step::Ready;
            blockmode::DeviceMessage answer;
            const auto readyOrGreeting = [](const blockmode::DeviceMessage &m) {
                return m.kind == blockmode::DeviceMessage::Ready || isGreeting(m);
            };
            if (const auto failed = awaitMessage(
                    answer, readyOrGreeting,
                    [this] { return UploadFailure{exitNotReady, blockmode::notReadyText(m_timeoutText, "upload with --byte-protocol")}; }, m_timeout))
                return failed;
            if (answer.kind == blockmode::DeviceMessage::Ready)
                return uploadBlocks();
            greeting = answer; // the device missed the "F" and greets again
        }
    }

    // From the start to the device's confirmation.
    UploadFailure uploadBlocks()
    {
        m_blocks.emplace(m_image, m_device.pageSize);
        blockmode::BlockUpload &blocks = *m_blocks;
        m_step = Step::Start;
        const auto start = blocks.startCommand();
        if (m_port.write(reinterpret_cast<const char *>(start.data()), qsizetype(start.size())) != qsizetype(start.size()))
            return stopAsked() ? stopped() : notTaken("the start of the upload");
        say("Uploading...");
        // A damaged confirmation is the last the device says; should the
        // damage have been noise, a real message comes soon.
        m_damagedConfirmation = false;
        for (;;) {
            m_step = Step::BlockWait;
            blockmode::DeviceMessage message;
            // A lone "g" is line noise here: the device, started over,
            // announces itself again before it greets.
            const auto fromDevice = [](const blockmode::DeviceMessage &m) {
                return m.kind != blockmode::DeviceMessage::Ready && m.kind != blockmode::DeviceMessage::Greeting;
            };
            const Clock::duration wait = m_damagedConfirmation
                                             ? std::min<Clock::duration>(m_timeout, std::chrono::seconds(1))
                                             : m_timeout;
            if (const auto failed = awaitMessage(
                    message, fromDevice,
                    [&]() -> UploadFailure {
                        if (m_damagedConfirmation)
                            return {exitDamagedConfirm, blockmode::damagedConfirmationText()};
                        return {exitBlockSilence, blockmode::silenceText(blocks, m_lastBlock, m_timeoutText)};
                    },
                    wait))
                return *failed;
            switch (message.kind) {
            case blockmode::DeviceMessage::Request:
                if (const auto failed = sendBlock(message.index))
                    return *failed;
                break;
            case blockmode::DeviceMessage::Confirmation:
                return confirmed(message);
            case blockmode::DeviceMessage::DamagedConfirmation:
                m_damagedConfirmation = true;
                break;
            case blockmode::DeviceMessage::Error:
                return deviceError(message.code);
            case blockmode::DeviceMessage::AnnouncedGreeting:
                return {exitBlockSilence, blockmode::startedOverText(blocks, m_lastBlock)};
            case blockmode::DeviceMessage::Greeting:
            case blockmode::DeviceMessage::Ready:
                break;
            }
        }
    }

    // The answer to a request; a request for no block of the image is ignored.
    std::optional<UploadFailure> sendBlock(long long index)
    {
        blockmode::BlockUpload &blocks = *m_blocks;
        const std::vector<std::uint8_t> block = blocks.answer(index);
        if (block.empty())
            return std::nullopt;
        m_step = Step::Block;
        m_blockIndex = index;
        if (m_port.write(reinterpret_cast<const char *>(block.data()), qsizetype(block.size())) != qsizetype(block.size()))
            return stopAsked() ? stopped() : notTaken(blockmode::blockText(blocks, index));
        m_lastBlock = index;
        m_answered = blocks.bytesSent();
        m_progress.show("Uploading", blocks.bytesSent(), blocks.imageLength());
        if (blocks.allSent() && !m_verifyingTold) {
            m_verifyingTold = true;
            m_progress.end();
            say("Verifying...");
        }
        return std::nullopt;
    }

    UploadFailure confirmed(const blockmode::DeviceMessage &confirmation)
    {
        m_progress.end();
        if (m_blocks->resends() > 0)
            say(blockmode::resendText(m_blocks->resends()).c_str());
        if (!m_blocks->confirms(confirmation))
            return {exitNotVerified, blockmode::disagreementText(confirmation, *m_blocks)};
        say(blockmode::verifiedText(m_blocks->imageLength()).c_str());
        return {cli::exitOk, {}};
    }

    static UploadFailure deviceError(int code)
    {
        switch (code) {
        case blockmode::BlockFailed:
            return {exitBlockFailed, blockmode::deviceErrorText(code)};
        case blockmode::PageReadBack:
        case blockmode::ImageCrcDiffers:
            return {exitNotVerified, blockmode::deviceErrorText(code)};
        default:
            return {exitDeviceError, blockmode::deviceErrorText(code)};
        }
    }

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

    // Waits for `awaited`: nothing when it came, else why not (`timedOut()`
    // or a stop, also a stop that came with it: nothing goes out after one).
    template <typename TimedOut> std::optional<UploadFailure> await(char awaited, TimedOut timedOut)
    {
        return outcomeOf(waitForChar(m_port, awaited, m_timeout, m_rxQueued, m_stop), timedOut);
    }

    // What a wait's result means for the upload: nothing when it got what
    // it waited for, else why not.
    template <typename TimedOut> std::optional<UploadFailure> outcomeOf(Wait result, TimedOut timedOut) const
    {
        switch (result) {
        case Wait::TimedOut:
            return timedOut();
        case Wait::Stopped:
            return stopped();
        case Wait::Got:
            break;
        }
        if (stopAsked())
            return stopped();
        return std::nullopt;
    }

    // The step is left as it was: the message says where the stop came.
    UploadFailure stopped() const
    {
        const int code = exitCodeOf(m_stop());
        return {code, std::string("Stopped by ") + stopName(code) + " while " + stepText() + "."};
    }

    UploadFailure notTaken(const std::string &what) const
    {
        return {exitRequestTimeout, bootproto::notTakenText(what, m_port.FlowControl, kChooseNone)};
    }

    // A wait that ran out; a device's XOFF may be why, with the answer
    // taken by the driver but held in its queue.
    UploadFailure timedOut(int exitCode, const std::string &message) const
    {
        return {exitCode, bootproto::timedOutText(message, m_port.FlowControl, m_port.outputHeld(), kChooseNone)};
    }

    // Like every message but the gang's table, on stderr: a script that
    // reads stdout gets the table alone.
    void say(const char *text) { m_progress.message(stderr, m_where + ": " + text); }

    static constexpr const char *kChooseNone = "upload with --flow-control None";

    TComPort &m_port;
    const bootproto::UploadPlan &m_plan;
    std::span<const std::uint8_t> m_image;
    bool m_offerBlocks;
    blockmode::MessageReader m_reader;
    blockmode::DeviceInfo m_device;
    std::optional<blockmode::BlockUpload> m_blocks;
    long long m_lastBlock = -1; // answered last
    long long m_blockIndex = 0; // being sent
    bool m_verifyingTold = false;
    bool m_damagedConfirmation = false;
    Clock::duration m_timeout;
    std::string m_timeoutText;
    std::string m_where;
    cli::Progress &m_progress;
    Step m_step = Step::Greeting;
    long long m_index = 0;
    long long m_answered = 0;
    bool m_txBusy = false;
    bool m_rxQueued = true; // until a read says otherwise
    StopRequest m_stop;

    bool stopAsked() const { return m_stop() != EndRequest::None; }
    bootproto::LatencyAdvice m_latency{m_port, m_plan.requestCount()};
};

// Loads FILE as the window would and refuses anything but a complete load.
// Returns 0 or the exit code after printing why.
int loadImage(FirmwareImage &image, const std::string &file, int family)
{
    if (const int failed = cli::loadHexFile(image, file, family))
        return failed;
    if (!image.complete) {
        console::printLine(stderr, file + ": the file did not load completely; nothing was uploaded.");
        return cli::exitLoadError;
    }
    return cli::exitOk;
}

// An empty image is uploaded as only the finishing run, which leaves a
// device whose bootloader erases as it writes without a program; a file that
// a build tool has just emptied loads as one. Said on stderr in any case,
// and uploaded only when the user asked for it. Returns 0 or the exit code.
int refuseEmptyImage(const FirmwareImage &image, const std::string &file, bool allowEmpty)
{
    if (!image.FImage.empty())
        return cli::exitOk;
    std::fprintf(stderr, "%s: %s\n", file.c_str(), emptyImageText().c_str());
    if (allowEmpty)
        return cli::exitOk;
    std::fprintf(stderr,
                 "%s: nothing was uploaded. To upload the empty image all the same (the device then gets only "
                 "the 511 bytes of 0xFF that end an upload), give --allow-empty.\n",
                 file.c_str());
    return exitEmptyImage;
}

// What every port's upload shares.
struct UploadJob {
    TBaudRate baud;
    TFlowControl flow;
    const bootproto::UploadPlan &plan;
    std::span<const std::uint8_t> image;
    bool offerBlocks; // the block mode, to a device that announces it
    Clock::duration timeout;
    std::string timeoutText;
    // The end request that has come (None until the user asks to stop).
    StopRequest stop;
};

// How one port's upload ended.
struct PortOutcome {
    int exitCode = cli::exitFailure;
    long long bytes = 0; // answers the device took
    double seconds = 0;  // from opening the port to closing it
};

// The whole upload on one port: open, greet, answer, close. Every failure is
// told through `progress` and comes back as the exit code.
PortOutcome uploadToPort(const std::string &where, const UploadJob &job, cli::Progress &progress)
{
    const Clock::time_point start = Clock::now();
    PortOutcome result;
    const auto finished = [&](int exitCode) {
        result.exitCode = exitCode;
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
    };

    TComPort port;
    port.Port = QString::fromStdString(where);
    port.BaudRate = job.baud;
    port.FlowControl.SetFlowControl(job.flow);
    port.stopWritesWhen(&writesMustStop);
    try {
        port.open();
    } catch (const EComPort &) {
        progress.message(stderr, where + ": Unable to open COM port: "
                                     + openFailureReason(port.openFailure()).toLocal8Bit().toStdString());
        return finished(exitOpenFailed);
    }

    Upload upload(port, job.plan, job.image, job.offerBlocks, job.timeout, job.timeoutText, where, progress, job.stop);
    UploadFailure outcome{cli::exitOk, {}};
    try {
        outcome = upload.run();
    } catch (const EComPort &error) {
        // A hung-up port stays "connected" without a descriptor until closed.
        const bool hungUp = port.connected() && port.nativeHandle() < 0;
        outcome = {hungUp ? int(exitHungUp) : int(cli::exitFailure),
                   std::string(hungUp ? "Error: the device hung up while " : "Error: port failure while ")
                       + upload.stepText() + " (" + error.what() + ")."};
        if (upload.damagedConfirmation())
            outcome = {exitDamagedConfirm, blockmode::damagedConfirmationText()
                                               + (hungUp ? " Then the device hung up."
                                                         : std::string(" Then the port failed (") + error.what() + ").")};
    }
    upload.endProgress();
    port.close();
    if (outcome.exitCode != cli::exitOk)
        progress.message(stderr, where + ": " + outcome.message);
    result.bytes = upload.answered();
    return finished(outcome.exitCode);
}

// The table's word for an exit code.
const char *resultText(int exitCode)
{
    switch (exitCode) {
    case cli::exitOk:
        return "ok";
    case exitOpenFailed:
        return "not opened";
    case exitNoGreeting:
        return "no greeting";
    case exitRequestTimeout:
        return "timeout";
    case exitHungUp:
        return "hung up";
    case exitNoThread:
        return "no thread";
    case exitTooLarge:
        return "too large";
    case exitNotReady:
        return "not started";
    case exitBlockSilence:
        return "timeout";
    case exitBlockFailed:
        return "line errors";
    case exitNotVerified:
        return "not verified";
    case exitDamagedConfirm:
        return "unconfirmed";
    case exitDeviceError:
        return "device error";
    case exitStoppedByHangUp:
    case exitStoppedByInterrupt:
    case exitStoppedByTerminate:
        return "stopped";
    default:
        return "port failure";
    }
}

// On stdout, for scripts: one row per port in command-line order. A
// stdout that can't take it (a reader that has gone) changes nothing about
// the uploads: stderr says so.
void printTable(const std::vector<std::string> &ports, const std::vector<PortOutcome> &outcomes)
{
    std::clearerr(stdout);
    int width = 4;
    for (const std::string &port : ports)
        width = std::max(width, int(port.size()));
    std::printf("%-*s  %-16s  %8s  %8s\n", width, "port", "result", "bytes", "seconds");
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortOutcome &o = outcomes[i];
        std::string result = resultText(o.exitCode);
        if (o.exitCode != cli::exitOk)
            result += " (" + std::to_string(o.exitCode) + ")";
        std::printf("%-*s  %-16s  %8lld  %8.2f\n", width, ports[i].c_str(), result.c_str(), o.bytes, o.seconds);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "corvenna-cli: the table of results could not be written to standard output (%s).\n",
                     std::strerror(error));
    }
}

// A port whose thread the system refused (too many threads for the user):
// its upload fails alone, and the others go on.
PortOutcome noThreadFor(const std::string &where, cli::Progress &progress)
{
    progress.message(stderr, where + ": Error: the system gave this port's upload no thread to run on; nothing was "
                                     "sent to it.");
    PortOutcome outcome;
    outcome.exitCode = exitNoThread;
    return outcome;
}

// Every port at once, each on a thread of its own; none waits for another.
// The exit code is the first failing port's, in command-line order, so the
// same failures always give the same status whatever their timing.
//
// Meanwhile this thread watches for the system's end requests (Ctrl+C, `kill`,
// a closed terminal). The first stops every upload as the window's Stop
// does: no byte goes out after it, the ports close (their lock files go), what
// each port did is told, and the program ends with the request's code. A
// second request ends the program at once, and so does any request once the
// uploads have ended (while the table is written, say).
int uploadToAll(const std::vector<std::string> &ports, const UploadJob &job)
{
    const bool gang = ports.size() > 1;
    std::optional<cli::ProgressBlock> block;
    std::optional<cli::ProgressLine> line;
    if (gang)
        block.emplace(ports);
    else
        line.emplace();
    const auto progressOf = [&](std::size_t i) -> cli::Progress & { return gang ? block->port(i) : *line; };
    const auto settle = [&](std::size_t i, int code) {
        if (gang)
            block->settle(i, code == cli::exitOk ? "Done" : isStopCode(code) ? "Stopped"
                                                                             : "Failed");
    };

    // The ports' threads look at the stop themselves; this loop only lets the
    // next request end the program at once.
    EndRequestWatch watch;
    QEventLoop loop;
    QObject::connect(&watch, &EndRequestWatch::endRequested, &loop, [&watch] { watch.stopCatching(); });
    std::size_t running = ports.size();
    std::vector<PortOutcome> outcomes(ports.size());
    std::vector<std::unique_ptr<QThread>> threads;
    // No thread takes the requests while the uploads run (the ports'
    // threads start with this thread's mask): the system holds one for the
    // program, and the ports' threads see it before their next write,
    // however long this thread waits for a core. This thread looks for it as
    // often as the waits do, and only then takes it.
    EndRequestWatch::keepOffThisThread(true);
    QTimer heldRequests;
    QObject::connect(&heldRequests, &QTimer::timeout, &loop, [&heldRequests] {
        if (EndRequestWatch::takeHeldRequest())
            heldRequests.stop();
    });
    heldRequests.start(kStopLook);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The port is created, used and destroyed on this thread, so its
        // notifiers and the drain wait's event loop belong to it alone.
        threads.emplace_back(QThread::create([&, i] {
            try {
                outcomes[i] = uploadToPort(ports[i], job, progressOf(i));
            } catch (const std::exception &error) {
                progressOf(i).message(stderr, ports[i] + ": Error: " + error.what());
                outcomes[i].exitCode = cli::exitFailure;
            }
            settle(i, outcomes[i].exitCode);
        }));
        // Comes to this thread's loop after the thread has ended.
        QObject::connect(threads.back().get(), &QThread::finished, &loop, [&] {
            if (--running == 0)
                loop.quit();
        });
        threads.back()->start();
        if (!threads.back()->isRunning() && !threads.back()->isFinished()) {
            // Never started, so it never finishes.
            outcomes[i] = noThreadFor(ports[i], progressOf(i));
            settle(i, outcomes[i].exitCode);
            --running;
        }
    }
    if (running > 0)
        loop.exec();
    for (const std::unique_ptr<QThread> &thread : threads)
        thread->wait();
    // One that stopped the uploads and is still held is the stop's own; any
    // after it ends the program at once.
    EndRequestWatch::takeHeldRequest();
    watch.stopCatching();
    EndRequestWatch::keepOffThisThread(false);
    if (gang) {
        block->close();
        printTable(ports, outcomes);
    }
    if (const EndRequest request = job.stop(); request != EndRequest::None)
        return exitCodeOf(request);
    for (const PortOutcome &o : outcomes) {
        if (o.exitCode != cli::exitOk)
            return o.exitCode;
    }
    return cli::exitOk;
}

// The same device named twice would get two uploads over each other.
void refuseRepeatedPorts(const std::vector<std::string> &ports)
{
    std::vector<std::filesystem::path> seen;
    for (const std::string &port : ports) {
        if (port.empty())
            throw cli::UsageError("--port is required");
        // A name without "/" opens /dev/NAME.
        std::error_code ignored;
        const std::filesystem::path path = std::filesystem::weakly_canonical(
            port.find('/') == std::string::npos ? "/dev/" + port : port, ignored);
        if (std::find(seen.begin(), seen.end(), path) != seen.end())
            throw cli::UsageError("--port " + port + " given twice");
        seen.push_back(path);
    }
}

} // namespace

int runUpload(cli::Arguments &args)
{
    // The messages and the table may go to a pipe whose reader stops early
    // (`| head`): the uploads go on, and the ports close as always.
    console::surviveClosedReaders();
    const std::vector<std::string> ports = args.takeValues("--port");
    const std::optional<std::string> baudText = args.takeValue("--baud");
    const std::optional<std::string> flowText = args.takeValue("--flow-control");
    const std::optional<std::string> familyText = args.takeValue("--family");
    const std::optional<std::string> timeoutArg = args.takeValue("--timeout");
    const bool byteProtocol = args.takeFlag("--byte-protocol");
    const bool allowEmpty = args.takeFlag("--allow-empty");
    const std::string file = args.positionals(1, 1).front();
    if (ports.empty())
        throw cli::UsageError("--port is required");
    refuseRepeatedPorts(ports);
    const TBaudRate baud = baudText ? TBaudRate(parseChoice(*baudText, baudRateTexts(), brCustom, "--baud")) : br9600;
    const TFlowControl flow = flowText ? TFlowControl(parseChoice(*flowText, flowControlTexts(), fcCustom, "--flow-control"))
                                       : TComFlowControl().FlowControl();
    const int family = familyText ? cli::parseInt(*familyText, familyNone, familyDsPic, "--family") : familyNone;
    const double seconds = timeoutArg ? parseSeconds(*timeoutArg) : kDefaultTimeoutSeconds;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    // The file first, once for all ports: a bad file never touches a device.
    FirmwareImage image;
    if (const int failed = loadImage(image, file, family))
        return failed;
    if (const int refused = refuseEmptyImage(image, file, allowEmpty))
        return refused;

    // QSerialPort's notifiers and timers want an application object; the
    // waits block in the port, and this thread's loop only watches for the
    // end requests.
    int qtArgc = 1;
    char qtName[] = "corvenna-cli";
    char *qtArgv[] = {qtName, nullptr};
    QCoreApplication application(qtArgc, qtArgv);

    const bootproto::UploadPlan plan(image.FImage);
    const UploadJob job{baud, flow, plan, image.FImage, !byteProtocol, timeout, secondsText(seconds),
                        &EndRequestWatch::requestSoFar};
    return uploadToAll(ports, job);
}
