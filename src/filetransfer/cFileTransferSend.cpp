/*
 * Offers one file to a peer on a stream of its own and, once it is accepted, hands the bytes to
 * the core at the pace that the send buffer, the rate limit and the receiver allow. The core's
 * callbacks drive a single phase, and the handlers check it together with attachedToCore before
 * acting. Without a resume identity, the transfer ends when the bytes are handed over. With one,
 * it outlives its stream, offers itself again while the contact is online, and ends when the
 * receiver acknowledges the last byte. Each ending sets the phase to Done before it emits or
 * closes, so callbacks caused by the ending find nothing left to do.
 */
#include "filetransfer/cFileTransferSend.h"

#include "base/AppConfig.h"
#include "base/SizeText.h"
#include "base/UserInterface.h"
#include "core/cCore.h"
#include "filetransfer/TransferPeer.h"
#include "filetransfer/cFileTransferRecive.h"
#include "protocol/cProtocol.h"
#include "protocol/cUser.h"

#include <QFileInfo>

#include <limits>
#include <utility>

using namespace SAM_Message_Types;

// The order matters: the chat line needs the name, size and contact, and the window opens last,
// when everything it may ask this object for is set.
cFileTransferSend::cFileTransferSend(cCore* Core, QString FilePath, QString Destination)
    : Core(Core), FilePath(FilePath), Destination(Destination), pacing(Core)
{
    // For "/home/me/a.txt" the last slash is at 8, so the name starts at 9: "a.txt". Without a
    // slash lastIndexOf gives -1 and the whole path is the name.
    FileName = FilePath.mid(FilePath.lastIndexOf(QLatin1Char('/')) + 1);

    StreamID = Core->doStreamConnect(Destination);
    Core->removeUnknownID(StreamID);

    FileForSend.setFileName(FilePath);
    // This size is the one announced, and later reads are measured against it. A negative size
    // becomes 0, since it would wrap to a huge unsigned number.
    FileSize = quint64(qMax<qint64>(0, FileForSend.size()));
    Contact = Core->getUserByI2PDestination(Destination);
    PeerName = transferPeerName(Contact, Destination);
    chatLine(QStringLiteral("Offering the file ") + nameAndSize());

    pacing.setRateLimit(AppConfig::readInt(Core->getAppDirectory(), AppConfig::Network::FileSendRateLimit));
    connect(&pacing, &cSendPacing::mayGoOn, this, &cFileTransferSend::trySendNextPiece);
    resumeTimer.setSingleShot(true);
    connect(&resumeTimer, &QTimer::timeout, this, &cFileTransferSend::resumeNow);
    if (Contact) {
        // The contact's status is what wakes an interrupted transfer, so a resume identity is made
        // only for a receiver on the contact list.
        connect(Contact, &cUser::connectionStatusChanged, this, &cFileTransferSend::contactStatusChanged);
        // Worked out while the stream opens.
        if (Contact->getPeerFeatures().has(cPeerFeatures::ResumeFiles))
            startHashing();
    }

    Dialog = Core->getUserInterface().openFileSendWindow(this);
    if (Dialog)
        connect(Dialog, &QObject::destroyed, this, &cFileTransferSend::windowGone);
}

cFileTransferSend::~cFileTransferSend()
{
    stopHashing();
    stopTimers();
    FileForSend.close();
    if (Dialog) {
        // Disconnected first, so that deleting the window does not call windowGone() on an object
        // already being destroyed.
        disconnect(Dialog, nullptr, this, nullptr);
        delete Dialog.data();
    }
}

