// The block mode: with our own bootloader, which announces it before each
// greeting, the connect answers "F" and the upload sends the image in
// checked flash pages that the device asks for, and ends with the device's
// own account of what its flash holds. Every other device, and every device
// while the setup dialog's switch is off, gets the byte protocol.
#include "tarvix.h"
#include "ui_tarvix.h"

#include <QScopeGuard>

#include "blocktext.h"
#include "comport.h"
#include "stepprogressbar.h"
#include "terminalview.h"

using blockmode::DeviceMessage;

namespace {

QString fromStd(const std::string &text) { return QString::fromStdString(text); }

// The terminal's lines for what went to the device, short enough for its
// narrow panel: "start: 6,000 bytes", then "block 28/47 at 0x0D80" for
// each block, "... again" for one the device asked for once more.
QString startLine(const blockmode::BlockUpload &upload)
{
    const long long length = upload.imageLength();
    return QStringLiteral("start: ") + fromStd(blockmode::withThousands(length))
           + (length == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
}

QString blockLine(const blockmode::BlockUpload &upload, long long index, bool again)
{
    return QStringLiteral("block %1/%2 at 0x%3%4")
        .arg(index + 1)
        .arg(upload.blockCount())
        .arg(QString::number(index * upload.pageSize(), 16).toUpper().rightJustified(4, QLatin1Char('0')),
             again ? QStringLiteral(" again") : QString());
}

} // namespace

// ---- the connect --------------------------------------------------------------

bool TTarvix::answerAnnouncedGreeting()
{
    if (!ComPort1->BlockMode)
        return false;
    // The greeting is the last message the wait's characters made.
    std::optional<DeviceMessage> greeting;
    while (std::optional<DeviceMessage> message = m_messages.next())
        greeting = message;
    if (!greeting || greeting->kind != DeviceMessage::AnnouncedGreeting)
        return false;

    TerminalView *terminal = ui->MemoTerminalWindow;
    terminal->clearLines();
    const auto showTerminal = qScopeGuard([terminal] { terminal->showPending(); });
    blockmode::GreetingReply replies(true);
    blockmode::DeviceInfo device = greeting->info;
    while (replies.replyTo(*greeting) == blockmode::FastReply) {
        sendFastReply();
        greeting = waitForReady();
        if (!ComPort1->connected())
            return true; // "Waiting... Disconnect" was clicked meanwhile
        if (!greeting) {
            endHeldPasses();
            log(fromStd(blockmode::notReadyText(
                {}, "turn off \"Fast uploads with Corvenna's bootloader\" in Change Settings")));
            ComPort1->close();
            ui->ButtonConnect->setText(QStringLiteral("Connect"));
            log(QStringLiteral("Disconnected."));
            return true;
        }
        if (greeting->kind == DeviceMessage::Ready) {
            m_blockDevice = device;
            log(fromStd(blockmode::connectedText(device)));
            ui->ButtonConnect->setText(QStringLiteral("Disconnect"));
            return true;
        }
        // The device greets again: it missed the "F".
        if (greeting->kind == DeviceMessage::AnnouncedGreeting)
            device = greeting->info;
    }
    return false; // this greeting gets "r"
}

void TTarvix::sendFastReply()
{
    const char reply = blockmode::FastReply;
    const bool taken = ComPort1->write(&reply, 1) == 1;
    ComPort1->giveWay();
    endHeldPasses();
    if (!taken)
        notTaken("the reply \"F\"");
}

std::optional<DeviceMessage> TTarvix::waitForReady()
{
    startWait();
    while (ComPort1->connected()) {
        ReceivePoll(false);
        if (PollCount == PollLimit)
            break;
        if (LastReceived.size() != 1)
            continue;
        m_messages.feed(LastReceived[0]);
        while (std::optional<DeviceMessage> message = m_messages.next()) {
            switch (message->kind) {
            case DeviceMessage::Ready:
            case DeviceMessage::Greeting:
            case DeviceMessage::AnnouncedGreeting:
                return message;
            default:
                break; // nothing else belongs here
            }
        }
    }
    return std::nullopt;
}

// ---- the upload ---------------------------------------------------------------

TTarvix::WaitResult TTarvix::waitForMessage(DeviceMessage &message, int limit)
{
    startWait();
    while (uploadRunning()) {
        // First what the characters read so far have made: one character
        // may finish more than one message.
        if (std::optional<DeviceMessage> next = m_messages.next()) {
            message = *next;
            return wrReceived; // events wait until the message has been answered
        }
        ReceivePoll(true);
        if (PollCount == limit)
            break;
        if (LastReceived.size() == 1)
            m_messages.feed(LastReceived[0]);
    }
    endHeldPasses();
    return PollCount == limit ? wrTimeout : wrStopped;
}

void TTarvix::uploadBlocks()
{
    blockmode::BlockUpload upload(Firmware.FImage, m_blockDevice->pageSize);
    if (!upload.fits(*m_blockDevice)) {
        // Refused like a missing file: nothing sent, still connected.
        log(fromStd(blockmode::tooLargeText(upload.imageLength(), *m_blockDevice)));
        return;
    }
    const auto release = qScopeGuard([this] {
        m_readFirst.cancel();
        m_answerFirst.cancel();
    });
    const auto showAll = qScopeGuard([this] { setUploadFrames(false); });
    setStepButtonsEnabled(false);
    setUploadFrames(true);
    setUploadFlag(1);
    ui->ButtonStartBootloader->setText(QStringLiteral("Stop uploading"));
    StepProgressBar *progress = ui->ProgressBar1;
    TerminalView *terminal = ui->MemoTerminalWindow;
    // The bar counts the image's bytes in the blocks gone out.
    progress->setMaximum(int(upload.imageLength()));
    log(QStringLiteral("Uploading..."));

    const auto start = upload.startCommand();
    if (ComPort1->write(reinterpret_cast<const char *>(start.data()), qsizetype(start.size())) != qsizetype(start.size()))
        notTaken("the start of the upload");
    terminal->appendTextLine(startLine(upload));

    long long lastBlock = -1;
    // A confirmation's shape whose check failed: the device's own, damaged
    // on the line (it says nothing after it), or noise that took the shape
    // of one (a real message follows soon).
    bool damagedConfirmation = false;
    auto fail = [&](const std::string &text) {
        setUploadFrames(false);
        if (upload.resends() > 0)
            log(fromStd(blockmode::resendText(upload.resends())));
        log(fromStd(text));
        uploadCleanUp();
    };
    for (;;) {
        DeviceMessage message;
        switch (waitForMessage(message, damagedConfirmation ? DamagedConfirmationWait : PollLimit)) {
        case wrTimeout:
            return fail(damagedConfirmation ? blockmode::damagedConfirmationText()
                                            : blockmode::silenceText(upload, lastBlock, {}));
        case wrStopped:
            setUploadFrames(false);
            return finishWithDialog(false);
        case wrReceived:
            break;
        }
        switch (message.kind) {
        case DeviceMessage::Request: {
            const long long resendsBefore = upload.resends();
            const std::vector<std::uint8_t> block = upload.answer(message.index);
            if (block.empty()) {
                endHeldPasses();
                continue; // no block of this image: noise that passed the check
            }
            if (ComPort1->write(reinterpret_cast<const char *>(block.data()), qsizetype(block.size()))
                != qsizetype(block.size()))
                notTaken(blockmode::blockText(upload, message.index));
            lastBlock = message.index;
            terminal->appendTextLine(blockLine(upload, message.index, upload.resends() > resendsBefore));
            progress->setPosition(int(upload.bytesSent()));
            endHeldPasses();
            continue;
        }
        case DeviceMessage::Confirmation:
            if (!upload.confirms(message))
                return fail(blockmode::disagreementText(message, upload));
            setUploadFrames(false);
            if (upload.resends() > 0)
                log(fromStd(blockmode::resendText(upload.resends())));
            log(fromStd(blockmode::verifiedText(upload.imageLength())));
            return finishWithDialog(true);
        case DeviceMessage::DamagedConfirmation:
            damagedConfirmation = true;
            endHeldPasses();
            continue;
        case DeviceMessage::Error:
            return fail(blockmode::deviceErrorText(message.code));
        case DeviceMessage::AnnouncedGreeting:
            return fail(blockmode::startedOverText(upload, lastBlock));
        case DeviceMessage::Greeting:
        case DeviceMessage::Ready:
            // A lone "g" is line noise (our device, started over, announces
            // itself before it greets); a second ready message changes nothing.
            endHeldPasses();
            continue;
        }
    }
}
