/*
 * Follows chat lines from queued to delivered or not confirmed. Sending a marked line gives it a
 * number of the current stream and a deadline; a receipt, the timer or the end of the stream then
 * settles it. Numbers last for one stream, while identities stay valid across streams, so a late
 * receipt can still confirm a line that is queued again. The line records and the lookups by
 * number and identity must change together. Whatever changes the waits must re-arm the timer.
 */
#include "protocol/cReceiptTracker.h"

#include <QRandomGenerator>

#include <limits>
#include <utility>

cReceiptTracker::cReceiptTracker(int timeoutMs, QObject* parent) : QObject(parent), timeout(qMax(1, timeoutMs))
{
    clock.start();
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &cReceiptTracker::expireDue);
}

QByteArray cReceiptTracker::newIdentity()
{
    quint64 bits[2];
    QRandomGenerator::global()->fillRange(bits);
    // Padding fixes the length at 32 digits. Without it, the halves 1 and 23 would read the same
    // as 12 and 3.
    return QByteArray::number(bits[0], 16).rightJustified(16, '0') +
           QByteArray::number(bits[1], 16).rightJustified(16, '0');
}

MessageState cReceiptTracker::state(qint64 line) const
{
    // value() gives a default record for an unknown line without adding one, which lines[line]
    // would do.
    return lines.value(line).state;
}

QString cReceiptTracker::message(qint64 line) const
{
    return lines.value(line).message;
}

QByteArray cReceiptTracker::identity(qint64 line) const
{
    return lines.value(line).identity;
}

int cReceiptTracker::copies(qint64 line) const
{
    return lines.value(line).copies;
}

void cReceiptTracker::queued(qint64 line, const QString& message, const QByteArray& identity)
{
    Line& l = lines[line];
    l.message = message;
    // The first identity stays with the line, so a later copy carries the same one and the
    // receiver can recognise it.
    if (!identity.isEmpty() && l.identity.isEmpty())
        l.identity = identity;
    // Ends the wait of an earlier sending. The entry in `identified` stays, so a receipt for that
    // copy still counts.
    dropNumber(l);
    setState(line, MessageState::Queued);
    armTimer();
}

void cReceiptTracker::sent(qint64 line, const QString& message, const QByteArray& identity)
{
    Line& l = lines[line];
    l.message = message;
    if (!identity.isEmpty() && l.identity.isEmpty())
        l.identity = identity;
    // Sent without a marker: no number is taken and no wait starts, so the line stays Sent until
    // something else changes it.
    l.byIdentity = false;
    dropNumber(l);
    setState(line, MessageState::Sent);
    armTimer();
}

quint32 cReceiptTracker::takeNumber()
{
    const quint32 number = next;
    // After four billion messages on one stream the numbers start again; 0 is never used.
    next = next == std::numeric_limits<quint32>::max() ? 1 : next + 1;
    return number;
}

// Clears the number in all three places. The timer may still be set for the removed wait, so
// callers run armTimer() afterwards.
void cReceiptTracker::dropNumber(Line& l)
{
    if (l.number == 0)
        return;
    numbered.remove(l.number);
    waiting.remove(l.number);
    l.number = 0;
}

void cReceiptTracker::sentNumbered(qint64 line, const QString& message, const QByteArray& identity)
{
    const quint32 number = takeNumber();
    Line& l = lines[line];
    dropNumber(l);
    l.message = message;
    if (!identity.isEmpty() && l.identity.isEmpty())
        l.identity = identity;
    l.byIdentity = false;
    l.number = number;
    numbered.insert(number, line);
    // The deadline is a reading of the clock: sent at 5000 with a timeout of 30000, the line is
    // due at 35000.
    waiting.insert(number, clock.elapsed() + timeout);
    setState(line, MessageState::Sent);
    armTimer();
}

void cReceiptTracker::sentIdentified(qint64 line, const QString& message, const QByteArray& identity)
{
    // Identified lines take numbers of the stream too, never sent: they order the waits and
    // tell which lines this stream carried.
    const quint32 number = takeNumber();
    Line& l = lines[line];
    dropNumber(l);
    // A line answers to one identity at a time; the old entry would otherwise let a receipt for it
    // confirm this line.
    if (l.identity != identity && !l.identity.isEmpty())
        identified.remove(l.identity);
    l.identity = identity;
    identified.insert(identity, line);
    l.byIdentity = true;
    l.message = message;
    l.number = number;
    // Counts sendings under the identity. expireDue() and streamEnded() use it to limit repeats,
    // and restartCopies() sets it back.
    ++l.copies;
    numbered.insert(number, line);
    waiting.insert(number, clock.elapsed() + timeout);
    setState(line, MessageState::Sent);
    armTimer();
}

