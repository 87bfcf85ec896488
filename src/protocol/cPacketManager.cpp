#include "cPacketManager.h"

#include "base/UserInterface.h"

#include <algorithm>
#include <utility>

namespace {
constexpr int LengthFieldSize = 4;
// A length field and a bare tag.
constexpr int SmallestPacket = 8;

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

cPacketManager::cPacketManager(qint32 ID, cUserInterface& ui, QObject* parent) : QObject(parent), ID(ID), ui(ui)
{
}

cPacketManager::cPacketManager(qint32 ID, cUserInterface& ui, std::function<bool()> mayShowBox, QObject* parent)
    : QObject(parent), ID(ID), ui(ui), mayShowBox(std::move(mayShowBox))
{
}

void cPacketManager::addData(QByteArray Data)
{
    if (broken || Data.isEmpty())
        return;
    // A run arriving while a packet is being handed on is picked up by the cutting step
    // already running further up the stack.
    if (cutting) {
        waitingRuns.append(std::move(Data));
        return;
    }
    checkForCompletePacket(Data);
}

qsizetype cPacketManager::heldBytes() const
{
    qsizetype held = Buffer.capacity();
    for (const QByteArray& run : waitingRuns)
        held += run.size();
    return held;
}

void cPacketManager::checkForCompletePacket(const QByteArray& run)
{
    cutting = true;
    cutRun(run);
    while (!broken && !waitingRuns.isEmpty())
        cutRun(waitingRuns.takeFirst());
    cutting = false;
    // Whatever a burst needed is given back once it is cut.
    if (waitingRuns.capacity() > 0)
        waitingRuns = QList<QByteArray>();
    if (Buffer.isEmpty())
        Buffer = QByteArray();
}

bool cPacketManager::cutRun(const QByteArray& run)
{
    qsizetype pos = 0;
    if (!Buffer.isEmpty() && !completeWaitingPacket(run, &pos))
        return !broken;
    if (broken)
        return false;
    // Nothing waits now: the packets are cut straight out of the run, each copied once.
    const qsizetype size = run.size();
    int length = -1;
    while (size - pos >= SmallestPacket) {
        if (!parseLength(QByteArrayView(run.constData() + pos, LengthFieldSize), &length)) {
            reportBrokenStream(run.mid(pos, LengthFieldSize));
            return false;
        }
        if (size - pos < LengthFieldSize + length)
            break;
        const QByteArray packet = run.mid(pos + LengthFieldSize, length);
        pos += LengthFieldSize + length;
        length = -1;
        emit aPacketIsComplead(ID, packet);
    }
    if (pos < size) {
        // The start of the next packet waits for its rest, in room for all of it.
        Buffer.reserve(length >= 0 ? LengthFieldSize + length : SmallestPacket);
        Buffer.append(run.constData() + pos, size - pos);
    }
    return true;
}

bool cPacketManager::completeWaitingPacket(const QByteArray& run, qsizetype* pos)
{
    const auto take = [&](qsizetype wanted) {
        const qsizetype n = std::min(wanted - Buffer.size(), run.size() - *pos);
        if (n > 0) {
            if (Buffer.capacity() < wanted)
                Buffer.reserve(wanted);
            Buffer.append(run.constData() + *pos, n);
            *pos += n;
        }
        return Buffer.size() >= wanted;
    };
    for (;;) {
        if (!take(SmallestPacket))
            return false;
        int length = 0;
        if (!parseLength(QByteArrayView(Buffer).first(LengthFieldSize), &length)) {
            reportBrokenStream(Buffer.left(LengthFieldSize));
            return true;
        }
        const qsizetype frame = LengthFieldSize + length;
        if (!take(frame))
            return false;
        const QByteArray packet = Buffer.mid(LengthFieldSize, length);
        // More than the frame only when the frame is shorter than 8 bytes: the next one's start.
        Buffer = Buffer.size() > frame ? Buffer.mid(frame) : QByteArray();
        emit aPacketIsComplead(ID, packet);
        if (Buffer.isEmpty())
            return true;
    }
}

void cPacketManager::reportBrokenStream(const QByteArray& lengthField)
{
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cPacketManager (") + QString::number(ID) + QStringLiteral(")");
    box.informativeText = QStringLiteral("cant parse PacketLength\nHexValue: ") + QString::fromLatin1(lengthField);
    box.buttons = cUserInterface::Ok;
    box.defaultButton = cUserInterface::Ok;
    box.modal = true;
    broken = true;
    Buffer.clear();
    if (!mayShowBox || mayShowBox())
        ui.showMessage(box);
    emit streamBroken(ID, lengthField);
}

bool cPacketManager::parseLength(QByteArrayView field, int* length)
{
    if (field.size() != LengthFieldSize)
        return false;
    int value = 0;
    for (char c : field) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        value = value * 16 + digit;
    }
    *length = value;
    return true;
}
