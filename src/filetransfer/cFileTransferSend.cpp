#include "filetransfer/cFileTransferSend.h"

#include "base/AppConfig.h"
#include "base/SizeText.h"
#include "base/UserInterface.h"
#include "core/cCore.h"
#include "filetransfer/TransferPeer.h"
#include "filetransfer/cFileTransferRecive.h"
#include "protocol/cProtocol.h"
#include "protocol/cUser.h"

using namespace SAM_Message_Types;

namespace {

// What the core's bridge does with STREAM SEND, learnt by the first send that finds out and
// shared by all sends of that core.
using BridgeReplies = cCore::SendReplies;

BridgeReplies knownReplies(const cCore* core)
{
    return core->getBridgeSendReplies();
}

void learnReplies(cCore* core, BridgeReplies what)
{
    core->setBridgeSendReplies(what);
}

constexpr int DrainPollMs = 1000;

} // namespace

cFileTransferSend::cFileTransferSend(cCore* Core, QString FilePath, QString Destination)
    : Core(Core), FilePath(FilePath), Destination(Destination)
{
    FileName = FilePath.mid(FilePath.lastIndexOf(QLatin1Char('/')) + 1);

    StreamID = Core->doStreamConnect(Destination);
    Core->removeUnknownID(StreamID);

    FileForSend.setFileName(FilePath);
    FileSize = quint64(qMax<qint64>(0, FileForSend.size()));
    Contact = Core->getUserByI2PDestination(Destination);
    PeerName = transferPeerName(Contact, Destination);
    chatLine(QStringLiteral("Offering the file ") + nameAndSize());

    rateLimitKiB = qMax(0, AppConfig::readInt(Core->getAppDirectory(), AppConfig::Network::FileSendRateLimit));
    rateTimer.setSingleShot(true);
    probeTimer.setSingleShot(true);
    drainPollTimer.setSingleShot(true);
    drainPollTimer.setInterval(DrainPollMs);
    connect(&rateTimer, &QTimer::timeout, this, &cFileTransferSend::trySendNextPiece);
    connect(&probeTimer, &QTimer::timeout, this, &cFileTransferSend::probeExpired);
    connect(&drainPollTimer, &QTimer::timeout, this, &cFileTransferSend::pollBuffer);

    Dialog = Core->getUserInterface().openFileSendWindow(this);
    if (Dialog)
        connect(Dialog, &QObject::destroyed, this, &cFileTransferSend::windowGone);
}

cFileTransferSend::~cFileTransferSend()
{
    stopTimers();
    FileForSend.close();
    if (Dialog) {
        disconnect(Dialog, nullptr, this, nullptr);
        delete Dialog.data();
    }
}

void cFileTransferSend::StreamStatusRecived(RESULT result)
{
    if (!attachedToCore)
        return;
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
    if (!FileInfoPending)
        return;
    FileInfoPending = false;
    const cUser* receiver = Core->getUserByI2PDestination(Destination);
    const bool utf8Name = receiver && receiver->getPeerFeatures().has(cPeerFeatures::Utf8FileNames);
    Core->doStreamSend(StreamID, cProtocol::fileOfferHeader(FileSize, FileName, utf8Name));
}

void cFileTransferSend::StreamDataRecived(QByteArray data)
{
    if (!attachedToCore || phase != Phase::Offering)
        return;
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
    if (!attachedToCore)
        return;
    FileTransferAccepted = true;
    allreadySendedSize = 0;
    handedSize = 0;
    if (!FileForSend.open(QIODevice::ReadOnly)) {
        failWithError();
        return;
    }
    phase = Phase::Sending;
    trySendNextPiece();
}

