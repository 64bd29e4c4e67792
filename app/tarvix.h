// The main window: the four steps (set up the port, connect, choose the HEX
// file, upload), the history and terminal logs, the signal lamps and the
// activity panel. It owns every component and runs all of the program's
// logic in its handlers, each inside one guard that shows escaped errors in
// the program's error box.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockmode.h"

#include "comled.h"
#include "eventpass.h"
#include "formstorage.h"
#include "hexloader.h"
#include "opendialog.h"

class OfficeStatusBar;
class QPainter;
class QTimer;
class TComPort;
class TaskDialog;

namespace Ui {
class Tarvix;
}

// A wait gives up after this many receive polls.
constexpr int PollLimit = 0x50000;
// After a damaged confirmation the block mode listens this long (about a
// second and a half) for a real message before it says so.
constexpr int DamagedConfirmationWait = PollLimit / 8;

class TTarvix : public QWidget, public StoredForm {
    Q_OBJECT
public:
    struct StartOptions {
        QStringList arguments; // without the program name; the first may name a HEX file
        QString exePath;       // the program file, for the title's version; default: the running program
        QString settingsPath;  // default: SettingsLocation::forThisProgram()
        // The ports present, for the check at show; default: ListSerialPorts.
        std::function<void(QStringList &ports, const QString &currentPort)> listPorts;
    };

    explicit TTarvix(const StartOptions &options = {}, QWidget *parent = nullptr);
    ~TTarvix() override;

    // The session is ending (a logoff or shutdown): the settings are taken
    // and written now, since the system may end the program before the
    // window closes.
    void commitSettings();

    // The components the window owns.
    TComPort *ComPort1;
    TComLed *ComLedConnect;
    TComLed *ComLedRx;
    TComLed *ComLedTx;
    QTimer *Timer1;
    TOpenDialog OpenDialog1;
    TaskDialog *AdvTaskDialog1;
    FormStorage Storage;

    // The firmware image of the last load.
    FirmwareImage Firmware;

    // The receive poll's state, shared by every wait.
    std::string LastReceived;
    int PollCount = 0;

    // Handlers.
    void FormCreate();
    void FormShow();
    void ButtonSetupPortClick();
    void ButtonConnectClick();
    void ButtonOpenHexClick();
    void ButtonStartBootloaderClick();
    void AdvGlowButton1Click();
    void Timer1Timer();
    void ComLedConnectChange(TComLed *Sender, TLedState State);
    void ComLedRxChange(TComLed *Sender, TLedState State);
    void ComLedTxChange(TComLed *Sender, TLedState State);
    void StatusBar1DrawPanel(OfficeStatusBar *StatusBar, int Panel, const QRect &Rect, QPainter *Canvas);
    // Dropped files, in their order (the platform's drop message).
    void WMDropFiles(const QStringList &paths);

    // Loads a HEX file into the image; shows the checksum warning. Throws on a load error.
    void LoadHexFile(const QString &FileName);

    // The file panel's text until a HEX file has been chosen.
    static const QString NoFilesText;
    // What a poll that read nothing costs in time: 327,680 idle polls last
    // about eleven seconds. The time is spent waiting in the event loop, at
    // most IdleWaitLump at a time, each wait standing for the polls that fit
    // in it, so an idle wait leaves the core free; a character, a click or a
    // timer that comes ends a wait at once.
    static constexpr std::chrono::microseconds IdlePollPause{32};
    static constexpr std::chrono::milliseconds IdleWaitLump{20};

    // How often the window shows an upload's progress: each frame is one
    // repaint of the lamps, the terminal and the progress bar together,
    // which on a real display costs about a millisecond the device waits for.
    static constexpr std::chrono::milliseconds UploadFrame{50};

    // The text of the file panel, and the width the window collapses to.
    QString filePanelText() const;
    int collapsedWidth() const;

    // Tests and benchmarks may change the pause (0: none).
    void setIdlePollPause(std::chrono::microseconds pause)
    {
        m_idlePause = pause;
        startWait();
    }
    // Called after every poll with the poll count (tests use it to act at an exact poll).
    void setPollObserver(std::function<void(int)> observer) { m_pollObserver = std::move(observer); }
    // Called with the file's name right before the loader reads it (after
    // the checks that chose it), for tests that change the file there.
    void setLoadObserver(std::function<void(const QString &)> observer) { m_loadObserver = std::move(observer); }

