// TComLed: a signal lamp bound to a port. It has no picture of its own; it
// raises its change event with the new state on every notification of its
// signal (also when the state did not change) and then lets the application
// process all pending events, which is what keeps the window live while the
// handshake polls the port.
#pragma once

#include <QObject>
#include <QPointer>

class TComPort;

enum TLedSignal { lsConn,
                  lsRx,
                  lsTx };
enum TLedState { lsOff,
                 lsOn };

class TComLed : public QObject {
    Q_OBJECT
public:
    TComLed(TLedSignal signal, QObject *parent = nullptr);
    ~TComLed() override;

    void setComPort(TComPort *port);
    TLedSignal ledSignal() const { return m_signal; }
    TLedState state() const { return m_state; }

signals:
    void Change(TComLed *sender, TLedState state);

private:
    void notify(bool on);

    TLedSignal m_signal;
    TLedState m_state = lsOff;
    QPointer<TComPort> m_port;
};
