#pragma once

#include "sam/SamMessageTypes.h"
#include "sam/cSamTransport.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class QTcpSocket;
class cSam31Dialer;
class cSocketPoller;
class cUserInterface;

// The SAM 3.1 link to the router: one control socket that holds the session, and one TCP
// socket per stream. A stream that waits for its peer therefore holds up nothing else, and
// a peer that reads slowly pushes back through TCP instead of filling the router's memory.
//
// Control socket: HELLO 3.1, then (once) DEST GENERATE, then SESSION CREATE with ID=<nickname>
// and our private key, then NAMING LOOKUP on request. Every line both ways goes out on
// debugMessages, the private key masked.
//
// The private key is kept in KeyFileName in the application directory (0600, written
// atomically) and reused on every start, so the address stays the same and moves with the
// directory. A key file that exists but cannot be read is never replaced: the session is not
// created and the user is told.
//
// Streams: doStreamConnect opens a socket with STREAM CONNECT and returns IDs 1, 2, 3, ...;
// one STREAM ACCEPT socket is kept pending at all times, and each stream it yields gets
// -1, -2, ...; both counts start again after doDisconnect() or the loss of the bridge.
// Each doStreamSend on an open stream is answered once with StreamSendRecived: READY when our
// buffer for that socket has drained, BUFFER_FULL when it holds more than SendBufferLimit
// bytes, followed by StreamReadyToSendRecived once it has drained. These answers come from the
// event loop, never from inside doStreamSend.
//
// Stream sockets send each write at once (no Nagle delay), except while the sender answers
// every READY with its next send (a file going out piece by piece): then the kernel may join
// the small writes into large segments, and whatever it still holds goes out as soon as a
// READY is answered with no new send.
//
// Stream ends: EOF gives StreamClosedRecived(OK), a socket error StreamClosedRecived
// (CANT_REACH_PEER); a failed connect gives StreamStatusRecived with the bridge's result
// (results 3.1 knows but the core does not, such as INVALID_ID, become I2P_ERROR). The control
// socket closed by the bridge closes every stream socket and reports each open stream as
// closed (CANT_REACH_PEER, so contacts stay retryable). A stream whose peer reads nothing, so
// that more than MaxUnsentBytes wait in our buffer, is closed and reported closed
// (CANT_REACH_PEER). doDisconnect() and doStreamClose() report nothing back, as on the 2.0 link.
//
// Reading: each stream socket reads at most ReadBufferSize bytes ahead of us, and hands them
// on in slices of ReadSlice, at most ReadTurnBytes per stream and turn of the event loop (see
// cSamTransport); a stream with more waiting goes on in a later turn, after the others. A
// stream whose answers are blocked (more than SendBufferLimit bytes unsent, the core told
// BUFFER_FULL) is not read at all until they fall back to SendBufferLimit: its socket's buffer
// fills and TCP pushes back on that peer alone. What a peer sent before closing its stream is
// handed on before the close is told, blocked or not (at most ReadBufferSize bytes).
// Per stream we therefore hold at most ReadBufferSize unread bytes and one slice in flight.
//
// All sockets are children of this object.
class cConnectionSam31 : public cSamTransport
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxLineLength = 65536;
    static constexpr qint64 SendBufferLimit = 32 * 1024;
    // Unread bytes a stream socket holds for us; the kernel holds the rest, then TCP pushes back.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // Unsent bytes past which a stream counts as dead: its peer reads nothing.
    static constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;
    static constexpr int AcceptRetryMinMs = 250;
    static constexpr int AcceptRetryMaxMs = 30000;
    static constexpr const char* KeyFileName = "sam31.keys";

    // Nickname: the session ID (Network/Destination). appDirectory holds the key file.
    cConnectionSam31(QString SamHost, QString SamPort, QString Nickname, QString SessionOptionString,
                     QString appDirectory, cUserInterface& ui, QObject* parent = nullptr);
    ~cConnectionSam31() override;

    using cSamTransport::doStreamSend;

    qint64 pendingSendBytes() const override;
    qint64 pendingSendBytes(qint32 ID) const override;
    bool streamsHaveOwnSockets() const override { return true; }

    QString keyFilePath() const;

public slots:
    void doConnect() override;
    void doDisconnect() override;
    qint32 doStreamConnect(QString Destination) override;
    void doStreamSend(qint32 ID, QByteArray Data) override;
    void doStreamClose(qint32 ID) override;
    void doSendStreamSessionLimit(qint32 ID, quint64 value = 0) override;
    void doNamingLookUP(QString Name) override;

