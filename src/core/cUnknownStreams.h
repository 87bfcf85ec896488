#pragma once

#include <QByteArray>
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
//
// Each entry also keeps what the stream sent before it could be identified (a first line may
// arrive in pieces), when it arrived, and for a file offer whose name may still grow the time
// after which it counts as complete. All of it goes with the entry.
class cUnknownStreams
{
public:
    // arrivedMs: when the stream was announced, on the caller's clock.
    void add(qint32 ID, const QString& Destination, qint64 arrivedMs = 0);
    // False when ID is not listed.
    bool remove(qint32 ID);
    bool contains(qint32 ID) const { return serialOf.contains(ID); }
    // Empty when ID is not listed.
    QString destination(qint32 ID) const;
    int size() const { return int(serialOf.size()); }
    bool isEmpty() const { return serialOf.isEmpty(); }
    // Streams peers opened (negative IDs) still listed.
    int incoming() const { return incomingCount; }
    // ... of them, those from one destination.
    int incomingFrom(const QString& Destination) const { return incomingByDestination.value(Destination); }
    // Streams we opened (positive IDs) still listed: connects not answered yet.
    int outgoing() const { return size() - incomingCount; }
    // Every entry, oldest first.
    QList<UnknownIDEntry> list() const;
    // Empties the table and returns what it held, oldest first.
    QList<UnknownIDEntry> takeAll();

    // The bytes kept for ID while its first line is put together; empty when none or not listed.
    QByteArray firstBytes(qint32 ID) const;
    // Replaces them (nothing happens when ID is not listed).
    void setFirstBytes(qint32 ID, const QByteArray& bytes);

    // Incoming streams that arrived at or before cutoffMs, oldest first.
    QList<qint32> incomingArrivedBy(qint64 cutoffMs) const;
    // When the oldest incoming stream arrived; false when there is none.
    bool oldestIncoming(qint64* arrivedMs) const;

    // A file offer whose name counts as complete at dueMs unless more arrives; 0 clears it.
    void setOfferDue(qint32 ID, qint64 dueMs);
    bool isOfferDue(qint32 ID) const;
    // Offers with a due time from one destination.
    int offersFrom(const QString& Destination) const;
    // Offers due at or before nowMs, oldest first; and the earliest due time (false: none).
    QList<qint32> offersDueBy(qint64 nowMs) const;
    bool nextOfferDue(qint64* dueMs) const;

private:
    struct Entry
    {
        UnknownIDEntry id;
        qint64 arrivedMs = 0;
        qint64 offerDueMs = 0;
        QByteArray firstBytes;
    };
    Entry* find(qint32 ID);
    const Entry* find(qint32 ID) const;

    quint64 nextSerial = 1;
    std::map<quint64, Entry> bySerial;
    QHash<qint32, quint64> serialOf;
    QHash<QString, int> incomingByDestination;
    int incomingCount = 0;
    int offersWaiting = 0; // entries with offerDueMs set
};