// OK means the stream is open and the offer can go out. Any other result ends the transfer, except
// that a repeated offer goes back to waiting and an undeliverable cancel ends quietly.
void cFileTransferSend::StreamStatusRecived(RESULT result)
{
    if (!attachedToCore)
        return;
    // A new offer of an interrupted transfer that cannot reach the peer waits for the next try.
    if (result != OK && phase == Phase::Offering && everInterrupted) {
        interrupt();
        return;
    }
    // The user's cancel is already in the chat, so no second line or signal follows.
    if (result != OK && phase == Phase::Cancelling) {
        phase = Phase::Done;
        return;
    }
    if (result != OK) {
        // The core closes the stream and drops us.
        phase = Phase::Done;
        stopTimers();
        FileForSend.close();
        chatLine(QStringLiteral("Sending the file ") + nameAndSize() +
                 QStringLiteral(" failed: the peer could not be reached or the connection broke"));
        emit event_FileTransferError();
        return;
    }
    // One offer per stream: sendOffer() clears the flag, and interrupt() and resumeNow() set it
    // again for the next stream.
    if (!FileInfoPending)
        return;
    // The receiver's features may have come after we were made.
    if (!resume.isPresent() && !everAccepted && Contact &&
        Contact->getPeerFeatures().has(cPeerFeatures::ResumeFiles))
        startHashing();
    // The offer carries the file's hash, so an open stream waits here until hashDone() sends the
    // offer.
    if (resume.isPresent() && !hashReady) {
        offerWaitsForHash = true;
        return;
    }
    sendOffer();
}

void cFileTransferSend::sendOffer()
{
    FileInfoPending = false;
    offerWaitsForHash = false;
    const cUser* receiver = Core->getUserByI2PDestination(Destination);
    // A receiver that is not on the contact list, or has not announced the feature, is treated as
    // unable to take UTF-8 names.
    const bool utf8Name = receiver && receiver->getPeerFeatures().has(cPeerFeatures::Utf8FileNames);
    // A copy, so that the kind chosen for this one offer does not stick to the identity. Cancel is
    // tested before Again because a cancelled transfer was accepted earlier and both would fit.
    ResumeIdentity words = resume;
    if (phase == Phase::Cancelling)
        words.kind = ResumeIdentity::Kind::Cancel;
    else if (everAccepted)
        words.kind = ResumeIdentity::Kind::Again;
    Core->doStreamSend(StreamID, cProtocol::fileOfferHeader(FileSize, FileName, utf8Name, words.words()));
}

// What the bytes mean depends on the state: any reply to a cancel closes the stream, a resumable
// transfer parses words, and a plain one expects a single answer.
void cFileTransferSend::StreamDataRecived(QByteArray data)
{
    if (!attachedToCore)
        return;
    if (phase == Phase::Cancelling) {
        // The receiver read the cancel; its answer does not matter.
        phase = Phase::Done;
        Core->doStreamClose(StreamID);
        return;
    }
    if (resume.isPresent() && !FileInfoPending) {
        takeReceiverWords(data);
        return;
    }
    if (phase != Phase::Offering)
        return;
    // Only exactly "0" accepts; "1" or anything else counts as a refusal.
    if (data != QByteArrayLiteral("0")) {
        phase = Phase::Done;
        chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was refused"));
        emit event_FileTransferAccepted(false);
        if (attachedToCore)
            Core->doStreamClose(StreamID);
        return;
    }
    chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was accepted"));
    emit event_FileTransferAccepted(true);
    // Slots run inside the emit and can lead to the core dropping this object, so its state is
    // checked again before the core is used.
    if (!attachedToCore)
        return;
    FileTransferAccepted = true;
    allreadySendedSize = 0;
    handedSize = 0;
    if (!FileForSend.open(QIODevice::ReadOnly)) {
        failWithError();
        return;
    }
    // Set before trySendNextPiece(), which returns at once in any other phase.
    phase = Phase::Sending;
    pacing.start(StreamID);
    trySendNextPiece();
}

// The reply goes to the pacing; its mayGoOn signal is what leads back to trySendNextPiece().
void cFileTransferSend::readyToSendNextPart(bool ready)
{
    if (!attachedToCore)
        return;
    pacing.sendReply(ready);
}

