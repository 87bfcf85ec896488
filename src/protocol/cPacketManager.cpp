#include "cPacketManager.h"

#include "base/UserInterface.h"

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
    if (broken)
        return;
    Buffer.append(Data);
    // A run arriving while a packet is being handed on is picked up by the cutting step
    // already running further up the stack.
    if (!cutting)
        checkForCompletePacket();
}

void cPacketManager::checkForCompletePacket()
{
    cutting = true;
    while (!broken && Buffer.size() >= SmallestPacket) {
        int length = 0;
        if (!parseLength(Buffer.left(LengthFieldSize), &length)) {
            reportBrokenStream(Buffer.left(LengthFieldSize));
            break;
        }
        if (Buffer.size() < LengthFieldSize + length)
            break;
        const QByteArray packet = Buffer.mid(LengthFieldSize, length);
        Buffer.remove(0, LengthFieldSize + length);
        emit aPacketIsComplead(ID, packet);
    }
    cutting = false;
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

bool cPacketManager::parseLength(const QByteArray& field, int* length)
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
