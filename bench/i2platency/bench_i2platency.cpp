// Chat latency through a network that behaves like I2P's: two PalaverKit cores on a loopback
// bridge in this process with the i2p profile's delays, jitter, rate cap and window. Each
// message goes alone: from cUser::sendChatMessage on alice to bob's history (one way), and on
// to her line showing "delivered" once his receipt is back (round trip). Beside each the
// bridge's own figure for the same trip, the time the deliveries carrying it spent in the
// imitated network; the difference is ours. Goal: ours under 5 ms (median), SAM 3.1 and 2.0.
//
//   bench_i2platency [--transport 3.1[,2.0...]] [--messages N] [--seed S]
//
// Connect times, failing connects, random resets and dropped sessions of the profile are
// off: they cost no latency of a message on an open stream, only waiting here.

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

constexpr int WarmUpMessages = 3;
constexpr double GoalOursMs = 5.0;
constexpr const char* DefaultTransports = "3.1,2.0";
// One trip through the profile takes up to 1.7 s; allow for many.
constexpr int TripTimeoutMs = 30000;

struct Trip
{
    double measuredMs = 0;
    double networkMs = 0;
    double ours() const { return measuredMs - networkMs; }
};

struct Row
{
    std::vector<Trip> oneWay;
    std::vector<Trip> roundTrip;
};

std::vector<double> pick(const std::vector<Trip>& trips, double (*f)(const Trip&))
{
    std::vector<double> values;
    for (const Trip& t : trips)
        values.push_back(f(t));
    return values;
}

