#include "serialports.h"

#include <QCollator>
#include <algorithm>

#include "comport_native.h"

void sortPortNames(QStringList &names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    std::stable_sort(names.begin(), names.end(), [&collator](const QString &a, const QString &b) {
        return collator.compare(a, b) < 0;
    });
}

namespace {

// A simulator's or bridge's pty never shows among the system's ports; a
// configured absolute path to a terminal device counts as present.
bool listCurrentPath(const QString &currentPort, const QStringList &listed)
{
    return currentPort.startsWith(QLatin1Char('/')) && !listed.contains(currentPort, Qt::CaseInsensitive)
           && comnative::isTerminalDevice(currentPort);
}

} // namespace

void ListSerialPorts(QStringList &Target, const QString &currentPort)
{
    QStringList ports = comnative::portNames();
    if (listCurrentPath(currentPort, ports))
        ports << currentPort;
    sortPortNames(ports);
    Target = ports;
}

QList<SerialPortEntry> SystemSerialPorts() { return comnative::portEntries(); }

QList<SerialPortEntry> portEntriesFor(QList<SerialPortEntry> system, const QString &currentPort)
{
    // Ports by name; a link goes after the port it leads to, other paths last.
    QStringList names, paths;
    for (const SerialPortEntry &e : system)
        (e.name.startsWith(QLatin1Char('/')) ? paths : names) << e.name;
    sortPortNames(names);
    sortPortNames(paths);
    auto entryOf = [&system](const QString &name) {
        return *std::find_if(system.cbegin(), system.cend(), [&name](const SerialPortEntry &e) { return e.name == name; });
    };
    QList<SerialPortEntry> ordered;
    for (const QString &name : names) {
        ordered << entryOf(name);
        for (const QString &path : paths) {
            const SerialPortEntry link = entryOf(path);
            if (link.linksTo == name)
                ordered << link;
        }
    }
    for (const QString &path : paths) {
        const SerialPortEntry entry = entryOf(path);
        if (!ordered.contains(entry))
            ordered << entry;
    }
    QStringList listed;
    for (const SerialPortEntry &e : ordered)
        listed << e.name;
    if (listCurrentPath(currentPort, listed))
        ordered << SerialPortEntry{currentPort, {}, {}};
    return ordered;
}

QString portDescription(const QString &product, const QString &manufacturer, const QString &serialNumber)
{
    QString text = product.trimmed();
    const QString maker = manufacturer.trimmed();
    if (!maker.isEmpty() && !text.contains(maker, Qt::CaseInsensitive))
        text += (text.isEmpty() ? QString() : QStringLiteral(", ")) + maker;
    const QString serial = serialNumber.trimmed();
    if (!serial.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('(') + serial + QLatin1Char(')');
    return text;
}

PortPathCheck checkPortPath(const QString &path) { return comnative::checkPortPath(path); }
