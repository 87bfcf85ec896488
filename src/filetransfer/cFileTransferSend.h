#pragma once

#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class cCore;

// Sends one file to a contact on a stream of its own: offers it, waits for the answer,
// then sends it in pieces of at most 1024 bytes, read from the file as they are needed.
//
// Pacing. Bridges differ: one answers every STREAM SEND (READY / BUFFER_FULL, later
// READY_TO_SEND), another never answers a send at all and queues whatever it gets.
//  - Answering bridge: one piece in flight. The next piece leaves when the previous one is
//    answered with READY, or after BUFFER_FULL when READY_TO_SEND arrives; never while the
//    buffer is full, so the bridge never refuses a piece.
//  - Silent bridge: the next piece leaves once the previous one has left our own write
//    buffer (sendBufferEmpty(), pendingSendBytes() == 0), and no faster than the rate cap
//    Network/FileSendRateLimit (KiB/s, 0 = none), so unsent data never piles up anywhere.
//  - Which one we talk to is learnt once per core and shared by all its sends: the first
//    send reply ever seen proves an answering bridge (also when it comes late). Before any
//    reply, the first piece goes out and, once it has left our buffer, we wait a bounded
//    time for its reply; none means a silent bridge. Pieces are read from the file exactly
//    once and in order, so no decision can repeat or skip one. Every piece is counted until
//    answered; on an answering bridge the next piece waits until all are answered.
//  - The end: after the last piece, on its reply (answering) or once it has left our buffer
//    (silent), event_FileTransferFinishedOK() and the stream is closed.
//
// Faults: a file that cannot be opened or read, or yields fewer bytes than announced, ends
// the transfer with event_FileTransferError() and closes the stream.
//
// Lifetime: the core keeps the transfer in its list while it runs and calls
// detachFromCore() when it drops it; from then on the transfer gets no stream events,
// never touches the core again, and deletes itself (deleteLater) as soon as its progress
// window is gone (at once if it has none). Destroying it closes a window still open.
class cFileTransferSend : public QObject
{
    Q_OBJECT

public:
    cFileTransferSend(cCore* Core, QString FilePath, QString Destination);
    ~cFileTransferSend() override;

    // Stream events, routed here by the core while the transfer is in its list.
    void StreamStatusRecived(SAM_Message_Types::RESULT result);
    void StreamDataRecived(QByteArray data);
    void readyToSendNextPart(bool ready);
    void StreamClosedRecived(SAM_Message_Types::RESULT result);
    // The transport's write buffer ran empty (pacing against a bridge that never answers sends).
    void sendBufferEmpty();

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadySendedSize() const { return allreadySendedSize; }

    void detachFromCore();

    // Largest piece handed to the bridge at once.
    static constexpr qint64 PieceSize = 1024;
    // How long to wait for the reply to a piece that has left our buffer before a bridge
    // that has never answered is taken for a silent one.
    static constexpr int SilenceProbeMs = 1000;
    // The same for a bridge known to answer: it stopped answering (e.g. replaced).
    static constexpr int LostReplyMs = 10000;

signals:
    void event_allreadySendedSizeChanged(quint64 Size);
    void event_FileTransferAccepted(bool t);
    void event_FileTransferFinishedOK();
    void event_FileTransferError();
    void event_FileTransferAborted();

public slots:
    void abbortFileSend();

private:
    enum class Phase { Offering, Sending, Done };

    void trySendNextPiece();
    bool pacingAllowsPiece() const;
    void sendPiece();
    void finish();
    void failWithError();
    void pieceLeftBuffer();
    void probeExpired();
    void pollBuffer();
    void stopTimers();
    void windowGone();

    cCore* Core;
    QString FilePath;
    quint64 FileSize = 0;
    quint64 allreadySendedSize = 0;
    QString Destination;
    qint32 StreamID = 0;
    QFile FileForSend;
    bool FileInfoPending = true;
    bool FileTransferAccepted = false;
    QString FileName;
    QPointer<QObject> Dialog;
    bool attachedToCore = true;

    Phase phase = Phase::Offering;
    // Pieces sent whose STREAM SEND reply has not come (replies may never come).
    int unansweredPieces = 0;
    // The bridge's last word was BUFFER_FULL; only READY / READY_TO_SEND lifts it.
    bool bridgeBufferFull = false;
    // A piece was handed over and has not left our write buffer yet.
    bool waitingForDrain = false;
    int rateLimitKiB = 0;
    QElapsedTimer rateClock;
    quint64 bytesSinceRateClock = 0;
    QTimer rateTimer;
    QTimer probeTimer;
    // Safety net in case a buffer-empty notice is missed.
    QTimer drainPollTimer;
};
