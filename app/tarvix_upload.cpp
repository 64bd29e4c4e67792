// The handshake and the upload: the receive poll, the greeting wait, and the
// byte-per-request upload with its progress, stop, timeout and clean-up.
#include "tarvix.h"
#include "ui_tarvix.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>

#include "comport.h"
#include "eventpass.h"
#include "latencyadvice.h"
#include "layouthold.h"
#include "openfailure.h"
#include "taskdialog.h"
#include "terminalview.h"
#include "uploadplan.h"
#include "uploadtext.h"

// ---- the handshake ------------------------------------------------------------

void TTarvix::ReceivePoll(bool processEvents)
{
    // The character the last poll read has been dealt with by now (answered,
    // or dropped by the wait): the passes held back for it may run.
    m_answerFirst.end();
    if (m_standInPolls > 0) {
        // The descriptor said a moment ago that a read would find nothing.
        --m_standInPolls;
        LastReceived.clear();
        ++PollCount;
        if (m_pollObserver)
            m_pollObserver(PollCount);
        return;
    }
    const std::uint64_t passes = eventpass::count();
    // Until we know what the read brings, its lamp notifications don't
    // process events: a request is answered first, the window repaints after.
    m_answerFirst.begin();
    m_readFirst.end();
    char c;
    if (ComPort1->readChar(c))
        LastReceived.assign(1, c);
    else
        LastReceived.clear();
    ++PollCount;
    if (LastReceived.empty()) {
        m_answerFirst.end();
        // The receive lamp's notification inside the read usually has let
        // the application catch up already.
        if (processEvents)
            eventpass::runUnlessSince(passes);
        idleWait();
    } else {
        m_idleCredit = std::chrono::nanoseconds::zero();
    }
    if (m_pollObserver)
        m_pollObserver(PollCount);
}

// A silent device: rather than read and pass over the events every few
// microseconds, wait in the event loop until something happens: a character
// on the port, a click, a timer, at most IdleWaitLump. Events are handled the
// moment they come and the core sleeps in between. The time waited stands for
// the polls that fit in it (each owes IdlePollPause), which then count
// without a read, so the wait keeps its length and its count of polls.
void TTarvix::idleWait()
{
    using namespace std::chrono;
    if (m_idlePause.count() <= 0)
        return;
    // This poll's own share first; the credit is time already waited.
    m_idleCredit -= m_idlePause;
    if (m_idleCredit >= nanoseconds::zero())
        return;
    const auto start = steady_clock::now();
    // A character that wakes the wait is read and answered before the
    // window repaints for the lamp it lit.
    m_readFirst.begin();
    m_idleTimer->start();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_idleTimer->stop();
    if (ComPort1->waitForReadable(microseconds::zero())) {
        m_idleCredit = nanoseconds::zero();
        return; // still held: the next poll reads at once
    }
    m_readFirst.end();
    // Time inside a handler that ran meanwhile (a modal dialog, say) is no
    // time spent polling: a wait stands for at most two lumps.
    m_idleCredit += std::min<nanoseconds>(steady_clock::now() - start, 2 * IdleWaitLump);
    if (m_idleCredit <= nanoseconds::zero())
        return;
    m_standInPolls = int(m_idleCredit / m_idlePause);
    m_idleCredit -= m_standInPolls * m_idlePause;
}

void TTarvix::endHeldPasses()
{
    m_readFirst.end();
    m_answerFirst.end();
}

void TTarvix::startWait()
{
    PollCount = 0;
    m_standInPolls = 0;
    m_idleCredit = std::chrono::nanoseconds::zero();
}

// The upload goes on as before (the wait for the next request ends it), but
// the history says why the device will not ask again.
void TTarvix::notTaken(const std::string &what)
{
    log(QString::fromStdString(
        bootproto::notTakenText(what, ComPort1->FlowControl, "choose Flow control \"None\" in Change Settings")));
}

