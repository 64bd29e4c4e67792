#include "endrequestwatch.h"

EndRequestWatch::EndRequestWatch(QObject *parent) : QObject(parent)
{
    const qintptr fd = hostsys::watchEndRequests();
    if (fd < 0)
        return;
    hostsys::notifyEndRequests(fd, this, [this, fd] {
        if (const EndRequest kind = hostsys::takeEndRequests(fd); kind != EndRequest::None)
            emit endRequested(kind);
    });
}

void EndRequestWatch::stopCatching() { hostsys::stopWatchingEndRequests(); }

EndRequest EndRequestWatch::requestSoFar() { return hostsys::endRequestSoFar(); }

bool EndRequestWatch::takeHeldRequest() { return hostsys::takeHeldEndRequest(); }

void EndRequestWatch::keepOffThisThread(bool off) { hostsys::keepEndRequestsOffThisThread(off); }
