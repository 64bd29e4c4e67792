// The serial ports present, sorted without regard to letter case in the
// locale's order ("COM10" before "COM2"). `currentPort` is the configured
// port name: on Linux it is listed too when it is an absolute path naming an
// existing terminal device (a simulator's or bridge's pty).
// Raises EComPort(23) when the system's list can't be read.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

void ListSerialPorts(QStringList &Target, const QString &currentPort = QString());

// The order of ListSerialPorts: case-insensitive, character by character in
// the locale's order, digits compared as text ("COM10" before "COM2").
void sortPortNames(QStringList &names);

// One entry of the setup dialog's list: the name that is stored and shown in
// the port label ("ttyUSB0", or a path such as a /dev/serial/by-id link),
// and what the system says about the device ("FT232R USB UART (A50285BI)"),
// "" when it says nothing.
struct SerialPortEntry {
    QString name;
    QString description;
    QString linksTo; // for a link: the port it leads to ("ttyUSB0"), else ""
    bool operator==(const SerialPortEntry &) const = default;
};

// What the setup dialog lists: the system's ports with their descriptions,
// each followed by the /dev/serial/by-id links that lead to it. Tests put
// their own list in its place.
using SerialPortSource = std::function<QList<SerialPortEntry>()>;
QList<SerialPortEntry> SystemSerialPorts();

// `system` in the dialog's order (ports by name, each followed by its links),
// with `currentPort` at the end when it is an absolute path to a terminal
// device that `system` doesn't list.
QList<SerialPortEntry> portEntriesFor(QList<SerialPortEntry> system, const QString &currentPort);

// "FT232R USB UART, FTDI (A50285BI)": product, maker (unless the product
// names it already) and serial number, each where there is one.
QString portDescription(const QString &product, const QString &manufacturer, const QString &serialNumber);

// Whether a typed path can be a port: it must name an existing terminal
// device. A device the user may not open is not refused here (the connect
// says why it fails); `reason` says why a path is refused.
struct PortPathCheck {
    bool usable = false;
    QString reason; // "it does not exist", "it is not a terminal device", ...
};
PortPathCheck checkPortPath(const QString &path);
