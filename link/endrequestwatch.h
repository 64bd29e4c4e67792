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

    // The request that has come (None until one has): still held for the
    // program, or taken. A thread may ask before each write, without
    // waiting for the event loop; from the moment kill() has returned it
    // gets the answer.
    static EndRequest requestSoFar();
    // While `off`, the calling thread, and the threads it starts, don't take
    // the requests: the system holds them for the program, and every thread
    // sees them in requestSoFar() at once, however long this thread waits
    // for a core. takeHeldRequest() on this thread then takes one (the
    // watch's signal follows) and ends the holding.
    static void keepOffThisThread(bool off);
    static bool takeHeldRequest();

signals:
    // `kind`: the first request of those that came together.
    void endRequested(EndRequest kind);
};
