#include "core/cUserConnectThread.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QSet>

#include <algorithm>
#include <limits>

cUserConnectThread::cUserConnectThread(cCore* core, int interval)
    : core(core), interval(std::max(interval, MinimumInterval))
{
    connect(&timer, &QTimer::timeout, this, &cUserConnectThread::update);
}

void cUserConnectThread::start()
{
    timer.start(interval);
}

void cUserConnectThread::stop()
{
    timer.stop();
    waiting.clear();
}

void cUserConnectThread::update()
{
    // Destinations with an attempt of ours pending or an incoming stream not yet identified.
    QSet<QString> pending;
    for (const UnknownIDEntry& entry : core->getUnknownIDs())
        pending.insert(entry.Destination);

    waiting.clear();
    const QList<cUser*> users = core->getUserList();
    for (cUser* user : users) {
        if (user->getConnectionStatus() != OFFLINE)
            continue;
        const QString destination = user->getI2PDestination();
        if (pending.contains(destination))
            continue;
        waiting.append(destination);
        pending.insert(destination);
    }
    startWaiting();
}

void cUserConnectThread::connectEnded()
{
    if (waiting.isEmpty() || refillQueued)
        return;
    // From the event loop: the core is inside the handler of the reply that ended it.
    refillQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refillQueued = false;
            startWaiting();
        },
        Qt::QueuedConnection);
}

void cUserConnectThread::startWaiting()
{
    const int limit = core->streamsHaveOwnSockets() ? MaxPendingConnects : std::numeric_limits<int>::max();
    int pending = core->pendingConnects();
    qsizetype next = 0;
    for (; next < waiting.size() && pending < limit; ++next) {
        cUser* user = core->getUserByI2PDestination(waiting.at(next));
        // Came online, was deleted, or has an attempt of its own meanwhile.
        if (!user || user->getConnectionStatus() != OFFLINE)
            continue;
        user->setConnectionStatus(TRYTOCONNECT);
        user->setI2PStreamID(core->doStreamConnect(waiting.at(next)));
        ++pending;
    }
    waiting.remove(0, next);
}
