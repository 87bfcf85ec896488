#pragma once

#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "core/cCore.h"
#include "protocol/cUser.h"
#include "sound/cSoundPlayer.h"

#include <QSignalSpy>
#include <functional>
#include <memory>

// Records which sound files would play.
class RecordingPlayer : public cSoundPlayer
{
public:
    explicit RecordingPlayer(QStringList& played) : played(played) {}
    void play(const QString& wavPath) override { played.append(wavPath); }

private:
    QStringList& played;
};

// A real core whose bridge is played by the test through a FakeTransport.
struct CoreFixture
{
    TestAppDir dir;
    FakeUserInterface ui;
    FakeTransport* bridge = new FakeTransport; // owned by the core
    QStringList played;                        // sounds, in the order they started
    std::unique_ptr<cCore> core;

    // prepare writes settings into the application directory before the core reads them.
    explicit CoreFixture(const std::function<void(const TestAppDir&)>& prepare = {})
    {
        if (prepare)
            prepare(dir);
        core = std::make_unique<cCore>(dir.path(), ui, bridge, new RecordingPlayer(played));
    }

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

    // What a reconnect tick does for one contact. Returns the pending stream's ID.
    qint32 startAttempt(cUser* user)
    {
        user->setConnectionStatus(TRYTOCONNECT);
        const qint32 id = core->doStreamConnect(user->getI2PDestination());
        user->setI2PStreamID(id);
        return id;
    }

    // Opens a chat stream to the contact ourselves and lets the peer answer, as the
    // reconnect timer and the bridge would. Returns the stream ID.
    qint32 connectOutgoing(cUser* user)
    {
        const qint32 id = startAttempt(user);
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

    // A contact on the incoming stream `id` that has reported itself online; the bridge's
    // record is cleared afterwards.
    cUser* chattingContact(int seed, qint32 id)
    {
        cUser* user = addContact(seed);
        connectIncoming(testDestination(seed), id);
        emit bridge->StreamDataRecived(id, QString(), packet("0004"));
        bridge->clear();
        return user;
    }

    // Packet as the peer frames it: 4 hex digits of length, then the body.
    static QByteArray packet(const QByteArray& body)
    {
        return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
    }
};
