// The serial ports present, sorted without regard to letter case in the
// locale's order ("COM10" before "COM2"). The platform seam: Windows reads the
// registry's SERIALCOMM list, Linux asks QSerialPortInfo. `currentPort` is the
// configured port name: on Linux it is listed too when it is an absolute path
// naming an existing terminal device (a simulator's or bridge's pty).
// Raises EComPort(23) when the system's list can't be read.
#pragma once

#include <QString>
#include <QStringList>

void ListSerialPorts(QStringList &Target, const QString &currentPort = QString());

// The order of ListSerialPorts: case-insensitive, character by character in
// the locale's order, digits compared as text ("COM10" before "COM2").
void sortPortNames(QStringList &names);
