// Head-of-line blocking: the latency of chat messages to an online contact while a connect to
// an unreachable destination is held back by the loopback bridge (10 s by default). Each
// message is sent once the previous one arrived; only messages sent while that connect is
// still pending count. Rows: SAM 2.0 with the Java router's behaviour (a pending connect holds
// up its control connection) and SAM 3.1 (one socket per stream). Goal: on 3.1 unchanged,
// median under 1 ms.
//
//   bench_headofline [--hold MS] [--transport 2.0,3.1]

#include "BenchPeer.h"
#include "BenchSupport.h"

#include "SamLoopbackBridge.h"
#include "SamLoopbackWire.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr double GoalMedianMs = 1.0;

struct Figures
{
    size_t messages = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

Figures measure(const QString& samVersion, int holdMs)
{
    SamLoopbackBridge::Options options;
    options.behaviour = SamLoopbackBridge::Behaviour::Router;
    options.unreachableDelayMs = 0;  // the hold is the whole wait
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    SamLoopbackBridge bridge(options);
    if (!bridge.start())
        qFatal("bridge: %s", qPrintable(bridge.errorString()));

    Peer alice, bob;
    startPeer(alice, bridge.port(), samVersion, "alice");
    startPeer(bob, bridge.port(), samVersion, "bob");
    const Chat chat = openChat(alice, bob);
    cUser* bobAtAlice = chat.bobAtAlice;
    cUser* aliceAtBob = chat.aliceAtBob;

    // A contact nobody answers for: its connect stays pending for holdMs.
    const QString offline = QString::fromLatin1(SamLoopbackWire::newDestination(QRandomGenerator::global()));
    bridge.holdConnects(offline, holdMs);
    alice.core->addNewUser(QStringLiteral("offline"), offline);
    cUser* offlineContact = alice.core->getUserByI2PDestination(offline);
    alice.core->getUserConnectThread()->update();
    QElapsedTimer held;
    held.start();

    QString expected;
    bool arrived = false;
    QObject::connect(aliceAtBob, &cUser::newMessageRecived, [&] {
        const QStringList& history = aliceAtBob->getChatHistory();
        arrived = !expected.isEmpty() && !history.isEmpty() && history.last().endsWith(expected);
    });
    std::vector<double> latencies;
    QElapsedTimer clock;
    for (int n = 0; offlineContact->getConnectionStatus() == TRYTOCONNECT && held.elapsed() < holdMs; ++n) {
        expected = QStringLiteral("): m") + QString::number(n) + QStringLiteral("<br>");
        arrived = false;
        clock.start();
        bobAtAlice->sendChatMessage(QStringLiteral("m") + QString::number(n));
        if (!pumpUntil([&] { return arrived; }, holdMs + 10000))
            qFatal("message %d did not arrive", n);
        latencies.push_back(clock.nsecsElapsed() / 1e6);
    }
    if (latencies.empty())
        return {};
    return {latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
            *std::max_element(latencies.begin(), latencies.end())};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Chat latency to an online contact while a connect to an unreachable one is pending."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption holdOption(QStringLiteral("hold"),
                                        QStringLiteral("How long the connect is held back, ms (default 10000)."),
                                        QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption transportOption(QStringLiteral("transport"),
                                             QStringLiteral("SAM versions, comma separated (default 2.0,3.1)."),
                                             QStringLiteral("versions"), QStringLiteral("2.0,3.1"));
    parser.addOptions({holdOption, transportOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    const int holdMs = std::max(100, parser.value(holdOption).toInt());

    std::printf("chat latency to an online contact while a connect is held back %d ms (router behaviour)\n", holdMs);
    std::printf("%-4s %9s %11s %11s %11s   goal on 3.1: median < %.1f ms\n", "SAM", "messages", "median ms",
                "p99 ms", "max ms", GoalMedianMs);
    for (const QString& version : parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const Figures f = measure(version.trimmed(), holdMs);
        const bool goalRow = version.trimmed() == QLatin1String("3.1");
        std::printf("%-4s %9zu %11.3f %11.3f %11.3f   %s\n", qPrintable(version.trimmed()), f.messages, f.medianMs,
                    f.p99Ms, f.maxMs, goalRow ? (f.medianMs < GoalMedianMs ? "met" : "MISSED") : "");
        std::fflush(stdout);
    }
    return 0;
}
