#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <set>
#include <utility>

class cCore;
class cUser;

// Tries offline contacts without asking the router for every one of them every few seconds
// (on the real network each try is a search of the network database).
//
// - A round (update()) tries every offline contact at once: the session's first, so whoever
//   comes online second finds the other at once.
// - After that each contact waits on its own: when its stream or attempt ends it is tried
//   again after the first wait (the reconnect period, 30 s by default), and every attempt
//   that fails doubles the wait, up to MaxInterval (or the period, if that is longer). Each
//   wait is varied by up to JitterPercent, drawn per contact from a seed, so the contacts of
//   one round do not come due at one tick, and no wait is longer than that cap.
// - contactWanted() (a message queued for the contact, the user opening its chat) tries it at
//   the next turn of the event loop, and its waits start over; restartWaits() (a stream the
//   contact opened, a contact just added) starts them over from the first wait: a peer that
//   reached us opens its chat itself, and one of ours at once would only cross it.
// - A contact that comes online or is in ERROR leaves the schedule; one that goes offline
//   again starts with the first wait. Contacts with an unidentified stream pending (ours or
//   the peer's) are not tried while it is; when that stream ends, a contact that was due then
//   is tried.
//
// Between stop() and start() nothing is scheduled; rounds run whenever update() is called.
// Where every stream is a connection of its own (SAM 3.1), at most MaxPendingConnects of our
// connects wait at once: a round over a thousand offline contacts must not open a thousand
// sockets and look-ups at the router together. The rest waits here and starts as earlier
// connects end (connectEnded()); every contact is still tried once per round.
class cUserConnectThread : public QObject
{
    Q_OBJECT

public:
    // A monotonic clock in milliseconds, for tests that run time by hand.
    using Clock = std::function<qint64()>;

    // The settings dialog's lowest period; anything below it (0 for a non-numeric setting)
    // would make the contacts be tried continuously.
    static constexpr int MinimumInterval = 30000;
    // The longest wait between two attempts (unless the period itself is longer).
    static constexpr int MaxInterval = 600000;
    static constexpr int JitterPercent = 20;
    // Contacts that come due within this of each other are tried at one wake-up.
    static constexpr int BatchMs = 1000;
    static constexpr int MaxPendingConnects = 64;

    // interval: the first wait, in ms. The waits run on the system's monotonic clock, their
    // jitter from a random seed.
    cUserConnectThread(cCore* core, int interval);

    void setClock(Clock clock);
    void setJitterSeed(quint64 seed);

    void start(); // schedules contacts from now on
    void stop();  // forgets every wait, and what the current round has not started yet
    // Between start() and stop().
    bool isActive() const { return running; }
    // The first wait, in ms.
    int getInterval() const { return interval; }
    // Contacts of the current round that wait for a free connect.
    int waitingInRound() const { return int(waiting.size()); }
    // When the contact is tried next, on the clock; -1 when no time is set (online, in error,
    // trying, or waiting for a pending stream or the current round).
    qint64 nextAttemptAt(const QString& destination) const;
    // The wait after the contact's next attempt fails (before jitter); the first wait when
    // it has none.
    int nextWait(const QString& destination) const;

    // The contact's stream state changed (cUser::connectionStatusChanged): OFFLINE sets its next
    // try, ONLINE and ERROR take it off the schedule.
    void contactStatusChanged(const cUser* user);
    // Try this contact soon, and start its waits over; nothing for a contact that is not
    // offline (an online one starts with the first wait when it goes offline anyway).
    void contactWanted(const QString& destination);
    // Start its waits over: an offline contact is tried after the first wait.
    void restartWaits(const QString& destination);

public slots:
    // A round: every offline contact without a pending stream is tried now, and every
    // contact's waits start over.
    void update();
    // Tries the contacts whose wait is over; the timer runs it.
    void runDue();
    // One of our connects, or a stream a peer opened, has ended before it was identified:
    // the round may go on, and a contact that was due meanwhile is tried.
    void connectEnded();

private:
    struct Wait
    {
        qint64 due = -1;     // -1: no time set
        int next = 0;        // the wait after the next failed attempt; 0: the first
        quint32 attempt = 0; // waits drawn since the last start over, for the jitter
    };
    void startWaiting();
    QSet<QString> pendingDestinations() const;
    void setDue(const QString& destination, Wait& wait, qint64 due);
    void clearDue(const QString& destination, Wait& wait);
    void forget(const QString& destination);
    // The next try after the contact's current wait, which then doubles.
    void waitAfterEnd(const QString& destination, Wait& wait);
    void startOver(const QString& destination, bool now);
    // wait varied by the jitter drawn for this contact's attempt-th wait, at most cap().
    qint64 jittered(int wait, const QString& destination, quint32 attempt) const;
    int cap() const;
    void arm();
    void takeDeferred();

    cCore* core;
    QTimer timer; // single shot, to the earliest due time
    int interval;
    Clock clock;
    QElapsedTimer steady;
    quint64 seed = 0;
    bool running = false;
    QHash<QString, Wait> waits;
    std::set<std::pair<qint64, QString>> dueOrder; // the waits with a time, earliest first
    // Due, but an unidentified stream of theirs was pending: tried when one ends.
    QSet<QString> deferred;
    QStringList waiting; // destinations to try, in order, not tried yet
    bool refillQueued = false;
};
