// TComPort: the program's serial port component, on top of QSerialPort.
//
// It carries every line setting (TComPortSettings, public so the settings
// file and the setup dialog can read and write them) and offers exactly the
// operations the handshake and the upload need: open, close, purge, a read of
// at most one character that never waits, and writes that return once the
// driver has taken the bytes. It notifies the connection, receive and
// transmit signals for the lamps; all notifications come on the thread that
// owns the port (the UI thread).
#pragma once

#include <QObject>
#include <QByteArray>
#include <chrono>
#include <memory>

#include "comsettings.h"
#include "openfailure.h"

class TComPortPrivate;

class TComPort : public QObject, public TComPortSettings {
    Q_OBJECT
public:
    explicit TComPort(QObject *parent = nullptr);
    ~TComPort() override;

    // True from a successful open() until close(), also after the device has
    // hung up (the next read or write then raises the port error).
    bool connected() const;

    // Opens `Port` (a name without "/" opens /dev/NAME, a path as it is, a
    // relative one from the working folder) exclusively and applies buffer sizes, line settings and
    // timeouts. Either all of it succeeds or the port stays closed and
    // EComPort(1) is raised; openFailure() then says why. Notifies the
    // connection signal on.
    void open();
    // The facts of the last open that failed (openFailureReason() makes
    // the user's line of them).
    const PortOpenFailure &openFailure() const;
    // Aborts pending output, closes, notifies the connection signal off.
    // Does nothing on a closed port.
    void close();

    // While updating, setting changes are collected; endUpdate() applies them
    // to an open port. The program changes settings only while closed.
    void beginUpdate();
    void endUpdate();

    // Throws away what was received and what is still queued for sending.
    // EComPort(5) on failure. Nothing on a closed port.
    void purge();

    // Reads at most one character without waiting. Returns false when none
    // was there. Notifies receive off when the read leaves the receive queue
    // empty. EComPort(3) on failure (a hung-up device included); false and
    // no error on a closed port.
    bool readChar(char &c);

    // Writes the bytes and returns once the driver has taken them or the
    // write timeout (WriteTotalMultiplier * n + WriteTotalConstant ms) has
    // run out; returns the count taken. Notifies transmit on. EComPort(2) on
    // failure; nothing written and no error on a closed port.
    qsizetype write(const char *data, qsizetype count);
    // From now on writes ask `stopAsked` (null: never stop) before they
    // send and while they are held: once it says true nothing more goes out.
    // A write held by flow control gives up within a few milliseconds, and
    // what the driver still holds for sending is dropped, here and at the
    // close, so that none of it leaves later (at a device's XON). Called on
    // the port's thread.
    using StopAsked = bool (*)();
    void stopWritesWhen(StopAsked stopAsked);
    qsizetype writeStr(const QByteArray &text) { return write(text.constData(), text.size()); }
    // Whether output the driver has taken is held there instead of going
    // out (bytes wait in its queue, or flow control has stopped the line):
    // what a device's XOFF looks like from this side. false on a closed or
    // hung-up port.
    bool outputHeld();
    // After a write the device answers at once: lets the far end of the line
    // take the bytes before this thread goes on with other work.
    void giveWay();

    // Blocks until a character can be read or `timeout` has passed, without
    // processing events. Returns true when a character is ready. Returns at
    // once on a closed port or a hung-up device.
    bool waitForReadable(std::chrono::microseconds timeout);

    // The system's descriptor of the open port, -1 when closed (for tests).
    qintptr nativeHandle() const;

signals:
    // The lamps' notifications; see the class comment for when each comes.
    void connectionChanged(bool on);
    void rxChanged(bool on);
    void txChanged(bool on);

private:
    std::unique_ptr<TComPortPrivate> d;
};
