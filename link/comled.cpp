#include "comled.h"

#include "comport.h"
#include "eventpass.h"

TComLed::TComLed(TLedSignal signal, QObject *parent) : QObject(parent), m_signal(signal) {}

TComLed::~TComLed()
{
    // A last report to off; by now the window's handler finds its images gone.
    m_state = lsOff;
    emit Change(this, lsOff);
}

void TComLed::setComPort(TComPort *port)
{
    if (m_port)
        disconnect(m_port, nullptr, this, nullptr);
    m_port = port;
    if (!port)
        return;
    switch (m_signal) {
    case lsConn:
        connect(port, &TComPort::connectionChanged, this, &TComLed::notify);
        break;
    case lsRx:
        connect(port, &TComPort::rxChanged, this, &TComLed::notify);
        break;
    case lsTx:
        connect(port, &TComPort::txChanged, this, &TComLed::notify);
        break;
    }
}

void TComLed::notify(bool on)
{
    m_state = on ? lsOn : lsOff;
    const std::uint64_t before = eventpass::count();
    emit Change(this, m_state);
    // Every notification lets the application catch up on its events: the
    // handshake's poll loop has no other way of keeping the window live.
    // When the change handler has just done so, nothing is left waiting.
    eventpass::runUnlessSince(before);
}
