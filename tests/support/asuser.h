// Runs one test function of the running test program again as the user
// "nobody", for what depends on permissions: the suite runs as root in CI,
// and root may open any device. The test function sees asuser::isChild()
// in the run as nobody.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simdevice.h"

namespace asuser {

inline bool isChild() { return qEnvironmentVariableIsSet("CORVENNA_TEST_AS_NOBODY"); }

inline QStringList asNobody()
{
    return {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups")};
}

// Why the run as nobody can't be done here; "" when it can.
inline QString unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("runs as root only, to run the case as the user nobody (root may open any device)");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty() || !::getpwnam("nobody"))
        return QStringLiteral("setpriv or the user nobody is missing: can't run the case as an unprivileged user");
    if (QProcess::execute(setpriv, asNobody() + QStringList{QStringLiteral("test"), QStringLiteral("-x"), QCoreApplication::applicationFilePath()}) != 0)
        return QStringLiteral("the test program is out of reach of the user nobody (a folder on its path is closed to others)");
    return {};
}

// The group a serial device has here (dialout on Debian, uucp elsewhere); null when neither exists.
inline const group *deviceGroup()
{
    const group *g = ::getgrnam("dialout");
    return g ? g : ::getgrnam("uucp");
}

// Gives a device file the group and mode of a USB adapter's: root's, the group's, read and write for both.
inline bool makeLikeAnAdapter(const QString &path, const group &g)
{
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), 0, g.gr_gid) == 0 && ::chmod(native.constData(), 0660) == 0;
}

// Runs `function` of this program as nobody, with `extra` in its environment
// and a runtime folder of its own. True when it passed; `output` has what it said.
inline bool run(const QString &function, const QProcessEnvironment &extra, QByteArray &output)
{
    QTemporaryDir runtime;
    const passwd *nobody = ::getpwnam("nobody");
    if (!runtime.isValid() || !nobody
        || ::chown(QFile::encodeName(runtime.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
        output = "no runtime folder for nobody";
        return false;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extra);
    env.insert(QStringLiteral("CORVENNA_TEST_AS_NOBODY"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), runtime.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                asNobody() + QStringList{QCoreApplication::applicationFilePath(), function});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
    }
    output = child.readAll();
    // The function must have run and passed, not skipped.
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
           && output.contains("PASS   : ") && output.contains("::" + function.toLatin1() + "()");
}

struct ClosedDeviceRun {
    QString skipped; // why it couldn't run here; "" when it ran
    bool passed = false;
    QByteArray output;
};

// Runs `function` as nobody against a simulated device that, like a USB
// adapter, belongs to root and the group dialout (or uucp) with mode 660.
// The run as nobody finds the device's path in CORVENNA_TEST_DEVICE and
// its group in CORVENNA_TEST_DEVICE_GROUP.
inline ClosedDeviceRun runOnClosedDevice(const QString &function)
{
    if (QString why = unavailable(); !why.isEmpty())
        return {why, false, {}};
    const group *devices = deviceGroup();
    if (!devices)
        return {QStringLiteral("no group dialout or uucp to give the device"), false, {}};
    SimDevice device;
    const QString path = QString::fromStdString(device.path());
    if (!makeLikeAnAdapter(path, *devices))
        return {{}, false, "could not give the device a group and mode"};
    QProcessEnvironment env;
    env.insert(QStringLiteral("CORVENNA_TEST_DEVICE"), path);
    env.insert(QStringLiteral("CORVENNA_TEST_DEVICE_GROUP"), QString::fromLocal8Bit(devices->gr_name));
    ClosedDeviceRun result;
    result.passed = run(function, env, result.output);
    return result;
}

} // namespace asuser
