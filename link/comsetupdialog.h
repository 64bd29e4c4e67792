// The port setup dialog: six drop-down lists (port, baud rate, data bits,
// stop bits, parity, flow control) and the block mode's switch, which show a
// port's settings and write the chosen ones back on "OK", in one update of
// the port.
#pragma once

#include <QComboBox>
#include <QDialog>

class QCheckBox;
#include "serialports.h"

class QTimer;
class TComPort;

enum TComProperty { cpNone,
                    cpPort,
                    cpBaudRate,
                    cpDataBits,
                    cpStopBits,
                    cpParity,
                    cpFlowControl };

// A list bound to one setting of a port. It remembers the value of the entry
// last selected (the enumeration value), or for the port the name chosen or
// typed; only ApplySettings() writes it into the port.
//
// The port list takes a typed name or path, shows each port's description
// beside its name, and follows the system while it is shown: ports that
// appear are added, ports that go are removed, and what the user has chosen
// or typed stays as it is.
class TComComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComComboBox(TComProperty property, QWidget *parent = nullptr);

    TComProperty ComProperty() const { return m_property; }

    // Where the port list comes from (the system's by default); set it
    // before setComPort().
    void setPortSource(SerialPortSource source);

    // Fills the list (ports present, or the setting's display texts) and
    // selects the port's current value; no selection when the port isn't
    // listed. May raise the port list's EComPort(23).
    void setComPort(TComPort *port);
    TComPort *comPort() const { return m_port; }

    // The remembered choice: the port name as chosen or typed ("" for none)
    // or the value.
    QString portName() const;
    int value() const { return m_value; }

    // Writes the remembered choice into the bound port.
    void ApplySettings();

    // How often the port list asks the system again while shown.
    static constexpr int RefreshMs = 500;
    // Brings the port list up to date with the source now.
    void refreshPorts();

    void showPopup() override;

private:
    void remember(int index);
    void showEntries(const QList<SerialPortEntry> &entries);

    TComProperty m_property;
    TComPort *m_port = nullptr;
    int m_value = -1;
    SerialPortSource m_source;
    QList<SerialPortEntry> m_entries;
    QTimer *m_refresh = nullptr;
};

class TComSetupFrm : public QDialog {
    Q_OBJECT
public:
    // `ports` is where the port list comes from; the system's list when empty.
    explicit TComSetupFrm(TComPort &port, QWidget *parent = nullptr, SerialPortSource ports = {});

    TComComboBox *combo(TComProperty property) const;
    QCheckBox *blockModeSwitch() const { return m_blockMode; }
    // The OK path: one update of the port, choices in the order port, baud
    // rate, data bits, stop bits, parity, flow control, block mode.
    void applySettings();

    // OK: a typed path must name an existing terminal device; otherwise
    // the dialog says why and stays open with nothing applied.
    void accept() override;

private:
    TComPort &m_port;
    TComComboBox *m_combos[6] = {};
    QCheckBox *m_blockMode = nullptr;
};

// Shows the dialog modally for `Port`; on "OK" the choices are applied,
// closed any other way nothing changes. `ports`: as for TComSetupFrm.
void RunPortSetupDialog(TComPort &Port, SerialPortSource ports = {});