void cFileTransferSend::StreamClosedRecived(RESULT result)
{
    if (!attachedToCore)
        return;
    // Until the receiver confirmed the last byte, a resumable transfer only waits.
    if (resume.isPresent() && (phase == Phase::Offering || phase == Phase::Sending)) {
        interrupt();
        return;
    }
    if (phase == Phase::Cancelling)
        phase = Phase::Done;
    // finish(), failWithError() and the other endings close the stream themselves and have already
    // told the user. Remembering that keeps this close from being reported a second time.
    const bool wasDone = phase == Phase::Done;
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    if (wasDone)
        return;
    // The receiver may close before our own check sees the end: with 1000 of 1000 bytes counted as
    // sent this is success, with 999 it is an abort. The accepted flag matters for an empty file,
    // where 0 == 0 holds even before an answer.
    if (result == OK && FileTransferAccepted && allreadySendedSize == FileSize) {
        chatLine(QStringLiteral("Sent the file ") + nameAndSize());
        emit event_FileTransferFinishedOK();
    } else {
        chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was not sent whole: ") +
                 (FileTransferAccepted ? QStringLiteral("the receiver cancelled it or the connection broke")
                                       : QStringLiteral("the offer ended unanswered")));
        emit event_FileTransferAborted();
    }
}

void cFileTransferSend::sendBufferEmpty()
{
    bufferMoved();
}

void cFileTransferSend::bytesLeftBuffer()
{
    bufferMoved();
}

void cFileTransferSend::bufferMoved()
{
    if (!attachedToCore || phase != Phase::Sending)
        return;
    pacing.bufferMoved();
}

// There are three ways out: an accepted resumable transfer sends a cancel on a new stream, one
// that waits without a stream is removed from the core directly, and the rest close their stream.
void cFileTransferSend::abbortFileSend()
{
    if (phase == Phase::Done || phase == Phase::Cancelling)
        return;
    const bool wasInterrupted = phase == Phase::Interrupted;
    phase = Phase::Done;
    stopTimers();
    stopHashing();
    FileForSend.close();
    chatLine(QStringLiteral("You cancelled sending the file ") + nameAndSize());
    if (!attachedToCore)
        return;
    if (resume.isPresent() && everAccepted) {
        // The receiver keeps its partial file until it hears of the cancel, on a stream of its own.
        // Ours no more before it closes, so the core keeps us for the cancel.
        const qint32 old = std::exchange(StreamID, 0);
        if (!wasInterrupted)
            Core->doStreamClose(old);
        // Set only after the old stream is closed: StreamClosedRecived() turns Cancelling into
        // Done, and resumeNow() would then do nothing.
        phase = Phase::Cancelling;
        FileInfoPending = true;
        resumeDelayMs = ResumeRetryFirstMs;
        // If the contact is offline this returns without a stream, and contactStatusChanged()
        // sends the cancel when the contact is back.
        resumeNow();
        return;
    }
    if (wasInterrupted)
        Core->removeFileSend(this);
    else
        Core->doStreamClose(StreamID);
}

// Deletion is shared with windowGone(): whichever comes second, the detaching or the window's end,
// deletes the object. Neither may do it alone, as the core or the window could still be using it.
void cFileTransferSend::detachFromCore()
{
    if (!attachedToCore)
        return;
    attachedToCore = false;
    phase = Phase::Done;
    stopHashing();
    stopTimers();
    FileForSend.close();
    if (!Dialog)
        deleteLater();
}

void cFileTransferSend::chatLine(const QString& text)
{
    if (Contact)
        Contact->addTransferLine(text);
}

QString cFileTransferSend::nameAndSize() const
{
    // Hidden characters are replaced and long names cut for display only; the offer carries
    // FileName itself.
    return cFileTransferRecive::shownName(FileName) + QStringLiteral(" (") + SizeText::bytes(FileSize) +
           QLatin1Char(')');
}

// While the core still holds the transfer, it goes on without a window.
void cFileTransferSend::windowGone()
{
    if (!attachedToCore)
        deleteLater();
}

