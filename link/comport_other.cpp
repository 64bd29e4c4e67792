// Stand-in for the port seam on systems without POSIX ttys (Windows).
// NOT COMPILED HERE: it is kept minimal and uses QSerialPort's own calls
// only; the flow-control switches beyond QSerialPort's three modes and the
// low-latency request have no effect with it.
#include "comport_native.h"

#include <QElapsedTimer>
#include <QSerialPortInfo>
#include <array>

#include "comerror.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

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
} // namespace

std::span<const char *const> errorCodeTexts() { return kErrorTexts; }

std::string systemErrorSuffix(int systemCode)
{
    return " (win error code: " + std::to_string(systemCode) + ")";
}

QString systemErrorText(int systemCode) { return QStringLiteral("win error code %1").arg(systemCode); }

int systemErrorBehind(const QString &, int) { return 0; }

void describeOpenFailure(PortOpenFailure &) {}

QStringList portNames()
{
#ifdef Q_OS_WIN
    // The system's list of serial ports in the registry.
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        throw EComPort(EComPort::RegistryError, int(rc));
    QStringList ports;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[256];
        DWORD nameLen = 256, dataLen = sizeof data, type = 0;
        rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            throw EComPort(EComPort::RegistryError, int(rc));
        }
        ports << QString::fromWCharArray(reinterpret_cast<const wchar_t *>(data), int(dataLen / sizeof(wchar_t)))
                     .section(QChar(0), 0, 0);
    }
    RegCloseKey(key);
    return ports;
#else
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports << info.portName();
    return ports;
#endif
}

QList<SerialPortEntry> portEntries()
{
    QList<SerialPortEntry> entries;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        entries.append({info.portName(), portDescription(info.description(), info.manufacturer(), info.serialNumber()), {}});
    return entries;
}

bool isTerminalDevice(const QString &) { return false; }

PortPathCheck checkPortPath(const QString &) { return {false, QStringLiteral("paths are not ports on this system")}; }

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

int applyLineExtras(Port &port, const TComPortSettings &s)
{
    const TComFlowControl &f = s.FlowControl;
    QSerialPort::FlowControl mode = QSerialPort::NoFlowControl;
    if (f.OutCTSFlow && f.ControlRTS == rtsHandshake)
        mode = QSerialPort::HardwareControl;
    else if (f.XonXoffIn || f.XonXoffOut)
        mode = QSerialPort::SoftwareControl;
    return port.serial->setFlowControl(mode) ? 0 : int(port.serial->error());
}

void applyModemLines(Port &port, const TComFlowControl &flow)
{
    port.serial->setDataTerminalReady(flow.ControlDTR != dtrDisable);
    if (flow.ControlRTS != rtsHandshake)
        port.serial->setRequestToSend(flow.ControlRTS == rtsEnable);
}

void requestLowLatency(Port &) {}

ReadResult readByte(Port &port, char &c, int &error)
{
    if (port.serial->bytesAvailable() == 0)
        port.serial->waitForReadyRead(0);
    if (port.serial->getChar(&c))
        return ReadResult::Byte;
    if (port.serial->error() == QSerialPort::ResourceError)
        return ReadResult::HungUp;
    (void)error;
    return ReadResult::Empty;
}

int rxQueueEmpty(Port &port, int &) { return port.serial->bytesAvailable() == 0 ? 1 : 0; }

qsizetype writeBytes(Port &port, const char *data, qsizetype count, qint64 timeoutMs, int &error)
{
    const qint64 n = port.serial->write(data, count);
    if (n < 0) {
        error = int(port.serial->error());
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    while (port.serial->bytesToWrite() > 0 && (timeoutMs < 0 || clock.elapsed() < timeoutMs))
        port.serial->waitForBytesWritten(timeoutMs < 0 ? -1 : int(timeoutMs - clock.elapsed()));
    return qsizetype(n - port.serial->bytesToWrite());
}

bool txQueueEmpty(Port &port) { return port.serial->bytesToWrite() == 0; }

// These systems' serial drivers have no process at the far end to wait for.
void giveWay(Port &) {}

WaitResult waitReadable(Port &port, std::chrono::microseconds timeout)
{
    const int ms = int((timeout.count() + 999) / 1000);
    return port.serial->waitForReadyRead(ms) ? WaitResult::Readable : WaitResult::Timeout;
}

bool hungUp(Port &port) { return port.serial->error() == QSerialPort::ResourceError; }

int flushQueues(Port &port)
{
    return port.serial->clear(QSerialPort::AllDirections) ? 0 : int(port.serial->error());
}

void finishOutput(Port &port, std::chrono::milliseconds bound)
{
    if (port.serial->bytesToWrite() > 0)
        port.serial->waitForBytesWritten(int(bound.count()));
    port.serial->clear(QSerialPort::Output);
}

// Stand-in: these systems send no such requests through a descriptor.
qintptr watchEndRequests() { return -1; }
EndRequest takeEndRequests(qintptr) { return EndRequest::None; }
void stopWatchingEndRequests() {}

} // namespace comnative
