// A peer's feature answer, and any sequence of sends, receipts and stream ends, through the
// feature parser and the receipt tracker. A line is "delivered" only after a receipt for the
// number it was last sent with, on the stream it was sent on.
// Run: fuzz_receipts -max_total_time=60
#include "protocol/cPeerFeatures.h"
#include "protocol/cReceiptTracker.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_receipts";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    if (size == 0)
        return 0;
    const size_t answerLength = std::min<size_t>(data[0], size - 1);
    cPeerFeatures::parse(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(answerLength)));

    cReceiptTracker tracker(1000);
    QHash<quint32, int> sentOnStream; // number -> line, for this stream
    QHash<int, quint32> lastNumber;   // line -> number it was last sent with (0: none)
    QSet<int> delivered;
    int lines = 0;
    for (size_t at = 1 + answerLength; at < size; ++at) {
        const uint8_t op = data[at];
        switch (op % 4) {
        case 0: { // a new message, numbered
            const quint32 number = tracker.nextNumber();
            tracker.sentNumbered(lines, QStringLiteral("m"));
            sentOnStream.insert(number, lines);
            lastNumber.insert(lines, number);
            ++lines;
            break;
        }
        case 1: { // a receipt for a number the peer chose
            const quint32 number = op / 4;
            tracker.receiptRecived(number);
            const int line = sentOnStream.value(number, -1);
            if (line >= 0 && lastNumber.value(line) == number) {
                delivered.insert(line);
                lastNumber.insert(line, 0);
            }
            break;
        }
        case 2: // the stream ends
            tracker.streamEnded();
            sentOnStream.clear();
            for (int l = 0; l < lines; ++l) {
                if (tracker.state(l) == MessageState::Sent)
                    abort(); // every numbered line left waiting is "not confirmed" now
                lastNumber.insert(l, 0);
            }
            break;
        case 3: // the oldest line not delivered is sent again
            for (int l = 0; l < lines; ++l) {
                if (tracker.state(l) == MessageState::NotConfirmed) {
                    const quint32 number = tracker.nextNumber();
                    tracker.sentNumbered(l, QStringLiteral("m"));
                    sentOnStream.insert(number, l);
                    lastNumber.insert(l, number);
                    delivered.remove(l);
                    break;
                }
            }
            break;
        }
        for (int l = 0; l < lines; ++l)
            if ((tracker.state(l) == MessageState::Delivered) != delivered.contains(l))
                abort();
    }
    return 0;
}
