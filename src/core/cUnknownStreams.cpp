#include "core/cUnknownStreams.h"

#include <utility>

void cUnknownStreams::add(qint32 ID, const QString& Destination)
{
    // The same ID twice (a bridge repeating itself) keeps one entry, the newest.
    remove(ID);
    const quint64 serial = nextSerial++;
    bySerial.emplace(serial, UnknownIDEntry{ID, Destination});
    serialOf.insert(ID, serial);
    if (ID < 0)
        ++incomingCount;
}

bool cUnknownStreams::remove(qint32 ID)
{
    const auto it = serialOf.find(ID);
    if (it == serialOf.end())
        return false;
    bySerial.erase(it.value());
    serialOf.erase(it);
    if (ID < 0)
        --incomingCount;
    return true;
}

QString cUnknownStreams::destination(qint32 ID) const
{
    const auto it = serialOf.find(ID);
    if (it == serialOf.end())
        return QString();
    return bySerial.at(it.value()).Destination;
}

QList<UnknownIDEntry> cUnknownStreams::list() const
{
    QList<UnknownIDEntry> entries;
    entries.reserve(qsizetype(bySerial.size()));
    for (const auto& [serial, entry] : bySerial)
        entries.append(entry);
    return entries;
}

QList<UnknownIDEntry> cUnknownStreams::takeAll()
{
    const QList<UnknownIDEntry> entries = list();
    bySerial.clear();
    serialOf.clear();
    incomingCount = 0;
    return entries;
}
