#include "openfailure.h"

#include "comport_native.h"

namespace {

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

QString notPresent(const PortOpenFailure &f, const QString &what)
{
    return QStringLiteral("Not present: ") + what + QStringLiteral("; ") + comnative::missingDeviceHint(f.device)
           + QLatin1Char('.');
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
    // Windows' texts end in a full stop of their own; the line has one at its end.
    QString message = f.message.trimmed();
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    QString text = QStringLiteral("Reason: ") + (message.isEmpty() ? QStringLiteral("unknown") : message);
    if (f.systemError > 0)
        text += comnative::errorNumberNote(f.systemError);
    return text + QLatin1Char('.');
}

} // namespace

QString openFailureReason(const PortOpenFailure &f)
{
    const comnative::OpenFailureKind kind = comnative::openFailureKind(f.systemError);
    if (!f.deviceExists || kind == comnative::OpenFailureKind::Missing)
        return notPresent(f, f.device + QStringLiteral(" does not exist"));
    // The lock file is looked at before the error number: a held lock stops
    // the open before the device is touched, and the number then says nothing.
    if (f.lockHolderPid > 0 || kind == comnative::OpenFailureKind::InUse)
        return inUse(f);
    if (f.accessDenied || kind == comnative::OpenFailureKind::Denied)
        return permissionDenied(f);
    switch (kind) {
    case comnative::OpenFailureKind::NoDevice:
        return notPresent(f, f.device + QStringLiteral(" has no device behind it"));
    case comnative::OpenFailureKind::NotTerminal:
        return QStringLiteral("Not a serial port: ") + f.device + QStringLiteral(" is not a terminal device (")
               + f.message + QStringLiteral(").");
    default:
        break;
    }
    return systemMessage(f);
}
