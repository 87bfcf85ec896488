/*
 * Schedules connection attempts to offline contacts with one single-shot timer, armed to the
 * earliest entry of dueOrder. A contact whose stream ends gets a due time; runDue() moves it to
 * waiting, or to deferred while a stream of its destination is unidentified, and startWaiting()
 * hands waiting to the core as far as the limit allows. connectEnded() brings deferred contacts
 * back and continues the queue. A time in waits and its pair in dueOrder must change together, and
 * arm() has to follow a change to the earliest one.
 */
#include "core/cUserConnectThread.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QRandomGenerator>

#include <algorithm>
#include <limits>

namespace {

// splitmix64's finaliser: spreads the bits of seed, contact and attempt over the whole word.
quint64 mix(quint64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

cUserConnectThread::cUserConnectThread(cCore* core, int interval)
    : core(core), interval(std::max(interval, MinimumInterval)), seed(QRandomGenerator::global()->generate64())
{
    steady.start();
    clock = [this] { return steady.elapsed(); };
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &cUserConnectThread::runDue);
}

void cUserConnectThread::setClock(Clock newClock)
{
    clock = std::move(newClock);
    // Due times are absolute, so the delay to the first one has to be worked out again on the new
    // clock.
    arm();
}

void cUserConnectThread::setJitterSeed(quint64 newSeed)
{
    seed = newSeed;
}

// Tries nobody by itself: due times come from later status changes, contactWanted() or
// restartWaits(), and a round from update().
void cUserConnectThread::start()
{
    running = true;
    arm();
}

void cUserConnectThread::stop()
{
    // A refill queued by connectEnded() still runs after this; it finds waiting empty unless
    // update() has filled it since.
    running = false;
    timer.stop();
    waiting.clear();
    waits.clear();
    dueOrder.clear();
    deferred.clear();
}

qint64 cUserConnectThread::nextAttemptAt(const QString& destination) const
{
    return waits.value(destination).due;
}

int cUserConnectThread::nextWait(const QString& destination) const
{
    const int next = waits.value(destination).next;
    return next ? next : interval;
}

int cUserConnectThread::cap() const
{
    return std::max(interval, MaxInterval);
}

// The result depends only on seed, destination and attempt, so a fixed seed repeats it. A wait of
// 30000 falls between 24000 and 36000; with a cap of 600000, a wait of 600000 falls between 480000
// and 600000, as the upper end is cut.
qint64 cUserConnectThread::jittered(int wait, const QString& destination, quint32 attempt) const
{
    const quint64 r = mix(seed ^ mix(quint64(qHash(destination)) ^ (quint64(attempt) << 48)));
    // The top 53 bits fit a double exactly, so unit stays below 1.
    const double unit = double(r >> 11) / double(quint64(1) << 53); // [0, 1)
    const double low = wait * (100 - JitterPercent) / 100.0;
    const double high = std::min(wait * (100 + JitterPercent) / 100.0, double(cap()));
    return qint64(low + unit * (high - low));
}

void cUserConnectThread::setDue(const QString& destination, Wait& wait, qint64 due)
{
    // Must come before the new time is stored: the old pair can only be found in dueOrder by the
    // old time.
    clearDue(destination, wait);
    wait.due = due;
    dueOrder.emplace(due, destination);
}

void cUserConnectThread::clearDue(const QString& destination, Wait& wait)
{
    if (wait.due >= 0)
        dueOrder.erase({wait.due, destination});
    wait.due = -1;
}

void cUserConnectThread::forget(const QString& destination)
{
    const auto it = waits.find(destination);
    if (it != waits.end()) {
        // Takes the pair out of dueOrder while the entry still knows its time.
        clearDue(destination, it.value());
        waits.erase(it);
    }
    deferred.remove(destination);
}

void cUserConnectThread::arm()
{
    if (!running || dueOrder.empty()) {
        timer.stop();
        return;
    }
    const qint64 in = dueOrder.begin()->first - clock();
    // A time already past gives 0, so the timer fires at the next turn of the event loop. A delay
    // cut to the int range only wakes runDue() early, which finds nothing due and arms again.
    timer.start(int(std::clamp<qint64>(in, 0, std::numeric_limits<int>::max())));
}

void cUserConnectThread::contactStatusChanged(const cUser* user)
{
    const QString destination = user->getI2PDestination();
    // A deleted contact is none of ours any more.
    if (core->getUserByI2PDestination(destination) != user)
        return;
    switch (user->getConnectionStatus()) {
    case OFFLINE: {
        if (!running)
            return;
        // After ONLINE or ERROR the entry is gone, so this creates a fresh one with the first
        // wait. After a failed attempt the entry is still there and the doubling goes on.
        waitAfterEnd(destination, waits[destination]);
        arm();
        break;
    }
    case ONLINE:
    case ERROR:
        forget(destination);
        arm();
        break;
    // The entry is kept, as its next and attempt are needed if this attempt fails.
    case TRYTOCONNECT:
        break;
    }
}

void cUserConnectThread::waitAfterEnd(const QString& destination, Wait& wait)
{
    deferred.remove(destination);
    const int ms = wait.next ? wait.next : interval;
    // With an interval of 30000, the waits before jitter are 30000, 60000, 120000, 240000, 480000,
    // then 600000 from there on.
    setDue(destination, wait, clock() + jittered(ms, destination, wait.attempt++));
    // Doubles the plain wait, not the jittered one, so the jitter does not build up; the 64-bit
    // product cannot overflow before the cap applies.
    wait.next = int(std::min<qint64>(qint64(ms) * 2, cap()));
}

void cUserConnectThread::startOver(const QString& destination, bool now)
{
    if (!running)
        return;
    const cUser* user = core->getUserByI2PDestination(destination);
    if (!user)
        return;
    const CONNECTIONSTATUS status = user->getConnectionStatus();
    if (status != OFFLINE && status != TRYTOCONNECT)
        return;
    Wait& wait = waits[destination];
    wait.next = 0;
    wait.attempt = 0;
    // An attempt under way goes on; when it fails, the first wait follows.
    if (status != OFFLINE)
        return;
    // Due at once still goes through the timer, so the attempt starts from runDue() and not inside
    // the caller.
    if (now)
        setDue(destination, wait, clock());
    else
        waitAfterEnd(destination, wait);
    arm();
}

void cUserConnectThread::contactWanted(const QString& destination)
{
    startOver(destination, true);
}

void cUserConnectThread::restartWaits(const QString& destination)
{
    startOver(destination, false);
}

QSet<QString> cUserConnectThread::pendingDestinations() const
{
    // Destinations with an attempt of ours pending or an incoming stream not yet identified.
    QSet<QString> pending;
    for (const UnknownIDEntry& entry : core->getUnknownIDs())
        pending.insert(entry.Destination);
    return pending;
}

void cUserConnectThread::update()
{
    // Also serves as the set of destinations already seen, so one that is listed twice enters
    // waiting once.
    QSet<QString> pending = pendingDestinations();
    waiting.clear();
    waits.clear();
    dueOrder.clear();
    deferred.clear();
    const QList<cUser*> users = core->getUserList();
    for (cUser* user : users) {
        if (user->getConnectionStatus() != OFFLINE)
            continue;
        const QString destination = user->getI2PDestination();
        if (pending.contains(destination)) {
            // Without start() nothing is deferred, since takeDeferred() does nothing then.
            if (running)
                deferred.insert(destination);
            continue;
        }
        waiting.append(destination);
        pending.insert(destination);
    }
    startWaiting();
    arm();
}

void cUserConnectThread::runDue()
{
    if (!running)
        return;
    const qint64 now = clock();
    QStringList due;
    // With now at 50000, every contact due up to 51000 is taken in this wake-up.
    while (!dueOrder.empty() && dueOrder.begin()->first <= now + BatchMs) {
        const QString destination = dueOrder.begin()->second;
        dueOrder.erase(dueOrder.begin());
        // Only the time is cleared; next and attempt stay, so a failure continues the doubling.
        waits[destination].due = -1;
        due.append(destination);
    }
    if (!due.isEmpty()) {
        const QSet<QString> pending = pendingDestinations();
        QStringList ready;
        for (const QString& destination : std::as_const(due)) {
            const cUser* user = core->getUserByI2PDestination(destination);
            if (!user) {
                waits.remove(destination);
                continue;
            }
            if (user->getConnectionStatus() != OFFLINE)
                continue;
            if (pending.contains(destination)) {
                // It has no due time from here on and depends on connectEnded() to be looked at
                // again.
                deferred.insert(destination);
                continue;
            }
            ready.append(destination);
        }
        // Ahead of what a round still holds back: these have waited already.
        waiting = ready + waiting;
        startWaiting();
    }
    arm();
}

void cUserConnectThread::connectEnded()
{
    // Several ends in one turn of the event loop share a single queued refill.
    if ((waiting.isEmpty() && deferred.isEmpty()) || refillQueued)
        return;
    // From the event loop: the core is inside the handler of the reply that ended it.
    refillQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so that an end during startWaiting() can queue another refill.
            refillQueued = false;
            takeDeferred();
            startWaiting();
        },
        Qt::QueuedConnection);
}

