// The port setup dialog: six drop-down lists (port, baud rate, data bits,
// stop bits, parity, flow control) that show a port's settings and write
// the chosen ones back on "OK", in one update of the port.
#pragma once

#include <QComboBox>
#include <QDialog>

class TComPort;

enum TComProperty { cpNone, cpPort, cpBaudRate, cpDataBits, cpStopBits, cpParity, cpFlowControl };

// A list bound to one setting of a port. It remembers the value of the entry
// last selected (the port name as listed, or the enumeration value); only
// ApplySettings() writes it into the port.
class TComComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComComboBox(TComProperty property, QWidget *parent = nullptr);

    TComProperty ComProperty() const { return m_property; }

    // Fills the list (ports present, or the setting's display texts) and
    // selects the port's current value; no selection when the port isn't
    // listed. May raise the port list's EComPort(23).
    void setComPort(TComPort *port);
    TComPort *comPort() const { return m_port; }

    // The remembered choice: the port name ("" for none) or the value.
    QString portName() const { return m_portName; }
    int value() const { return m_value; }

    // Writes the remembered choice into the bound port.
    void ApplySettings();

private:
    void remember(int index);

    TComProperty m_property;
    TComPort *m_port = nullptr;
    QString m_portName;
    int m_value = -1;
};

class TComSetupFrm : public QDialog {
    Q_OBJECT
public:
    explicit TComSetupFrm(TComPort &port, QWidget *parent = nullptr);

    TComComboBox *combo(TComProperty property) const;
    // The OK path: one update of the port, choices in the order port, baud
    // rate, data bits, stop bits, parity, flow control.
    void applySettings();

private:
    TComPort &m_port;
    TComComboBox *m_combos[6] = {};
};

// Shows the dialog modally for `Port`; on "OK" the choices are applied,
// closed any other way nothing changes.
void RunPortSetupDialog(TComPort &Port);
