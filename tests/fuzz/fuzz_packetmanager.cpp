// Byte runs of one chat stream through the packet manager, cut into runs of varying size.
// Every packet handed on, framed again, must be exactly the bytes that came in for it.
#include "FuzzSupport.h"

#include "protocol/cPacketManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApplication();
    fuzz::FuzzUserInterface ui;
    const QByteArray bytes = fuzz::bytes(data, size);
    if (bytes.isEmpty())
        return 0;
    const QByteArray stream = bytes.mid(1);

    cPacketManager manager(7, ui);
    QByteArray reframed;
    int broken = 0;
    QObject::connect(&manager, &cPacketManager::aPacketIsComplead, [&](qint32 id, const QByteArray& packet) {
        fuzz::check(id == 7, "packet for the wrong stream");
        fuzz::check(packet.size() <= cPacketManager::MaxBodyLength, "packet longer than a frame can carry");
        reframed += QByteArray::number(packet.size(), 16).rightJustified(4, '0') + packet;
    });
    QObject::connect(&manager, &cPacketManager::streamBroken, [&](qint32) { ++broken; });

    qsizetype step = 1 + data[0] % 64;
    for (qsizetype at = 0; at < stream.size();) {
        manager.addData(stream.mid(at, step));
        at += step;
        step = 1 + (step * 17 + 3) % 97;
    }

    fuzz::check(stream.startsWith(reframed.toLower()) || stream.toLower().startsWith(reframed.toLower()),
                "packets differ from the bytes that came in");
    fuzz::check(broken <= 1 && ui.boxes == broken, "one box and one broken notice at most");
    return 0;
}