    // StoredForm: what the settings storage reads and writes.
    TComPortSettings &comPortSettings() override;
    int familyIndex() const override;
    void setFamilyIndex(int index) override;
    bool closeWhenFinished() const override;
    void setCloseWhenFinished(bool checked) override;
    QString dialogInitialDir() const override { return OpenDialog1.InitialDir; }
    void setDialogInitialDir(const QString &dir) override { OpenDialog1.InitialDir = dir; }
    QString dialogFileName() const override { return OpenDialog1.FileName; }
    // A name written by an earlier version may have "/" on Windows.
    void setDialogFileName(const QString &file) override { OpenDialog1.FileName = QDir::toNativeSeparators(file); }
    QRect normalRect() const override;
    void moveNormalTopLeft(const QPoint &topLeft) override;
    int showCmd() const override;
    void applyShowCmd(int state) override;
    QSize screenSize() const override;
    int pixelsPerInch() const override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum WaitResult { wrTimeout,
                      wrStopped,
                      wrReceived };

    // Runs one handler inside the error guard; a close that came meanwhile
    // takes effect when the outermost handler has returned.
    template <typename F> void handle(F &&f);
    // Small pieces of state live in a control's "Tag", as designed.
    static int tag(const QObject *o);
    static void setTag(QObject *o, int value);
    void connectHandlers();

    void log(const QString &line);
    // Says in the history that the device didn't take `what` ("the reply \"r\"", an image byte).
    void notTaken(const std::string &what);
    // The last completed load's summary, said once after its "Opened:" line.
    void logLoadSummary();
    void setFilePanel(const QString &path);
    void openHexAtStart(const QString &path, bool logBeforeLoad);
    void portCheck();
    void updatePortLabels();
    bool uploadRunning() const;
    void setUploadFlag(int flag);
    void setStepButtonsEnabled(bool on);

    void placeFrameWhenKnown(int triesLeft);
    struct Lamp {
        QPointer<QWidget> onImage; // the green image over the red one
        bool wanted = false;       // as the last notification left it
    };
    void showLamp(Lamp &lamp, TLedState state);
    void showWantedLamps();
    // While an upload runs, the lamps, the terminal and the progress bar
    // show their changes together, once a frame.
    void setUploadFrames(bool on);
    void showUploadFrame();

    // ---- the block mode, agreed at the connect with a device that announces it ----
    // Called at the greeting: takes the connect over and returns true when
    // the device announced the block mode and the port allows it; false when
    // the greeting gets the byte protocol's "r" (also after the device
    // missed "F" too often).
    bool answerAnnouncedGreeting();
    void sendFastReply();
    // After "F": the device's ready message, a repeated greeting (it missed
    // "F"), or nothing within the poll limit.
    std::optional<blockmode::DeviceMessage> waitForReady();
    void uploadBlocks();
    // The device's next message, within `limit` polls.
    WaitResult waitForMessage(blockmode::DeviceMessage &message, int limit = PollLimit);
    // The end of a completed or stopped upload: the dialog, then the clean-up.
    void finishWithDialog(bool completed);

    void ReceivePoll(bool processEvents);
    void startWait();
    void idleWait();
    void endHeldPasses();
    WaitResult waitForRequest(char awaited);
    void uploadCleanUp();
    // Asks before an empty image goes out; false when the user said no.
    bool emptyUploadWanted();

    std::unique_ptr<Ui::Tarvix> ui;
    StartOptions m_options;
    QByteArray m_committedText; // what commitSettings() wrote, "" when it didn't
    std::chrono::microseconds m_idlePause;
    // Polls still covered by the last idle wait, and waited time not yet
    // given to polls.
    int m_standInPolls = 0;
    std::chrono::nanoseconds m_idleCredit{0};
    // Held from a poll that read a character until it has been answered,
    // and from a wait that a character ended until the poll reads it.
    eventpass::Deferral m_answerFirst;
    eventpass::Deferral m_readFirst;
    QTimer *m_idleTimer;
    std::function<void(int)> m_pollObserver;
    std::function<void(const QString &)> m_loadObserver;
    int m_handlerDepth = 0;
    bool m_closeRequested = false;
    bool m_shownOnce = false;
    bool m_minimizeAfterShow = false;
    QPoint m_framePosition;
    QStringList m_loadSummary;
    Lamp m_lamps[3]; // by TLedSignal
    QTimer *m_lampFrame;
    QTimer *m_uploadFrame;
    // What the device sent since the connect's purge, as its messages.
    blockmode::MessageReader m_messages;
    // Set while the block mode is agreed: what the device said it is.
    std::optional<blockmode::DeviceInfo> m_blockDevice;
};
