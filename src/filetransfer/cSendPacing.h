#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class cCore;

// How fast one file send may hand its pieces to the bridge. The transfer asks how much may
// go now (roomFor), tells the pacer what it handed over and passes on every notice that may
// change the answer; the pacer says when the next step may go (mayGoOn).
//
// Transports and bridges differ, so three rules:
//  - A socket per stream (SAM 3.1): TCP pushes back on this stream alone, so the path is kept
//    full: up to WindowBytes wait unsent in our buffer for the stream, topped up in pieces of
//    WindowPieceSize once fewer than half of them are left. Send replies are not waited for.
//  - One shared connection, a bridge that answers every STREAM SEND (READY / BUFFER_FULL, later
//    READY_TO_SEND): one piece of PieceSize in flight. The next leaves when the previous one is
//    answered with READY, or after BUFFER_FULL when READY_TO_SEND arrives; never while the
//    buffer is full, so the bridge never refuses a piece.
//  - One shared connection, a bridge that never answers a send and queues whatever it gets:
//    the window rule as on 3.1, in pieces of up to WindowPieceSize (the bridge's limit per
//    STREAM SEND), and no faster than the rate cap Network/FileSendRateLimit (KiB/s, 0 = none):
//    a stream the router cannot pass on stalls the connection every chat shares.
//  - On the shared connection, which bridge we talk to is learnt once per core and shared by
//    all its sends: the first send reply ever seen proves an answering bridge (also when it
//    comes late). Before any reply, one PieceSize piece goes out and, once it has left our
//    buffer, we wait a bounded time for its reply; none means a silent bridge. Pieces are read
//    from the file exactly once and in order, so no decision can repeat or skip one. Every
//    piece is counted until answered; on an answering bridge the next piece waits until all
//    are answered.
//  - One step serves all three (the transfer's): the rule says how much may go now (roomFor:
//    a window's top-up, one piece, or nothing), that much is read and handed over, and every
//    notice that may change the answer (a reply, bytes leaving our buffer, a timer) takes the
//    step again.
//
// The pacer's timers run only between start() and stop(); the transfer starts it when the
// file is accepted (on the stream it then sends on) and stops it whenever sending ends or
// waits. A bridge that stops reading stops the window from being topped up: nothing goes
// until bytes leave, holding no more than WindowBytes + WindowPieceSize.
class cSendPacing : public QObject
{
    Q_OBJECT

public:
    enum class Mode { Replies, Probing, Window };

    explicit cSendPacing(cCore* core);

    // KiB/s for the silent bridge's window, 0 = none.
    void setRateLimit(int kiB);

    // Sending starts (again) on this stream; reset() first when what went before is void.
    void start(qint32 streamID);
    void stop();
    // Forgets the pieces in flight and the bridge's last word (a new stream).
    void reset();

    Mode mode() const;
    // What the rule lets go now: a window's top-up, one piece, or nothing.
    qint64 roomFor(Mode mode) const;
    // The largest piece the rule hands over at once.
    static qint64 pieceSize(Mode mode) { return mode == Mode::Window ? WindowPieceSize : PieceSize; }
    // Everything handed over has left, as far as the rule can tell (its buffer, or its reply).
    bool allHandedOver(Mode mode) const;
    // The rate cap lets the next window piece go.
    bool rateAllows() const;
    // Call for every piece, before it is handed to the core.
    void pieceHandedOver(qint64 bytes);
    // Polls the buffer a while later, in case a notice goes missing while bytes wait.
    void pollSoon();

    // Notices: a STREAM SEND reply (READY, or READY_TO_SEND: ready; BUFFER_FULL: not), and
    // bytes leaving the transport's write buffer (some, or all).
    void sendReply(bool ready);
    void bufferMoved();

    // Piece handed over per reply of a bridge that answers sends (and before we know).
    static constexpr qint64 PieceSize = 1024;
    // Unsent bytes kept for the stream under the window rule, and the pieces that top it up
    // (the most a SAM 2.0 bridge takes in one STREAM SEND).
    static constexpr qint64 WindowBytes = 256 * 1024;
    static constexpr qint64 WindowPieceSize = 32 * 1024;
    // How long to wait for the reply to a piece that has left our buffer before a bridge
    // that has never answered is taken for a silent one.
    static constexpr int SilenceProbeMs = 1000;
    // The same for a bridge known to answer: it stopped answering (e.g. replaced).
    static constexpr int LostReplyMs = 10000;
    // Safety net in case a buffer-empty notice is missed.
    static constexpr int DrainPollMs = 1000;

signals:
    // The answer of roomFor() may have changed: the transfer takes its step again.
    void mayGoOn();

private:
    void pieceLeftBuffer();
    void probeExpired();
    void pollBuffer();
    void chargeRate(qint64 bytes);

    cCore* core;
    qint32 streamID = 0;
    bool active = false;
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
    QTimer drainPollTimer;
};
