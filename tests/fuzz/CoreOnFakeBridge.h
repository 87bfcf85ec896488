#pragma once

// A real core whose bridge is a FakeTransport the fuzzer plays, in a scratch application
// directory. The bridge keeps to the transport's contract: events only for streams it
// announced and nobody closed yet.

#include "FuzzSupport.h"

#include "Destinations.h"
#include "FakeTransport.h"
#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSet>

#include <memory>

namespace fuzz {

struct CoreRun
{
    ScratchDir dir;
    FuzzUserInterface ui;
    FakeTransport* bridge = nullptr; // owned by the core
    SilentPlayer* player = nullptr;  // owned by the core
    std::unique_ptr<cCore> core;

    // prepare writes files into the application directory before the core reads them.
    template <typename Prepare>
    explicit CoreRun(Prepare prepare)
    {
        prepare(dir);
        start();
    }
    CoreRun() { start(); }

    ~CoreRun()
    {
        core.reset();
        flushDeletes();
    }

    void start()
    {
        bridge = new FakeTransport;
        player = new SilentPlayer;
        core = std::make_unique<cCore>(dir.path(), ui, bridge, player);
    }

    void stop()
    {
        core.reset();
        flushDeletes();
    }

    // What the event loop would do next: queued calls, then deferred deletes.
    static void flushDeletes()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void goOnline(const QString& own = testDestination(999))
    {
        emit bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("fuzz"), QString());
        emit bridge->NamingReplyRecived(SAM_Message_Types::OK, QStringLiteral("ME"), own);
    }

    // IDs the core closed since the last call.
    QSet<qint32> takeClosedByCore()
    {
        QSet<qint32> ids;
        for (qsizetype i = seenCommands; i < bridge->commands.size(); ++i) {
            const QByteArray& c = bridge->commands.at(i);
            if (c.startsWith("STREAM CLOSE ID="))
                ids.insert(c.mid(16).toInt());
        }
        seenCommands = bridge->commands.size();
        return ids;
    }

    // Every contact has a destination of its own of the one valid shape.
    void checkContacts() const
    {
        QSet<QString> seen;
        for (const cUser* user : core->getUserList()) {
            const QString d = user->getI2PDestination();
            check(d.size() == 516, "a contact with a destination of the wrong length");
            check(!seen.contains(d), "two contacts with one destination");
            seen.insert(d);
        }
    }

private:
    qsizetype seenCommands = 0;
};

} // namespace fuzz
