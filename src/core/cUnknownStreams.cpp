/*
 * Holds the streams not yet identified in two structures that must agree: bySerial maps a growing
 * serial to the entry, serialOf maps a stream ID to that serial. Lookups by ID go through
 * serialOf, while walks over bySerial see the entries in the order they were added. Three counters
 * shadow the entries so that common questions need no walk, and add(), remove(), takeAll() and
 * setOfferDue() keep them in step.
 */
#include "core/cUnknownStreams.h"

#include <utility>

void cUnknownStreams::add(qint32 ID, const QString& Destination, qint64 arrivedMs)
{
    // The same ID twice (a bridge repeating itself) keeps one entry, the newest.
    remove(ID);
    // Serials are not reused, so a re-added ID moves to the end: adding -5, 7 and -5 again uses
    // serials 1, 2 and 3, and list() gives 7, -5.
    const quint64 serial = nextSerial++;
    Entry entry;
    entry.id = UnknownIDEntry{ID, Destination};
    entry.arrivedMs = arrivedMs;
    bySerial.emplace(serial, std::move(entry));
    serialOf.insert(ID, serial);
    if (ID < 0) {
        ++incomingCount;
        ++incomingByDestination[Destination];
    }
}

bool cUnknownStreams::remove(qint32 ID)
{
    const auto it = serialOf.find(ID);
    if (it == serialOf.end())
        return false;
    // Used without a check against end(): both tables gain and lose an ID together.
    const auto entry = bySerial.find(it.value());
    if (ID < 0) {
        --incomingCount;
        // The destination is read from the entry, so the counters must be settled before the entry
        // is erased.
        const auto count = incomingByDestination.find(entry->second.id.Destination);
        if (--count.value() == 0)
            incomingByDestination.erase(count);
    }
    if (entry->second.offerDueMs != 0)
        --offersWaiting;
    bySerial.erase(entry);
    serialOf.erase(it);
    return true;
}

// The pointer stays good while other entries come and go, because std::map does not move its
// nodes; it ends with its own entry.
cUnknownStreams::Entry* cUnknownStreams::find(qint32 ID)
{
    const auto it = serialOf.find(ID);
    return it == serialOf.end() ? nullptr : &bySerial.at(it.value());
}

const cUnknownStreams::Entry* cUnknownStreams::find(qint32 ID) const
{
    const auto it = serialOf.find(ID);
    return it == serialOf.end() ? nullptr : &bySerial.at(it.value());
}

QString cUnknownStreams::destination(qint32 ID) const
{
    const Entry* entry = find(ID);
    return entry ? entry->id.Destination : QString();
}

QList<UnknownIDEntry> cUnknownStreams::list() const
{
    QList<UnknownIDEntry> entries;
    entries.reserve(qsizetype(bySerial.size()));
    for (const auto& [serial, entry] : bySerial)
        entries.append(entry.id);
    return entries;
}

QList<UnknownIDEntry> cUnknownStreams::takeAll()
{
    // Copied before the tables are cleared. nextSerial runs on, so later entries still sort by
    // age.
    const QList<UnknownIDEntry> entries = list();
    bySerial.clear();
    serialOf.clear();
    incomingByDestination.clear();
    incomingCount = 0;
    offersWaiting = 0;
    return entries;
}

QByteArray cUnknownStreams::firstBytes(qint32 ID) const
{
    const Entry* entry = find(ID);
    return entry ? entry->firstBytes : QByteArray();
}

void cUnknownStreams::setFirstBytes(qint32 ID, const QByteArray& bytes)
{
    if (Entry* entry = find(ID))
        entry->firstBytes = bytes;
}

QList<qint32> cUnknownStreams::incomingArrivedBy(qint64 cutoffMs) const
{
    // Entries are added in time order, so the walk ends at the first incoming one that is
    // too young; our own connects in between are skipped.
    QList<qint32> ids;
    for (const auto& [serial, entry] : bySerial) {
        if (entry.id.ID >= 0)
            continue;
        if (entry.arrivedMs > cutoffMs)
            break;
        ids.append(entry.id.ID);
    }
    return ids;
}

bool cUnknownStreams::oldestIncoming(qint64* arrivedMs) const
{
    // *arrivedMs is left untouched when the result is false.
    if (incomingCount == 0)
        return false;
    for (const auto& [serial, entry] : bySerial) {
        if (entry.id.ID < 0) {
            *arrivedMs = entry.arrivedMs;
            return true;
        }
    }
    return false;
}

void cUnknownStreams::setOfferDue(qint32 ID, qint64 dueMs)
{
    Entry* entry = find(ID);
    if (!entry)
        return;
    // Only a change between zero and non-zero counts: 0 to 500 adds 1, 500 to 800 adds 0, and 800
    // to 0 takes 1 off.
    offersWaiting += int(dueMs != 0) - int(entry->offerDueMs != 0);
    entry->offerDueMs = dueMs;
}

bool cUnknownStreams::isOfferDue(qint32 ID) const
{
    const Entry* entry = find(ID);
    return entry && entry->offerDueMs != 0;
}

int cUnknownStreams::offersFrom(const QString& Destination) const
{
    int count = 0;
    if (offersWaiting == 0)
        return count;
    for (const auto& [serial, entry] : bySerial)
        count += entry.offerDueMs != 0 && entry.id.Destination == Destination;
    return count;
}

// The order is that of adding, not of the due times.
QList<qint32> cUnknownStreams::offersDueBy(qint64 nowMs) const
{
    QList<qint32> ids;
    if (offersWaiting == 0)
        return ids;
    for (const auto& [serial, entry] : bySerial)
        if (entry.offerDueMs != 0 && entry.offerDueMs <= nowMs)
            ids.append(entry.id.ID);
    return ids;
}

bool cUnknownStreams::nextOfferDue(qint64* dueMs) const
{
    if (offersWaiting == 0)
        return false;
    bool found = false;
    for (const auto& [serial, entry] : bySerial) {
        // found is tested first because *dueMs may hold anything until the first offer is stored
        // in it.
        if (entry.offerDueMs != 0 && (!found || entry.offerDueMs < *dueMs)) {
            *dueMs = entry.offerDueMs;
            found = true;
        }
    }
    return found;
}