void TTarvix::ButtonConnectClick()
{
    // A port error leaves the handler with passes held: give them back.
    const auto release = qScopeGuard([this] {
        m_readFirst.cancel();
        m_answerFirst.cancel();
    });
    if (ComPort1->connected()) {
        ComPort1->close();
        m_blockDevice.reset();
        ui->ButtonConnect->setText(QStringLiteral("Connect"));
        ui->MemoTerminalWindow->clear();
        log(QStringLiteral("Disconnected."));
        return;
    }
    try {
        ComPort1->open();
    } catch (const std::exception &) {
        log(QStringLiteral("Unable to open COM port: ") + ComPort1->Port + QLatin1Char('.'));
        log(openFailureReason(ComPort1->openFailure()));
        return;
    }
    ComPort1->purge();
    m_messages.reset();
    m_blockDevice.reset();
    log(QStringLiteral("Waiting MCU response..."));
    ui->ButtonConnect->setText(QStringLiteral("Waiting... Disconnect"));
    ui->ButtonStartBootloader->setEnabled(false);
    startWait();
    // Events are processed by the receive lamp on every empty read and by
    // the idle waits, which is how a second click on the button gets in to
    // end the wait.
    while (ComPort1->connected()) {
        ReceivePoll(false);
        if (PollCount == PollLimit)
            break;
        if (ComPort1->BlockMode && LastReceived.size() == 1)
            m_messages.feed(LastReceived[0]); // an announcement comes before the "g"
        if (LastReceived.size() == 1 && LastReceived[0] == bootproto::Greeting)
            break;
    }
    if (ComPort1->connected()) {
        if (PollCount == PollLimit) {
            endHeldPasses();
            ComPort1->close();
            ui->ButtonConnect->setText(QStringLiteral("Connect"));
            log(QStringLiteral("Disconnected."));
        } else if (!answerAnnouncedGreeting()) {
            // The device waits for the reply: the terminal and the history
            // take their changes now, and their views catch up after it.
            TerminalView *terminal = ui->MemoTerminalWindow;
            terminal->clearLines();
            const auto showTerminal = qScopeGuard([terminal] { terminal->showPending(); });
            bool taken;
            {
                LayoutHold hold(ui->MemoHistoryWindow);
                hold.appendLine(QStringLiteral("Connected."));
                const char reply = bootproto::Reply;
                taken = ComPort1->write(&reply, 1) == 1;
                // Before the layout and the repaint, not after them.
                ComPort1->giveWay();
            }
            if (!taken)
                notTaken("the reply \"r\"");
            ui->ButtonConnect->setText(QStringLiteral("Disconnect"));
        }
    }
    endHeldPasses(); // the window repaints after the reply, not before
    ui->ButtonStartBootloader->setEnabled(true);
}

// ---- the upload ---------------------------------------------------------------

bool TTarvix::uploadRunning() const { return tag(ui->ButtonStartBootloader) == 1; }

void TTarvix::setUploadFlag(int flag) { setTag(ui->ButtonStartBootloader, flag); }

void TTarvix::setStepButtonsEnabled(bool on)
{
    ui->ButtonConnect->setEnabled(on);
    ui->ButtonSetupPort->setEnabled(on);
    ui->ButtonOpenHex->setEnabled(on);
}

TTarvix::WaitResult TTarvix::waitForRequest(char awaited)
{
    startWait();
    while (uploadRunning()) {
        ReceivePoll(true);
        if (PollCount == PollLimit)
            break;
        if (LastReceived.size() == 1 && LastReceived[0] == awaited)
            break;
    }
    if (PollCount == PollLimit) {
        endHeldPasses();
        return wrTimeout;
    }
    if (!uploadRunning()) {
        endHeldPasses();
        return wrStopped;
    }
    return wrReceived; // events wait until the request has been answered
}

void TTarvix::uploadCleanUp()
{
    ComPort1->close();
    m_blockDevice.reset();
    ui->ButtonConnect->setEnabled(true);
    ui->ButtonConnect->setText(QStringLiteral("Connect"));
    ui->ButtonSetupPort->setEnabled(true);
    ui->ButtonOpenHex->setEnabled(true);
    log(QStringLiteral("Disconnected."));
    ui->ProgressBar1->setPosition(0);
    setUploadFlag(0);
    ui->ButtonStartBootloader->setText(QStringLiteral("Begin uploading"));
    if (ui->CheckBoxClose->isChecked())
        close();
}

// An empty image goes out as only the finishing run, which leaves a device
// whose bootloader erases as it writes without a program; a file that a
// build tool has just emptied loads as one without an error. So the user
// says whether that is meant. Only a click on Yes is: Escape, closing the
// box or No send nothing.
bool TTarvix::emptyUploadWanted()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Upload an empty image?"),
                    QStringLiteral("The image is empty: the file holds no data records.\n\n"
                                   "Uploading it sends only the 511 bytes 0xFF that end an upload, and a "
                                   "bootloader that erases as it writes is left without an application.\n\n"
                                   "Upload the empty image?"),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("EmptyImageQuestion"));
    QPushButton *yes = box.addButton(QMessageBox::Yes);
    box.setDefaultButton(box.addButton(QMessageBox::No));
    box.exec();
    if (box.clickedButton() == yes)
        return true;
    log(QStringLiteral("Not uploaded: the image is empty."));
    return false;
}

