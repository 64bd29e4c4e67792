// What a finished child process (the command-line tool, in tests) said.
#pragma once

#include <QByteArray>
#include <QProcess>

struct ProcessRun {
    int exitCode = -1; // -1 when it crashed or didn't finish within a minute
    QByteArray out;
    QByteArray err;
};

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
