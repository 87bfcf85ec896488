#include "filetransfer/cSendPacing.h"

#include "core/cCore.h"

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

} // namespace

cSendPacing::cSendPacing(cCore* core) : core(core)
{
    rateTimer.setSingleShot(true);
    probeTimer.setSingleShot(true);
    drainPollTimer.setSingleShot(true);
    drainPollTimer.setInterval(DrainPollMs);
    connect(&rateTimer, &QTimer::timeout, this, &cSendPacing::mayGoOn);
    connect(&probeTimer, &QTimer::timeout, this, &cSendPacing::probeExpired);
    connect(&drainPollTimer, &QTimer::timeout, this, &cSendPacing::pollBuffer);
}

void cSendPacing::setRateLimit(int kiB)
{
    rateLimitKiB = qMax(0, kiB);
}

void cSendPacing::start(qint32 stream)
{
    streamID = stream;
    active = true;
}

void cSendPacing::stop()
{
    active = false;
    rateTimer.stop();
    probeTimer.stop();
    drainPollTimer.stop();
}

void cSendPacing::reset()
{
    unansweredPieces = 0;
    bridgeBufferFull = false;
    waitingForDrain = false;
}

cSendPacing::Mode cSendPacing::mode() const
{
    if (core->streamsHaveOwnSockets())
        return Mode::Window;
    switch (knownReplies(core)) {
    case BridgeReplies::Answering:
        return Mode::Replies;
    case BridgeReplies::Unknown:
        return Mode::Probing;
    case BridgeReplies::Silent:
        return Mode::Window;
    }
    return Mode::Replies;
}

qint64 cSendPacing::roomFor(Mode mode) const
{
    switch (mode) {
    case Mode::Window: {
        const qint64 unsent = core->pendingSendBytes(streamID);
        return unsent <= WindowBytes / 2 ? WindowBytes - unsent : 0;
    }
    case Mode::Probing:
        // The piece must also have left our buffer, so its silence means something.
        if (waitingForDrain)
            return 0;
        [[fallthrough]];
    case Mode::Replies:
        return unansweredPieces == 0 && !bridgeBufferFull ? PieceSize : 0;
    }
    return 0;
}

bool cSendPacing::allHandedOver(Mode mode) const
{
    if (mode == Mode::Window)
        return core->pendingSendBytes(streamID) == 0;
    return roomFor(mode) > 0;
}

bool cSendPacing::rateAllows() const
{
    return core->streamsHaveOwnSockets() || rateLimitKiB <= 0 || !rateTimer.isActive();
}

void cSendPacing::pieceHandedOver(qint64 bytes)
{
    if (!core->streamsHaveOwnSockets())
        ++unansweredPieces;
    if (mode() == Mode::Probing) {
        waitingForDrain = true;
        // Left running from piece to piece: restarting a timer for every piece costs more
        // than the odd early poll, which only looks at the buffer.
        pollSoon();
    }
    if (mode() == Mode::Window && !core->streamsHaveOwnSockets())
        chargeRate(bytes);
}

void cSendPacing::pollSoon()
{
    if (!drainPollTimer.isActive())
        drainPollTimer.start();
}

void cSendPacing::sendReply(bool ready)
{
    // On 3.1 these are the transport's own answers; the window never waits for them.
    if (!core->streamsHaveOwnSockets()) {
        // Any reply at all proves that this bridge answers sends.
        learnReplies(core, BridgeReplies::Answering);
        probeTimer.stop();
        // A READY_TO_SEND looks the same as a READY reply; with one piece in flight they never
        // overlap: READY_TO_SEND only follows a BUFFER_FULL that answered the last piece.
        if (unansweredPieces > 0)
            --unansweredPieces;
        bridgeBufferFull = !ready;
        if (unansweredPieces > 0 && !waitingForDrain)
            probeTimer.start(LostReplyMs);
    }
    emit mayGoOn();
}

void cSendPacing::bufferMoved()
{
    // The window follows the buffer; the transfer's step reports what left it first.
    if (mode() == Mode::Window) {
        emit mayGoOn();
        return;
    }
    if (!waitingForDrain)
        return;
    // Another transfer may have written meanwhile: the probe needs the whole buffer empty.
    if (core->pendingSendBytes() == 0)
        pieceLeftBuffer();
    else
        pollSoon();
}

void cSendPacing::pieceLeftBuffer()
{
    waitingForDrain = false;
    const BridgeReplies replies = knownReplies(core);
    if (replies != BridgeReplies::Silent && unansweredPieces > 0)
        probeTimer.start(replies == BridgeReplies::Unknown ? SilenceProbeMs : LostReplyMs);
    emit mayGoOn();
}

void cSendPacing::probeExpired()
{
    if (!active || unansweredPieces == 0)
        return;
    // The piece left our buffer long ago and no reply came: this bridge does not answer.
    // The pieces stay counted: should their replies come after all, the answering rule
    // then waits for every one of them.
    learnReplies(core, BridgeReplies::Silent);
    bridgeBufferFull = false;
    emit mayGoOn();
}

void cSendPacing::pollBuffer()
{
    if (active)
        bufferMoved();
}

void cSendPacing::chargeRate(qint64 bytes)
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