void TTarvix::ButtonStartBootloaderClick()
{
    bool refused = false;
    if (!ComPort1->connected()) {
        log(QStringLiteral("Error: Connect first."));
        refused = true;
    }
    // A load that failed or was refused leaves an empty or partial image
    // behind the file panel's name: never send it.
    if (filePanelText() == NoFilesText || !Firmware.complete) {
        log(QStringLiteral("Error: Load HEX file first."));
        refused = true;
    }
    if (refused)
        return;

    if (uploadRunning()) {
        // A stop click, dispatched while the running upload waits.
        setStepButtonsEnabled(true);
        setUploadFlag(0);
        ui->ButtonStartBootloader->setText(QStringLiteral("Begin uploading"));
        return;
    }
    if (Firmware.FImage.empty() && !emptyUploadWanted())
        return;
    if (m_blockDevice) {
        uploadBlocks();
        return;
    }

    const auto release = qScopeGuard([this] {
        m_readFirst.cancel();
        m_answerFirst.cancel();
    });
    // However the upload ends, everything shows as it is.
    const auto showAll = qScopeGuard([this] { setUploadFrames(false); });
    setStepButtonsEnabled(false);
    setUploadFrames(true);
    setUploadFlag(1);
    ui->ButtonStartBootloader->setText(QStringLiteral("Stop uploading"));
    const bootproto::UploadPlan plan(Firmware.FImage);
    ui->ProgressBar1->setMaximum(plan.dataProgressMax());
    log(QStringLiteral("Uploading..."));

    TerminalView *terminal = ui->MemoTerminalWindow;
    StepProgressBar *progress = ui->ProgressBar1;
    const qsizetype total = plan.requestCount();
    bootproto::LatencyAdvice latency(*ComPort1, total);
    bool finishing = false;
    auto startFinishing = [&] {
        finishing = true;
        log(QStringLiteral("Finishing..."));
        progress->setPosition(0);
        progress->setMaximum(bootproto::UploadPlan::finishingProgressMax());
    };
    for (qsizetype i = 0; i < total && uploadRunning(); ++i) {
        if (i == plan.imageLength())
            startFinishing();
        const char request = bootproto::UploadPlan::requestFor(i);
        switch (waitForRequest(request)) {
        case wrTimeout:
            setUploadFrames(false);
            log(QStringLiteral("Error: Timeout waiting for MCU."));
            uploadCleanUp();
            return;
        case wrStopped:
            break;
        case wrReceived: {
            const char answer = char(plan.answerFor(i));
            if (!finishing) {
                const bool odd = request == bootproto::OddRequest;
                if (odd)
                    progress->StepIt();
                // The terminal lists what went out, not what was meant to.
                if (ComPort1->write(&answer, 1) == 1)
                    terminal->appendByteLine(odd ? TerminalView::OddRequestLine : TerminalView::EvenRequestLine,
                                             std::uint8_t(answer));
                else
                    notTaken(bootproto::byteText(plan, i));
            } else {
                if (ComPort1->write(&answer, 1) != 1)
                    notTaken(bootproto::byteText(plan, i));
                progress->StepIt();
            }
            for (const std::string &line : latency.requestCame(i))
                log(QString::fromStdString(line));
            endHeldPasses();
            continue;
        }
        }
        break;
    }
    // A stop in the data phase still passes through the finishing phase's start.
    if (!finishing)
        startFinishing();
    setUploadFrames(false);

    const bool completed = uploadRunning();
    if (completed)
        log(QStringLiteral("Completed successfully."));
    finishWithDialog(completed);
}

void TTarvix::finishWithDialog(bool completed)
{
    ui->ButtonStartBootloader->setText(QStringLiteral("Begin uploading"));
    const QString quoted = QLatin1Char('"') + OpenDialog1.FileName + QLatin1Char('"');
    AdvTaskDialog1->Title = completed ? QStringLiteral("Success") : QStringLiteral("Upload stopped");
    if (completed) {
        AdvTaskDialog1->Content = QStringLiteral("Uploading program has finished.");
        AdvTaskDialog1->ExpandedText = QStringLiteral("Uploading program ") + quoted + QStringLiteral(" has finished with success.");
    } else {
        AdvTaskDialog1->Content = QStringLiteral("Uploading program was aborted.");
        AdvTaskDialog1->ExpandedText = QStringLiteral("Uploading program ") + quoted + QStringLiteral(" was aborted.");
    }
    AdvTaskDialog1->Execute(this);
    uploadCleanUp();
}
