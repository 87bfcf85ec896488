#pragma once

#include "SamLoopbackBridge.h"
#include "SamLoopbackLink.h"
#include "SamLoopbackWire.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class QTcpSocket;

// One end of a virtual stream, as seen by the control connection that uses it.
struct SamLoopbackStreamEnd
{
    QPointer<SamLoopbackConnection> connection;
    qint32 id = 0;
    bool open = true;            // the client may still use this ID
    // Documented behaviour only:
    QByteArray held;             // bytes for this end's client, waiting for STREAM RECEIVE
    qint64 limit = 0;            // total bytes the client allows (-1: no limit)
    qint64 delivered = 0;
    bool senderWaitsForReady = false;  // this end's client was told BUFFER_FULL
    bool closeWhenDrained = false;     // the far end closed; tell the client once held is out
    // Router behaviour: this end's control connection reads no commands until some of the
    // bytes it sent, now on their way, have arrived (Options::streamWindow).
    bool holdsReader = false;
};

// A virtual stream: end 0 opened it (positive ID), end 1 accepted it (negative ID).
struct SamLoopbackStream
{
    SamLoopbackStreamEnd end[2];
    // When the network is imitated: link[s] carries what end s sends to the other end.
    std::unique_ptr<SamLoopbackLink> link[2];
};

// One client's control connection speaking SAM 2.0: reads and frames commands, owns the
// client's session and its stream ends, and writes replies through the fault-injection path.
// Deletes itself (deleteLater) once the socket is gone. A SAM 3 dialect (one socket per
// stream, STREAM CONNECT/ACCEPT on sockets of their own) would live in a sibling class
// chosen after HELLO; the registry and the stream pairs below would serve both.
class SamLoopbackConnection : public QObject
{
    Q_OBJECT

public:
    SamLoopbackConnection(QTcpSocket* socket, SamLoopbackBridge* bridge);
    ~SamLoopbackConnection() override;

    QByteArray sessionName() const { return m_sessionName; }
    QByteArray destination() const { return m_destination; }
    bool acceptsIncoming() const
    {
        return m_phase == Phase::Commands && m_hasSession && m_direction != Direction::Create;
    }

    // Abrupt end of the control connection (fault injection): no further bytes either way.
    void abort();
    // Writes bytes to the client as if they were replies (fault injection).
    void inject(const QByteArray& bytes) { send(bytes); }

    // The streams this connection has an end of (fault injection).
    QList<std::shared_ptr<SamLoopbackStream>> streams() const;
    // Ends `end` as a broken stream: its client is told, what waits for it is dropped.
    void noticeReset(SamLoopbackStreamEnd& end);

    // --- called for the far end of a stream ---
    qint32 acceptIncoming(const std::shared_ptr<SamLoopbackStream>& stream);
    void deliver(SamLoopbackStreamEnd& end, const QByteArray& bytes);
    void noticeClosed(SamLoopbackStreamEnd& end);
    void pump(SamLoopbackStreamEnd& end);

private:
    enum class Phase { AwaitHello, Commands, Closing, Gone };
    enum class Direction { Both, Receive, Create };
    struct EndRef
    {
        std::shared_ptr<SamLoopbackStream> stream;
        int side = 0;
        SamLoopbackStreamEnd& mine() const { return stream->end[side]; }
        SamLoopbackStreamEnd& other() const { return stream->end[1 - side]; }
    };

    bool documented() const { return m_bridge->options().behaviour == SamLoopbackBridge::Behaviour::Documented; }
    const SamLoopbackBridge::Options& opts() const { return m_bridge->options(); }

    void readInput();
    void processInput();
    void handleLine(const QByteArray& line);
    void handleHello(const SamLoopbackWire::Command& cmd);
    void handleCommand(const SamLoopbackWire::Command& cmd);
    void handleSessionCreate(const SamLoopbackWire::Command& cmd);
    void handleNamingLookup(const SamLoopbackWire::Command& cmd);
    void handleStreamConnect(const SamLoopbackWire::Command& cmd);
    void startStreamSend(const SamLoopbackWire::Command& cmd);
    void finishStreamSend(qint32 id, const QByteArray& payload);
    void handleStreamReceive(const SamLoopbackWire::Command& cmd);
    void handleStreamClose(const SamLoopbackWire::Command& cmd);
    void resolveConnect(qint32 id, const QByteArray& target);
    void closeStreamEnd(qint32 id, bool afterSend);
    // Through the imitated network: `payload` from ref's end to the far one, arriving later.
    void transmit(const EndRef& ref, const QByteArray& payload);
    void releaseReader(SamLoopbackStreamEnd& end);

    void block() { ++m_blocked; }
    void unblock();
    void startTimeout(int ms, const QByteArray& reply);

    // Output path: latency, then coalescing, then splitting, then the socket.
    void reply(const QByteArray& line);  // a protocol line; "\n" is appended
    void send(const QByteArray& bytes);
    void coalesce(const QByteArray& bytes);
    void writeSplit(const QByteArray& bytes);
    void writeNextChunk();
    void closeAfterOutput();  // orderly close once everything queued has been written
    void closeNowIfDrained();
    bool outputIdle() const { return m_coalesced.isEmpty() && m_splitPending.isEmpty() && m_pendingSends == 0; }
    void protocolViolation(const char* what);  // the real bridge hangs up without a word
    void socketGone();

    SamLoopbackBridge* m_bridge;
    QTcpSocket* m_socket;
    Phase m_phase = Phase::AwaitHello;
    QByteArray m_input;
    qint64 m_payloadWanted = -1;  // > 0 while the bytes of a STREAM SEND are being read
    qint32 m_payloadId = 0;
    int m_blocked = 0;            // commands wait while a SESSION CREATE or (Router) CONNECT is pending
    bool m_processScheduled = false;
    qint32 m_lastSendId = 0;      // ID of the SEND that was the last command, 0 otherwise
    quint64 m_timeoutGeneration = 0;

    bool m_hasSession = false;
    bool m_sessionPending = false;
    QByteArray m_sessionName;     // as the client gave it ("TRANSIENT" included)
    QByteArray m_destination;
    Direction m_direction = Direction::Both;
    qint32 m_nextIncomingId = -1;
    QHash<qint32, EndRef> m_streams;
    QList<qint32> m_streamOrder;  // creation order, for the closing order on a drop
    QList<qint32> m_pendingConnects;
    QList<qint32> m_failingConnects;  // pending connects drawn to fail (the imitated network)

    QByteArray m_coalesced;
    bool m_coalesceArmed = false;
    QByteArray m_splitPending;
    bool m_splitRunning = false;
    int m_pendingSends = 0;       // replies still waiting for their latency
    bool m_closeWanted = false;
    bool m_readPaused = false;    // slow reads: the next read is not due yet
    qint64 m_readDue = -1;        // slow reads: when the last one was due (bridge clock)
};
