// Why a port didn't open, in plain facts, and the one line that tells the
// user the reason and, where there is one, the fix. The facts come from the
// port layer when an open fails (TComPort::openFailure()); the window's
// history and corvenna-cli both show openFailureReason() of them.
#pragma once

#include <QString>

struct PortOpenFailure {
    QString port;        // as configured: "ttyACM0", or a path
    QString device;      // the device file that was to be opened
    int systemError = 0; // errno of the failed open when the system gave it, else 0
    QString message;     // the system's (or the serial layer's) text for the failure

    bool deviceExists = true;
    bool accessDenied = false; // the user may not read and write the device file
    QString ownerName;         // the device file's owner and group, "" when unknown
    QString groupName;
    bool groupMayUse = false; // the group has read and write permission

    // The lock file that keeps other programs away, when one is there.
    QString lockFile;
    qint64 lockHolderPid = 0; // the process it names, 0 when none
    bool lockHolderRuns = false;
    QString lockHolderName; // that process's name (/proc/PID/comm), "" when unknown
};

// One line: "Permission denied: ttyACM0 belongs to the group "dialout"; ...",
// "In use: ...", "Not present: ..." or the system's message.
QString openFailureReason(const PortOpenFailure &failure);
