#include "tarvix.h"
#include "ui_tarvix.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "comport.h"
#include "comsetupdialog.h"
#include "errorbox.h"
#include "eventpass.h"
#include "fileversion.h"
#include "hexfilechoice.h"
#include "hostsystem.h"
#include "inifile.h"
#include "loadsummary.h"
#include "serialports.h"
#include "taskdialog.h"
#include "uploadplan.h"

namespace {
constexpr int kFullWidthNone = -1;
constexpr int kSlideStep = 20;
constexpr int kDropPathLimit = 259;
const QColor kGroupColor(250, 250, 250);         // 16448250
const QColor kTerminalGroupColor(220, 220, 220); // 14474460

// The designed fonts are Windows fonts; use the nearest installed ones.
void addFontFallbacks()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Tahoma and Verdana are narrow for their height; a condensed face keeps
    // the designed texts inside their designed boxes.
    const QStringList sans{QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                           QStringLiteral("Arial"), QStringLiteral("Sans Serif")};
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), sans);
    QFont::insertSubstitutions(QStringLiteral("Verdana"), sans);
    QFont::insertSubstitutions(QStringLiteral("Impact"),
                               {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow"),
                                QStringLiteral("Arial Narrow"), QStringLiteral("Sans Serif")});
}
} // namespace

