#pragma once

// A SAM 2.0 and 3.x bridge that connects its own clients to each other on this machine, standing in
// for an I2P router's SAM bridge in tests and demos. It listens on 127.0.0.1 only, nothing it
// carries ever leaves the machine, and it gives NO anonymity: it is not I2P.
//
// Everything runs on the thread that owns the object, driven by its event loop (sockets and
// timers, never a blocking wait), so tests can run it beside their clients in one process.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <utility>

class QTcpServer;
class QTimer;
class SamLoopbackConnection;
class SamLoopbackLink;
class SamLoopbackV3Socket;

// How the bridge handles streams once a session exists.
enum class SamLoopbackBehaviour {
    // As the Java router's bridge really does: no STREAM SEND replies, data delivered without
    // STREAM RECEIVE, a pending STREAM CONNECT holds up its control connection, the far end
    // hears of a STREAM CLOSE only after closeNoticeDelayMs, unbounded queueing.
    Router,
    // As the SAM 2.0 text describes it: a reply to every STREAM SEND, a send window with
    // BUFFER_FULL / READY_TO_SEND / FAILED, data held until STREAM RECEIVE (LIMIT honoured).
    Documented,
};

// Which HELLO versions the bridge offers. Real routers: the Java one both, i2pd 3.x only.
enum class SamLoopbackVersions {
    Both,    // 2.0 and 3.0-3.3, the highest in the client's range wins
    Only20,  // an old router: any range without 2.0 gets NOVERSION
    Only3,   // like i2pd: a 2.0 HELLO gets NOVERSION and the socket is closed
};

struct SamLoopbackOptions
{
    SamLoopbackBehaviour behaviour = SamLoopbackBehaviour::Router;
    quint16 port = 0;  // 0 picks a free port; see port()
    SamLoopbackVersions versions = SamLoopbackVersions::Both;
    // SAM 3: how long an incoming stream waits for a STREAM ACCEPT (the Java router: 3 s).
    int acceptWaitMs = 3000;

    int sessionCreateDelayMs = 0;    // the real bridge needs 2-3 s to build tunnels
    int connectDelayMs = 0;          // time until a connect to a live destination succeeds
    int unreachableDelayMs = 333000; // time until a connect to an unknown destination fails
    QByteArray unreachableResult = "CANT_REACH_PEER";  // or "TIMEOUT"
    bool connectedBeforeStatus = false;  // order of STREAM CONNECTED and STREAM STATUS
    int closeNoticeDelayMs = 90000;  // Router: far end gets STREAM CLOSED this long after CLOSE
    int deliveryDelayMs = 0;         // Router: STREAM SEND to STREAM RECEIVED (real: ~176 ms)
    int receivedPieceSize = 0;       // > 0: deliveries cut into STREAM RECEIVED of at most this
    qint64 sendWindow = 32768;       // Documented: unread bytes per stream before BUFFER_FULL
    int helloTimeoutMs = 60000;      // no HELLO in time: error reply and close (0: never)
    int commandTimeoutMs = 60000;    // no SESSION CREATE in time after HELLO (0: never)
    // Slow reads, as a real bridge's: it takes at most streamReadSize bytes per read from a
    // socket that carries stream data (a SAM 3 stream socket, a SAM 2.0 control connection)
    // and reads it again only streamReadDelayMs later; meanwhile TCP pushes back. 0: off.
    int streamReadDelayMs = 0;
    int streamReadSize = 65536;
    // > 0: a SAM 3 stream socket that has carried this many bytes is read no more, as when a
    // router cannot pass a stream on (a stuck peer); other streams go on.
    qint64 streamStallAfterBytes = 0;

    // Fault injection, applied to everything the bridge writes to its clients.
    int replyLatencyMs = 0;   // each reply and each delivery leaves this much later
    int splitWritesMax = 0;   // > 0: writes cut into chunks of 1..N bytes, flushed one by one
    int splitGapMs = 1;       // pause between those chunks
    int coalesceMs = 0;       // > 0: everything written within this window goes out in one write
    quint32 seed = 1;         // chunk sizes of splitWritesMax are drawn from this

    QString keysFile;         // named destinations are kept here across runs (empty: memory only)
    bool verbose = false;     // emit commandLogged() once per command

