#include "openfailure.h"

#include <cerrno>

namespace {

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// A device under /dev (not a pty) comes with hardware; anything else (a
// pty, a link in /tmp) is made by a program.
bool isHardwarePath(const QString &device)
{
    return device.startsWith(QLatin1String("/dev/")) && !device.startsWith(QLatin1String("/dev/pts/"));
}

QString notPresent(const PortOpenFailure &f, const QString &what)
{
    return QStringLiteral("Not present: ") + what
           + (isHardwarePath(f.device) ? QStringLiteral("; the board may be unplugged.")
                                       : QStringLiteral("; the program that provides it (a simulator or bridge) may have stopped."));
}

QString permissionDenied(const PortOpenFailure &f)
{
    // A group that may use the device is the usual way in; the root group
    // is not one to join.
    if (!f.groupName.isEmpty() && f.groupMayUse && f.groupName != QLatin1String("root"))
        return QStringLiteral("Permission denied: ") + f.port + QStringLiteral(" belongs to the group ") + quoted(f.groupName)
               + QStringLiteral("; add yourself to it (sudo usermod -aG ") + f.groupName
               + QStringLiteral(" $USER) and log in again.");
    if (!f.ownerName.isEmpty())
        return QStringLiteral("Permission denied: only the user ") + quoted(f.ownerName) + QStringLiteral(" may open ")
               + f.port + QStringLiteral("; ask them or the system's administrator for access.");
    return QStringLiteral("Permission denied: you may not open ") + f.port + QLatin1Char('.');
}

QString inUse(const PortOpenFailure &f)
{
    if (f.lockHolderPid > 0 && !f.lockHolderRuns)
        return QStringLiteral("In use: the lock file ") + f.lockFile + QStringLiteral(" names process ")
               + QString::number(f.lockHolderPid) + QStringLiteral(", which no longer runs; remove that file and try again.");
    if (f.lockHolderPid > 0) {
        const QString holder = f.lockHolderName.isEmpty()
                                   ? QStringLiteral("process ") + QString::number(f.lockHolderPid)
                                   : f.lockHolderName + QStringLiteral(" (process ") + QString::number(f.lockHolderPid) + QLatin1Char(')');
        return QStringLiteral("In use: ") + f.port + QStringLiteral(" is held by ") + holder
               + QStringLiteral("; close it there and try again.");
    }
    return QStringLiteral("In use: another program has ") + f.port + QStringLiteral(" open; close it there and try again.");
}

QString systemMessage(const PortOpenFailure &f)
{
    QString text = QStringLiteral("Reason: ") + (f.message.isEmpty() ? QStringLiteral("unknown") : f.message);
    if (f.systemError > 0)
        text += QStringLiteral(" (error ") + QString::number(f.systemError) + QLatin1Char(')');
    return text + QLatin1Char('.');
}

} // namespace

QString openFailureReason(const PortOpenFailure &f)
{
    if (!f.deviceExists)
        return notPresent(f, f.device + QStringLiteral(" does not exist"));
    // The lock file is looked at before errno: a held lock stops the open
    // before the device is touched, and errno then says nothing.
    if (f.lockHolderPid > 0 || f.systemError == EBUSY)
        return inUse(f);
    if (f.accessDenied || f.systemError == EACCES || f.systemError == EPERM)
        return permissionDenied(f);
    switch (f.systemError) {
    case ENXIO:
    case ENODEV:
        return notPresent(f, f.device + QStringLiteral(" has no device behind it"));
    case ENOTTY:
        return QStringLiteral("Not a serial port: ") + f.device + QStringLiteral(" is not a terminal device (")
               + f.message + QStringLiteral(").");
    default:
        break;
    }
    return systemMessage(f);
}