void cReceiptTracker::receiptRecived(quint32 number)
{
    const auto it = numbered.constFind(number);
    if (it == numbered.constEnd())
        return;
    const qint64 line = it.value();
    Line& l = lines[line];
    // An identified line is acknowledged by its identity only.
    if (l.byIdentity)
        return;
    dropNumber(l);
    if (l.state == MessageState::Sent || l.state == MessageState::NotConfirmed)
        setState(line, MessageState::Delivered);
    armTimer();
}

qint64 cReceiptTracker::identityReceiptRecived(const QByteArray& identity)
{
    const auto it = identified.constFind(identity);
    if (it == identified.constEnd())
        return -1;
    const qint64 line = it.value();
    Line& l = lines[line];
    dropNumber(l);
    // Any other state may become Delivered, even Queued. A repeated receipt emits no signal but
    // still returns the line; -1 means an unknown identity.
    if (l.state != MessageState::Delivered)
        setState(line, MessageState::Delivered);
    armTimer();
    return line;
}

void cReceiptTracker::restartCopies(qint64 line)
{
    const auto it = lines.find(line);
    if (it != lines.end())
        it->copies = 0;
}

QList<qint64> cReceiptTracker::streamEnded()
{
    QList<qint64> unconfirmed;
    QList<qint64> again;
    // In number order: the order the stream carried them.
    QMap<quint32, qint64> carried;
    for (auto it = numbered.cbegin(); it != numbered.cend(); ++it)
        carried.insert(it.key(), it.value());
    for (auto it = carried.cbegin(); it != carried.cend(); ++it) {
        Line& l = lines[it.value()];
        const bool wasWaiting = waiting.contains(it.key());
        // Cleared directly, without dropNumber(), since both maps are emptied as a whole below.
        l.number = 0;
        // An identified line with copies left is queued again, even if its wait had run out.
        // Without copies left it becomes NotConfirmed, as does a numbered line that was still
        // waiting.
        if (l.byIdentity && l.copies < MaxCopies)
            again.append(it.value());
        else if (wasWaiting || l.byIdentity)
            unconfirmed.append(it.value());
    }
    numbered.clear();
    waiting.clear();
    next = 1;
    timer.stop();
    // Only now: a receiver may send a line again at once, and that starts the next stream.
    for (const qint64 line : std::as_const(unconfirmed))
        setState(line, MessageState::NotConfirmed);
    for (const qint64 line : std::as_const(again))
        setState(line, MessageState::Queued);
    return again;
}

void cReceiptTracker::forget(qint64 line)
{
    // Taken out before the signal, so a receiver that asks about the line finds it gone.
    const Line l = lines.take(line);
    if (l.number != 0) {
        numbered.remove(l.number);
        waiting.remove(l.number);
    }
    if (!l.identity.isEmpty())
        identified.remove(l.identity);
    if (l.state != MessageState::None)
        emit stateChanged(line, MessageState::None);
    armTimer();
}

void cReceiptTracker::dropLinesBefore(qint64 first)
{
    bool numbersDropped = false;
    // Keys are sorted, so the loop can stop at the first line to keep. Unlike forget(), this emits
    // no stateChanged().
    while (!lines.isEmpty() && lines.firstKey() < first) {
        const Line l = lines.take(lines.firstKey());
        if (l.number != 0) {
            numbered.remove(l.number);
            waiting.remove(l.number);
            numbersDropped = true;
        }
        if (!l.identity.isEmpty())
            identified.remove(l.identity);
    }
    if (numbersDropped)
        armTimer();
}

void cReceiptTracker::setState(qint64 line, MessageState state)
{
    Line& l = lines[line];
    if (l.state == state)
        return;
    l.state = state;
    emit stateChanged(line, state);
}

void cReceiptTracker::expireDue()
{
    const qint64 now = clock.elapsed();
    QList<qint64> again;
    // Deadlines grow with the numbers, so the due ones are at the front.
    while (!waiting.isEmpty() && waiting.first() <= now) {
        const quint32 number = waiting.firstKey();
        // Removed before the state changes, or the loop would meet the same deadline again. The
        // first timeout of an identified line leaves it Sent and asks for a second copy; a later
        // one makes it NotConfirmed.
        waiting.remove(number);
        const qint64 line = numbered.value(number);
        // Still in `numbered`: a late receipt on this stream may yet confirm it.
        if (lines.value(line).byIdentity && lines.value(line).copies < 2)
            again.append(line);
        else
            setState(line, MessageState::NotConfirmed);
    }
    // Armed before the signals, because a receiver may send the copy at once and so change the
    // waits and the timer itself.
    armTimer();
    for (const qint64 line : std::as_const(again))
        emit copyDue(line);
}

void cReceiptTracker::armTimer()
{
    if (waiting.isEmpty()) {
        timer.stop();
        return;
    }
    // Set for the earliest deadline: due at 35000 with the clock at 34200 gives 800 ms. An overdue
    // one gives 0 rather than a negative interval.
    timer.start(int(qMax<qint64>(0, waiting.first() - clock.elapsed())));
}
