#pragma once

#include <QByteArray>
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

    // The largest body a frame can carry.
    static constexpr int MaxBodyLength = 0xFFFF;

signals:
    // One complete packet body, without its length field. Packets of one run come in order.
    void aPacketIsComplead(qint32 ID, QByteArray CurrentPacket);
    // The stream sent a length field that cannot be read; the owner should close it.
    void streamBroken(qint32 ID, QByteArray lengthField);

private:
    void checkForCompletePacket();
    void reportBrokenStream(const QByteArray& lengthField);
    // True and the length for exactly four hexadecimal digits, false for anything else.
    static bool parseLength(const QByteArray& field, int* length);

    const qint32 ID;
    cUserInterface& ui;
    std::function<bool()> mayShowBox;
    QByteArray Buffer;
    bool cutting = false;
    bool broken = false;
};
