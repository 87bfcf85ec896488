#include "core/cUserConnectThread.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QSet>

#include <algorithm>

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
}

void cUserConnectThread::update()
{
    // Destinations with an attempt of ours pending or an incoming stream not yet identified.
    QSet<QString> pending;
    for (const UnknownIDEntry& entry : core->getUnknownIDs())
        pending.insert(entry.Destination);

    const QList<cUser*> users = core->getUserList();
    for (cUser* user : users) {
        if (user->getConnectionStatus() != OFFLINE)
            continue;
        const QString destination = user->getI2PDestination();
        if (pending.contains(destination))
            continue;
        user->setConnectionStatus(TRYTOCONNECT);
        user->setI2PStreamID(core->doStreamConnect(destination));
        pending.insert(destination);
    }
}
