#pragma once

#include "BenchSupport.h"
#include "FakeUserInterface.h"

#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "protocol/cUser.h"

#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

// One PalaverKit core in an application directory of its own, for the chat benchmarks.
struct Peer
{
    QTemporaryDir dir;
    FakeUserInterface ui;
    std::unique_ptr<cCore> core;
};

// Points the core at the loopback bridge on `port` under the session name `name` and waits
// until it knows its own destination.
inline void startPeer(Peer& p, quint16 port, const QString& samVersion, const char* name)
{
    QSettings ini(p.dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Network/SamPort"), port);
    ini.setValue(QStringLiteral("Network/Destination"), QString::fromLatin1(name));
    ini.setValue(QStringLiteral("Network/SamVersion"), samVersion);
    ini.setValue(QStringLiteral("General/Debug_Max_Message_count"), 0);
    ini.sync();
    p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
    if (!pumpUntil([&] { return p.core->getOnlineStatus() == USERONLINE && !p.core->getOwnDestination().isEmpty(); },
                   10000))
        qFatal("%s did not come online", name);
}

inline bool reachable(const cUser* contact)
{
    return contact && contact->getConnectionStatus() == ONLINE && contact->getOnlineState() == USERONLINE;
}

struct Chat
{
    cUser* bobAtAlice = nullptr;
    cUser* aliceAtBob = nullptr;
};

// alice adds bob and opens the chat stream at once, as her next reconnect tick would; returns
// both sides' contacts once each is reachable.
inline Chat openChat(Peer& alice, Peer& bob)
{
    Chat chat;
    alice.core->addNewUser(QStringLiteral("bob"), bob.core->getOwnDestination());
    chat.bobAtAlice = alice.core->getUserByI2PDestination(bob.core->getOwnDestination());
    alice.core->getUserConnectThread()->update();
    if (!pumpUntil(
            [&] {
                chat.aliceAtBob = bob.core->getUserByI2PDestination(alice.core->getOwnDestination());
                return reachable(chat.bobAtAlice) && reachable(chat.aliceAtBob);
            },
            10000))
        qFatal("the chat stream did not open");
    return chat;
}
