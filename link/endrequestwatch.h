// Turns the system's requests to end the program (a logout, `kill`, a closed
// terminal; Ctrl+C, Ctrl+Break or a closed console window on Windows) into a signal on the event loop, so that the window can close as
// through its close button and save its settings. Where the system sends no
// such requests, it never fires.
#pragma once

#include <QObject>

#include "hostsystem.h" // EndRequest

class EndRequestWatch : public QObject {
    Q_OBJECT
public:
    // Starts catching the requests; one watch per program.
    explicit EndRequestWatch(QObject *parent = nullptr);

    // Stops catching them: the next request ends the program at once, as
    // if it had never been watched (a second Ctrl+C after the first).
    void stopCatching();

    // The first request caught (None until then), as the system's handler
    // stored it the moment it took the request: a thread may look at it
    // before each write without waiting for the event loop.
    static const std::atomic<int> &firstRequest();
    // While `off`, the calling thread doesn't take the requests, and the
    // system hands them to the program's other threads: to the ones that
    // write to devices, which then stop before they write again, however
    // long this thread waits for a core.
    static void keepOffThisThread(bool off);

signals:
    // `kind`: the first request of those that came together.
    void endRequested(EndRequest kind);
};
