// The Linux side of running the Windows build under Wine: a private Wine
// prefix, COM ports of Wine's that lead to pseudo-terminals, and the
// environment the Windows programs run in (their DLLs, the modem-line
// library, the offscreen platform). Paths come from the build
// (CORVENNA_WINDOWS_BUILD_DIR and the others below; CORVENNA_WINDOWS_DLL_DIRS is a list separated by "|").
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <vector>

#include "simdevice.h"

namespace winerig {

// A Linux path as the Windows program sees it (Wine maps Z: to /).
inline QString windowsPath(const QString &path)
{
    return QStringLiteral("Z:") + QDir::cleanPath(QFileInfo(path).absoluteFilePath()).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// The first file of that name under the Windows build's folder ("" if none).
inline QString windowsBuildFile(const QString &name)
{
    QDirIterator it(QStringLiteral(CORVENNA_WINDOWS_BUILD_DIR), {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

inline QString prefix() { return QStringLiteral(CORVENNA_WINE_PREFIX); }

// Wine's home: a folder of the prefix's own, so that nothing Wine makes for
// the desktop (menu entries, icons, links to Documents) reaches the user's.
inline QString home() { return prefix() + QStringLiteral("/home"); }

// What Wine's menu builder would have made in its home: desktop entries,
// menus, icons, MIME types (none while it is off).
inline QStringList desktopFiles()
{
    QStringList made;
    for (const char *folder : {".local/share/applications", ".local/share/desktop-directories", ".local/share/icons",
                               ".local/share/mime", ".config/menus", "Desktop"}) {
        QDirIterator it(home() + QLatin1Char('/') + QLatin1String(folder), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            made << it.next();
    }
    return made;
}

inline QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEPREFIX", prefix());
    env.insert("WINEDEBUG", "-all");
    // Wine reads the Linux side's names and arguments in the locale's
    // encoding: UTF-8, so that a path in any script arrives whole.
    env.insert("LC_ALL", "C.UTF-8");
    // No Mono or Gecko installer, no desktop menu entries.
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d");
    env.insert("HOME", home());
    env.insert("XDG_DATA_HOME", home() + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home() + "/.config");
    env.insert("XDG_CACHE_HOME", home() + "/.cache");
    QStringList dllDirs;
    for (const QString &dir : QString(CORVENNA_WINDOWS_DLL_DIRS).split(QLatin1Char('|'), Qt::SkipEmptyParts))
        dllDirs << windowsPath(dir);
    env.insert("WINEPATH", dllDirs.join(QLatin1Char(';')));
    env.remove("DISPLAY");
    env.insert("LD_PRELOAD", QStringLiteral(CORVENNA_PTYMODEM));
    return env;
}

// Runs a Wine tool (wineboot, wineserver) to its end; true on exit code 0.
inline bool runWineTool(const QString &tool, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(tool, args);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes the prefix on first use and starts its server, which stays for a few
// seconds after the last program (so each run doesn't pay for a new one).
inline bool startWine()
{
    QDir().mkpath(home());
    if (!QFile::exists(prefix() + "/system.reg") && !runWineTool(CORVENNA_WINEBOOT, {"-i"}, 120000))
        return false;
    QProcess server;
    server.setProcessEnvironment(environment());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.setProgram(CORVENNA_WINESERVER);
    server.setArguments({"-p10"});
    return server.startDetached();
}

// Ends every program still running in the prefix (one a failed test left
// behind, whose Wine process a QProcess can't reach) and its server.
inline void stopWine() { runWineTool(CORVENNA_WINESERVER, {"-k"}, 30000); }

// COMn of Wine's, leading to the pty slave at `ptyPath`.
inline bool linkComPort(int n, const QString &ptyPath)
{
    const QString link = prefix() + QStringLiteral("/dosdevices/com%1").arg(n);
    QFile::remove(link);
    return QFile::link(ptyPath, link);
}

// `program` (a Windows executable) with `args`, run under Wine with the
// completion-port fix loaded into it; `extra` adds to its environment.
inline void start(QProcess &process, const QString &program, const QStringList &args,
                  const QProcessEnvironment &extra = {})
{
    QProcessEnvironment env = environment();
    env.insert(extra);
    process.setProcessEnvironment(env);
    process.start(CORVENNA_WINE, QStringList{windowsBuildFile("runwithfix.exe"), windowsPath(windowsBuildFile("commwaitfix.dll")),
                                             windowsPath(program)}
                                     + args);
}

// The device's answers per second, from its first request written to its
// last answer read (a request left unanswered at the end doesn't count).
inline double answerRate(const SimDevice &device)
{
    std::vector<SimDevice::RequestTiming> t = device.requestTimings();
    while (!t.empty() && t.back().answeredNs == 0)
        t.pop_back();
    if (t.size() < 2)
        return 0;
    return double(t.size()) * 1e9 / double(t.back().answeredNs - t.front().sentNs);
}

// Arguments that give a Windows Qt program the offscreen platform. Wine
// leaves variables named QT_... out of a Windows program's environment, so
// QT_QPA_PLATFORM and QT_PLUGIN_PATH don't reach it; the command line does.
inline QStringList offscreenArguments()
{
    return {"-platform", "offscreen", "-platformpluginpath",
            windowsPath(QStringLiteral(CORVENNA_WINDOWS_QT_PLUGINS "/platforms"))};
}

} // namespace winerig