void cUserConnectThread::takeDeferred()
{
    if (deferred.isEmpty() || !running)
        return;
    const QSet<QString> pending = pendingDestinations();
    QStringList now;
    // Contacts gone or no longer offline are dropped, those still blocked stay, and the rest move
    // to the front of waiting.
    for (auto it = deferred.begin(); it != deferred.end();) {
        const cUser* user = core->getUserByI2PDestination(*it);
        if (!user || user->getConnectionStatus() != OFFLINE) {
            it = deferred.erase(it);
        } else if (pending.contains(*it)) {
            ++it;
        } else {
            now.append(*it);
            it = deferred.erase(it);
        }
    }
    waiting = now + waiting;
}

void cUserConnectThread::startWaiting()
{
    const int limit = core->streamsHaveOwnSockets() ? MaxPendingConnects : std::numeric_limits<int>::max();
    // Counted on locally as connects start. With a limit of 64, 60 pending and 10 offline contacts
    // waiting, 4 start and 6 stay.
    int pending = core->pendingConnects();
    qsizetype next = 0;
    for (; next < waiting.size() && pending < limit; ++next) {
        cUser* user = core->getUserByI2PDestination(waiting.at(next));
        // Came online, was deleted, or has an attempt of its own meanwhile.
        if (!user || user->getConnectionStatus() != OFFLINE)
            continue;
        user->setConnectionStatus(TRYTOCONNECT);
        user->setI2PStreamID(core->doStreamConnect(waiting.at(next)));
        ++pending;
    }
    // next covers the started and the skipped ones; what is left waits for connectEnded().
    waiting.remove(0, next);
}
