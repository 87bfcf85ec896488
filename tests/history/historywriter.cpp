// Writes to a history until it is killed: messages to three contacts, receipts and queue
// entries, one transaction each. After each message is stored it prints "<id> <number>" and
// flushes, so whoever kills it knows what was committed.
//
//   historywriter DIR PASSPHRASE FIRST-NUMBER

#include "history/cHistoryStore.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: historywriter DIR PASSPHRASE FIRST-NUMBER\n");
        return 2;
    }
    cHistoryStore store(cHistoryStore::KeyCost::cheap());
    const auto result = store.open(args[1], args[2]);
    if (result != cHistoryStore::OpenResult::Opened && result != cHistoryStore::OpenResult::Created) {
        std::fprintf(stderr, "historywriter: %s\n", qPrintable(store.errorString()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const char* contacts[] = {"alice", "bob", "carol"};
    for (qint64 n = args[3].toLongLong();; ++n) {
        const QString contact = QLatin1String(contacts[n % 3]);
        const QByteArray identity = QByteArray::number(n);
        const qint64 id = store.appendMessage(contact, cHistoryStore::Direction(n % 2), QDateTime::currentDateTime(),
                                              QStringLiteral("message %1 ").arg(n) + QString(int(n % 500), 'p'), 0,
                                              identity);
        if (id == 0) {
            std::fprintf(stderr, "historywriter: %s\n", qPrintable(store.errorString()));
            return 1;
        }
        std::printf("%lld %lld\n", static_cast<long long>(id), static_cast<long long>(n));
        std::fflush(stdout);
        if (n % 5 == 0)
            store.setReceiptState(contact, QByteArray::number(n - 3), 2);
        if (n % 7 == 0) {
            const qint64 queued = store.enqueue(contact, QStringLiteral("queued %1").arg(n), identity);
            if (n % 14 == 0)
                store.dequeue(queued);
        }
    }
}
