#include "core/cUserConnectThread.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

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
    const QList<cUser*> users = core->getUserList();
    for (cUser* user : users) {
        if (user->getConnectionStatus() != OFFLINE)
            continue;
        const QString destination = user->getI2PDestination();
        const QList<UnknownIDEntry> pending = core->getUnknownIDs();
        const bool attemptPending = std::any_of(pending.cbegin(), pending.cend(), [&](const UnknownIDEntry& e) {
            return e.Destination == destination;
        });
        if (attemptPending)
            continue;
        user->setConnectionStatus(TRYTOCONNECT);
        user->setI2PStreamID(core->doStreamConnect(destination));
    }
}
