#pragma once

#include "sam/SamMessageTypes.h"
#include "sam/cSamTransport.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <deque>
#include <memory>

class QTcpSocket;
class cUserInterface;
class I2PSamMessageAnalyser;

// The SAM 2.0 link to the router: one TCP control connection to the bridge, one session.
// Writes every command, frames the replies (lines, and STREAM RECEIVED payloads by their SIZE),
// has each line classified and emits one typed signal per reply. Every line written or read,
// and the connect/disconnect markers, also go out on debugMessages.
//
// Ownership: the object has no parent; its creator deletes it. The socket is created with the
// constructor's `parent` as its parent object (it may therefore be deleted by that parent first;
// the connection copes). The analyser is owned.
//
// Limits the bridge enforces, so they are kept here:
//  - STREAM SEND carries 1..32768 bytes; larger data goes out as several STREAM SEND commands,
//    empty data writes nothing (the bridge drops the whole control connection otherwise).
//  - A reply line longer than MaxLineLength is logged and discarded up to its "\n".
//  - A STREAM RECEIVED whose SIZE is negative or above MaxPayloadSize breaks the framing: it is
//    logged, the buffer is dropped and the connection is closed, with every stream reported
//    ended as below.
// Reading: the socket reads at most ReadBufferSize bytes ahead of us, and at most ReadTurnBytes
// are taken per turn of the event loop (see cSamTransport); the rest waits for a later turn,
// and meanwhile TCP pushes back on the bridge. A payload of up to
// ReadSlice bytes is handed on whole once it is complete, as is its log line (the line and the
// payload's text); a larger one in pieces of ReadSlice as each is complete, its line logged
// with the first. So we hold at most one reply line (MaxLineLength) or one piece, and one turn's
// read.
// A stream with more than MaxUnsentBytes of its payload waiting in our write buffer (its peer,
// or the bridge for it, reads nothing) is closed (STREAM CLOSE) and reported closed
// (CANT_REACH_PEER) from the event loop, unless doStreamClose() comes first.
// A connection closed by the bridge or a socket error is logged; the stream ID count then starts
// again at 1, as after doDisconnect(). The bridge takes every stream with it, so each stream
// still open is then reported closed (CANT_REACH_PEER) and each connect still waiting for its
// status is reported failed, as the bridge itself would have, had it been able to.
class cConnectionI2P : public cSamTransport
{
    Q_OBJECT

public:
    static constexpr qsizetype MaxSendChunk = 32768;
    static constexpr qsizetype MaxLineLength = 65536;
    static constexpr qint64 MaxPayloadSize = 1024 * 1024;
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    static constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;

    cConnectionI2P(QString SamHost, QString SamPort, SAM_Message_Types::SESSION_STYLE sessionStyle,
                   QString Destination, SAM_Message_Types::SESSION_DIRECTION sessionDirection,
                   QString SessionOptionString, cUserInterface& ui, QObject* parent);
    ~cConnectionI2P() override;

    using cSamTransport::doStreamSend;

    qint64 pendingSendBytes() const override;
    qint64 pendingSendBytes(qint32 ID) const override { return pendingByStream.value(ID); }
    bool streamsHaveOwnSockets() const override { return false; }

public slots:
    void doConnect() override;
    void doDisconnect() override;
    qint32 doStreamConnect(QString Destination) override;
    void doStreamSend(qint32 ID, QByteArray Data) override;
    void doStreamClose(qint32 ID) override;
    void doSendStreamSessionLimit(qint32 ID, quint64 value = 0) override;
    void doNamingLookUP(QString Name) override;

protected:
    // The read loop itself: takes bytes as if just read from the socket. readFromSocket()
    // feeds it; tests and benchmarks may feed it directly.
    void processIncomingBytes(const QByteArray& bytes);

private slots:
    void connected();
    void readFromSocket();
    void socketDisconnected();
    void socketError();
    void socketBytesWritten(qint64 bytes);

private:
    // payloadSize bytes from payloadAt on are stream ID's payload, the rest is command text.
    void writeCommand(const QByteArray& command, qint32 ID = 0, qsizetype payloadAt = 0, qsizetype payloadSize = 0);
    void noteQueued(qint32 ID, qint64 bytes);
    void forgetQueued();
    void writeSessionCreate();
    void processBuffer();
    // Handles the line [lineStart, lineEnd); returns where the next line starts, or -1 when the
    // loop must stop (payload incomplete, or the buffer was reset meanwhile).
    qsizetype handleLine(qsizetype lineStart, qsizetype lineEnd);
    qsizetype handleStreamReceived(const SAM_Message_Types::SAM_MESSAGE& message, const QString& text,
                                   qsizetype lineEnd);
    void dispatch(const SAM_Message_Types::SAM_MESSAGE& message, const QString& text);
    void dropFraming(const QString& text);
    // Closes the connection and reports every stream it carried as ended.
    void loseConnection(const QString& reason);
    // Closes an open stream we can no longer serve and reports it closed (CANT_REACH_PEER).
    void breakStream(qint32 ID, const QString& why);
    void resetIncoming();

    QString SamHost;
    QString SamPort;
    qint32 nextFreeStreamID = 1;
    // Unconsumed bytes start at offset 0; the read loop compacts once per call.
    QByteArray incomingData;
    // The "\n" search of an unfinished line resumes here instead of rescanning it.
    qsizetype scannedUpTo = 0;
    // Inside an over-long line: bytes are dropped up to and including its "\n".
    bool skippingLongLine = false;
    // Inside a payload larger than ReadSlice: this many bytes of stream payloadID still follow.
    qint64 payloadLeft = 0;
    qint32 payloadID = 0;
    // Bytes are left on the socket for a later turn.
    QTimer readTurn;
    // Bumped whenever incomingData is dropped, so a running read loop stops touching it.
    quint64 bufferGeneration = 0;
    QPointer<QTcpSocket> tcpSocket;
    std::unique_ptr<I2PSamMessageAnalyser> analyser;
    SAM_Message_Types::SESSION_STYLE sessionStyle;
    QString Destination;
    SAM_Message_Types::SESSION_DIRECTION sessionDirection;
    QString SessionOptionString;
    // Set by doDisconnect(), cleared when a new connect starts: a socket that closes while it
    // is clear was closed by the bridge.
    bool closeRequested = true;
    // The read loop is running further up the stack: a re-entry only adds bytes, which the
    // running loop takes in order. (No handler waits for the user, so none re-enters today.)
    bool inReadLoop = false;
    // Streams the bridge has not reported ended: true once open, false while the connect waits.
    QMap<qint32, bool> liveStreams;
    // Whose bytes wait in the socket's write buffer, oldest first: a stream's payload (its
    // ID) or command text (0). The socket reports only counts; this tells each stream's share.
    struct QueuedRun
    {
        qint32 ID;
        qint64 bytes;
    };
    std::deque<QueuedRun> queuedRuns;
    QHash<qint32, qint64> pendingByStream;
    // Streams we closed for their unsent bytes, until the bridge reports them closed or opens a
    // stream with the same ID: true once the core knows (told, or it closed the stream too).
    QHash<qint32, bool> brokenStreams;
};