// Called on acceptance, on each valid acknowledgement short of the end, and whenever the pacing
// lets it go on. In Window mode progress is what has left the send buffer; otherwise it is what
// was handed over.
void cFileTransferSend::trySendNextPiece()
{
    if (!attachedToCore || phase != Phase::Sending)
        return;
    const cSendPacing::Mode mode = pacing.mode();
    // A resumable transfer ends on the receiver's word for the last byte, not here.
    const bool endsHere = !resume.isPresent();
    const bool window = mode == cSendPacing::Mode::Window;
    // Reported before the end is tested, so the last bytes leaving the buffer reach the window
    // before finish() does.
    if (window)
        reportBytesLeft();
    // Everything is handed over, but it may still sit in the buffer or await acknowledgement, so
    // Window mode keeps polling. An empty file arrives here on its first call.
    if (handedSize == FileSize) {
        if (endsHere && pacing.allHandedOver(mode))
            finish();
        else if (window)
            pacing.pollSoon();
        return;
    }
    // At most one room's worth per call (a window, or one piece per reply), so a socket that
    // takes everything at once cannot keep us reading the file without a break.
    const qint64 pieceSize = cSendPacing::pieceSize(mode);
    // The smaller of the pacing's room and the unacknowledged window applies. With room for 100
    // bytes and pieces of 40, the calls ask for 40, 40 and 20. In Window mode the rate limit is
    // asked again before each piece.
    for (qint64 room = qMin(pacing.roomFor(mode), resumeRoom());
         room > 0 && handedSize < FileSize && (!window || pacing.rateAllows());) {
        const qint64 before = qint64(handedSize);
        if (!sendPiece(qMin(room, pieceSize)))
            return;
        // Reduced by what was really handed over, since the last piece of the file can be shorter
        // than asked for.
        room -= qint64(handedSize) - before;
    }
    if (!window) {
        // Handed over is as far as we can see.
        if (allreadySendedSize != handedSize) {
            allreadySendedSize = handedSize;
            emit event_allreadySendedSizeChanged(allreadySendedSize);
        }
        return;
    }
    reportBytesLeft();
    // The loop may have handed over the last piece and the buffer may already be empty; then there
    // is nothing to poll for.
    if (handedSize == FileSize && endsHere && pacing.allHandedOver(mode)) {
        finish();
        return;
    }
    pacing.pollSoon();
}

void cFileTransferSend::reportBytesLeft()
{
    // With 1000 bytes handed over and 300 still pending, 700 have left. The pending count may also
    // include bytes that are not file data, such as the offer, so it is capped at handedSize;
    // otherwise the unsigned subtraction below could wrap.
    const qint64 unsent = qMin<qint64>(Core->pendingSendBytes(StreamID), qint64(handedSize));
    const quint64 left = handedSize - quint64(unsent);
    if (left == allreadySendedSize)
        return;
    allreadySendedSize = left;
    emit event_allreadySendedSizeChanged(allreadySendedSize);
}

// Reads the next piece of up to maxSize bytes and hands it over; false when the transfer ended.
bool cFileTransferSend::sendPiece(qint64 maxSize)
{
    // With 1000 bytes announced, 900 handed over and maxSize 400, this asks for 100. A file that
    // has grown is therefore never sent past its announced size.
    const qint64 wanted = qint64(qMin<quint64>(quint64(maxSize), FileSize - handedSize));
    const QByteArray piece = FileForSend.read(wanted);
    if (piece.size() != wanted) {
        // Unreadable, or shorter than announced (it shrank after being chosen).
        failWithError();
        return false;
    }
    // Counted before the send, so that a callback from inside doStreamSend() already sees the new
    // position.
    handedSize += quint64(piece.size());
    handedTotal += quint64(piece.size());
    pacing.pieceHandedOver(piece.size());
    Core->doStreamSend(StreamID, piece);
    // The send itself may have ended or interrupted the transfer; false tells the caller's loop to
    // stop.
    return attachedToCore && phase == Phase::Sending;
}

// Reached when a plain transfer has handed everything over, or when a resumable one gets the
// acknowledgement for the last byte.
void cFileTransferSend::finish()
{
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    chatLine(QStringLiteral("Sent the file ") + nameAndSize());
    emit event_FileTransferFinishedOK();
    if (attachedToCore)
        Core->doStreamClose(StreamID);
}

