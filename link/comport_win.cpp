// Windows side of the port seam. QSerialPort opens the port for overlapped
// I/O and always keeps a read pending on it, so bytes travel through
// QSerialPort's own calls; the line's settings that QSerialPort doesn't
// carry go into the device control block (SetCommState) directly, and the
// queues' fill levels come from ClearCommError.
#include "comport_native.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>
#include <array>

#include <windows.h>

#include "comerror.h"

namespace comnative {

namespace {
// One text per error code, in the Windows API's terms.
constexpr std::array<const char *, 23> kErrorTexts{
    "Unable to open com port",
    "WriteFile function failed",
    "ReadFile function failed",
    "Invalid Async parameter",
    "PurgeComm function failed",
    "Unable to get async status",
    "SetCommState function failed",
    "SetCommTimeouts failed",
    "SetupComm function failed",
    "ClearCommError function failed",
    "GetCommModemStatus function failed",
    "EscapeCommFunction function failed",
    "TransmitCommChar function failed",
    "Cannot set property while connected",
    "EnumPorts function failed",
    "Failed to store settings",
    "Failed to load settings",
    "Link (un)registration failed",
    "Cannot change led state if ComPort is selected",
    "Cannot wait for event if event thread is created",
    "WaitForEvent method failed",
    "A component is linked to OnRxBuf event",
    "Registry error",
};

HANDLE handleOf(const Port &port) { return reinterpret_cast<HANDLE>(port.fd); }

// The driver's queues: bytes received and not yet read, bytes given and not
// yet sent. false when the driver can't say (the device has gone).
bool queueLevels(const Port &port, DWORD &in, DWORD &out)
{
    DWORD errors = 0;
    COMSTAT status{};
    if (port.fd == -1 || !::ClearCommError(handleOf(port), &errors, &status))
        return false;
    in = status.cbInQue;
    out = status.cbOutQue;
    return true;
}

// The system's error number of the call that has just failed; a failure
// that left none counts as a general failure.
int failureCode()
{
    const DWORD code = ::GetLastError();
    return code != 0 ? int(code) : int(ERROR_GEN_FAILURE);
}

const wchar_t kSerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The values of the system's serial port key: each is a port's name
// ("COM3"). A machine without serial ports has no such key, which is an
// empty list, not a failure.
QStringList registryPortNames()
{
    HKEY key;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return {};
    if (rc != ERROR_SUCCESS)
        throw EComPort(EComPort::RegistryError, int(rc));
    QStringList ports;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        wchar_t data[256];
        DWORD nameLength = DWORD(std::size(name));
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        rc = ::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE *>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            ::RegCloseKey(key);
            throw EComPort(EComPort::RegistryError, int(rc));
        }
        if (type != REG_SZ)
            continue;
        const QString port = QString::fromWCharArray(data, int(dataSize / sizeof(wchar_t))).section(QChar(0), 0, 0);
        if (!port.isEmpty())
            ports << port;
    }
    ::RegCloseKey(key);
    return ports;
}

} // namespace

std::span<const char *const> errorCodeTexts() { return kErrorTexts; }

std::string systemErrorSuffix(int systemCode) { return " (win error code: " + std::to_string(systemCode) + ")"; }

QString systemErrorText(int systemCode)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, DWORD(systemCode), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length > 0 ? QString::fromWCharArray(text, int(length)) : QString();
    if (text)
        ::LocalFree(text);
    // The system's texts end in ".\r\n"; the reason line adds its own stop.
    message = message.trimmed();
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return message.isEmpty() ? QStringLiteral("win error code %1").arg(systemCode) : message;
}

int systemErrorBehind(const QString &layerText, int savedCode)
{
    // QSerialPort's text of a system failure is FormatMessage's text of the code.
    QString text = layerText.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return savedCode > 0 && text == systemErrorText(savedCode) ? savedCode : 0;
}

int lastSystemCode() { return int(::GetLastError()); }

OpenFailureKind openFailureKind(int systemCode)
{
    switch (systemCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return OpenFailureKind::Missing;
    // A COM port opens for one program at a time; a second open is refused
    // with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return OpenFailureKind::InUse;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return OpenFailureKind::NoDevice;
    default:
        return OpenFailureKind::Other;
    }
}

QString missingDeviceHint(const QString &)
{
    return QStringLiteral("the adapter may be unplugged, or the COM number may be wrong (the Device Manager lists the ports)");
}

QString errorNumberNote(int systemCode) { return QStringLiteral(" (win error code: %1)").arg(systemCode); }

void describeOpenFailure(PortOpenFailure &f)
{
    // The system's name of the device ("\Device\Serial0") tells whether the
    // port exists at all, whatever the open said.
    wchar_t target[512];
    const std::wstring name = f.device.toStdWString();
    if (::QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target))) == 0
        && ::GetLastError() == ERROR_FILE_NOT_FOUND)
        f.deviceExists = false;
}

QStringList portNames() { return registryPortNames(); }

