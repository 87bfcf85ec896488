#pragma once

#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

// What the core sees of the router's SAM bridge: the reply signals and the command slots.
// The core talks to the bridge only through this class, so a transport (SAM 2.0 over one
// control socket, or one socket per stream) can be replaced without touching the core.
//
// Stream IDs: streams opened by doStreamConnect are numbered 1, 2, 3, ... and the count
// starts again at 1 after every doDisconnect(); streams opened by peers carry negative IDs.
// Every signal is emitted synchronously from the transport's socket handlers; receivers
// may call the command slots from inside them.
class cSamTransport : public QObject
{
    Q_OBJECT

public:
    explicit cSamTransport(QObject* parent = nullptr) : QObject(parent) {}
    ~cSamTransport() override = default;

    // A peer's bytes are handed on in runs of at most ReadSlice bytes, and one stream (on the
    // 2.0 link: the one connection) hands on at most ReadTurnBytes in one turn of the event
    // loop; what is left waits for a later turn, so other streams and timers get theirs, and
    // no burst is ever held whole.
    static constexpr qsizetype ReadSlice = 16 * 1024;
    static constexpr qsizetype ReadTurnBytes = 64 * 1024;

signals:
    // Every line written or read, plus connect and disconnect markers.
    void debugMessages(QString Message);
    void HelloReplayRecived(SAM_Message_Types::RESULT result);
    void SessionStatusRecived(SAM_Message_Types::RESULT result, QString Destination, QString Message);
    void StreamStatusRecived(SAM_Message_Types::RESULT result, qint32 ID, QString Message);
    void StreamConnectedRecived(QString Destinaton, qint32 ID);
    void StreamSendRecived(qint32 ID, SAM_Message_Types::RESULT result, SAM_Message_Types::STATE state);
    void StreamClosedRecived(SAM_Message_Types::RESULT result, qint32 ID, QString Message);
    void StreamReadyToSendRecived(qint32 ID);
    // At most ReadSlice bytes of stream ID, in order. Size: their count as text (on the 2.0
    // link a payload handed on whole keeps the bridge's SIZE text).
    void StreamDataRecived(qint32 ID, QString Size, QByteArray Data);
    void NamingReplyRecived(SAM_Message_Types::RESULT result, QString Name, QString Value = QString(),
                            QString Message = QString());
    // Everything handed to doStreamSend so far has left our own write buffer. A bridge that
    // never answers STREAM SEND gives no other sign that it took the data.
    void SendBufferEmpty();
    // The bridge could not be reached by doConnect(), or the connection to it ended without a
    // doDisconnect() of ours. Every stream it carried has been reported ended before.
    void BridgeLost(QString reason);
    // Some of the bytes handed to doStreamSend for stream ID have left our write buffer
    // (see pendingSendBytes(ID)). Emitted from the event loop, at most once per stream and turn.
    void StreamBytesWritten(qint32 ID);

public slots:
    virtual void doConnect() = 0;
    virtual void doDisconnect() = 0;
    virtual qint32 doStreamConnect(QString Destination) = 0;
    virtual void doStreamSend(qint32 ID, QByteArray Data) = 0;
    // One byte per character; characters outside Latin-1 become "?".
    void doStreamSend(qint32 ID, QString Data) { doStreamSend(ID, Data.toLatin1()); }
    virtual void doStreamClose(qint32 ID) = 0;
    // A limit of 0 means no limit.
    virtual void doSendStreamSessionLimit(qint32 ID, quint64 value = 0) = 0;
    virtual void doNamingLookUP(QString Name) = 0;

public:
    // Bytes handed to doStreamSend that have not left our write buffer yet.
    virtual qint64 pendingSendBytes() const = 0;
    // The same for the payload of one stream.
    virtual qint64 pendingSendBytes(qint32 ID) const = 0;
    // true when every stream has a socket of its own (SAM 3.1): a peer that reads slowly
    // then fills only its own stream's buffer and TCP pushes back on that stream alone.
    virtual bool streamsHaveOwnSockets() const = 0;

protected:
    // Emits SendBufferEmpty() from the event loop, once, if nothing is pending by then; never
    // from inside a command, so a sender that answers it with its next send cannot recurse
    // (and Qt does not report bytes written while it is already reporting).
    void queueSendBufferEmpty();
    // Emits StreamBytesWritten(ID) from the event loop, once for any number of calls before it.
    void queueStreamBytesWritten(qint32 ID);
    // Forgets the notices not emitted yet (the connection they belong to is gone).
    void dropStreamBytesWritten() { bytesWrittenQueued.clear(); }

private:
    bool sendBufferEmptyQueued = false;
    QSet<qint32> bytesWrittenQueued;
};
