#pragma once

#include "filetransfer/ResumeIdentity.h"
#include "filetransfer/cFileHasher.h"
#include "filetransfer/cSendPacing.h"
#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class cCore;
class cUser;

// Sends one file to a contact on a stream of its own: offers it, waits for the answer,
// then sends it in pieces read from the file as they are needed (memory stays flat in the
// file's size).
//
// Pacing: how fast the pieces may go is cSendPacing's (a window, one piece per reply, or a
// window under a rate cap, by transport and bridge); this class asks it how much may go now and
// passes it the stream's notices.
//
// Progress: with replies, after every piece handed over; with the window, as the bytes leave
// our buffer.
// The end: after the last piece, on its reply (answering) or once every byte has left our
// buffer (window), event_FileTransferFinishedOK() and the stream is closed; with resume
// (below), on the receiver's acknowledgement of the last byte instead.
//
// Faults: a file that cannot be opened or read, or yields fewer bytes than announced, ends
// the transfer with event_FileTransferError() and closes the stream. A bridge that stops
// reading stops the pacing: the transfer waits (the user may abort), holding no more than
// WindowBytes + WindowPieceSize.
//
// Resume, with a receiver that announced it (cPeerFeatures::ResumeFiles): before the offer,
// the file's SHA-256 is worked out on a thread of its own (the event loop goes on), and the
// offer carries it with a transfer id (ResumeIdentity). Whatever ends the stream before the
// receiver confirmed the last byte (a reset, the router going away, either side Offline)
// interrupts the transfer instead of ending it: it stays in the core's list on no stream
// (isInterrupted()), both the window and the chat say "Interrupted — continues when <contact>
// is back", and once the contact's chat stream is ONLINE again (at once; when it never went
// away, after ResumeRetryFirstMs, doubling up to ResumeRetryMaxMs while the offer fails) the
// file is offered again with the same identity; the receiver answers the offset it holds and
// only the rest is sent. The receiver acknowledges what it wrote; no more than
// ResumeWindowBytes go out ahead of its acknowledgements, so no more than that is sent twice
// per interruption. A file whose size or modification time changed since it was hashed is
// not sent under the old hash: the transfer ends with an error. A receiver that answers an
// offset past the file or an unreadable word, or that takes MaxResumesWithoutProgress offers
// without taking a byte more, ends it too. The user's abort of a resumable transfer that was
// accepted tells the receiver on a stream of its own (the "cancel" offer, as soon as the
// contact is online), so its partial file goes too.
//
// What happens to the file is written into the receiver's chat, when the receiver is on the
// contact list (cUser::addTransferLine): offered, accepted, refused, sent, cancelled, failed.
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
    // Some of this stream's bytes left the transport's write buffer.
    void bytesLeftBuffer();

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    QString getDestination() const { return Destination; }
    // Whom the file goes to, for the windows: the contact's name, or the start of the
    // destination when it is not on the list.
    QString getPeerName() const { return PeerName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadySendedSize() const { return allreadySendedSize; }

    void detachFromCore();

    // Waits on no stream (getStreamID() is 0): interrupted, or an abort the receiver has not
    // been told about yet. Neither keeps the program from ending.
    bool isInterrupted() const { return phase == Phase::Interrupted || phase == Phase::Cancelling; }
    bool isResumable() const { return resume.isPresent(); }
    const ResumeIdentity& getResumeIdentity() const { return resume; }
    // Every byte of the file handed to the bridge, over all streams of this transfer.
    quint64 getBytesHandedTotal() const { return handedTotal; }
    QString interruptedText() const;

    // The pacing's figures, under the names the transfer's users know.
    static constexpr qint64 PieceSize = cSendPacing::PieceSize;
    static constexpr qint64 WindowBytes = cSendPacing::WindowBytes;
    static constexpr qint64 WindowPieceSize = cSendPacing::WindowPieceSize;
    static constexpr int SilenceProbeMs = cSendPacing::SilenceProbeMs;
    static constexpr int LostReplyMs = cSendPacing::LostReplyMs;
    // Sent ahead of the receiver's acknowledgements at most (resume only).
    static constexpr qint64 ResumeWindowBytes = 256 * 1024;
    static constexpr int ResumeRetryFirstMs = 1000;
    static constexpr int ResumeRetryMaxMs = 30000;
    static constexpr int MaxResumesWithoutProgress = 8;

signals:
    void event_allreadySendedSizeChanged(quint64 Size);
    void event_FileTransferAccepted(bool t);
    void event_FileTransferFinishedOK();
    void event_FileTransferError();
    void event_FileTransferAborted();
    // The stream ended before the end; the transfer waits (text: what the windows show).
    void event_FileTransferInterrupted(QString text);
    // The receiver took it up again on a new stream.
    void event_FileTransferResumed();

public slots:
    void abbortFileSend();

private:
    enum class Phase { Offering, Sending, Interrupted, Cancelling, Done };

    void startHashing();
    void hashDone(const cFileHasher::Result& result);
    void stopHashing();
    void sendOffer();
    void takeReceiverWords(const QByteArray& data);
    void acceptedFrom(quint64 offset);
    void refusedByReceiver();
    void interrupt();
    void contactStatusChanged();
    void scheduleResume();
    void resumeNow();
    bool fileUnchanged() const;
    void endWith(const QString& why);
    // Bytes that may still go out ahead of the receiver's acknowledgements.
    qint64 resumeRoom() const;

    void trySendNextPiece();
    bool sendPiece(qint64 maxSize);
    void reportBytesLeft();
    void finish();
    void failWithError();
    // Bytes left our buffer (either notice): the pacing may let more go.
    void bufferMoved();
    void stopTimers();
    void windowGone();
    void chatLine(const QString& text);
    // The name as the chat line shows it, with the size.
    QString nameAndSize() const;

    cCore* Core;
    QString FilePath;
    quint64 FileSize = 0;
    // Replies: bytes handed to the bridge. Window: bytes that have left our buffer.
    quint64 allreadySendedSize = 0;
    QString Destination;
    QString PeerName;
    // The receiver's contact, for the lines in its chat; none for a peer not on the list.
    QPointer<cUser> Contact;
    qint32 StreamID = 0;
    QFile FileForSend;
    bool FileInfoPending = true;
    bool FileTransferAccepted = false;
    QString FileName;
    QPointer<QObject> Dialog;
    bool attachedToCore = true;

    Phase phase = Phase::Offering;
    // Bytes read from the file and handed to the core so far.
    quint64 handedSize = 0;
    cSendPacing pacing;

    ResumeIdentity resume;
    std::unique_ptr<cFileHasher> hasher;
    bool hashReady = false;
    bool offerWaitsForHash = false;
    qint64 hashedSize = -1;
    QDateTime hashedModified;
    bool everAccepted = false;
    bool everInterrupted = false;
    // What the receiver acknowledged, and its words not read yet.
    quint64 ackedSize = 0;
    QByteArray receiverWords;
    quint64 handedTotal = 0;
    QTimer resumeTimer;
    int resumeDelayMs = ResumeRetryFirstMs;
    quint64 lastOffset = 0;
    int resumesWithoutProgress = 0;
};
