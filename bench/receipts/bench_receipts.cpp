// Round trip of one chat message and its delivery receipt between two PalaverKit cores through
// the loopback bridge in this process: from cUser::sendChatMessage on alice to her line showing
// "delivered". One message at a time; each row is one bridge behaviour and one SAM version.
// Goal: median under 2 ms (two one-way trips of the chat latency goal).
//
//   bench_receipts [--transport 2.0[,3.1...]] [--messages N]

#include "BenchPeer.h"
#include "BenchSupport.h"

#include "SamLoopbackBridge.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

constexpr int WarmUpMessages = 50;
constexpr double GoalMedianMs = 2.0;

struct Figures
{
    double medianMs = 0;
    double p99Ms = 0;
};

Figures measure(Behaviour behaviour, const QString& samVersion, int messages)
{
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    SamLoopbackBridge bridge(options);
    if (!bridge.start())
        qFatal("bridge: %s", qPrintable(bridge.errorString()));

    Peer alice, bob;
    startPeer(alice, bridge.port(), samVersion, "alice");
    startPeer(bob, bridge.port(), samVersion, "bob");
    cUser* bobAtAlice = openChat(alice, bob).bobAtAlice;
    if (!pumpUntil([&] { return bobAtAlice->getPeerFeatures().has(cPeerFeatures::Receipts); }, 10000))
        qFatal("bob did not announce receipts");

    QElapsedTimer clock;
    auto roundTrip = [&](int n) {
        clock.start();
        bobAtAlice->sendChatMessage(QStringLiteral("m") + QString::number(n));
        const int line = int(bobAtAlice->getChatHistory().size() - 1);
        if (!pumpUntil([&] { return bobAtAlice->getMessageState(line) == MessageState::Delivered; }, 10000))
            qFatal("message %d was not acknowledged", n);
        return clock.nsecsElapsed() / 1e6;
    };
    int n = 0;
    for (int i = 0; i < WarmUpMessages; ++i)
        roundTrip(n++);
    std::vector<double> times;
    times.reserve(size_t(messages));
    for (int i = 0; i < messages; ++i)
        times.push_back(roundTrip(n++));
    return {percentile(times, 0.5), percentile(times, 0.99)};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption transportOption(QStringLiteral("transport"), QStringLiteral("SAM versions (default 2.0,3.1)."),
                                             QStringLiteral("versions"), QStringLiteral("2.0,3.1"));
    const QCommandLineOption messagesOption(QStringLiteral("messages"), QStringLiteral("Messages per row (default 1000)."),
                                            QStringLiteral("n"), QStringLiteral("1000"));
    parser.addOptions({transportOption, messagesOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    const int messages = std::max(1, parser.value(messagesOption).toInt());

    std::printf("send -> delivered (message and receipt), %d messages one at a time\n", messages);
    std::printf("%-11s %-4s %11s %11s   goal: median < %.1f ms\n", "behaviour", "SAM", "median ms", "p99 ms",
                GoalMedianMs);
    bool allMet = true;
    for (const QString& version : parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
            const Figures f = measure(behaviour, version.trimmed(), messages);
            const bool met = f.medianMs < GoalMedianMs;
            allMet = allMet && met;
            std::printf("%-11s %-4s %11.3f %11.3f   %s\n", behaviour == Behaviour::Router ? "Router" : "Documented",
                        qPrintable(version.trimmed()), f.medianMs, f.p99Ms, met ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    return 0;
}
