// What a finished child process (the command-line tool, in tests) said.
#pragma once

#include <QByteArray>
#include <QProcess>

#include <csignal>

struct ProcessRun {
    int exitCode = -1; // -1 when it crashed or didn't finish within a minute
    QByteArray out;
    QByteArray err;
};

// A test run as a background job starts with SIGINT ignored, and its
// children would inherit that: a child that is to be stopped by signals
// starts with their default handling.
#ifndef _WIN32
inline void catchableEndSignals(QProcess &process)
{
    process.setChildProcessModifier([] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal, SIG_DFL);
    });
}
#endif

inline ProcessRun finishProcess(QProcess &process)
{
    ProcessRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}
