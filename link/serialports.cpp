#include "serialports.h"

#include <QCollator>
#include <algorithm>

#include "comerror.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFileInfo>
#include <QSerialPortInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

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

#ifdef Q_OS_WIN
// NOT COMPILED HERE: the system's list of serial ports in the registry.
QStringList systemPorts(const QString &)
{
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                            &key);
    if (rc != ERROR_SUCCESS)
        throw EComPort(EComPort::RegistryError, int(rc));
    QStringList ports;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[256];
        DWORD nameLen = 256, dataLen = sizeof data, type = 0;
        rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            throw EComPort(EComPort::RegistryError, int(rc));
        }
        ports << QString::fromWCharArray(reinterpret_cast<const wchar_t *>(data),
                                         int(dataLen / sizeof(wchar_t)))
                     .section(QChar(0), 0, 0);
    }
    RegCloseKey(key);
    return ports;
}
#else
// A simulator's or bridge's pty never shows among the hardware ports; a
// configured absolute path to a terminal device counts as present.
bool isTerminalDevice(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    struct stat st;
    if (::stat(native.constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // Opening a real serial device raises DTR, which resets many boards, so
    // ask the kernel's device list first. Ptys are not in it; opening those
    // does no harm.
    const QString sysfs = QStringLiteral("/sys/dev/char/%1:%2/subsystem")
                              .arg(major(st.st_rdev))
                              .arg(minor(st.st_rdev));
    const QFileInfo subsystem(sysfs);
    if (subsystem.exists())
        return subsystem.canonicalFilePath().endsWith(QLatin1String("/tty"));
    const int fd = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    return tty;
}

QStringList systemPorts(const QString &currentPort)
{
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports << info.portName();
    if (currentPort.startsWith(QLatin1Char('/'))
        && !ports.contains(currentPort, Qt::CaseInsensitive) && isTerminalDevice(currentPort))
        ports << currentPort;
    return ports;
}
#endif

} // namespace

void ListSerialPorts(QStringList &Target, const QString &currentPort)
{
    QStringList ports = systemPorts(currentPort);
    sortPortNames(ports);
    Target = ports;
}