QList<SerialPortEntry> portEntries()
{
    // Asking the device manager for the ports' descriptions takes a while;
    // the registry's list of names is quick and changes whenever a port
    // comes or goes, so the descriptions are asked again only then.
    static QStringList lastNames;
    static QList<SerialPortEntry> lastEntries;
    static bool enumerated = false;
    QStringList names = registryPortNames();
    if (enumerated && names == lastNames)
        return lastEntries;
    QList<SerialPortEntry> entries;
    QStringList described;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        entries.append({info.portName(), portDescription(info.description(), info.manufacturer(), info.serialNumber()), {}});
        described << info.portName();
    }
    for (const QString &name : names) {
        if (!described.contains(name, Qt::CaseInsensitive))
            entries.append({name, {}, {}});
    }
    lastNames = std::move(names);
    lastEntries = entries;
    enumerated = true;
    return entries;
}

// Ports are names here ("COM12"); no path is a port.
bool isTerminalDevice(const QString &) { return false; }

PortPathCheck checkPortPath(const QString &)
{
    return {false, QStringLiteral("a port is named by its COM number here")};
}

// QSerialPort opens "COM12" as "\\.\COM12", which reaches ports above COM9 too.
QString devicePath(const QString &name) { return name; }

QSerialPort::StopBits stopBitsFor(TStopBits bits)
{
    switch (bits) {
    case sbOneStopBit:
        return QSerialPort::OneStop;
    case sbOne5StopBits:
        return QSerialPort::OneAndHalfStop;
    case sbTwoStopBits:
        return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

// The device control block carries every switch of the settings, so all of
// them apply here: XON/XOFF per direction with their characters (the driver
// sends XOFF when the input queue is three quarters full, XON when it is
// down to a quarter), CTS and DSR output flow, DTR and RTS as disabled,
// enabled, handshake or (RTS) toggle, DSR sensitivity, Tx-continue-on-XOFF,
// parity checking with its replacement character, and the event character.
int applyLineExtras(Port &port, const TComPortSettings &s)
{
    const HANDLE handle = handleOf(port);
    const int queue = s.Buffer.InputSize > 0 ? s.Buffer.InputSize : 2048;
    if (!::SetupComm(handle, DWORD(queue), DWORD(s.Buffer.OutputSize > 0 ? s.Buffer.OutputSize : 2048)))
        return failureCode();

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb))
        return failureCode();
    const TComFlowControl &f = s.FlowControl;
    dcb.fBinary = TRUE;
    dcb.fParity = s.Parity.Check ? TRUE : FALSE;
    dcb.fErrorChar = s.Parity.Check && s.Parity.Replace ? TRUE : FALSE;
    dcb.ErrorChar = char(s.Parity.ReplaceChar);
    dcb.fOutxCtsFlow = f.OutCTSFlow ? TRUE : FALSE;
    dcb.fOutxDsrFlow = f.OutDSRFlow ? TRUE : FALSE;
    switch (f.ControlDTR) {
    case dtrDisable:
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        break;
    case dtrEnable:
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        break;
    case dtrHandshake:
        dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
        break;
    }
    switch (f.ControlRTS) {
    case rtsDisable:
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        break;
    case rtsEnable:
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        break;
    case rtsHandshake:
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case rtsToggle:
        dcb.fRtsControl = RTS_CONTROL_TOGGLE;
        break;
    }
    dcb.fDsrSensitivity = f.DSRSensitivity ? TRUE : FALSE;
    dcb.fTXContinueOnXoff = f.TxContinueOnXoff ? TRUE : FALSE;
    dcb.fOutX = f.XonXoffOut ? TRUE : FALSE;
    dcb.fInX = f.XonXoffIn ? TRUE : FALSE;
    dcb.XonChar = char(f.XonChar);
    dcb.XoffChar = char(f.XoffChar);
    dcb.XonLim = WORD(queue / 4);
    dcb.XoffLim = WORD(queue / 4);
    // DiscardNull stays with readChar, as on the other systems.
    dcb.fNull = FALSE;
    dcb.EvtChar = char(s.EventChar);
    // An error on the line must not stop every later read and write until
    // ClearCommError: reads then carry on with the bytes that follow.
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(handle, &dcb))
        return failureCode();
    return 0;
}

// The control block drives DTR and RTS as the settings ask (applyLineExtras).
void applyModemLines(Port &, const TComFlowControl &) {}

// Windows offers no request to hand bytes on sooner: a USB adapter's latency
// is its driver's setting (the "Latency Timer" in the Device Manager).
void requestLowLatency(Port &) {}