// For a file that cannot be opened, positioned or read to the expected length. This is final for a
// resumable transfer too: it becomes Done, not Interrupted.
void cFileTransferSend::failWithError()
{
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    chatLine(QStringLiteral("Sending the file ") + nameAndSize() + QStringLiteral(" failed: it could not be read"));
    emit event_FileTransferError();
    if (attachedToCore)
        Core->doStreamClose(StreamID);
}

void cFileTransferSend::stopTimers()
{
    resumeTimer.stop();
    pacing.stop();
}

// ---------------------------------------------------------------- resume

qint64 cFileTransferSend::resumeRoom() const
{
    // No acknowledgements come for a plain transfer, so only the pacing limits it.
    if (!resume.isPresent())
        return std::numeric_limits<qint64>::max();
    // Bytes handed over but not acknowledged count against the window: with 50000 handed over and
    // 20000 acknowledged, 30000 of it are used. At zero or below the send loop does not run until
    // an Ack moves ackedSize.
    return ResumeWindowBytes - qint64(handedSize - ackedSize);
}

void cFileTransferSend::startHashing()
{
    // Both the constructor and StreamStatusRecived() may ask for this; a second run would replace
    // the id and the running hasher.
    if (hasher || hashReady)
        return;
    // The id now, the hash once it is known; the offer waits for it.
    resume = ResumeIdentity::make(QByteArray(32, '\0'));
    hasher = std::make_unique<cFileHasher>(FilePath);
    connect(hasher.get(), &cFileHasher::finished, this, &cFileTransferSend::hashDone);
}

void cFileTransferSend::stopHashing()
{
    hasher.reset();
}

void cFileTransferSend::hashDone(const cFileHasher::Result& result)
{
    // Not destroyed inside its own signal.
    hasher.release()->deleteLater();
    if (!attachedToCore || phase == Phase::Done)
        return;
    // The hash must cover exactly the announced number of bytes, so a file that changed size since
    // the constructor measured it is not offered.
    if (!result.ok || quint64(result.size) != FileSize) {
        endWith(QStringLiteral("it changed or could not be read while it was being prepared"));
        return;
    }
    resume.sha256 = result.sha256Hex;
    // Size and time as they were for the hash; fileUnchanged() compares against them before the
    // file is offered again or sent.
    hashedSize = result.size;
    hashedModified = result.modified;
    hashReady = true;
    // If the stream opened first, its offer is waiting for this. Otherwise StreamStatusRecived()
    // sends it once the stream is open.
    if (offerWaitsForHash)
        sendOffer();
}

// Compares size and modification time without reading the content again. A path that is gone or is
// no longer a regular file counts as changed.
bool cFileTransferSend::fileUnchanged() const
{
    const QFileInfo info(FilePath);
    return info.isFile() && info.size() == hashedSize && info.lastModified() == hashedModified;
}

// Words can arrive split over several chunks or several in one, so the bytes are collected and
// taken word by word. The loop checks the state each time because a word can end the transfer.
void cFileTransferSend::takeReceiverWords(const QByteArray& data)
{
    if (phase != Phase::Offering && phase != Phase::Sending)
        return;
    receiverWords += data;
    while (attachedToCore && (phase == Phase::Offering || phase == Phase::Sending)) {
        quint64 value = 0;
        const ResumeIdentity::Word word = ResumeIdentity::takeWord(receiverWords, &value);
        if (word == ResumeIdentity::Word::Incomplete)
            return;
        // Read anew for each word: an Offset and an Ack in one chunk are both valid, because the
        // first has already moved the phase to Sending.
        const bool offering = phase == Phase::Offering;
        switch (word) {
        case ResumeIdentity::Word::Accept:
            if (!offering)
                return endWith(QStringLiteral("the receiver answered twice"));
            acceptedFrom(0);
            break;
        case ResumeIdentity::Word::Offset:
            if (!offering)
                return endWith(QStringLiteral("the receiver answered twice"));
            // For a file of 1000 bytes an offset of 1000 is allowed, meaning the receiver holds it
            // all; 1001 ends the transfer.
            if (value > FileSize)
                return endWith(QStringLiteral("the receiver asked to continue past the end of the file"));
            acceptedFrom(value);
            break;
        case ResumeIdentity::Word::Refuse:
            if (!offering)
                return endWith(QStringLiteral("the receiver answered twice"));
            return refusedByReceiver();
        case ResumeIdentity::Word::Ack:
            // With 5000 bytes handed over and 2000 acknowledged, 4000 is taken, while 6000 or 1000
            // ends the transfer. Repeating 2000 is allowed.
            if (offering || value > handedSize || value < ackedSize)
                return endWith(QStringLiteral("the receiver confirmed bytes that were not sent"));
            ackedSize = value;
            if (ackedSize == FileSize)
                return finish();
            // The acknowledgement made room in resumeRoom(), which may be all that sending was
            // waiting for.
            trySendNextPiece();
            break;
        default:
            return endWith(QStringLiteral("the receiver answered something unreadable"));
        }
    }
}

