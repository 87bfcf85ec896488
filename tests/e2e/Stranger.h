#pragma once

#include "RawSamClient.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <memory>

// A peer that is not PalaverKit, speaking raw SAM through the loopback bridge in the version
// a test runs: opens streams to us, sends whatever a test wants, and records what we answer.
class Stranger
{
public:
    Stranger(quint16 port, const QString& sam, const QByteArray& name = "mallory")
        : port(port), v3(sam != QLatin1String("2.0")), name(name), control(port)
    {
        if (v3) {
            control.write("HELLO VERSION MIN=3.1 MAX=3.1\n");
            control.write("SESSION CREATE STYLE=STREAM ID=" + name + " DESTINATION=TRANSIENT\n");
        } else {
            control.write("HELLO VERSION MIN=2.0 MAX=2.0\n");
            control.write("SESSION CREATE STYLE=STREAM DESTINATION=" + name + " DIRECTION=BOTH\n");
        }
    }

    bool ready() const { return control.buffer.contains("SESSION STATUS RESULT=OK"); }

    // Opens stream `id` to `destination` and waits until the bridge says it is open.
    bool open(qint32 id, const QString& destination)
    {
        if (!v3) {
            connectOnly(id, destination);
            return waitOpen(id);
        }
        auto& stream = streams[id];
        stream = std::make_unique<RawSamClient>(port);
        stream->write("HELLO VERSION MIN=3.1 MAX=3.1\n");
        if (!stream->line().startsWith("HELLO REPLY RESULT=OK"))
            return false;
        stream->write("STREAM CONNECT ID=" + name + " DESTINATION=" + destination.toLatin1() + " SILENT=false\n");
        return stream->line().startsWith("STREAM STATUS RESULT=OK");
    }

    // SAM 2.0 only: the connect without waiting, to open many at once.
    void connectOnly(qint32 id, const QString& destination)
    {
        control.write("STREAM CONNECT ID=" + QByteArray::number(id) + " DESTINATION=" + destination.toLatin1() + '\n');
    }
    bool waitOpen(qint32 id, int timeoutMs = 5000)
    {
        const QByteArray ok = "STREAM STATUS RESULT=OK ID=" + QByteArray::number(id);
        if (!control.waitFor([&] { return (pump(), lines.contains(ok)); }, timeoutMs))
            return false;
        // A bridge that follows the SAM 2.0 text holds our data until we ask for it.
        control.write("STREAM RECEIVE ID=" + QByteArray::number(id) + " LIMIT=NONE\n");
        return true;
    }

    // Sends on stream `id`; on 2.0 in STREAM SENDs of at most 32 KiB, as the real bridge wants.
    void send(qint32 id, const QByteArray& data)
    {
        if (v3) {
            streams.at(id)->write(data);
            return;
        }
        for (qsizetype at = 0; at < data.size(); at += 32768) {
            const QByteArray piece = data.mid(at, 32768);
            control.write("STREAM SEND ID=" + QByteArray::number(id) + " SIZE=" + QByteArray::number(piece.size()) +
                          '\n' + piece + '\n');
        }
    }

    void close(qint32 id)
    {
        if (v3)
            streams.at(id)->socket.disconnectFromHost();
        else
            control.write("STREAM CLOSE ID=" + QByteArray::number(id) + '\n');
    }

    // What we answered on stream `id` so far.
    QByteArray received(qint32 id)
    {
        if (v3) {
            const auto it = streams.find(id);
            return it == streams.end() ? QByteArray() : it->second->buffer;
        }
        pump();
        return receivedOn.value(id);
    }

    // Whether our side closed stream `id` (3.1: its socket; 2.0: a STREAM CLOSED line).
    bool closedByPeer(qint32 id)
    {
        if (v3) {
            const auto it = streams.find(id);
            return it != streams.end() && it->second->closed;
        }
        pump();
        return lines.contains("STREAM CLOSED RESULT=OK ID=" + QByteArray::number(id)) ||
               lines.contains("STREAM CLOSED ID=" + QByteArray::number(id) + " RESULT=OK");
    }

private:
    // SAM 2.0: cuts the control connection's bytes into reply lines and stream payloads.
    void pump()
    {
        for (;;) {
            QByteArray& in = control.buffer;
            const qsizetype newline = in.indexOf('\n');
            if (newline < 0)
                return;
            const QByteArray line = in.left(newline);
            static const QByteArray received = "STREAM RECEIVED ID=";
            if (line.startsWith(received)) {
                const QList<QByteArray> words = line.split(' ');
                const qint32 id = words.value(2).mid(3).toInt();
                const qsizetype size = words.value(3).mid(5).toLongLong();
                if (in.size() < newline + 1 + size)
                    return;
                receivedOn[id] += in.mid(newline + 1, size);
                in.remove(0, newline + 1 + size);
                continue;
            }
            lines.append(line);
            in.remove(0, newline + 1);
        }
    }

    quint16 port;
    bool v3;
    QByteArray name;

public:
    RawSamClient control;

private:
    std::map<qint32, std::unique_ptr<RawSamClient>> streams; // SAM 3.1: a socket per stream
    QList<QByteArray> lines;
    QHash<qint32, QByteArray> receivedOn;
};
