#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>

#include <functional>

class cUserInterface;

// Cuts the byte runs of one chat stream into packets. A packet is a length field of
// exactly four hexadecimal digits (either case) followed by that many body bytes.
//
// A length field that is not four hex digits (a sign, a "0x" prefix, blanks, a zero byte
// or anything else) breaks the stream for good: the peer no longer speaks our framing and
// nothing after that point can be trusted. The user is told once (unless the owner's
// mayShowBox says this peer had its box already), the buffer is dropped, streamBroken() is
// emitted and every later run is ignored.
//
// The parse-error box is modal but never waits: the stream is reported broken at once.
// Lifetime: the owner may release the manager from inside either signal, but only with
// deleteLater(): the cutting step is still on the stack.
//
// Memory: packets are cut straight out of each run; only the start of a packet that is not
// complete yet is kept, so the manager holds at most one frame (MaxFrameLength bytes) between
// runs, and nothing once a burst ends in a whole packet. A run handed in while a packet is
// being passed on waits beside it until the cutting step running further up the stack takes it.
class cPacketManager : public QObject
{
    Q_OBJECT

public:
    // ui must outlive the manager.
    cPacketManager(qint32 ID, cUserInterface& ui, QObject* parent = nullptr);
    // The same, asking mayShowBox before the parse-error box goes up: a peer can open stream
    // after stream, and each must not bring a box of its own.
    cPacketManager(qint32 ID, cUserInterface& ui, std::function<bool()> mayShowBox, QObject* parent = nullptr);

    qint32 getID() const { return ID; }
    void addData(QByteArray Data);

    // The largest body a frame can carry, and the largest frame with its length field.
    static constexpr int MaxBodyLength = 0xFFFF;
    static constexpr int MaxFrameLength = 4 + MaxBodyLength;

    // Bytes of memory held for the stream between runs: the part of a packet still waiting
    // for the rest, and the runs waiting beside a packet being passed on.
    qsizetype heldBytes() const;

signals:
    // One complete packet body, without its length field. Packets of one run come in order.
    void aPacketIsComplead(qint32 ID, QByteArray CurrentPacket);
    // The stream sent a length field that cannot be read; the owner should close it.
    void streamBroken(qint32 ID, QByteArray lengthField);

private:
    // Cuts the run, then the runs handed in meanwhile.
    void checkForCompletePacket(const QByteArray& run);
    // Cuts the packets of one run; false once the stream is broken.
    bool cutRun(const QByteArray& run);
    // Tops the waiting start of a packet up from run[*pos...]; true when it was completed
    // (and passed on) or the stream broke, false when the run ended first.
    bool completeWaitingPacket(const QByteArray& run, qsizetype* pos);
    void reportBrokenStream(const QByteArray& lengthField);
    // True and the length for exactly four hexadecimal digits, false for anything else.
    static bool parseLength(QByteArrayView field, int* length);

    const qint32 ID;
    cUserInterface& ui;
    std::function<bool()> mayShowBox;
    // The start of a packet that is not complete yet (or fewer than 8 bytes).
    QByteArray Buffer;
    // Runs handed in while a packet was being passed on, in order.
    QList<QByteArray> waitingRuns;
    bool cutting = false;
    bool broken = false;
};
