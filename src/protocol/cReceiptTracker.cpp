#include "protocol/cReceiptTracker.h"

#include <limits>
#include <utility>

cReceiptTracker::cReceiptTracker(int timeoutMs, QObject* parent) : QObject(parent), timeout(qMax(1, timeoutMs))
{
    clock.start();
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &cReceiptTracker::expireDue);
}

MessageState cReceiptTracker::state(qint64 line) const
{
    return lines.value(line).state;
}

QString cReceiptTracker::message(qint64 line) const
{
    return lines.value(line).message;
}

void cReceiptTracker::queued(qint64 line, const QString& message)
{
    Line& l = lines[line];
    l.message = message;
    l.number = 0;
    setState(line, MessageState::Queued);
}

void cReceiptTracker::sent(qint64 line, const QString& message)
{
    Line& l = lines[line];
    l.message = message;
    l.number = 0;
    setState(line, MessageState::Sent);
}

void cReceiptTracker::sentNumbered(qint64 line, const QString& message)
{
    const quint32 number = next;
    // After four billion messages on one stream the numbers start again; 0 is never used.
    next = next == std::numeric_limits<quint32>::max() ? 1 : next + 1;

    Line& l = lines[line];
    if (l.number != 0) {
        numbered.remove(l.number);
        waiting.remove(l.number);
    }
    l.message = message;
    l.number = number;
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
    numbered.erase(it);
    waiting.remove(number);
    Line& l = lines[line];
    l.number = 0;
    if (l.state == MessageState::Sent || l.state == MessageState::NotConfirmed)
        setState(line, MessageState::Delivered);
    armTimer();
}

void cReceiptTracker::streamEnded()
{
    QList<qint64> unconfirmed;
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it)
        unconfirmed.append(numbered.value(it.key()));
    for (auto it = numbered.cbegin(); it != numbered.cend(); ++it)
        lines[it.value()].number = 0;
    numbered.clear();
    waiting.clear();
    next = 1;
    timer.stop();
    // Only now: a receiver may send a line again at once, and that starts the next stream.
    for (const qint64 line : std::as_const(unconfirmed))
        setState(line, MessageState::NotConfirmed);
}

void cReceiptTracker::forget(qint64 line)
{
    const Line l = lines.take(line);
    if (l.number != 0) {
        numbered.remove(l.number);
        waiting.remove(l.number);
    }
    if (l.state != MessageState::None)
        emit stateChanged(line, MessageState::None);
    armTimer();
}

void cReceiptTracker::dropLinesBefore(qint64 first)
{
    bool numbersDropped = false;
    while (!lines.isEmpty() && lines.firstKey() < first) {
        const Line l = lines.take(lines.firstKey());
        if (l.number != 0) {
            numbered.remove(l.number);
            waiting.remove(l.number);
            numbersDropped = true;
        }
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
    // Deadlines grow with the numbers, so the due ones are at the front.
    while (!waiting.isEmpty() && waiting.first() <= now) {
        const quint32 number = waiting.firstKey();
        waiting.remove(number);
        // Still in `numbered`: a late receipt on this stream may yet confirm it.
        setState(numbered.value(number), MessageState::NotConfirmed);
    }
    armTimer();
}

void cReceiptTracker::armTimer()
{
    if (waiting.isEmpty()) {
        timer.stop();
        return;
    }
    timer.start(int(qMax<qint64>(0, waiting.first() - clock.elapsed())));
}