namespace {
// Runs the thread's event loop until `signal` comes from the port, the port
// fails, or `ms` have passed (negative: no limit). QSerialPort's own
// waitForReadyRead/waitForBytesWritten take finished reads and writes off
// its notifier's queue themselves; mixed with an event loop that hands out
// the same results (the window's polls run one), Qt 6.4 can take one from an
// empty queue and crash. So every wait here lets the event loop deliver.
// false when the port failed meanwhile.
template <typename Signal> bool runEventsUntil(QSerialPort *serial, Signal signal, int ms)
{
    QEventLoop loop;
    bool failed = false;
    QObject::connect(serial, signal, &loop, &QEventLoop::quit);
    QObject::connect(serial, &QSerialPort::errorOccurred, &loop, [&loop, &failed](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) {
            failed = true;
            loop.quit();
        }
    });
    QTimer timer;
    if (ms >= 0) {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(ms);
    }
    loop.exec();
    return !failed;
}
} // namespace

ReadResult readByte(Port &port, char &c, int &)
{
    // Received bytes reach QSerialPort's buffer when the event loop hands on
    // its finished read (the window's polls and waitReadable run it); this
    // never waits.
    if (port.serial->getChar(&c))
        return ReadResult::Byte;
    return hungUp(port) ? ReadResult::HungUp : ReadResult::Empty;
}

int rxQueueEmpty(Port &port, int &error)
{
    if (port.serial->bytesAvailable() > 0)
        return 0;
    DWORD in = 0, out = 0;
    if (!queueLevels(port, in, out)) {
        error = failureCode();
        return -1;
    }
    return in == 0 ? 1 : 0;
}

namespace {
// How long a write held by flow control waits before it looks at the stop again.
constexpr qint64 kHeldWriteLookMs = 5;

bool stopped(bool (*stop)()) { return stop && stop(); }
} // namespace

qsizetype writeBytes(Port &port, const char *data, qsizetype count, qint64 timeoutMs, bool (*stop)(),
                     int &error)
{
    if (stopped(stop))
        return 0;
    const qint64 n = port.serial->write(data, count);
    if (n < 0) {
        error = failureCode();
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    while (port.serial->bytesToWrite() > 0) {
        if (stopped(stop)) {
            const qsizetype taken = qsizetype(n - port.serial->bytesToWrite());
            dropOutput(port);
            return taken;
        }
        const qint64 left = timeoutMs < 0 ? kHeldWriteLookMs : timeoutMs - clock.elapsed();
        if (timeoutMs >= 0 && left <= 0)
            break;
        if (!runEventsUntil(port.serial, &QSerialPort::bytesWritten, int(std::min(left, kHeldWriteLookMs)))) {
            error = failureCode();
            return -1;
        }
    }
    return qsizetype(n - port.serial->bytesToWrite());
}

void dropOutput(Port &port)
{
    port.serial->clear(QSerialPort::Output);
    if (port.fd != -1)
        (void)::PurgeComm(handleOf(port), PURGE_TXABORT | PURGE_TXCLEAR);
}

bool txQueueEmpty(Port &port)
{
    if (port.serial->bytesToWrite() > 0)
        return false;
    DWORD in = 0, out = 0;
    // A driver that can't say has nothing more to send: don't keep the lamp on.
    return !queueLevels(port, in, out) || out == 0;
}

bool outputHeld(Port &port)
{
    if (port.serial->bytesToWrite() > 0)
        return true;
    DWORD errors = 0;
    COMSTAT status{};
    if (port.fd == -1 || !::ClearCommError(handleOf(port), &errors, &status))
        return false;
    return status.fXoffHold || status.cbOutQue > 0;
}

// The far end of a COM port is a driver, not a process on this machine.
void giveWay(Port &) {}

WaitResult waitReadable(Port &port, std::chrono::microseconds timeout)
{
    if (port.serial->bytesAvailable() > 0)
        return WaitResult::Readable;
    const int ms = int((timeout.count() + 999) / 1000);
    runEventsUntil(port.serial, &QSerialPort::readyRead, ms);
    if (port.serial->bytesAvailable() > 0)
        return WaitResult::Readable;
    return hungUp(port) ? WaitResult::HungUp : WaitResult::Timeout;
}

// An unplugged USB adapter leaves a handle that every call refuses; QSerialPort
// calls its failures resource errors.
bool hungUp(Port &port)
{
    if (port.fd == -1)
        return true;
    if (port.serial->error() == QSerialPort::ResourceError)
        return true;
    DWORD in = 0, out = 0;
    return !queueLevels(port, in, out);
}

int flushQueues(Port &port) { return port.serial->clear(QSerialPort::AllDirections) ? 0 : failureCode(); }

void finishOutput(Port &port, std::chrono::milliseconds bound)
{
    QElapsedTimer clock;
    clock.start();
    DWORD in = 0, out = 0;
    while ((port.serial->bytesToWrite() > 0 || (queueLevels(port, in, out) && out > 0)) && clock.elapsed() < bound.count()) {
        if (port.serial->bytesToWrite() > 0)
            runEventsUntil(port.serial, &QSerialPort::bytesWritten, int(bound.count() - clock.elapsed()));
        else
            ::Sleep(1);
    }
    port.serial->clear(QSerialPort::Output);
}

} // namespace comnative
