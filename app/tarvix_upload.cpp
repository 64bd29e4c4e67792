// The handshake and the upload: the receive poll, the greeting wait, and the
// byte-per-request upload with its progress, stop, timeout and clean-up.
#include "tarvix.h"
#include "ui_tarvix.h"

#include "comport.h"
#include "eventpass.h"
#include "openfailure.h"
#include "taskdialog.h"
#include "uploadplan.h"

// ---- the handshake ------------------------------------------------------------

void TTarvix::ReceivePoll(bool processEvents)
{
    const std::uint64_t passes = eventpass::count();
    char c;
    if (ComPort1->readChar(c))
        LastReceived.assign(1, c);
    else
        LastReceived.clear();
    ++PollCount;
    // The receive lamp's notification inside the read usually has let the
    // application catch up already.
    if (processEvents)
        eventpass::runUnlessSince(passes);
    if (LastReceived.empty())
        idlePause();
    else
        m_pauseDebt = std::chrono::nanoseconds::zero();
    if (m_pollObserver)
        m_pollObserver(PollCount);
}

// Each poll that read nothing owes a short pause; waking up costs several
// microseconds of CPU here, so the pauses are taken in lumps. A character
// that arrives ends a lump at once, so nothing waits for it; time slept past
// the lump (timers overshoot) is credited to the next polls.
void TTarvix::idlePause()
{
    using namespace std::chrono;
    if (m_idlePause.count() <= 0)
        return;
    m_pauseDebt += m_idlePause;
    if (m_pauseDebt < IdlePauseLump)
        return;
    const auto start = steady_clock::now();
    ComPort1->waitForReadable(duration_cast<microseconds>(m_pauseDebt));
    m_pauseDebt -= steady_clock::now() - start;
    if (m_pauseDebt < -IdlePauseLump)
        m_pauseDebt = -duration_cast<nanoseconds>(IdlePauseLump);
}

void TTarvix::ButtonConnectClick()
{
    if (ComPort1->connected()) {
        ComPort1->close();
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
    log(QStringLiteral("Waiting MCU response..."));
    ui->ButtonConnect->setText(QStringLiteral("Waiting... Disconnect"));
    ui->ButtonStartBootloader->setEnabled(false);
    PollCount = 0;
    // Events are processed by the receive lamp on every empty read, which is
    // how a second click on the button gets in to end the wait.
    while (ComPort1->connected()) {
        ReceivePoll(false);
        if (PollCount == PollLimit)
            break;
        if (LastReceived.size() == 1 && LastReceived[0] == bootproto::Greeting)
            break;
    }
    if (ComPort1->connected()) {
        if (PollCount == PollLimit) {
            ComPort1->close();
            ui->ButtonConnect->setText(QStringLiteral("Connect"));
            log(QStringLiteral("Disconnected."));
        } else {
            ui->MemoTerminalWindow->clear();
            log(QStringLiteral("Connected."));
            const char reply = bootproto::Reply;
            ComPort1->write(&reply, 1);
            ui->ButtonConnect->setText(QStringLiteral("Disconnect"));
        }
    }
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
    PollCount = 0;
    while (uploadRunning()) {
        ReceivePoll(true);
        if (PollCount == PollLimit)
            break;
        if (LastReceived.size() == 1 && LastReceived[0] == awaited)
            break;
    }
    if (PollCount == PollLimit)
        return wrTimeout;
    if (!uploadRunning())
        return wrStopped;
    return wrReceived;
}

void TTarvix::uploadCleanUp()
{
    ComPort1->close();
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

    setStepButtonsEnabled(false);
    setUploadFlag(1);
    ui->ButtonStartBootloader->setText(QStringLiteral("Stop uploading"));
    const bootproto::UploadPlan plan(Firmware.FImage);
    ui->ProgressBar1->setMaximum(plan.dataProgressMax());
    log(QStringLiteral("Uploading..."));

    TerminalView *terminal = ui->MemoTerminalWindow;
    StepProgressBar *progress = ui->ProgressBar1;
    const qsizetype total = plan.requestCount();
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
                ComPort1->write(&answer, 1);
                terminal->appendByteLine(odd ? TerminalView::OddRequestLine : TerminalView::EvenRequestLine,
                                         std::uint8_t(answer));
            } else {
                ComPort1->write(&answer, 1);
                progress->StepIt();
            }
            continue;
        }
        }
        break;
    }
    // A stop in the data phase still passes through the finishing phase's start.
    if (!finishing)
        startFinishing();

    const bool completed = uploadRunning();
    if (completed)
        log(QStringLiteral("Completed successfully."));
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