TTarvix::TTarvix(const StartOptions &options, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      ComPort1(new TComPort(this)),
      ComLedConnect(new TComLed(lsConn, this)),
      ComLedRx(new TComLed(lsRx, this)),
      ComLedTx(new TComLed(lsTx, this)),
      Timer1(new QTimer(this)),
      AdvTaskDialog1(new TaskDialog(this)),
      ui(new Ui::Tarvix),
      m_options(options),
      m_idlePause(IdlePollPause)
{
    addFontFallbacks();
    if (m_options.exePath.isEmpty())
        m_options.exePath = QCoreApplication::applicationFilePath();
    SettingsLocation settings{m_options.settingsPath, false};
    if (settings.filePath.isEmpty())
        settings = SettingsLocation::forThisProgram();
    m_options.settingsPath = settings.filePath;
    if (!m_options.listPorts)
        m_options.listPorts = [](QStringList &ports, const QString &current) { ListSerialPorts(ports, current); };

    ui->setupUi(this);
    moveNormalTopLeft(QPoint(234, 120)); // the designed place; the window is not centred
    setFixedSize(width(), height());
    setTag(this, kFullWidthNone);
    setTag(ui->AdvGlowButton1, 0);
    setTag(ui->ButtonStartBootloader, 0);
    m_lamps[lsConn].onImage = ui->ConnectedOn;
    m_lamps[lsRx].onImage = ui->RxOn;
    m_lamps[lsTx].onImage = ui->TxOn;
    ui->StatusBar1->addPanel(416, NoFilesText);
    ui->ProgressBar1->setStep(7);
    ui->ProgressBar1->setPosition(0);
    ui->MemoHistoryWindow->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ui->MemoHistoryWindow->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    Timer1->setInterval(15);
    m_lampFrame = new QTimer(this);
    m_lampFrame->setSingleShot(true);
    m_lampFrame->setInterval(16);
    connect(m_lampFrame, &QTimer::timeout, this, [this] { handle([this] { showWantedLamps(); }); });
    m_uploadFrame = new QTimer(this);
    m_uploadFrame->setInterval(UploadFrame);
    connect(m_uploadFrame, &QTimer::timeout, this, [this] { handle([this] { showUploadFrame(); }); });
    // Only wakes an idle wait; its timeout needs no handler.
    m_idleTimer = new QTimer(this);
    m_idleTimer->setSingleShot(true);
    m_idleTimer->setTimerType(Qt::PreciseTimer);
    m_idleTimer->setInterval(IdleWaitLump);
    AdvTaskDialog1->Title = QStringLiteral("Success");
    AdvTaskDialog1->Instruction = QStringLiteral("Reset MCU.");
    AdvTaskDialog1->Content = QStringLiteral("Downloading program has finished.");
    AdvTaskDialog1->ExpandControlText = QStringLiteral("Hide details");
    AdvTaskDialog1->CollapsControlText = QStringLiteral("Show details");

    ComLedConnect->setComPort(ComPort1);
    ComLedRx->setComPort(ComPort1);
    ComLedTx->setComPort(ComPort1);
    connectHandlers();

    // The settings file is read after the components exist and before the
    // creation handler, so FormCreate sees the designed values.
    handle([this, &settings] { Storage.LoadSettingsFile(settings); });
    handle([this] { FormCreate(); });
}

TTarvix::~TTarvix()
{
    if (!Storage.saved())
        handle([this] { Storage.SaveSettings(*this); });
    // The lamps' images go first, so the lamps' last "off" reaches no image;
    // then the lamps, then the port, which closes without reaching a lamp.
    delete ui->AdvPanel1;
    delete ComLedConnect;
    delete ComLedRx;
    delete ComLedTx;
    delete ComPort1;
    // When the file holds what a commit wrote, it is not written again: the
    // session is ending, and the system may end the program at any moment,
    // which would leave a half-written copy beside it.
    if (m_committedText.isEmpty() || Storage.iniFile().toText() != m_committedText)
        Storage.WriteSettingsFile();
    LastReceived.clear();
}

void TTarvix::commitSettings()
{
    handle([this] { Storage.SaveSettings(*this); });
    if (Storage.WriteSettingsFile())
        m_committedText = Storage.iniFile().toText();
}

template <typename F> void TTarvix::handle(F &&f)
{
    ++m_handlerDepth;
    guardedCall(this, std::forward<F>(f));
    --m_handlerDepth;
    if (m_handlerDepth == 0 && m_closeRequested) {
        m_closeRequested = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void TTarvix::connectHandlers()
{
    auto click = [this](QAbstractButton *button, void (TTarvix::*handler)()) {
        connect(button, &QAbstractButton::clicked, this, [this, handler] { handle([this, handler] { (this->*handler)(); }); });
    };
    click(ui->ButtonSetupPort, &TTarvix::ButtonSetupPortClick);
    click(ui->ButtonConnect, &TTarvix::ButtonConnectClick);
    click(ui->ButtonOpenHex, &TTarvix::ButtonOpenHexClick);
    click(ui->ButtonStartBootloader, &TTarvix::ButtonStartBootloaderClick);
    click(ui->AdvGlowButton1, &TTarvix::AdvGlowButton1Click);
    connect(Timer1, &QTimer::timeout, this, [this] { handle([this] { Timer1Timer(); }); });
    auto lamp = [this](TComLed *led, void (TTarvix::*handler)(TComLed *, TLedState)) {
        connect(
            led, &TComLed::Change, this,
            [this, handler](TComLed *sender, TLedState state) { handle([&] { (this->*handler)(sender, state); }); },
            Qt::DirectConnection);
    };
    lamp(ComLedConnect, &TTarvix::ComLedConnectChange);
    lamp(ComLedRx, &TTarvix::ComLedRxChange);
    lamp(ComLedTx, &TTarvix::ComLedTxChange);
    connect(ui->StatusBar1, &OfficeStatusBar::drawPanel, this, &TTarvix::StatusBar1DrawPanel, Qt::DirectConnection);
}

const QString TTarvix::NoFilesText = QStringLiteral(": No files opened.");

int TTarvix::tag(const QObject *o) { return o->property("Tag").toInt(); }
void TTarvix::setTag(QObject *o, int value) { o->setProperty("Tag", value); }

// ---- start-up, show, close ----------------------------------------------

int TTarvix::collapsedWidth() const { return ui->AdvGroupBox3->x() + ui->AdvGroupBox3->width() + 6; }

void TTarvix::FormCreate()
{
    setAcceptDrops(true);
    setTag(this, width());
    setFixedWidth(collapsedWidth());
    ui->RadioGroupPICFamily->hide();
    ui->MCUComboBox->clear();
    ui->MCUComboBox->addItem(QStringLiteral("<P align=\"center\">AVR</P>"));
    ui->MCUComboBox->setCurrentIndex(0);
    ui->RadioGroupPICFamily->setItemIndex(-1);
    setWindowTitle(windowTitle() + QStringLiteral(" v") + FileVersionText(m_options.exePath));
    if (!m_options.arguments.isEmpty())
        openHexAtStart(m_options.arguments.constFirst(), false);
}

void TTarvix::FormShow()
{
    openHexAtStart(OpenDialog1.FileName, true);
    ui->AdvReflectionLabel1->hide();
    StyledGroupBox *const boxes[] = {ui->AdvGroupBox1, ui->AdvGroupBox2, ui->AdvGroupBox3,
                                     ui->AdvGroupBox4, ui->AdvGroupBox5, ui->AdvGroupBox6,
                                     ui->AdvGroupBox7, ui->AdvGroupBox8, ui->AdvGroupBox9};
    for (StyledGroupBox *box : boxes)
        box->setColor(box == ui->AdvGroupBox2 ? kTerminalGroupColor : kGroupColor);
    for (StyledGroupBox *box : boxes)
        box->setParentBackground(false);
    for (StyledGroupBox *box : boxes)
        box->setParentColor(false);
    for (StyledGroupBox *box : boxes)
        box->setTransparent(false);
    for (StyledGroupBox *box : boxes)
        box->setBordered(false);
    portCheck();
    updatePortLabels();
}

// The command-line way (panel, load, then the line) and the remembered-file
// way (panel, line, then the load).
void TTarvix::openHexAtStart(const QString &given, bool logBeforeLoad)
{
    const QString path = QDir::toNativeSeparators(given);
    if (path.isEmpty() || !isHexFileCandidate(path))
        return;
    setFilePanel(path);
    if (logBeforeLoad)
        log(QStringLiteral("Opened: ") + path);
    LoadHexFile(path);
    if (!logBeforeLoad)
        log(QStringLiteral("Opened: ") + path);
    logLoadSummary();
}

void TTarvix::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    handle([this] { Storage.RestoreSettings(*this); });
    handle([this] { FormShow(); });
    placeFrameWhenKnown(8);
    if (m_minimizeAfterShow) {
        m_minimizeAfterShow = false;
        QTimer::singleShot(0, this, [this] { showMinimized(); });
    }
}

void TTarvix::closeEvent(QCloseEvent *event)
{
    // Also after a commit: a logoff may have been called off since, and the
    // window changed.
    if (!Storage.saved() || !m_committedText.isEmpty())
        handle([this] { Storage.SaveSettings(*this); });
    if (m_handlerDepth > 0) {
        // A handler (an upload, a wait) is still running: it runs on to its
        // end with the window on screen, and the close follows.
        m_closeRequested = true;
        event->ignore();
        return;
    }
    // The window is the program's only one: closing it ends the program.
    event->accept();
}

void TTarvix::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The status bar is aligned to the bottom and spans the window.
    ui->StatusBar1->setGeometry(0, height() - 19, width(), 19);
}

// ---- logs and the file panel ----------------------------------------------

void TTarvix::log(const QString &line) { ui->MemoHistoryWindow->appendPlainText(line); }

void TTarvix::logLoadSummary()
{
    for (const QString &line : std::exchange(m_loadSummary, {}))
        log(line);
}

QString TTarvix::filePanelText() const { return ui->StatusBar1->panelText(0); }

void TTarvix::setFilePanel(const QString &path)
{
    const QFontMetrics metrics(ui->StatusBar1->font());
    const int maxWidth = ui->StatusBar1->width() - metrics.horizontalAdvance(QLatin1Char('W'));
    ui->StatusBar1->setPanelText(
        0, FitPathToWidth(QStringLiteral(": ") + path, maxWidth,
                          [&metrics](const QString &text) { return metrics.horizontalAdvance(text); }));
}

void TTarvix::StatusBar1DrawPanel(OfficeStatusBar *StatusBar, int Panel, const QRect &Rect, QPainter *Canvas)
{
    Canvas->setPen(StatusBar->palette().color(QPalette::WindowText));
    QFont font = Canvas->font();
    font.setFamily(StatusBar->font().family());
    Canvas->setFont(font);
    Canvas->fillRect(Rect, Canvas->brush());
    Canvas->save();
    Canvas->setClipRect(Rect);
    const QFontMetrics metrics(font);
    Canvas->drawText(Rect.left() + 2, Rect.top() + 4 + metrics.ascent(), StatusBar->panelText(Panel));
    Canvas->restore();
}

// ---- the HEX file -----------------------------------------------------------

void TTarvix::LoadHexFile(const QString &FileName)
{
    const std::string path = hostsys::systemName(FileName);
    m_loadSummary.clear();
    if (m_loadObserver)
        m_loadObserver(FileName);
    const HexLoadResult result = ::LoadHexFile(Firmware, path, familyIndex());
    if (result.status == HexLoadResult::FileMissing) {
        // Every way here has just found the file; it has gone since (or is
        // a folder now). A failed load: the old image must not stay behind
        // the new name.
        Firmware = FirmwareImage();
        throw HexLoadError(fileMissingText(path));
    }
    if (Firmware.complete) {
        for (const std::string &line : loadSummaryLines(Firmware, familyIndex()))
            m_loadSummary << QString::fromStdString(line);
    }
    if (result.status == HexLoadResult::ChecksumFailed) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                        hostsys::fromSystemName(checksumWarningText(result.checksumLine, path, result.plainFile)),
                        QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("ChecksumWarning"));
        box.exec();
    }
}