// Starts sending from the given offset, both for the first acceptance (usually 0) and for each
// continuation. All positions are set from the receiver's offset, not from what was handed over
// earlier.
void cFileTransferSend::acceptedFrom(quint64 offset)
{
    if (!fileUnchanged())
        return endWith(QStringLiteral("it was changed after it was offered; it is not sent under the old checksum"));
    if (everAccepted) {
        // After a last offset of 65536, another 65536 adds one to the count and 131072 sets it
        // back to 0. This stops two sides from reconnecting endlessly without moving a byte.
        resumesWithoutProgress = offset <= lastOffset ? resumesWithoutProgress + 1 : 0;
        if (resumesWithoutProgress >= MaxResumesWithoutProgress)
            return endWith(QStringLiteral("the receiver took it up %1 times without taking more of it")
                               .arg(resumesWithoutProgress));
    }
    lastOffset = offset;
    if (!everAccepted) {
        everAccepted = true;
        chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was accepted"));
        emit event_FileTransferAccepted(true);
    } else {
        chatLine(QStringLiteral("Sending the file ") + nameAndSize() + QStringLiteral(" continues at ") +
                 SizeText::bytes(offset));
        emit event_FileTransferResumed();
    }
    // A slot of the signals above may have cancelled or detached the transfer.
    if (!attachedToCore || phase != Phase::Offering)
        return;
    // An interruption leaves the file open at its old read position, so the seek is needed even
    // when no open is.
    if ((!FileForSend.isOpen() && !FileForSend.open(QIODevice::ReadOnly)) || !FileForSend.seek(qint64(offset))) {
        failWithError();
        return;
    }
    FileTransferAccepted = true;
    // Bytes lost with the old stream are sent again: with 300000 handed over but 200000 held by
    // the receiver, reading restarts at 200000 with nothing unacknowledged.
    handedSize = offset;
    ackedSize = offset;
    pacing.reset();
    resumeDelayMs = ResumeRetryFirstMs;
    phase = Phase::Sending;
    pacing.start(StreamID);
    // The shown progress may go backwards here, to what the receiver really has.
    if (allreadySendedSize != offset) {
        allreadySendedSize = offset;
        emit event_allreadySendedSizeChanged(allreadySendedSize);
    }
    if (ackedSize == FileSize) {
        // The receiver holds it all; its confirmation follows.
        return;
    }
    trySendNextPiece();
}

void cFileTransferSend::refusedByReceiver()
{
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    if (everAccepted) {
        // It accepted before: its user cancelled the interrupted transfer meanwhile.
        chatLine(QStringLiteral("The file ") + nameAndSize() +
                 QStringLiteral(" was not sent whole: the receiver cancelled it while it was interrupted"));
        emit event_FileTransferAborted();
    } else {
        chatLine(QStringLiteral("The file ") + nameAndSize() + QStringLiteral(" was refused"));
        emit event_FileTransferAccepted(false);
    }
    if (attachedToCore)
        Core->doStreamClose(StreamID);
}

