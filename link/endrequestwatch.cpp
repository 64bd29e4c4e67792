#include "endrequestwatch.h"

#include <QSocketNotifier>

#include "comport_native.h"

EndRequestWatch::EndRequestWatch(QObject *parent) : QObject(parent)
{
    const qintptr fd = comnative::watchEndRequests();
    if (fd < 0)
        return;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this, fd] {
        if (const EndRequest kind = comnative::takeEndRequests(fd); kind != EndRequest::None)
            emit endRequested(kind);
    });
}

void EndRequestWatch::stopCatching() { comnative::stopWatchingEndRequests(); }
