// The platform seam of TComPort: everything that talks to the system's serial
// driver below QSerialPort (the rest of the system is system/hostsystem.h's).
// comport_posix.cpp implements it with termios and the tty ioctls,
// comport_win.cpp with the Win32 communications API. macOS is on paper only:
// it would take the POSIX side (the Linux ioctls aside) and has never been
// built. Private to the link library.
#pragma once

#include <QList>
#include <QSerialPort>
#include <QString>
#include <chrono>
#include <span>
#include <string>

#include "comsettings.h"
#include "openfailure.h"
#include "serialports.h"

namespace comnative {

// The open port as the seam sees it. `fd` is the system descriptor taken
// once after opening, so the hot path doesn't ask QSerialPort for it.
struct Port {
    QSerialPort *serial = nullptr;
    qintptr fd = -1;
};

enum class ReadResult { Byte,
                        Empty,
                        HungUp,
                        Failed };
enum class WaitResult { Readable,
                        Timeout,
                        HungUp,
                        Failed };

// The fixed texts of the error codes 1 to 23, in the system's terms.
std::span<const char *const> errorCodeTexts();
// What follows a code's text when the system gave an error number.
std::string systemErrorSuffix(int systemCode);
// The system's text for an error number.
QString systemErrorText(int systemCode);
// The error number behind the serial layer's text of its last failure,
// where `savedCode` (the error number saved when the failure was reported)
// is what the text says; 0 otherwise (a stale number, or a failure of the
// layer's own such as a lock file that is taken).
int systemErrorBehind(const QString &layerText, int savedCode);
// The system's error number of the call that failed last on this thread
// (errno, GetLastError()).
int lastSystemCode();
// What a failed open's error number says, in this system's numbers.
enum class OpenFailureKind { Other,
                             Missing,
                             NoDevice,
                             InUse,
                             Denied,
                             NotTerminal };
OpenFailureKind openFailureKind(int systemCode);
// What to check when a port's device is missing ("the board may be unplugged").
QString missingDeviceHint(const QString &device);
// How a reason line quotes the system's error number: " (error 5)".
QString errorNumberNote(int systemCode);
// Fills in what the system can tell about a failed open of `failure.device`:
// whether it exists, who may use it, and who holds its lock file.
void describeOpenFailure(PortOpenFailure &failure);

// The serial ports the system lists (names, as ListSerialPorts wants them).
// Raises EComPort(23) when the list can't be read.
QStringList portNames();
// The system's ports with their descriptions, and the links that name a
// port by the board (/dev/serial/by-id), for the setup dialog.
QList<SerialPortEntry> portEntries();
// Whether an absolute path names a terminal device, without touching a
// real serial device (opening one resets many boards).
bool isTerminalDevice(const QString &path);
PortPathCheck checkPortPath(const QString &path);

// The path to open for a configured port name.
QString devicePath(const QString &name);

// How QSerialPort is to carry the stop bits (1.5 has no POSIX equivalent).
QSerialPort::StopBits stopBitsFor(TStopBits bits);

// Applies what QSerialPort doesn't carry (flow control switches and
// characters, parity checking, raw mode, exclusive use). 0 or the system's
// error code.
int applyLineExtras(Port &port, const TComPortSettings &settings);

// Raises or lowers DTR and RTS as the settings ask. Devices that have no
// modem lines (a pty) refuse; that is not an error.
void applyModemLines(Port &port, const TComFlowControl &flow);

// Asks the driver to hand received bytes on without delay; quietly nothing
// where the driver doesn't offer it.
void requestLowLatency(Port &port);

// One byte if one is there, from QSerialPort's buffer first. Never waits.
// On Failed, `error` holds the system's code.
ReadResult readByte(Port &port, char &c, int &error);

// 1 when nothing is left to read, 0 when bytes are waiting, -1 on failure
// (`error` set).
int rxQueueEmpty(Port &port, int &error);

// Writes until the driver has taken everything, `timeoutMs` has run out
// (negative: no limit) or `stop` (may be null) says true: it is asked
// looked at before every write and every few milliseconds while the driver
// takes nothing, and at a stop what the driver still holds for sending is
// dropped. Returns the count taken, -1 on failure (`error` set).
qsizetype writeBytes(Port &port, const char *data, qsizetype count, qint64 timeoutMs,
                     bool (*stop)(), int &error);
// Drops what the driver still holds for sending.
void dropOutput(Port &port);

// true once the driver has sent everything it was given.
bool txQueueEmpty(Port &port);

// true while output given to the driver is held: bytes wait in its queue,
// or flow control has stopped the line (the driver takes nothing more).
bool outputHeld(Port &port);

// Gives the core up for a moment after a write that the far end waits for.
// At the far end of a pseudo-terminal is a process (a simulator, a bridge)
// that the scheduler likes to wake on the writer's core, where it would wait
// until the writer next sleeps.
void giveWay(Port &port);

WaitResult waitReadable(Port &port, std::chrono::microseconds timeout);

// true when the device has gone (QSerialPort's read errors alone don't say:
// it also reports them when its notifier finds the bytes read already).
bool hungUp(Port &port);

// Drops both directions' driver queues. 0 or the system's error code.
int flushQueues(Port &port);
// Before a close: lets the driver finish sending what it has already taken,
// for at most `bound`, then drops whatever is still queued (output held up by
// flow control, say), so the close never waits on a stuck line.
void finishOutput(Port &port, std::chrono::milliseconds bound);

} // namespace comnative