QString cFileTransferSend::interruptedText() const
{
    return QStringLiteral("Interrupted \u2014 continues when %1 is back").arg(PeerName);
}

// Puts the transfer back to the state before an offer but keeps the identity, the hash and
// everAccepted, so the next offer is recognised as the same transfer.
void cFileTransferSend::interrupt()
{
    const bool already = phase == Phase::Interrupted;
    phase = Phase::Interrupted;
    everInterrupted = true;
    stopTimers();
    // The stream is gone; the core no longer routes anything of it to us.
    StreamID = 0;
    FileInfoPending = true;
    offerWaitsForHash = false;
    FileTransferAccepted = false;
    // Half a word from the old stream must not be joined to the first bytes of the new one.
    receiverWords.clear();
    pacing.reset();
    if (!already) {
        chatLine(QStringLiteral("Sending the file ") + nameAndSize() + QStringLiteral(" was interrupted at ") +
                 SizeText::bytes(allreadySendedSize) + QStringLiteral("; it continues when ") + PeerName +
                 QStringLiteral(" is back"));
        emit event_FileTransferInterrupted(interruptedText());
    }
    // With the contact offline no timer runs; contactStatusChanged() starts the next try.
    if (Contact && Contact->getConnectionStatus() == ONLINE)
        scheduleResume();
}

void cFileTransferSend::contactStatusChanged()
{
    if ((phase != Phase::Interrupted && phase != Phase::Cancelling) || !Contact ||
        Contact->getConnectionStatus() != ONLINE)
        return;
    // Back: the offer goes at once (from the event loop, not inside the contact's change);
    // should it fail, the waits start again from the first.
    resumeDelayMs = ResumeRetryFirstMs;
    // Starting the timer again also replaces a longer wait that is already running.
    resumeTimer.start(0);
}

void cFileTransferSend::scheduleResume()
{
    if (resumeTimer.isActive())
        return;
    resumeTimer.start(resumeDelayMs);
    // The wait doubles up to the maximum: a first wait of 1000 ms and a maximum of 5000 would give
    // 1000, 2000, 4000, 5000. It starts over when the contact comes back or the receiver accepts.
    resumeDelayMs = qMin(resumeDelayMs * 2, ResumeRetryMaxMs);
}

// Opens a new stream; the offer or cancel follows from StreamStatusRecived() once it is open. A
// StreamID other than 0 means a try is already under way, and a second stream must not replace it.
void cFileTransferSend::resumeNow()
{
    if (!attachedToCore || (phase != Phase::Interrupted && phase != Phase::Cancelling) || StreamID != 0)
        return;
    // Not online: the contact's coming back starts the next try.
    if (!Contact || Contact->getConnectionStatus() != ONLINE)
        return;
    if (phase == Phase::Interrupted && !fileUnchanged())
        return endWith(QStringLiteral("it was changed after it was offered; it is not sent under the old checksum"));
    // Cancelling stays as it is, because sendOffer() reads it to send a cancel instead of an
    // offer. A cancel carries no file data, so the check above is skipped for it.
    if (phase == Phase::Interrupted)
        phase = Phase::Offering;
    FileInfoPending = true;
    StreamID = Core->doStreamConnect(Destination);
    Core->removeUnknownID(StreamID);
}

// Ends a resumable transfer for good and gives the reason in the log and the chat.
void cFileTransferSend::endWith(const QString& why)
{
    phase = Phase::Done;
    stopTimers();
    stopHashing();
    FileForSend.close();
    Core->log(QStringLiteral("<-- Stream %1: sending the file %2 ended: %3 -->\n").arg(StreamID).arg(nameAndSize(), why));
    chatLine(QStringLiteral("Sending the file ") + nameAndSize() + QStringLiteral(" ended: ") + why);
    emit event_FileTransferError();
    if (!attachedToCore)
        return;
    // Without a stream there is no close for the core to act on, so the transfer is taken off its
    // list directly.
    if (StreamID != 0)
        Core->doStreamClose(StreamID);
    else
        Core->removeFileSend(this);
}