    // A network that behaves like I2P's, for SAM 2.0 and 3.x alike (useI2pProfile() sets every
    // figure; tools/samloopback/README.md says where they come from). 0 everywhere: streams
    // go straight through, as on loopback. Draws come from `seed`.
    int oneWayDelayMinMs = 0;    // each stream direction draws its one-way delay from [min, max]
    int oneWayDelayMaxMs = 0;
    int deliveryJitterMs = 0;    // each delivery up to this much later, never overtaking another
    int streamRateLimit = 0;     // bytes per second per stream direction (0: no cap)
    // Router behaviour and SAM 3: bytes on their way per stream direction before the bridge
    // reads no more of that stream (SAM 3: TCP pushes back; SAM 2.0: the whole control
    // connection waits, as the real bridge's reader does). 0: no bound.
    int streamWindow = 0;
    int connectMinMs = 0;        // a connect to a live destination takes [min, max] (max > 0:
    int connectMaxMs = 0;        // instead of connectDelayMs)
    int connectFailPercent = 0;  // share of those connects that fail after their time
    int streamResetMeanMs = 0;   // each stream is reset after a random time of this mean (0: never)
    int sessionDropMeanMs = 0;   // each session is dropped after a random time of this mean (0: never)

    void useI2pProfile();
    bool shapesStreams() const { return oneWayDelayMaxMs > 0 || deliveryJitterMs > 0 || streamRateLimit > 0; }
};

class SamLoopbackBridge : public QObject
{
    Q_OBJECT

public:
    using Behaviour = SamLoopbackBehaviour;
    using Options = SamLoopbackOptions;
    using Versions = SamLoopbackVersions;

    explicit SamLoopbackBridge(const Options& options = Options(), QObject* parent = nullptr);
    ~SamLoopbackBridge() override;

    // Starts listening on 127.0.0.1; false (see errorString()) when the port cannot be bound.
    bool start();
    quint16 port() const;
    QString errorString() const;
    const Options& options() const { return m_options; }

    // Fault injection at run time; they apply to writes made from then on.
    void setReplyLatency(int ms) { m_options.replyLatencyMs = ms; }
    void setSplitWrites(int maxChunk) { m_options.splitWritesMax = maxChunk; }
    void setCoalesce(int ms) { m_options.coalesceMs = ms; }
    void setStreamReadDelay(int ms) { m_options.streamReadDelayMs = ms; }
    void setStreamStallAfter(qint64 bytes) { m_options.streamStallAfterBytes = bytes; }
    // Aborts the control connection that holds the session `sessionName`, as if the client
    // had crashed; false when no live session has that name.
    bool dropClient(const QString& sessionName);
    // Resets every live stream of session `sessionName` (a SAM 2.0 name or a SAM 3 ID; empty:
    // of every session), as the network breaking a stream looks to clients: on SAM 3 the
    // stream sockets of both ends are closed, on SAM 2.0 both ends get STREAM CLOSED (Router:
    // "RESULT=OK", as the router's bridge tells of a stream that vanished; Documented:
    // "RESULT=CANT_REACH_PEER" with a message). Bytes still on their way are lost. The sessions
    // stay. Returns how many streams were reset.
    int resetStreams(const QString& sessionName = QString());
    // Writes `bytes` to the SAM 2.0 control connection of session `sessionName` as if they were
    // replies (a broken bridge); false when no live 2.0 session has that name.
    bool injectReply(const QString& sessionName, const QByteArray& bytes);
    // Connects to `destination` (a destination or a session name) resolve only after this many
    // extra milliseconds; 0 lifts the hold.
    void holdConnects(const QString& destination, int ms);

    // The destination kept for a session name (or of the live SAM 3 session with that ID),
    // empty when the name is unknown.
    QByteArray destinationOf(const QString& name) const;
    // Named SAM 2 sessions and SAM 3 session IDs now open.
    QStringList liveSessions() const;

    // Slow reads so far (Options::streamReadDelayMs), over every socket: reads made, the bytes
    // they took, and turns whose pause ended with nothing to read, so that the next read
    // waited for the client. A sender that keeps ahead of the reads sees no empty turns.
    struct SlowReads
    {
        qint64 reads = 0;
        qint64 bytes = 0;
        qint64 emptyTurns = 0;
    };
    SlowReads slowReads() const { return m_slowReads; }
    // The imitated network: the most bytes one stream direction has had on their way at once.
    qint64 mostInFlight() const { return m_mostInFlight; }

signals:
    // One line per command read (only with Options::verbose).
    void commandLogged(const QString& line);
    // A delivery through the imitated network (Options::shapesStreams()) reached the far
    // end's client socket: its size and how long it was on its way, on the bridge's clock.
    void networkDelivered(qint64 bytes, int delayMs);

private:
    friend class SamLoopbackConnection;
    friend class SamLoopbackV3Socket;