Row measure(Behaviour behaviour, const QString& samVersion, int messages, quint32 seed)
{
    SamLoopbackBridge::Options options;
    options.useI2pProfile();
    options.sessionCreateDelayMs = 0;
    options.connectMinMs = 0;
    options.connectMaxMs = 0;
    options.connectFailPercent = 0;
    options.streamResetMeanMs = 0;
    options.sessionDropMeanMs = 0;
    options.seed = seed;
    options.behaviour = behaviour;
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    SamLoopbackBridge bridge(options);
    if (!bridge.start())
        qFatal("bridge: %s", qPrintable(bridge.errorString()));
    // The delay of the latest delivery through the imitated network, as the bridge saw it.
    double lastDelayMs = -1;
    QObject::connect(&bridge, &SamLoopbackBridge::networkDelivered,
                     [&lastDelayMs](qint64, double delayMs) { lastDelayMs = delayMs; });

    Peer alice, bob;
    startPeer(alice, bridge.port(), samVersion, "alice");
    startPeer(bob, bridge.port(), samVersion, "bob");
    const Chat chat = openChat(alice, bob);
    cUser* bobAtAlice = chat.bobAtAlice;
    cUser* aliceAtBob = chat.aliceAtBob;
    if (!pumpUntil([&] { return bobAtAlice->getPeerFeatures().has(cPeerFeatures::Receipts); }, TripTimeoutMs))
        qFatal("bob did not announce receipts");

    QString expected;
    bool arrived = false;
    QObject::connect(aliceAtBob, &cUser::newMessageRecived, [&] {
        const QStringList& history = aliceAtBob->getChatHistory();
        if (!expected.isEmpty() && !history.isEmpty() && history.last().endsWith(expected))
            arrived = true;
    });

    Row row;
    QElapsedTimer clock;
    auto sendOne = [&](int n, bool keep) {
        // Nothing else is on its way now: the deliveries that follow carry this message and
        // then its receipt.
        pumpUntil([] { return false; }, 50);
        expected = QStringLiteral("): m") + QString::number(n) + QStringLiteral("<br>");
        arrived = false;
        lastDelayMs = -1;
        clock.start();
        bobAtAlice->sendChatMessage(QStringLiteral("m") + QString::number(n));
        const int line = int(bobAtAlice->getChatHistory().size() - 1);
        if (!pumpUntil([&] { return arrived; }, TripTimeoutMs))
            qFatal("message %d did not arrive", n);
        const double there = clock.nsecsElapsed() / 1e6;
        const double thereNetwork = lastDelayMs;
        lastDelayMs = -1;
        if (!pumpUntil([&] { return bobAtAlice->getMessageState(line) == MessageState::Delivered; }, TripTimeoutMs))
            qFatal("message %d was not acknowledged", n);
        const double back = clock.nsecsElapsed() / 1e6;
        const double backNetwork = lastDelayMs;
        if (thereNetwork < 0 || backNetwork < 0)
            qFatal("message %d: the bridge reported no delivery through the imitated network", n);
        if (keep) {
            row.oneWay.push_back({there, thereNetwork});
            row.roundTrip.push_back({back, thereNetwork + backNetwork});
        }
    };
    int n = 0;
    for (int i = 0; i < WarmUpMessages; ++i)
        sendOne(n++, false);
    for (int i = 0; i < messages; ++i)
        sendOne(n++, true);
    return row;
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
    parser.setApplicationDescription(QStringLiteral("Chat latency through the i2p profile of the loopback bridge."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption transportOption(
        QStringLiteral("transport"),
        QStringLiteral("SAM versions to run, comma separated (default %1).").arg(QLatin1String(DefaultTransports)),
        QStringLiteral("versions"), QString::fromLatin1(DefaultTransports));
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages per row (default 20; each takes 2-4 s)."),
                                            QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption seedOption(QStringLiteral("seed"),
                                        QStringLiteral("Seed of the imitated network's draws (default 1)."),
                                        QStringLiteral("n"), QStringLiteral("1"));
    parser.addOptions({transportOption, messagesOption, seedOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    const QStringList transports = parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const int messages = std::max(1, parser.value(messagesOption).toInt());
    const quint32 seed = parser.value(seedOption).toUInt();

    SamLoopbackBridge::Options profile;
    profile.useI2pProfile();
    std::printf("chat latency through the i2p profile: one-way delay %d-%d ms per stream direction, jitter up to %d "
                "ms, %d KiB/s per stream, window %d KiB; %d messages one at a time, seed %u\n",
                profile.oneWayDelayMinMs, profile.oneWayDelayMaxMs, profile.deliveryJitterMs,
                profile.streamRateLimit / 1024, profile.streamWindow / 1024, messages, seed);
    std::printf("one way: send -> peer's history; round trip: send -> \"delivered\" (message and receipt)\n");
    std::printf("%-10s %-4s %-10s %12s %12s %10s %10s %10s   goal: ours median < %.0f ms\n", "behaviour", "SAM",
                "trip", "profile ms", "measured ms", "ours ms", "ours p99", "ours max", GoalOursMs);
    bool allMet = true;
    for (const QString& version : transports) {
        for (Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
            if (version.trimmed() != QLatin1String("2.0") && behaviour == Behaviour::Documented)
                continue;  // the documented behaviour is SAM 2.0's alone
            const Row row = measure(behaviour, version.trimmed(), messages, seed);
            for (const auto& [name, trips] :
                 {std::pair<const char*, const std::vector<Trip>*>{"one way", &row.oneWay},
                  std::pair<const char*, const std::vector<Trip>*>{"round trip", &row.roundTrip}}) {
                const std::vector<double> ours = pick(*trips, [](const Trip& t) { return t.ours(); });
                const double oursMedian = percentile(ours, 0.5);
                const bool met = oursMedian < GoalOursMs;
                allMet = allMet && met;
                std::printf("%-10s %-4s %-10s %12.1f %12.1f %10.3f %10.3f %10.3f   %s\n", behaviourName(behaviour),
                            qPrintable(version.trimmed()), name,
                            percentile(pick(*trips, [](const Trip& t) { return t.networkMs; }), 0.5),
                            percentile(pick(*trips, [](const Trip& t) { return t.measuredMs; }), 0.5), oursMedian,
                            percentile(ours, 0.99), *std::max_element(ours.begin(), ours.end()),
                            met ? "met" : "MISSED");
                std::fflush(stdout);
            }
        }
    }
    std::printf("(profile and measured: medians over the messages; ours: measured minus profile, message by "
                "message)\n");
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    return 0;
}
