// Stand-in for the port seam on systems without POSIX ttys (Windows).
// NOT COMPILED HERE: it is kept minimal and uses QSerialPort's own calls
// only; the flow-control switches beyond QSerialPort's three modes and the
// low-latency request have no effect with it.
#include "comport_native.h"

#include <QElapsedTimer>

namespace comnative {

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
bool takeEndRequests(qintptr) { return false; }

} // namespace comnative