void TTarvix::ButtonOpenHexClick()
{
    if (!OpenDialog1.Execute(this))
        return;
    const QString F = OpenDialog1.FileName;
    if (isHexFileCandidate(F)) {
        setFilePanel(F);
        LoadHexFile(F);
        log(QStringLiteral("Opened: ") + F);
        logLoadSummary();
    } else {
        log(hostsys::fromSystemName(fileMissingText(hostsys::systemName(F))));
    }
}

void TTarvix::WMDropFiles(const QStringList &paths)
{
    if (uploadRunning())
        return;
    for (const QString &dropped : paths) {
        const QString path = dropped.left(kDropPathLimit);
        if (!isHexFileCandidate(path))
            continue;
        log(QStringLiteral("Opened: ") + path);
        setFilePanel(path);
        LoadHexFile(path);
        logLoadSummary();
        return;
    }
}

void TTarvix::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TTarvix::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TTarvix::dropEvent(QDropEvent *event)
{
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(QDir::toNativeSeparators(url.toLocalFile()));
    }
    event->acceptProposedAction();
    handle([this, paths] { WMDropFiles(paths); });
}

// ---- the port settings ------------------------------------------------------

void TTarvix::updatePortLabels()
{
    // The port's box is the value column, from the baud rate's left edge to
    // a clear gap before the button beside it: the designed 34 pixels don't
    // hold "ttyACM0" in the fonts Linux has. A longer name (a simulator's
    // pty, a by-id link) is elided inside the box with its end, its most
    // telling part, in view; the whole name is the tooltip.
    constexpr int clearOfButton = 6;
    QLabel *port = ui->JvLabel6;
    const int left = ui->JvLabel7->x();
    const int room = ui->ButtonSetupPort->x() - left - clearOfButton;
    const QFontMetrics metrics(port->font());
    port->setGeometry(left, port->y(), room, port->height());
    port->setText(metrics.horizontalAdvance(ComPort1->Port) <= room
                      ? ComPort1->Port
                      : metrics.elidedText(ComPort1->Port, Qt::ElideLeft, room));
    port->setToolTip(ComPort1->Port);
    ui->JvLabel7->setText(BaudRateText(ComPort1->BaudRate));
}

