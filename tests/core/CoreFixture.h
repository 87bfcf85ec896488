#pragma once

#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QSignalSpy>
#include <memory>

// A real core whose bridge is played by the test through a FakeTransport.
struct CoreFixture
{
    TestAppDir dir;
    FakeUserInterface ui;
    FakeTransport* bridge = new FakeTransport; // owned by the core
    std::unique_ptr<cCore> core;

    CoreFixture() { core = std::make_unique<cCore>(dir.path(), ui, bridge); }

    // Session created and own destination learnt.
    void goOnline(const QString& own = testDestination(999))
    {
        emit bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("test"), QString());
        emit bridge->NamingReplyRecived(SAM_Message_Types::OK, QStringLiteral("ME"), own);
        bridge->clear();
    }

    cUser* addContact(int seed, const QString& name = QStringLiteral("bob"))
    {
        core->addNewUser(name, testDestination(seed));
        return core->getUserByI2PDestination(testDestination(seed));
    }

    // Opens a chat stream to the contact ourselves and lets the peer answer, as the
    // reconnect timer and the bridge would. Returns the stream ID.
    qint32 connectOutgoing(cUser* user)
    {
        user->setConnectionStatus(TRYTOCONNECT);
        const qint32 id = core->doStreamConnect(user->getI2PDestination());
        user->setI2PStreamID(id);
        emit bridge->StreamStatusRecived(SAM_Message_Types::OK, id, QString());
        emit bridge->StreamDataRecived(id, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
        return id;
    }

    // A peer opens a chat stream to us.
    void connectIncoming(const QString& from, qint32 id)
    {
        emit bridge->StreamConnectedRecived(from, id);
        emit bridge->StreamDataRecived(id, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
    }

    // Packet as the peer frames it: 4 hex digits of length, then the body.
    static QByteArray packet(const QByteArray& body)
    {
        return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
    }
};
