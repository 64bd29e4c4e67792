#include "endrequestwatch.h"

#include "comport_native.h"

EndRequestWatch::EndRequestWatch(QObject *parent) : QObject(parent)
{
    const qintptr fd = comnative::watchEndRequests();
    if (fd < 0)
        return;
    comnative::notifyEndRequests(fd, this, [this, fd] {
        if (const EndRequest kind = comnative::takeEndRequests(fd); kind != EndRequest::None)
            emit endRequested(kind);
    });
}

void EndRequestWatch::stopCatching() { comnative::stopWatchingEndRequests(); }
