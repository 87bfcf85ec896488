#pragma once

#include "sam/cSamTransport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <algorithm>

// A transport without a bridge: records every command as the SAM 2.0 line it stands for
// and lets a test play the bridge by emitting the reply signals itself.
class FakeTransport : public cSamTransport
{
    Q_OBJECT

public:
    using cSamTransport::cSamTransport;
    using cSamTransport::doStreamSend;

    void doConnect() override { ++connects; }
    void doDisconnect() override
    {
        ++disconnects;
        nextFreeStreamID = 1;
    }
    qint32 doStreamConnect(QString Destination) override
    {
        const qint32 id = nextFreeStreamID++;
        commands.append("STREAM CONNECT ID=" + QByteArray::number(id) + " DESTINATION=" + Destination.toLatin1());
        return id;
    }
    void doStreamSend(qint32 ID, QByteArray Data) override
    {
        commands.append("STREAM SEND ID=" + QByteArray::number(ID) + " SIZE=" + QByteArray::number(Data.size()));
        sent.append({ID, Data});
        if (holdWrites)
            unsent[ID] += Data.size();
    }
    void doStreamClose(qint32 ID) override { commands.append("STREAM CLOSE ID=" + QByteArray::number(ID)); }
    void doSendStreamSessionLimit(qint32 ID, quint64 value = 0) override
    {
        commands.append("STREAM RECEIVE ID=" + QByteArray::number(ID) + " LIMIT=" +
                        (value ? QByteArray::number(value) : QByteArray("NONE")));
    }
    void doNamingLookUP(QString Name) override { commands.append("NAMING LOOKUP NAME=" + Name.toLatin1()); }
    qint64 pendingSendBytes() const override
    {
        qint64 total = 0;
        for (const qint64 bytes : unsent)
            total += bytes;
        return total;
    }
    qint64 pendingSendBytes(qint32 ID) const override { return unsent.value(ID); }
    bool streamsHaveOwnSockets() const override { return ownSockets; }

    // Lets `bytes` of stream ID's unsent bytes leave, as the socket would, and says so.
    void drain(qint32 ID, qint64 bytes)
    {
        unsent[ID] = std::max<qint64>(0, unsent.value(ID) - bytes);
        emit StreamBytesWritten(ID);
        if (pendingSendBytes() == 0)
            emit SendBufferEmpty();
    }

    struct Sent
    {
        qint32 ID;
        QByteArray Data;
    };

    // Payloads sent on one stream, concatenated.
    QByteArray sentOn(qint32 ID) const
    {
        QByteArray all;
        for (const Sent& s : sent)
            if (s.ID == ID)
                all += s.Data;
        return all;
    }
    void clear()
    {
        commands.clear();
        sent.clear();
    }

    QList<QByteArray> commands;
    QList<Sent> sent;
    qint32 nextFreeStreamID = 1;
    // Plays SAM 3.1 (a socket per stream) instead of 2.0.
    bool ownSockets = false;
    // Sent bytes stay unsent until drain() lets them go (otherwise they leave at once).
    bool holdWrites = false;
    QHash<qint32, qint64> unsent;
    int connects = 0;
    int disconnects = 0;
};
