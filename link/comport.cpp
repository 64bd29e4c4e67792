#include "comport.h"

#include <QSerialPort>
#include <QSignalBlocker>
#include <QTimer>

#include "comerror.h"
#include "comport_native.h"

class TComPortPrivate {
public:
    QSerialPort serial;
    // Notices when the output queue has drained; tx off must come from the
    // event loop, as the driver's "transmit queue empty" would.
    QTimer drainTimer;
    comnative::Port native{&serial, -1};
    bool open = false;
    // The device went away while open: the QSerialPort is closed already,
    // but the program still sees a connected port until it calls close().
    bool hungUp = false;
    // The system's error number the hang-up came with; what every later
    // read, write and purge reports.
    int hangUpError = 0;
    bool rxOn = false;
    bool txOn = false;
    int updateDepth = 0;
    TComPort::StopAsked stop = nullptr;
    QString openedPath;
    // QSerialPort's last failure as it reported it, with the system's error
    // number as it was then; read later, the number may belong to anything
    // QSerialPort did since.
    QString lastErrorText;
    int lastErrno = 0;
    PortOpenFailure openFailure;

    // The system's error number of QSerialPort's last failure, -1 when that
    // failure was not the system's (its lock file, say).
    int lastSystemError() const
    {
        const int code = comnative::systemErrorBehind(lastErrorText, lastErrno);
        return code > 0 ? code : -1;
    }
    void forgetLastError()
    {
        lastErrorText.clear();
        lastErrno = 0;
    }
    [[noreturn]] void failOpen(const QString &port, const QString &path, int systemError, QString message);

    bool stopAsked() const { return stop && stop(); }

    void markHungUp(int systemCode)
    {
        if (hungUp)
            return;
        hungUp = true;
        hangUpError = systemCode > 0 ? systemCode : comnative::hangUpCode();
        drainTimer.stop();
        serial.close();
        native.fd = -1;
    }
};