void TTarvix::portCheck()
{
    QStringList ports;
    m_options.listPorts(ports, ComPort1->Port);
    for (const QString &port : ports) {
        if (port.compare(ComPort1->Port, Qt::CaseInsensitive) == 0)
            return;
    }
    log(QStringLiteral("Unknown COM port: ") + ComPort1->Port + QLatin1Char('.'));
    ComPort1->Port = ports.isEmpty() ? QString() : ports.constFirst();
    log(QStringLiteral("COM port set to: ") + ComPort1->Port + QLatin1Char('.'));
}

void TTarvix::ButtonSetupPortClick()
{
    if (ComPort1->connected()) {
        log(QStringLiteral("Disconnect first."));
        return;
    }
    RunPortSetupDialog(*ComPort1);
    updatePortLabels();
    log(QStringLiteral("Setup: Port ") + ComPort1->Port + QLatin1Char('.'));
}

// ---- activity panel and lamps -----------------------------------------------

void TTarvix::AdvGlowButton1Click()
{
    if (tag(ui->AdvGlowButton1) == 0) {
        ui->AdvGroupBox8->setColor(kTerminalGroupColor);
        ui->AdvGlowButton1->setText(QStringLiteral("Hide Activity"));
        setTag(ui->AdvGlowButton1, 1);
    } else {
        ui->AdvGlowButton1->setText(QStringLiteral("Show Activity"));
        setTag(ui->AdvGlowButton1, 0);
    }
    Timer1->stop();
    Timer1->start();
}

void TTarvix::Timer1Timer()
{
    Timer1->stop();
    if (tag(ui->AdvGlowButton1) == 1) {
        const int next = width() + kSlideStep;
        if (tag(this) <= next) {
            setFixedWidth(tag(this));
            return;
        }
        setFixedWidth(next);
    } else {
        const int next = width() - kSlideStep;
        const int limit = collapsedWidth();
        if (limit >= next) {
            ui->AdvGroupBox8->setColor(kGroupColor);
            setFixedWidth(limit);
            return;
        }
        setFixedWidth(next);
    }
    Timer1->start();
}

