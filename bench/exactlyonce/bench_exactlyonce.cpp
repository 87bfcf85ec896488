// 1000 chat messages from one PalaverKit core to another through the loopback bridge in this
// process, while the bridge resets every stream 20 times (as the network breaks a stream):
// half of the resets as the receiver shows a message (its receipt is lost), half a moment
// later, wherever the bytes then are. The sender types all messages at once and does nothing
// else; its reconnect tick runs whenever the contact is offline. Prints how many messages the
// receiver showed, how many twice or more, how many out of order or missing, how many the
// sender's lines end "delivered", how many copies went out again, and the time.
// Goal: every message shown exactly once, in order, and delivered.
//
//   bench_exactlyonce [--transport 2.0[,3.1...]] [--messages N] [--resets N]

#include "BenchPeer.h"
#include "BenchSupport.h"

#include "SamLoopbackBridge.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

struct Figures
{
    int shown = 0;      // messages of the run on the receiver, copies included
    int duplicates = 0; // messages shown more than once (each counted once)
    int outOfOrder = 0; // shown after a later one
    int missing = 0;
    int delivered = 0;  // sender's lines that end "delivered"
    int sentAgain = 0;  // copies beyond the first
    int resets = 0;
    double seconds = 0;
};

Figures measure(Behaviour behaviour, const QString& samVersion, int messages, int resets)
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
    Chat chat = openChat(alice, bob);
    cUser* bobAtAlice = chat.bobAtAlice;
    if (!pumpUntil([&] { return bobAtAlice->getPeerFeatures().has(cPeerFeatures::MessageIdentities); }, 10000))
        qFatal("bob did not announce message identities");

    Figures f;
    const int every = std::max(1, messages / std::max(1, resets));
    QHash<QString, int> times;
    int lastIndex = -1;
    QObject guard;
    QObject::connect(chat.aliceAtBob, &cUser::chatMessageRecived, &guard, [&](const QString& text) {
        const int index = text.mid(1).toInt();
        ++f.shown;
        if (++times[text] == 2)
            ++f.duplicates;
        if (index < lastIndex)
            ++f.outOfOrder;
        lastIndex = std::max(lastIndex, index);
        if (f.resets < resets && f.shown == every * (f.resets + 1)) {
            ++f.resets;
            if (f.resets % 2)
                bridge.resetStreams(); // this message's receipt goes out on a stream that is gone
            else
                QTimer::singleShot(1, &bridge, [&bridge] { bridge.resetStreams(); });
        }
    });

    QElapsedTimer clock;
    clock.start();
    const qint64 first = bobAtAlice->getHistoryEnd();
    for (int i = 0; i < messages; ++i)
        bobAtAlice->sendChatMessage(QStringLiteral("m") + QString::number(i));
    auto allDelivered = [&] {
        for (qint64 line = first; line < first + messages; ++line)
            if (bobAtAlice->getMessageState(line) != MessageState::Delivered)
                return false;
        return true;
    };
    QTimer reconnect;
    QObject::connect(&reconnect, &QTimer::timeout, &guard, [&] {
        if (bobAtAlice->getConnectionStatus() == OFFLINE)
            alice.core->getUserConnectThread()->update();
    });
    reconnect.start(20);
    const bool done = pumpUntil(allDelivered, 120000);
    f.seconds = clock.nsecsElapsed() / 1e9;
    pumpUntil([] { return false; }, 300); // a late copy would show now
    if (!done)
        std::fprintf(stderr, "not every message was delivered within two minutes\n");

    for (int i = 0; i < messages; ++i)
        if (!times.contains(QStringLiteral("m") + QString::number(i)))
            ++f.missing;
    for (qint64 line = first; line < first + messages; ++line) {
        if (bobAtAlice->getMessageState(line) == MessageState::Delivered)
            ++f.delivered;
        f.sentAgain += std::max(0, bobAtAlice->getReceipts().copies(line) - 1);
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption transportOption(QStringLiteral("transport"),
                                             QStringLiteral("SAM versions (default 2.0,3.1)."), QStringLiteral("versions"),
                                             QStringLiteral("2.0,3.1"));
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages per row (default 1000)."), QStringLiteral("n"),
                                            QStringLiteral("1000"));
    const QCommandLineOption resetsOption(QStringLiteral("resets"),
                                          QStringLiteral("Stream resets per row (default 20)."), QStringLiteral("n"),
                                          QStringLiteral("20"));
    parser.addOptions({transportOption, messagesOption, resetsOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    const int messages = std::max(1, parser.value(messagesOption).toInt());
    const int resets = std::max(0, parser.value(resetsOption).toInt());

    std::printf("%d messages typed at once, %d stream resets while they go; goal: each shown once, in order, "
                "delivered\n",
                messages, resets);
    std::printf("%-11s %-4s %6s %6s %6s %6s %9s %6s %6s %8s\n", "behaviour", "SAM", "shown", "twice", "order",
                "lost", "delivered", "again", "resets", "time s");
    bool allMet = true;
    for (const QString& version : parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
            const Figures f = measure(behaviour, version.trimmed(), messages, resets);
            const bool met = f.shown == messages && f.duplicates == 0 && f.outOfOrder == 0 && f.missing == 0 &&
                             f.delivered == messages;
            allMet = allMet && met;
            std::printf("%-11s %-4s %6d %6d %6d %6d %9d %6d %6d %8.2f   %s\n",
                        behaviour == Behaviour::Router ? "Router" : "Documented", qPrintable(version.trimmed()),
                        f.shown, f.duplicates, f.outOfOrder, f.missing, f.delivered, f.sentAgain, f.resets, f.seconds,
                        met ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    return 0;
}
