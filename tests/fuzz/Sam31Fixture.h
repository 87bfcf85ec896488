/*
 * Runs the SAM transport against a loopback bridge shared by the whole process and turns its
 * signals into plain fields a target can inspect. Building a run writes the key file if asked,
 * creates the transport on the bridge's port and hooks up the recorders; it starts no script, so
 * the bridge needs its scripts before the transport connects. Ending a run drops the transport and
 * then the bridge's sockets.
 */
#pragma once

// A SAM 3.1 transport against the scripted loopback bridge, with everything it reports
// recorded. The key file holds a fixed key, so no run has to generate one unless it wants to.

#include "FuzzSupport.h"
#include "ScriptedBridge.h"

#include "Destinations.h"
#include "sam/SamLogMarkers.h"
#include "sam/cConnectionSam31.h"

#include <QStringList>

#include <memory>
#include <utility>

namespace fuzz {

inline QByteArray fixedPrivateKey()
{
    return (testDestination(11) + testDestination(12).left(300)).toLatin1();
}

inline ScriptedBridge& scriptedBridge()
{
    // Built on first use and kept, so runs share one listening port.
    static ScriptedBridge bridge;
    return bridge;
}

struct Sam31Run
{
    ScratchDir dir;
    FuzzUserInterface ui;
    std::unique_ptr<cConnectionSam31> transport;
    QStringList log;
    bool controlGone = false;
    bool acceptFailed = false;
    QList<qint32> closed;
    QList<std::pair<SAM_Message_Types::RESULT, qint32>> statuses;
    bool sessionUp = false;
    QList<qint32> connected;
    QStringList connectedFrom;
    QByteArray data;

    explicit Sam31Run(bool withKeyFile)
    {
        // Written before the transport is built, as the transport is handed this directory.
        if (withKeyFile)
            dir.write(QString::fromLatin1(cConnectionSam31::KeyFileName), fixedPrivateKey() + '\n');
        transport = std::make_unique<cConnectionSam31>(QStringLiteral("127.0.0.1"), scriptedBridge().port(),
                                                      QStringLiteral("fuzz"), QString(), dir.path(), ui);
        cConnectionSam31* t = transport.get();
        QObject::connect(t, &cSamTransport::debugMessages, [this](const QString& line) {
            log.append(line);
            if (line == SamLogMarkers::Disconnected)
                controlGone = true;
            if (line.startsWith(QLatin1String("<-- Stream accept failed")))
                acceptFailed = true;
        });
        QObject::connect(t, &cSamTransport::StreamConnectedRecived, [this](const QString& from, qint32 id) {
            connected.append(id);
            connectedFrom.append(from);
        });
        QObject::connect(t, &cSamTransport::StreamDataRecived,
                         [this](qint32, const QString& size, const QByteArray& bytes) {
                             // Text that is no number converts to 0 and so passes only with empty
                             // data.
                             check(size.toLongLong() == bytes.size(), "size text differs from the data");
                             data += bytes;
                         });
        QObject::connect(t, &cSamTransport::StreamClosedRecived,
                         [this](SAM_Message_Types::RESULT, qint32 id, const QString&) { closed.append(id); });
        QObject::connect(t, &cSamTransport::StreamStatusRecived,
                         [this](SAM_Message_Types::RESULT result, qint32 id, const QString&) {
                             statuses.append({result, id});
                         });
        // Follows the latest status: a failure after an OK clears it again.
        QObject::connect(t, &cSamTransport::SessionStatusRecived,
                         [this](SAM_Message_Types::RESULT result) { sessionUp = result == SAM_Message_Types::OK; });
    }

    ~Sam31Run()
    {
        // Reset here because log and the lists are declared after transport and would be destroyed
        // before it, while its handlers still write to them.
        transport.reset();
        // Sets the connection count back to 0, so the next run's first socket gets the control
        // script.
        scriptedBridge().reset();
    }

    // No line the transport logged may carry the private key it holds.
    void checkKeyNeverLogged(const QByteArray& key) const
    {
        // Every string contains the empty one, so an empty key would fail on the first line.
        if (key.isEmpty())
            return;
        for (const QString& line : log)
            check(!line.contains(QString::fromLatin1(key)), "the private key was logged");
    }
};

} // namespace fuzz
