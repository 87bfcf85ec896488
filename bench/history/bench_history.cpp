// The stored history at the size of years of chatting: 1 000 000 messages over 100 contacts, one
// of them with 100 000, written one message (one transaction, sealed) at a time as the chat
// does. Then, on the file reopened: the last 50 messages of a contact (opening a chat), one page
// of 50 further back (scrolling up), a search through the big contact's history for a word it
// does not hold (every row opened) and for one it holds once, and our resident memory as the
// file grows.
// Goals: last 50 < 50 ms, one page back < 20 ms, search < 200 ms, insert >= 5 000 messages/s,
// resident memory flat while the file grows.
//
//   bench_history [--messages N] [--dir DIR]   (DIR must not hold a history yet; default: a
//                                               temporary folder, removed afterwards)

#include "BenchSupport.h"
#include "HistoryFill.h"

#include "history/cHistoryStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

constexpr int Contacts = 100;
constexpr int PageSize = 50;
constexpr double GoalLastMs = 50;
constexpr double GoalPageMs = 20;
constexpr double GoalSearchMs = 200;
constexpr double GoalInsertsPerSecond = 5000;

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

struct Timing
{
    double medianMs = 0;
    double maxMs = 0;
};

Timing timing(const std::vector<double>& ms)
{
    return {percentile(ms, 0.5), percentile(ms, 1.0)};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages stored (default 1000000)."), QStringLiteral("n"),
                                            QStringLiteral("1000000"));
    const QCommandLineOption dirOption(QStringLiteral("dir"), QStringLiteral("Folder of the history."),
                                       QStringLiteral("dir"));
    const QCommandLineOption searchesOption(QStringLiteral("searches"),
                                            QStringLiteral("Searches of each kind (default 5)."), QStringLiteral("n"),
                                            QStringLiteral("5"));
    parser.addOptions({messagesOption, dirOption, searchesOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    const int searches = std::max(1, parser.value(searchesOption).toInt());
    const int total = std::max(10 * Contacts, parser.value(messagesOption).toInt());
    QTemporaryDir temporary;
    const QString dir = parser.isSet(dirOption) ? parser.value(dirOption) : temporary.path();
    if (QFileInfo::exists(QDir(dir).filePath(QLatin1String(cHistoryStore::FileName))))
        qFatal("%s already holds a history", qPrintable(dir));

    // The key derivation the application pays once per start.
    {
        QTemporaryDir small;
        cHistoryStore store(cHistoryStore::KeyCost::interactive());
        QElapsedTimer clock;
        clock.start();
        store.open(small.path(), QStringLiteral("a passphrase"));
        store.close();
        const double createMs = clock.nsecsElapsed() / 1e6;
        clock.start();
        if (store.open(small.path(), QStringLiteral("a passphrase")) != cHistoryStore::OpenResult::Opened)
            qFatal("%s", qPrintable(store.errorString()));
        std::printf("unlock with Argon2id at interactive cost: create %.0f ms, open %.0f ms\n", createMs,
                    clock.nsecsElapsed() / 1e6);
    }

    // One contact holds a tenth of all messages; the others share the rest.
    const int big = 0;
    const int bigShare = total / 10;
    QRandomGenerator random(20261226);
    cHistoryStore store(cHistoryStore::KeyCost::cheap());
    if (store.open(dir, QStringLiteral("a passphrase")) != cHistoryStore::OpenResult::Created)
        qFatal("%s", qPrintable(store.errorString()));
    std::printf("%d messages over %d contacts (%s: %d), one transaction each\n", total, Contacts,
                qPrintable(contactName(big)), bigShare);
    std::printf("%12s %14s %12s %10s\n", "stored", "messages/s", "file MiB", "RSS MiB");
    const double rssStart = residentMiB();
    double rssFirst = 0, rssLast = 0, slowestRate = 1e18;
    const int window = total / 10;
    QElapsedTimer clock, all;
    all.start();
    clock.start();
    fillHistory(store, random, total, Contacts, contactName, [&](int n) {
        if (n % window != 0)
            return;
        const double rate = window / (clock.nsecsElapsed() / 1e9);
        slowestRate = std::min(slowestRate, rate);
        const double rss = residentMiB();
        if (n == window)
            rssFirst = rss;
        rssLast = rss;
        std::printf("%12d %14.0f %12.1f %10.1f\n", n, rate,
                    QFileInfo(QDir(dir).filePath(QLatin1String(cHistoryStore::FileName))).size() / 1048576.0 +
                        QFileInfo(QDir(dir).filePath(QLatin1String(cHistoryStore::FileName)) + QStringLiteral("-wal"))
                                .size() /
                            1048576.0,
                    rss);
        std::fflush(stdout);
        clock.start();
    });
    const double overallRate = total / (all.nsecsElapsed() / 1e9);
    store.close();

    // The file reopened, as at the next start.
    if (store.open(dir, QStringLiteral("a passphrase")) != cHistoryStore::OpenResult::Opened)
        qFatal("%s", qPrintable(store.errorString()));
    std::vector<double> lastMs, pageMs;
    for (int c = 0; c < Contacts; ++c) {
        clock.start();
        const auto last = store.lastMessages(contactName(c), PageSize);
        lastMs.push_back(clock.nsecsElapsed() / 1e6);
        if (last.size() != PageSize)
            qFatal("%s has %d messages", qPrintable(contactName(c)), int(last.size()));
    }
    // Pages back from random places of the big contact's history, and a whole scroll back
    // through a small contact's.
    const auto bigLast = store.lastMessages(contactName(big), 1);
    for (int i = 0; i < 200; ++i) {
        const qint64 before = 1 + qint64(random.bounded(quint64(bigLast.first().id)));
        clock.start();
        const auto page = store.messagesBefore(contactName(big), before, PageSize);
        pageMs.push_back(clock.nsecsElapsed() / 1e6);
        if (page.isEmpty() && before > bigShare)
            qFatal("no page before %lld", before);
    }
    {
        auto page = store.lastMessages(contactName(7), PageSize);
        while (!page.isEmpty()) {
            clock.start();
            page = store.messagesBefore(contactName(7), page.first().id, PageSize);
            pageMs.push_back(clock.nsecsElapsed() / 1e6);
        }
    }
    std::vector<double> absentMs, onceMs, commonMs;
    const int scanned = store.messageCount(contactName(big));
    for (int i = 0; i < searches; ++i) {
        clock.start();
        const auto none = store.search(contactName(big), QStringLiteral("xylophone"), 50);
        absentMs.push_back(clock.nsecsElapsed() / 1e6);
        if (!none.isEmpty())
            qFatal("found an absent word");
        clock.start();
        const auto once = store.search(contactName(big), QStringLiteral("needle-only-once"), 50);
        onceMs.push_back(clock.nsecsElapsed() / 1e6);
        if (once.size() != 1)
            qFatal("the word far back was found %d times", int(once.size()));
        clock.start();
        const auto common = store.search(contactName(big), QStringLiteral("Tunnel"), 50);
        commonMs.push_back(clock.nsecsElapsed() / 1e6);
        if (common.size() != 50)
            qFatal("a common word was found %d times", int(common.size()));
    }
    const double rssAfterQueries = residentMiB();

    const Timing last = timing(lastMs), page = timing(pageMs), absent = timing(absentMs), once = timing(onceMs),
                 common = timing(commonMs);
    std::printf("\n%-48s %10s %10s   %s\n", "on the reopened file", "median ms", "max ms", "goal");
    auto row = [](const char* what, Timing t, double goal) {
        const bool met = t.maxMs < goal;
        std::printf("%-48s %10.3f %10.3f   < %.0f ms: %s\n", what, t.medianMs, t.maxMs, goal, met ? "met" : "MISSED");
        return met;
    };
    bool met = row("last 50 messages of a contact (100 contacts)", last, GoalLastMs);
    met = row("one page of 50 back (random places, full scroll)", page, GoalPageMs) && met;
    char searchLabel[96];
    std::snprintf(searchLabel, sizeof searchLabel, "search, word absent (%d rows opened)", scanned);
    met = row(searchLabel, absent, GoalSearchMs) && met;
    met = row("search, one word far back", once, GoalSearchMs) && met;
    met = row("search, the newest 50 hits of a common word", common, GoalSearchMs) && met;
    const bool rateMet = slowestRate >= GoalInsertsPerSecond;
    std::printf("insert: %.0f messages/s overall, %.0f in the slowest tenth   >= %.0f: %s\n", overallRate,
                slowestRate, GoalInsertsPerSecond, rateMet ? "met" : "MISSED");
    // Flat: what the file holds stays on disk; only SQLite's page cache (bounded) is ours.
    const double growth = rssLast - rssFirst;
    const bool flat = growth < 16;
    std::printf("resident memory: %.1f MiB at start, %.1f after the first tenth, %.1f at the end (%+.1f), %.1f after "
                "the queries   flat (< 16 MiB growth): %s\n",
                rssStart, rssFirst, rssLast, growth, rssAfterQueries, flat ? "met" : "MISSED");
    met = met && rateMet && flat;
    std::printf("goal %s\n", met ? "met by every row" : "missed by at least one row");
    return 0;
}