void cFileTransferSend::readyToSendNextPart(bool ready)
{
    if (!attachedToCore)
        return;
    if (Core->streamsHaveOwnSockets()) {
        // The transport's own answers; the window never waits for them.
        if (FileTransferAccepted)
            trySendNextPiece();
        return;
    }
    // Any reply at all proves that this bridge answers sends.
    learnReplies(Core, BridgeReplies::Answering);
    probeTimer.stop();
    // A READY_TO_SEND looks the same as a READY reply; with one piece in flight they never
    // overlap: READY_TO_SEND only follows a BUFFER_FULL that answered the last piece.
    if (unansweredPieces > 0)
        --unansweredPieces;
    bridgeBufferFull = !ready;
    if (unansweredPieces > 0 && !waitingForDrain)
        probeTimer.start(LostReplyMs);
    if (FileTransferAccepted)
        trySendNextPiece();
}

void cFileTransferSend::StreamClosedRecived(RESULT result)
{
    if (!attachedToCore)
        return;
    const bool wasDone = phase == Phase::Done;
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    if (wasDone)
        return;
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
    if (!attachedToCore)
        return;
    if (phase == Phase::Sending && pacing() == Pacing::Window) {
        bytesLeftBuffer();
        return;
    }
    if (!waitingForDrain)
        return;
    // Another transfer may have written since the notice was sent.
    if (Core->pendingSendBytes() == 0)
        pieceLeftBuffer();
}

void cFileTransferSend::bytesLeftBuffer()
{
    if (!attachedToCore || phase != Phase::Sending)
        return;
    if (pacing() != Pacing::Window) {
        if (waitingForDrain && Core->pendingSendBytes(StreamID) == 0 && Core->pendingSendBytes() == 0)
            pieceLeftBuffer();
        return;
    }
    reportBytesLeft();
    trySendNextPiece();
}

void cFileTransferSend::abbortFileSend()
{
    const bool wasRunning = phase != Phase::Done;
    phase = Phase::Done;
    stopTimers();
    FileForSend.close();
    if (wasRunning)
        chatLine(QStringLiteral("You cancelled sending the file ") + nameAndSize());
    if (wasRunning && attachedToCore)
        Core->doStreamClose(StreamID);
}

void cFileTransferSend::detachFromCore()
{
    if (!attachedToCore)
        return;
    attachedToCore = false;
    phase = Phase::Done;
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
    return cFileTransferRecive::shownName(FileName) + QStringLiteral(" (") + SizeText::bytes(FileSize) +
           QLatin1Char(')');
}

void cFileTransferSend::windowGone()
{
    if (!attachedToCore)
        deleteLater();
}

cFileTransferSend::Pacing cFileTransferSend::pacing() const
{
    if (Core->streamsHaveOwnSockets())
        return Pacing::Window;
    switch (knownReplies(Core)) {
    case BridgeReplies::Answering:
        return Pacing::Replies;
    case BridgeReplies::Unknown:
        return Pacing::Probing;
    case BridgeReplies::Silent:
        return Pacing::Window;
    }
    return Pacing::Replies;
}

void cFileTransferSend::trySendNextPiece()
{
    if (!attachedToCore || phase != Phase::Sending)
        return;
    if (pacing() == Pacing::Window) {
        topUpWindow();
        return;
    }
    if (!repliesAllowPiece())
        return;
    if (handedSize == FileSize) {
        finish();
        return;
    }
    if (sendPiece(PieceSize)) {
        allreadySendedSize = handedSize;
        emit event_allreadySendedSizeChanged(allreadySendedSize);
    }
}

bool cFileTransferSend::repliesAllowPiece() const
{
    // Probing: the piece must also have left our buffer, so its silence means something.
    return unansweredPieces == 0 && !bridgeBufferFull && !(pacing() == Pacing::Probing && waitingForDrain);
}