private:
    enum class ControlPhase { Idle, Hello, Generating, Creating, Ready };
    enum class StreamPhase { Hello, Status, Destination, Open };

    struct Stream
    {
        qint32 id = 0;  // 0 for the pending accept socket
        QTcpSocket* socket = nullptr;    // null while an outgoing stream is dialled
        cSam31Dialer* dialer = nullptr;  // an outgoing stream until the bridge opens it; ours to delete
        StreamPhase phase = StreamPhase::Hello;
        bool accepting = false;
        QByteArray target;      // outgoing: the destination to connect to
        QByteArray lineBuffer;  // before the stream is open: the bytes of the current line
        int owedReady = 0;      // sends to answer READY once the buffer has drained
        bool full = false;      // told BUFFER_FULL; owes a READY_TO_SEND
        bool drainCheckQueued = false;
        quint64 sends = 0;      // doStreamSend calls, to see whether a READY was answered
        bool coalescing = false;  // Nagle on: sends come back to back
        bool readQueued = false;  // in readQueue: bytes wait for a later turn
        bool readBlocked = false; // not read while its answers are blocked
    };

    // Control socket
    void controlConnected();
    void controlReadable();
    void controlGone();
    void handleControlLine(const QByteArray& line);
    void writeControl(const QByteArray& line, const QString& logged = QString());
    void sendSessionCreate();
    bool loadKey();
    bool saveKey(const QByteArray& key);
    void reportKeyProblem(const QString& text);

    // Stream sockets
    void newAcceptSocket();
    void wireStreamSocket(QTcpSocket* socket);
    void dialStream(qint32 id, const QByteArray& target);
    void dialerGone(qint32 id, bool error, const QString& reason);
    void openDialled(Stream& stream);
    // Lines before the stream is open; current() finds the stream again after each one.
    void consumeLines(const std::function<Stream*()>& current, const QByteArray& chunk);
    void lineTooLong(Stream& stream, const QString& what);
    void writeToStream(Stream& stream, const QByteArray& bytes);
    QByteArray connectCommand(const QByteArray& target) const;
    void discardStream(Stream& stream, bool flushFirst);
    void streamConnected(QTcpSocket* socket);
    // One turn's worth of the socket's bytes; everything it holds when the stream is ending.
    void streamReadable(QTcpSocket* socket, bool ending = false);
    void queueRead(Stream& stream);
    void readQueuedStreams();
    void streamGone(QTcpSocket* socket, bool error);
    void streamBytesWritten(QTcpSocket* socket);
    bool handleStreamLine(Stream& stream, const QByteArray& line);
    void openAccepted(Stream& stream, const QByteArray& line);
    void armAccept();
    void acceptFailed(const QString& why);
    void answerDrained(qint32 id);
    void queueDrainCheck(Stream& stream);
    void setCoalescing(Stream& stream, bool on);
    void closeAllStreamSockets(bool report);
    // Closes an open stream we can no longer serve and reports it closed (CANT_REACH_PEER).
    void breakStream(qint32 ID, const QString& why);
    void discardSocket(QTcpSocket* socket, bool flushFirst);
    Stream* streamFor(QTcpSocket* socket);
    void connectToBridge(QTcpSocket* socket);
    void log(const QString& text);

    QString SamHost;
    QString SamPort;
    QHostAddress samAddress;  // SamHost when it is an address: spares a parse per stream
    QHostAddress dialAddress; // the address the control connection reached, for outgoing streams
    QString Nickname;
    QString SessionOptionString;
    QString appDirectory;
    cUserInterface& ui;

    QPointer<QTcpSocket> controlSocket;
    ControlPhase controlPhase = ControlPhase::Idle;
    QByteArray controlBuffer;
    bool skippingLongLine = false;
    bool closeRequested = true;
    QByteArray privateKey;  // never logged, never signalled

    qint32 nextFreeStreamID = 1;
    qint32 nextIncomingID = -1;
    QHash<qint32, Stream> streams;       // open and connecting streams by ID
    QHash<QTcpSocket*, qint32> idBySocket;  // their sockets, so an event finds its stream at once
    cSocketPoller* dialPoller;               // every dialer's socket, until its stream opens
    QSet<qint32> brokenStreams;          // closed by breakStream(), not yet reported
    Stream acceptStream;                 // the pending STREAM ACCEPT (socket null when none)
    QTimer acceptRetry;
    // Streams with bytes left over from their last turn, oldest first; read by readTurn.
    QList<QPointer<QTcpSocket>> readQueue;
    QTimer readTurn;
    int acceptBackoffMs = AcceptRetryMinMs;
    // Bumped on every disconnect, so handlers running inside a signal notice it.
    quint64 generation = 0;
};