void TTarvix::showLamp(Lamp &lamp, TLedState state)
{
    if (!lamp.onImage)
        return;
    lamp.wanted = state == lsOn;
    if (!m_lampFrame->isActive() && !m_uploadFrame->isActive() && lamp.onImage->isHidden() == lamp.wanted) {
        // While a character waits for its answer, even showing a lamp (tens
        // of microseconds) would keep the device waiting: the change shows
        // at the end of the frame instead.
        if (!eventpass::deferring())
            lamp.onImage->setVisible(lamp.wanted);
        m_lampFrame->start();
    }
    eventpass::run();
}

// During an upload the receive and transmit lamps flip on and off for every
// byte. Showing, hiding and painting a widget each time would cost many times
// the upload's own work, and no screen shows more than one change a frame.
// So a change shows at once when the lamps are quiet; changes that follow
// within the same screen frame show at the frame's end, each lamp as its last
// notification left it.
void TTarvix::showWantedLamps()
{
    for (Lamp &lamp : m_lamps) {
        if (lamp.onImage)
            lamp.onImage->setVisible(lamp.wanted);
    }
}

// Each frame shows what changed since the last one; an upload sends a byte
// every few hundred microseconds, and each separate repaint would cost the
// device a wait.
void TTarvix::setUploadFrames(bool on)
{
    ui->MemoTerminalWindow->setPaced(on);
    ui->ProgressBar1->setPaced(on);
    if (on) {
        m_uploadFrame->start();
        return;
    }
    m_uploadFrame->stop();
    showWantedLamps();
}

void TTarvix::showUploadFrame()
{
    showWantedLamps();
    ui->MemoTerminalWindow->showPending();
    ui->ProgressBar1->showPending();
}

void TTarvix::ComLedConnectChange(TComLed *, TLedState State) { showLamp(m_lamps[lsConn], State); }
void TTarvix::ComLedRxChange(TComLed *, TLedState State) { showLamp(m_lamps[lsRx], State); }
void TTarvix::ComLedTxChange(TComLed *, TLedState State) { showLamp(m_lamps[lsTx], State); }

// ---- what the settings storage reads and writes --------------------------------

TComPortSettings &TTarvix::comPortSettings() { return *ComPort1; }
int TTarvix::familyIndex() const { return ui->RadioGroupPICFamily->itemIndex(); }
void TTarvix::setFamilyIndex(int index) { ui->RadioGroupPICFamily->setItemIndex(index); }
bool TTarvix::closeWhenFinished() const { return ui->CheckBoxClose->isChecked(); }
void TTarvix::setCloseWhenFinished(bool checked) { ui->CheckBoxClose->setChecked(checked); }

QRect TTarvix::normalRect() const
{
    // The normal (neither minimized nor maximized) frame; the client's place
    // is asked of the window system, which knows it best.
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const QMargins border(client.left() - frame.left(), client.top() - frame.top(),
                          frame.right() - client.right(), frame.bottom() - client.bottom());
    QRect normal = client;
    if ((isMinimized() || isMaximized()) && normalGeometry().isValid())
        normal = normalGeometry();
    else if (isVisible())
        normal.moveTopLeft(mapToGlobal(QPoint(0, 0)));
    const QRect g = normal.marginsAdded(border);
    return QRect(g.topLeft(), QPoint(g.x() + g.width(), g.y() + g.height()));
}

void TTarvix::moveNormalTopLeft(const QPoint &topLeft)
{
    m_framePosition = topLeft;
    move(topLeft);
}

// Before a window is on screen the window system can't say how wide its frame
// will be, and on X11 a position given then places the client, not the frame.
// Once the frame is known, put the frame where it was asked to be.
void TTarvix::placeFrameWhenKnown(int triesLeft)
{
    const QMargins border(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(), 0, 0);
    if (border.isNull() && triesLeft > 0) {
        QTimer::singleShot(25, this, [this, triesLeft] { placeFrameWhenKnown(triesLeft - 1); });
        return;
    }
    if (!isMinimized() && !isMaximized() && normalRect().topLeft() != m_framePosition)
        move(m_framePosition);
}

int TTarvix::showCmd() const
{
    if (isMinimized() || QGuiApplication::applicationState() == Qt::ApplicationHidden)
        return 2;
    if (isMaximized())
        return 3;
    return 1;
}

void TTarvix::applyShowCmd(int state)
{
    if (state == 2)
        m_minimizeAfterShow = true;
    else if (state == 3)
        setWindowState(windowState() | Qt::WindowMaximized);
}

QSize TTarvix::screenSize() const
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->size() : QSize(0, 0);
}

int TTarvix::pixelsPerInch() const
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? qRound(s->logicalDotsPerInch()) : 96;
}
