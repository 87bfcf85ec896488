// Latency of one chat message between two PalaverKit cores through the loopback bridge in
// this process: from cUser::sendChatMessage on alice to the message in bob's history (his
// contact's newMessageRecived()). One message at a time; each row is one bridge behaviour
// and one SAM version. Goal: median under 1 ms.
//
//   bench_chatlatency [--transport 2.0[,3.1...]] [--messages N] [--repeats R] [--reply-latency MS]
//
// --reply-latency delays everything the bridge writes, to see a slow router's share.

#include "BenchPeer.h"
#include "BenchSupport.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

// Messages sent before the first run; their times are thrown away, so costs paid only by the first
// sends stay out of the figures.
constexpr int WarmUpMessages = 50;
constexpr double GoalMedianMs = 1.0;
// Values of Network/SamVersion measured when --transport is not given, comma separated.
constexpr const char* DefaultTransports = "2.0,3.1";



// Serves both for one finished row and for the printed line. Each field is itself a median over
// the runs, so maxMs is the typical worst message of a run and not the worst of the row.
struct Figures
{
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// Takes an existing value and never averages two: of 4 values the index is size_t(0.5 * 3 + 0.5) =
// 2, the upper of the middle pair. The vector must not be empty.
double median(const std::vector<double>& values)
{
    return percentile(values, 0.5);
}

// One row: two fresh cores on a fresh bridge, `repeats` runs of `messages` messages each.
// Every figure is the median over the runs of that figure.
Figures measureChatLatency(Behaviour behaviour, const QString& samVersion, int messages, int repeats,
                           int replyLatencyMs = 0)
{
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    options.replyLatencyMs = replyLatencyMs;
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    SamLoopbackBridge bridge(options);
    if (!bridge.start())
        qFatal("bridge: %s", qPrintable(bridge.errorString()));

    // Declared after the bridge, so both cores are destroyed before the bridge they talk to.
    Peer alice, bob;
    // Both peers must be online before openChat, which reads each one's own destination.
    startPeer(alice, bridge.port(), samVersion, "alice");
    startPeer(bob, bridge.port(), samVersion, "bob");

    const Chat chat = openChat(alice, bob);
    cUser* bobAtAlice = chat.bobAtAlice;
    cUser* aliceAtBob = chat.aliceAtBob;

    QString expected;
    bool arrived = false;
    // Runs on each message signal of bob's contact and looks only at the last history line. The
    // match takes in the line's end, so while m12 is awaited a last line ending in "): m11<br>"
    // leaves the flag alone.
    QObject::connect(aliceAtBob, &cUser::newMessageRecived, [&] {
        const QStringList& history = aliceAtBob->getChatHistory();
        if (!expected.isEmpty() && !history.isEmpty() && history.last().endsWith(expected))
            arrived = true;
    });

    QElapsedTimer clock;
    auto sendOne = [&](int n) {
        // The text and the cleared flag must be in place before the send, or an arrival could be
        // missed or an old one counted. The clock starts before the call, so the sender's own work
        // is part of the latency.
        expected = QStringLiteral("): m") + QString::number(n) + QStringLiteral("<br>");
        arrived = false;
        clock.start();
        bobAtAlice->sendChatMessage(QStringLiteral("m") + QString::number(n));
        // Holds back the next message until this one is in bob's history, so no message queues
        // behind another. A lost message ends the whole program.
        if (!pumpUntil([&] { return arrived; }, 10000))
            qFatal("message %d did not arrive", n);
        return clock.nsecsElapsed() / 1e6;
    };

    // The counter runs on through warm-up and all runs, so no two messages share a text: with 1000
    // per run, the first run sends m50 to m1049 and the second starts at m1050.
    int n = 0;
    for (int i = 0; i < WarmUpMessages; ++i)
        sendOne(n++);

    std::vector<double> medians, p99s, maxima;
    for (int r = 0; r < repeats; ++r) {
        std::vector<double> latencies;
        latencies.reserve(messages);
        for (int i = 0; i < messages; ++i)
            latencies.push_back(sendOne(n++));
        medians.push_back(median(latencies));
        // With 1000 latencies this is index size_t(0.99 * 999 + 0.5) = 989 of the sorted values,
        // so the ten slowest lie above it.
        p99s.push_back(percentile(latencies, 0.99));
        maxima.push_back(*std::max_element(latencies.begin(), latencies.end()));
    }
    // One disturbed run does not decide a row: maxima of 2, 9 and 3 ms give 3 ms.
    return {median(medians), median(p99s), median(maxima)};
}

const char* behaviourName(Behaviour b)
{
    return b == Behaviour::Router ? "Router" : "Documented";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Chat message latency between two cores through the loopback bridge."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption transportOption(
        QStringLiteral("transport"),
        QStringLiteral("SAM versions to run, comma separated (default %1).").arg(QLatin1String(DefaultTransports)),
        QStringLiteral("versions"), QString::fromLatin1(DefaultTransports));
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages per run (default 1000)."), QStringLiteral("n"),
                                            QStringLiteral("1000"));
    const QCommandLineOption repeatsOption(QStringLiteral("repeats"), QStringLiteral("Runs per row (default 3)."),
                                           QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption latencyOption(QStringLiteral("reply-latency"),
                                           QStringLiteral("Delay of every bridge write in ms (default 0)."),
                                           QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({transportOption, messagesOption, repeatsOption, latencyOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    // parse() only records the help option, unlike process(), so it has to be acted on here.
    if (parser.isSet(helpOption))
        parser.showHelp(0);

    const QStringList transports = parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Text that is not a number converts to 0 and is raised to 1, so each run has a latency and
    // each row a run for the percentiles to work on.
    const int messages = std::max(1, parser.value(messagesOption).toInt());
    const int repeats = std::max(1, parser.value(repeatsOption).toInt());
    const int replyLatencyMs = std::max(0, parser.value(latencyOption).toInt());

    std::printf("chat message latency, send -> peer's history, %d messages one at a time, median of %d runs, "
                "bridge reply latency %d ms\n",
                messages, repeats, replyLatencyMs);
    std::printf("%-11s %-4s %11s %11s %11s   goal: median < %.1f ms\n", "behaviour", "SAM", "median ms", "p99 ms",
                "max ms", GoalMedianMs);
    bool allMet = true;
    for (const QString& version : transports) {
        for (Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
            const Figures f = measureChatLatency(behaviour, version.trimmed(), messages, repeats, replyLatencyMs);
            // The comparison is strict and looks at the median alone; p99 and maximum are only
            // shown.
            const bool met = f.medianMs < GoalMedianMs;
            allMet = allMet && met;
            std::printf("%-11s %-4s %11.3f %11.3f %11.3f   %s\n", behaviourName(behaviour),
                        qPrintable(version.trimmed()), f.medianMs, f.p99Ms, f.maxMs, met ? "met" : "MISSED");
            // Shows each row as soon as it is measured, and keeps it if a later row aborts.
            std::fflush(stdout);
        }
    }
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    // A missed goal appears only in the printed text, not in the exit status.
    return 0;
}