namespace {

QSerialPort::DataBits qtDataBits(TDataBits bits)
{
    switch (bits) {
    case dbFive:
        return QSerialPort::Data5;
    case dbSix:
        return QSerialPort::Data6;
    case dbSeven:
        return QSerialPort::Data7;
    case dbEight:
        return QSerialPort::Data8;
    }
    return QSerialPort::Data8;
}

QSerialPort::Parity qtParity(TParityBits bits)
{
    switch (bits) {
    case prNone:
        return QSerialPort::NoParity;
    case prOdd:
        return QSerialPort::OddParity;
    case prEven:
        return QSerialPort::EvenParity;
    case prMark:
        return QSerialPort::MarkParity;
    case prSpace:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

} // namespace

void TComPortPrivate::failOpen(const QString &port, const QString &path, int systemError, QString message)
{
    if (serial.isOpen())
        serial.close();
    native.fd = -1;
    openFailure = PortOpenFailure{};
    openFailure.port = port;
    openFailure.device = path;
    openFailure.systemError = systemError > 0 ? systemError : 0;
    openFailure.message = std::move(message);
    comnative::describeOpenFailure(openFailure);
    throw EComPort(EComPort::OpenFailed, systemError > 0 ? systemError : -1);
}

TComPort::TComPort(QObject *parent)
    : QObject(parent), d(std::make_unique<TComPortPrivate>())
{
    d->drainTimer.setSingleShot(true);
    d->drainTimer.setInterval(0);
    connect(&d->drainTimer, &QTimer::timeout, this, [this] {
        if (!d->open || d->hungUp)
            return;
        if (!comnative::txQueueEmpty(d->native)) {
            d->drainTimer.start(1);
            return;
        }
        d->txOn = false;
        emit txChanged(false);
    });
    connect(&d->serial, &QSerialPort::readyRead, this, [this] {
        if (!d->open || d->hungUp)
            return;
        d->rxOn = true;
        emit rxChanged(true);
    });
    connect(&d->serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        const int savedErrno = comnative::lastSystemCode();
        if (e != QSerialPort::NoError) {
            d->lastErrorText = d->serial.errorString();
            d->lastErrno = savedErrno;
        }
        // After a hang-up QSerialPort reports this on every pass of the event
        // loop; closing it at the first report stops that flood.
        if ((e == QSerialPort::ReadError || e == QSerialPort::ResourceError) && d->open
            && !d->hungUp && comnative::hungUp(d->native))
            d->markHungUp(d->native.goneCode);
        else if (e != QSerialPort::NoError)
            d->serial.clearError();
    });
}

TComPort::~TComPort()
{
    // The lamps and the window are gone by now: close without notifying.
    QSignalBlocker quiet(this);
    close();
}

bool TComPort::connected() const { return d->open; }

const PortOpenFailure &TComPort::openFailure() const { return d->openFailure; }

qintptr TComPort::nativeHandle() const { return d->open && !d->hungUp ? d->native.fd : -1; }

// What the settings mean here. Applied: Port, BaudRate (brCustom runs at
// CustomBaudRate), DataBits, Parity (Check/Replace as INPCK/IGNPAR; see the
// seam), StopBits (1.5 as 2), XON/XOFF per direction with their characters,
// CTS/RTS handshake (only together, one termios flag), DTR/RTS levels,
// DiscardNull (dropped by readChar, as termios has no such switch),
// Buffer.InputSize (bounds QSerialPort's read buffer) and the write timeouts.
// Stored and shown but without effect here, having no termios equivalent:
// Buffer.OutputSize (the driver's queue has a fixed size), the XON/XOFF
// thresholds, OutDSRFlow, DSRSensitivity, TxContinueOnXoff, dtrHandshake
// (DTR is raised), rtsToggle (RTS stays low), Parity.ReplaceChar (a faulty
// byte reads as 0), EventChar and Events (the lamps' notifications are fixed),
// and the read timeouts (readChar never waits, which is what the start values
// ask for).
void TComPort::open()
{
    if (d->open)
        return;
    QSerialPort &serial = d->serial;
    const QString path = comnative::devicePath(Port);
    serial.setPortName(path);
    serial.setBaudRate(baudRateValue(BaudRate, CustomBaudRate));
    serial.setDataBits(qtDataBits(DataBits));
    serial.setParity(qtParity(Parity.Bits));
    serial.setStopBits(comnative::stopBitsFor(StopBits));
    serial.setFlowControl(QSerialPort::NoFlowControl);
    // The driver's queues have fixed sizes here; InputSize bounds how much
    // QSerialPort takes off the driver ahead of the reads. OutputSize has no
    // effect: writes go to the driver directly.
    serial.setReadBufferSize(Buffer.InputSize > 0 ? Buffer.InputSize : 0);

    d->forgetLastError();
    if (!serial.open(QIODevice::ReadWrite))
        d->failOpen(Port, path, d->lastSystemError(), d->lastErrorText);
    // A descriptor on POSIX, a HANDLE (a pointer) on Windows.
    d->native.fd = qintptr(serial.handle());
    d->native.goneCode = 0;
    if (const int e = comnative::applyLineExtras(d->native, *this))
        d->failOpen(Port, path, e, comnative::systemErrorText(e));
    // A speed outside termios' table travels by another call; setting it
    // again after the termios changes keeps it whatever they did.
    d->forgetLastError();
    if (!serial.setBaudRate(baudRateValue(BaudRate, CustomBaudRate)))
        d->failOpen(Port, path, d->lastSystemError(), d->lastErrorText);
    comnative::applyModemLines(d->native, FlowControl);
    comnative::requestLowLatency(d->native);

    d->open = true;
    d->hungUp = false;
    d->rxOn = false;
    d->txOn = false;
    d->openedPath = path;
    emit connectionChanged(true);
}

void TComPort::close()
{
    if (!d->open)
        return;
    d->drainTimer.stop();
    if (d->serial.isOpen()) {
        // The last answer of an upload may still be on its way out when the
        // port closes: let it go, but never wait long on a stuck line. After
        // a stop nothing more may go out.
        if (d->stopAsked())
            comnative::dropOutput(d->native);
        else
            comnative::finishOutput(d->native, std::chrono::milliseconds(200));
        d->serial.close();
    }
    d->native.fd = -1;
    d->open = false;
    d->hungUp = false;
    // Nothing is received or sent any more: lamps that are on go off
    // before the connection lamp. A handler may reopen the port meanwhile.
    if (d->txOn) {
        d->txOn = false;
        emit txChanged(false);
        if (d->open)
            return;
    }
    if (d->rxOn) {
        d->rxOn = false;
        emit rxChanged(false);
        if (d->open)
            return;
    }
    emit connectionChanged(false);
}

void TComPort::beginUpdate() { ++d->updateDepth; }

void TComPort::endUpdate()
{
    if (d->updateDepth > 0)
        --d->updateDepth;
    if (d->updateDepth > 0 || !d->open || d->hungUp)
        return;
    if (comnative::devicePath(Port) != d->openedPath) {
        close();
        open();
        return;
    }
    QSerialPort &serial = d->serial;
    serial.setReadBufferSize(Buffer.InputSize > 0 ? Buffer.InputSize : 0);
    d->forgetLastError();
    if (!serial.setDataBits(qtDataBits(DataBits)) || !serial.setParity(qtParity(Parity.Bits))
        || !serial.setStopBits(comnative::stopBitsFor(StopBits)))
        throw EComPort(EComPort::SetStateFailed, d->lastSystemError());
    if (const int e = comnative::applyLineExtras(d->native, *this))
        throw EComPort(EComPort::SetStateFailed, e);
    d->forgetLastError();
    if (!serial.setBaudRate(baudRateValue(BaudRate, CustomBaudRate)))
        throw EComPort(EComPort::SetStateFailed, d->lastSystemError());
    comnative::applyModemLines(d->native, FlowControl);
}

void TComPort::purge()
{
    if (!d->open)
        return;
    if (d->hungUp)
        throw EComPort(EComPort::PurgeFailed, d->hangUpError);
    if (const int e = comnative::flushQueues(d->native)) {
        if (comnative::isHangUpCode(e))
            d->markHungUp(e);
        throw EComPort(EComPort::PurgeFailed, e);
    }
    d->serial.clear(QSerialPort::AllDirections);
}

bool TComPort::readChar(char &c)
{
    TComPortPrivate &p = *d;
    if (!p.open)
        return false;
    if (p.hungUp)
        throw EComPort(EComPort::ReadFailed, p.hangUpError);

    int error = 0;
    for (;;) {
        switch (comnative::readByte(p.native, c, error)) {
        case comnative::ReadResult::Byte:
            break;
        case comnative::ReadResult::Empty:
            // Every completed read that leaves the queue empty says so, also
            // when the lamp is off already: the lamp's event processing is
            // what keeps the window live while the handshake polls.
            p.rxOn = false;
            emit rxChanged(false);
            return false;
        case comnative::ReadResult::HungUp:
            p.markHungUp(error);
            throw EComPort(EComPort::ReadFailed, p.hangUpError);
        case comnative::ReadResult::Failed:
            if (comnative::isHangUpCode(error))
                p.markHungUp(error);
            throw EComPort(EComPort::ReadFailed, error);
        }
        if (c == '\0' && DiscardNull)
            continue; // the driver would have dropped it; try the next one
        break;
    }

    const int empty = comnative::rxQueueEmpty(p.native, error);
    if (empty < 0) {
        if (comnative::isHangUpCode(error))
            p.markHungUp(error);
        throw EComPort(EComPort::ClearErrorFailed, error);
    }
    if (!p.rxOn) {
        // Read before the event loop reported it: the byte arrived all the same.
        p.rxOn = true;
        emit rxChanged(true);
        if (!p.open || p.hungUp)
            return true;
    }
    if (empty) {
        p.rxOn = false;
        emit rxChanged(false);
    }
    return true;
}

qsizetype TComPort::write(const char *data, qsizetype count)
{
    TComPortPrivate &p = *d;
    if (!p.open || count <= 0)
        return 0;
    if (p.hungUp)
        throw EComPort(EComPort::WriteFailed, p.hangUpError);

    const qint64 timeoutMs =
        (Timeouts.WriteTotalMultiplier == 0 && Timeouts.WriteTotalConstant == 0)
            ? -1 // both zero: no time limit
            : qint64(Timeouts.WriteTotalMultiplier) * count + Timeouts.WriteTotalConstant;
    int error = 0;
    const qsizetype taken = comnative::writeBytes(p.native, data, count, timeoutMs, p.stop, error);
    if (taken < 0) {
        // A failed write whose number is lost (QSerialPort finished it on
        // its own) may still be a device that has gone: the port says.
        if (comnative::isHangUpCode(error))
            p.markHungUp(error);
        else if (!p.hungUp && comnative::hungUp(p.native))
            p.markHungUp(p.native.goneCode);
        // The port may have found its device gone while the write waited.
        throw EComPort(EComPort::WriteFailed, p.hungUp ? p.hangUpError : error);
    }
    p.txOn = true;
    emit txChanged(true);
    if (p.open && !p.hungUp && !p.drainTimer.isActive())
        p.drainTimer.start(0);
    return taken;
}

void TComPort::stopWritesWhen(StopAsked stopAsked) { d->stop = stopAsked; }

bool TComPort::outputHeld()
{
    return d->open && !d->hungUp && comnative::outputHeld(d->native);
}

void TComPort::giveWay()
{
    if (d->open && !d->hungUp)
        comnative::giveWay(d->native);
}

bool TComPort::waitForReadable(std::chrono::microseconds timeout)
{
    if (!d->open)
        return false;
    if (d->hungUp || d->serial.bytesAvailable() > 0)
        return true; // a hung-up port "reads" at once: the read raises the error
    switch (comnative::waitReadable(d->native, timeout)) {
    case comnative::WaitResult::Readable:
    case comnative::WaitResult::HungUp:
        return true;
    case comnative::WaitResult::Timeout:
    case comnative::WaitResult::Failed:
        break;
    }
    return false;
}
