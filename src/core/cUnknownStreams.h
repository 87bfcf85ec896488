#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <map>

// A stream whose first line has not been identified yet.
struct UnknownIDEntry
{
    qint32 ID;
    QString Destination;
};

// The streams not identified yet, in the order they were added, each looked up, added and
// removed in constant time (a reconnect round can list thousands at once).
class cUnknownStreams
{
public:
    void add(qint32 ID, const QString& Destination);
    // False when ID is not listed.
    bool remove(qint32 ID);
    bool contains(qint32 ID) const { return serialOf.contains(ID); }
    // Empty when ID is not listed.
    QString destination(qint32 ID) const;
    int size() const { return int(serialOf.size()); }
    bool isEmpty() const { return serialOf.isEmpty(); }
    // Streams peers opened (negative IDs) still listed.
    int incoming() const { return incomingCount; }
    // Streams we opened (positive IDs) still listed: connects not answered yet.
    int outgoing() const { return size() - incomingCount; }
    // Every entry, oldest first.
    QList<UnknownIDEntry> list() const;
    // Empties the table and returns what it held, oldest first.
    QList<UnknownIDEntry> takeAll();

private:
    quint64 nextSerial = 1;
    std::map<quint64, UnknownIDEntry> bySerial;
    QHash<qint32, quint64> serialOf;
    int incomingCount = 0;
};