void cFileTransferSend::topUpWindow()
{
    const qint64 unsent = Core->pendingSendBytes(StreamID);
    if (handedSize == FileSize && unsent == 0) {
        finish();
        return;
    }
    if (unsent <= WindowBytes / 2) {
        // At most one window per call, so a socket that takes everything at once cannot keep
        // us reading the file without a break.
        for (qint64 budget = WindowBytes - unsent; budget > 0 && handedSize < FileSize && rateAllowsPiece();) {
            const qint64 before = qint64(handedSize);
            if (!sendPiece(qMin(budget, WindowPieceSize)))
                return;
            budget -= qint64(handedSize) - before;
        }
        reportBytesLeft();
        if (handedSize == FileSize && Core->pendingSendBytes(StreamID) == 0) {
            finish();
            return;
        }
    }
    // A safety net in case a notice goes missing while bytes wait.
    if (!drainPollTimer.isActive())
        drainPollTimer.start();
}

bool cFileTransferSend::rateAllowsPiece() const
{
    return Core->streamsHaveOwnSockets() || rateLimitKiB <= 0 || !rateTimer.isActive();
}

void cFileTransferSend::reportBytesLeft()
{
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
    const qint64 wanted = qint64(qMin<quint64>(quint64(maxSize), FileSize - handedSize));
    const QByteArray piece = FileForSend.read(wanted);
    if (piece.size() != wanted) {
        // Unreadable, or shorter than announced (it shrank after being chosen).
        failWithError();
        return false;
    }
    handedSize += quint64(piece.size());
    if (!Core->streamsHaveOwnSockets())
        ++unansweredPieces;
    if (pacing() == Pacing::Probing) {
        waitingForDrain = true;
        // Left running from piece to piece: restarting a timer for every piece costs more
        // than the odd early poll, which only looks at the buffer.
        if (!drainPollTimer.isActive())
            drainPollTimer.start();
    }
    if (pacing() == Pacing::Window && !Core->streamsHaveOwnSockets())
        chargeRate(piece.size());
    Core->doStreamSend(StreamID, piece);
    return attachedToCore && phase == Phase::Sending;
}

void cFileTransferSend::chargeRate(qint64 bytes)
{
    if (rateLimitKiB <= 0)
        return;
    if (!rateClock.isValid()) {
        rateClock.start();
        bytesSinceRateClock = 0;
    }
    bytesSinceRateClock += quint64(bytes);
    // The budget is kept over the whole transfer, so coarse timers do not add up.
    const qint64 dueMs = qint64(bytesSinceRateClock * 1000 / (quint64(rateLimitKiB) * 1024));
    const qint64 waitMs = dueMs - rateClock.elapsed();
    if (waitMs > 0)
        rateTimer.start(int(qMin<qint64>(waitMs, 60000)));
}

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

void cFileTransferSend::pieceLeftBuffer()
{
    waitingForDrain = false;
    const BridgeReplies replies = knownReplies(Core);
    if (replies != BridgeReplies::Silent && unansweredPieces > 0)
        probeTimer.start(replies == BridgeReplies::Unknown ? SilenceProbeMs : LostReplyMs);
    trySendNextPiece();
}

void cFileTransferSend::probeExpired()
{
    if (!attachedToCore || phase != Phase::Sending || unansweredPieces == 0)
        return;
    // The piece left our buffer long ago and no reply came: this bridge does not answer.
    // The pieces stay counted: should their replies come after all, the answering rule
    // then waits for every one of them.
    learnReplies(Core, BridgeReplies::Silent);
    bridgeBufferFull = false;
    trySendNextPiece();
}

void cFileTransferSend::pollBuffer()
{
    if (!attachedToCore || phase != Phase::Sending)
        return;
    if (pacing() == Pacing::Window) {
        // In case a notice was missed; topping up restarts the poll while bytes wait.
        bytesLeftBuffer();
        return;
    }
    if (!waitingForDrain)
        return;
    if (Core->pendingSendBytes() == 0)
        pieceLeftBuffer();
    else
        drainPollTimer.start();
}

void cFileTransferSend::stopTimers()
{
    rateTimer.stop();
    probeTimer.stop();
    drainPollTimer.stop();
}
