// What a finished child process (the command-line tool, in tests) said.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <csignal>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <cstddef>

struct ProcessRun {
    int exitCode = -1;    // -1 when it crashed or didn't finish within its bound
    bool overran = false; // still running at its bound (and killed then)
    QByteArray out;
    QByteArray err;
};

// How long a child may run before it counts as hung, unless its work grows
// with its input (see boundForWork): far beyond what any of the suite's
// children take on two busy cores under the sanitizers.
constexpr std::chrono::milliseconds kProcessBound{180'000};

// The bound for a child that moves `bytes` at `floorBytesPerSecond` or
// faster: `fixed` for its start and handshakes, and three times the time
// the bytes take at that rate. The floor is the slowest rate measured with
// the cores busy, not a typical one, so that the bound holds with a wide
// margin on a slow machine and still catches a child that stalls.
inline std::chrono::milliseconds boundForWork(std::size_t bytes, double floorBytesPerSecond,
                                              std::chrono::milliseconds fixed = std::chrono::seconds(30))
{
    const double seconds = 3.0 * double(bytes) / floorBytesPerSecond;
    return fixed + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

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

// Waits for the child at most `bound`. One that overran is killed; what it
// had said by then is kept, for the failure's message.
inline ProcessRun finishProcess(QProcess &process, std::chrono::milliseconds bound = kProcessBound)
{
    ProcessRun run;
    const bool finished = process.waitForFinished(int(bound.count()));
    if (!finished && process.state() != QProcess::NotRunning) {
        run.overran = true;
        process.kill();
        process.waitForFinished(10'000);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (run.overran)
        run.err += "\n[still running after " + QByteArray::number(qlonglong(bound.count() / 1000)) + " s: killed]\n";
    if (finished && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

// The command-line tool has opened and set up the line: it says so (on
// stderr, where every message but the gang's table goes) once it waits;
// within a second, the bound is for a slow machine under the sanitizers.
inline bool waitUntilConfigured(QProcess &process)
{
    process.setReadChannel(QProcess::StandardError);
    for (int i = 0; i < 6000; ++i) {
        if (process.peek(1 << 16).contains("Waiting MCU response..."))
            return true;
        process.waitForReadyRead(10);
    }
    return false;
}

#ifndef _WIN32
// A child that inherits a simulated device's pty master keeps the line
// alive after the device hangs up: none of this process's descriptors go to
// the children it starts from now on.
inline void keepDescriptorsFromChildren()
{
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        if (fd > 2)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

// Sends `signal` to the child while it runs. A finished child has no id
// (0), and kill(0, ...) would reach this whole process group: the test
// runner and every test beside it.
inline bool signalChild(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}
#endif
