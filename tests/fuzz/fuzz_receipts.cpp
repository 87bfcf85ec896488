// A peer's feature answer, and any sequence of sends, receipts and stream ends, through the
// feature parser and the receipt tracker. A line is "delivered" exactly when a receipt came
// for the number it was last sent with, on the stream it was sent on, or for the identity
// it went out with, on any stream. A stream's end leaves nothing "sent": identified lines
// come back to be sent again (never more than the tracker's copies allow) or are "not
// confirmed". The peer's identities go through the contact's bounded memory of them and the
// identity grammar.
// Run: fuzz_receipts -max_total_time=60
#include "protocol/cPeerFeatures.h"
#include "protocol/cProtocol.h"
#include "protocol/cReceiptTracker.h"
#include "protocol/cUser.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_receipts";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    if (size == 0)
        return 0;
    const size_t answerLength = std::min<size_t>(data[0], size - 1);
    const QByteArray answer(reinterpret_cast<const char*>(data + 1), qsizetype(answerLength));
    cPeerFeatures::parse(answer);
    // Whatever a peer writes as an identity is one exactly as written, or none.
    const QByteArray identity = cProtocol::messageIdentity(answer);
    check(identity.isEmpty() || (identity == answer && identity.size() <= 64));

    cReceiptTracker tracker(1000);
    QHash<quint32, int> sentOnStream;   // number -> line, for this stream
    QHash<int, quint32> lastNumber;     // line -> number it was last sent with (0: none)
    QHash<int, QByteArray> identityOf;  // line -> identity it went out with
    QList<int> again;                   // lines the last stream ends handed back, oldest first
    QSet<int> delivered;
    int lines = 0;

    // The receiving side: the peer's identities, and a model of the newest ones kept.
    cUser peer(nullptr, QStringLiteral("peer"), QString(), 0);
    QList<QByteArray> newest; // oldest first

    for (size_t at = 1 + answerLength; at < size; ++at) {
        const uint8_t op = data[at];
        switch (op % 8) {
        case 0: { // a new message, numbered
            const quint32 number = tracker.nextNumber();
            tracker.sentNumbered(lines, QStringLiteral("m"));
            sentOnStream.insert(number, lines);
            lastNumber.insert(lines, number);
            ++lines;
            break;
        }
        case 1: { // a receipt for a number the peer chose
            const quint32 number = op / 8;
            tracker.receiptRecived(number);
            const int line = sentOnStream.value(number, -1);
            if (line >= 0 && lastNumber.value(line) == number) {
                delivered.insert(line);
                lastNumber.insert(line, 0);
            }
            break;
        }
        case 2: { // the stream ends
            const QList<qint64> back = tracker.streamEnded();
            sentOnStream.clear();
            for (const qint64 line : back) {
                check(tracker.state(line) == MessageState::Queued && identityOf.contains(int(line)));
                check(tracker.copies(line) < cReceiptTracker::MaxCopies && !delivered.contains(int(line)));
                check(!again.contains(int(line)));
                again.append(int(line));
            }
            for (int l = 0; l < lines; ++l) {
                check(tracker.state(l) != MessageState::Sent);
                lastNumber.insert(l, 0);
            }
            break;
        }
        case 3: // the oldest line not confirmed is sent again, numbered
            for (int l = 0; l < lines; ++l) {
                if (tracker.state(l) == MessageState::NotConfirmed) {
                    const quint32 number = tracker.nextNumber();
                    tracker.sentNumbered(l, QStringLiteral("m"));
                    sentOnStream.insert(number, l);
                    lastNumber.insert(l, number);
                    break;
                }
            }
            break;
        case 4: { // a new message, identified
            const QByteArray fresh = cReceiptTracker::newIdentity();
            check(cProtocol::messageIdentity(fresh) == fresh && fresh.size() == 32);
            check(tracker.identityReceiptRecived(fresh) == -1); // nothing went out with it yet
            tracker.sentIdentified(lines, QStringLiteral("m"), fresh);
            identityOf.insert(lines, fresh);
            lastNumber.insert(lines, 0);
            ++lines;
            break;
        }
        case 5: { // a receipt for the identity of a line the peer chose, or for one never sent
            const int pick = op / 8;
            const QByteArray chosen = pick < lines ? identityOf.value(pick) : QByteArray::number(pick);
            const qint64 line = tracker.identityReceiptRecived(chosen);
            check(line == (identityOf.contains(pick) ? pick : -1));
            if (line >= 0) {
                delivered.insert(pick);
                again.removeAll(pick);
            }
            break;
        }
        case 6: // the next stream carries the oldest line handed back
            if (!again.isEmpty()) {
                const int line = again.takeFirst();
                const int copies = tracker.copies(line);
                tracker.sentIdentified(line, QStringLiteral("m"), identityOf.value(line));
                check(tracker.copies(line) == copies + 1 && tracker.copies(line) <= cReceiptTracker::MaxCopies);
                check(tracker.state(line) == MessageState::Sent);
            }
            break;
        case 7: { // the peer sends a message with an identity of its choice
            const QByteArray theirs = "p" + QByteArray::number(op / 8 + 32 * (at % 64));
            const qsizetype seen = newest.indexOf(theirs);
            check(peer.acceptMessageIdentity(theirs) == (seen < 0));
            if (seen >= 0)
                newest.removeAt(seen);
            else if (newest.size() == cUser::MaxSeenIdentities)
                newest.removeFirst();
            newest.append(theirs);
            check(peer.seenIdentityCount() == newest.size());
            break;
        }
        }
        for (int l = 0; l < lines; ++l)
            check((tracker.state(l) == MessageState::Delivered) == delivered.contains(l));
    }
    return 0;
}