    struct Task
    {
        QPointer<QObject> guard;
        std::function<void()> run;
    };

    void acceptConnections();
    void loadKeys();
    void saveKeys();
    void runDueTasks();
    void armTimer();

    // --- used by SamLoopbackConnection ---
    void later(int ms, QObject* guard, std::function<void()> run);
    QRandomGenerator* random() { return &m_random; }
    bool nameInUse(const QByteArray& name) const { return m_liveByName.contains(QString::fromUtf8(name)); }
    QByteArray claimSession(SamLoopbackConnection* connection, const QByteArray& name);  // returns destination
    void releaseSession(SamLoopbackConnection* connection);
    SamLoopbackConnection* sessionForDestination(const QByteArray& destination) const;
    int connectHoldMs(const QByteArray& destination) const { return m_holds.value(destination); }
    void log(const QString& line);
    void countSlowRead(qint64 bytes)
    {
        ++m_slowReads.reads;
        m_slowReads.bytes += bytes;
    }
    void countEmptyTurn() { ++m_slowReads.emptyTurns; }
    // Milliseconds until the next slow read of a socket whose last read was due at `due`
    // (-1: none yet), which it moves on. The reads keep one beat, a delay after the previous
    // one was due rather than after it ran, so a timer that fires late costs no throughput;
    // after a longer pause (nothing to read) the beat starts again.
    // --- the imitated network ---
    qint64 now() const { return m_clock.elapsed(); }
    std::unique_ptr<SamLoopbackLink> newLink();  // null when streams are not shaped
    int connectTimeMs();                         // for a connect to a live destination
    bool connectFails();
    int randomSpanMs(int meanMs);                // exponential with this mean; -1 for 0
    // A stream of the session `guard` stands for; it is reset after a random span.
    void scheduleRandomReset(QObject* guard, std::function<void()> reset);
    void noteDelivery(qint64 bytes, int delayMs) { emit networkDelivered(bytes, delayMs); }
    void noteInFlight(qint64 bytes) { m_mostInFlight = qMax(m_mostInFlight, bytes); }

    int nextSlowRead(qint64& due, int delay) const
    {
        const qint64 now = m_clock.elapsed();
        due = (due >= 0 && now - due < delay) ? due + delay : now + delay;
        return int(due - now);
    }

    // --- used by SamLoopbackV3Socket ---
    bool v3IdInUse(const QByteArray& id) const { return m_v3ById.contains(id) || nameInUse(id); }
    bool v3DestinationInUse(const QByteArray& destination) const { return m_v3ByDest.contains(destination); }
    void claimV3Session(SamLoopbackV3Socket* control);
    void releaseV3Session(SamLoopbackV3Socket* control);
    SamLoopbackV3Socket* v3Session(const QByteArray& id) const { return m_v3ById.value(id); }
    SamLoopbackV3Socket* v3SessionFor(const QByteArray& destination) const { return m_v3ByDest.value(destination); }

    Options m_options;
    QTcpServer* m_server = nullptr;
    QTimer* m_timer = nullptr;
    QElapsedTimer m_clock;
    std::multimap<qint64, Task> m_tasks;  // equal due times run in the order they were added
    QRandomGenerator m_random;
    QRandomGenerator m_network;  // the imitated network's draws, apart from everything else
    QMap<QString, QByteArray> m_keys;                        // name -> destination, bridge lifetime
    QHash<QString, SamLoopbackConnection*> m_liveByName;     // named sessions now open
    QHash<QByteArray, SamLoopbackConnection*> m_liveByDest;  // every open session, TRANSIENT too
    QHash<QByteArray, int> m_holds;                          // destination -> extra connect delay
    QHash<QByteArray, SamLoopbackV3Socket*> m_v3ById;        // SAM 3 sessions by ID
    QHash<QByteArray, SamLoopbackV3Socket*> m_v3ByDest;      // ... and by public destination
    SlowReads m_slowReads;
    qint64 m_mostInFlight = 0;
};
