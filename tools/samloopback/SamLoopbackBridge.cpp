/*
 * Keeps the registries through which the bridge's clients find each other: which session name, ID
 * and destination belongs to which socket object. Accepted sockets become child connections;
 * sessions are entered here by a claim call and taken out by the matching release. Work that must
 * wait goes into one queue ordered by due time and served by a single timer. The connect times,
 * failures and resets of the imitated network are drawn here too. After construction, start() must
 * succeed before port() is of use.
 */
#include "SamLoopbackBridge.h"

#include "SamLoopbackConnection.h"
#include "SamLoopbackLink.h"
#include "SamLoopbackV3Socket.h"
#include "SamLoopbackWire.h"

#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

// The second generator gets a changed seed, so the network's draws differ from those for chunk
// sizes, while both repeat from run to run with the same seed.
SamLoopbackBridge::SamLoopbackBridge(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_server(new QTcpServer(this)), m_timer(new QTimer(this)),
      m_random(options.seed), m_network(options.seed ^ 0x5a4d5052u)
{
    m_clock.start();
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &SamLoopbackBridge::runDueTasks);
    connect(m_server, &QTcpServer::newConnection, this, &SamLoopbackBridge::acceptConnections);
    loadKeys();
}

SamLoopbackBridge::~SamLoopbackBridge()
{
    // Drops the queued work unrun before the objects it refers to are deleted.
    m_tasks.clear();
    m_server->close();
    // Connections are children; their sockets go with them. Forget them first so none of
    // them calls back into a half-destroyed registry.
    const auto connections = findChildren<SamLoopbackConnection*>(QString(), Qt::FindDirectChildrenOnly);
    const auto v3Sockets = findChildren<SamLoopbackV3Socket*>(QString(), Qt::FindDirectChildrenOnly);
    m_liveByName.clear();
    m_liveByDest.clear();
    m_v3ById.clear();
    m_v3ByDest.clear();
    qDeleteAll(connections);
    qDeleteAll(v3Sockets);
}

// Calling this again while listening does nothing and returns true.
bool SamLoopbackBridge::start()
{
    return m_server->isListening() || m_server->listen(QHostAddress::LocalHost, m_options.port);
}

quint16 SamLoopbackBridge::port() const
{
    return m_server->serverPort();
}

QString SamLoopbackBridge::errorString() const
{
    return m_server->errorString();
}

void SamLoopbackBridge::acceptConnections()
{
    // One signal may stand for several waiting clients, so take them until none is left.
    while (QTcpSocket* socket = m_server->nextPendingConnection())
        new SamLoopbackConnection(socket, this);
}

// Looks among the kept names first, so a name there hides a SAM 3 session with the same ID.
QByteArray SamLoopbackBridge::destinationOf(const QString& name) const
{
    if (m_keys.contains(name))
        return m_keys.value(name);
    const SamLoopbackV3Socket* session = m_v3ById.value(name.toUtf8());
    return session ? session->destination() : QByteArray();
}

QStringList SamLoopbackBridge::liveSessions() const
{
    QStringList names = m_liveByName.keys();
    for (auto it = m_v3ById.cbegin(); it != m_v3ById.cend(); ++it)
        names.append(QString::fromUtf8(it.key()));
    return names;
}

void SamLoopbackBridge::claimV3Session(SamLoopbackV3Socket* control)
{
    m_v3ById.insert(control->sessionId(), control);
    m_v3ByDest.insert(control->destination(), control);
}

// Each entry is removed only if it still points to this socket, so a late release cannot take out
// a session that has since claimed the same ID or destination.
void SamLoopbackBridge::releaseV3Session(SamLoopbackV3Socket* control)
{
    if (m_v3ById.value(control->sessionId()) == control)
        m_v3ById.remove(control->sessionId());
    if (m_v3ByDest.value(control->destination()) == control)
        m_v3ByDest.remove(control->destination());
}

bool SamLoopbackBridge::dropClient(const QString& sessionName)
{
    if (SamLoopbackV3Socket* control = m_v3ById.value(sessionName.toUtf8())) {
        control->abort();
        return true;
    }
    SamLoopbackConnection* connection = m_liveByName.value(sessionName);
    if (!connection)
        return false;
    connection->abort();
    return true;
}

int SamLoopbackBridge::resetStreams(const QString& sessionName)
{
    // SAM 2.0: every stream that has an end in one of the chosen connections, each once.
    QList<SamLoopbackConnection*> connections;
    if (sessionName.isEmpty())
        connections = findChildren<SamLoopbackConnection*>(QString(), Qt::FindDirectChildrenOnly);
    else if (SamLoopbackConnection* connection = m_liveByName.value(sessionName))
        connections.append(connection);
    // A stream with both ends in the chosen connections turns up twice, hence the contains() test.
    // The shared pointers keep the streams alive while their ends are told.
    QList<std::shared_ptr<SamLoopbackStream>> streams;
    for (SamLoopbackConnection* connection : connections)
        for (const auto& stream : connection->streams())
            if (stream && !streams.contains(stream))
                streams.append(stream);
    for (const auto& stream : streams)
        for (SamLoopbackStreamEnd& end : stream->end)
            if (end.open && end.connection)
                end.connection->noticeReset(end);

    // SAM 3: every paired stream socket of the chosen sessions, each pair once.
    QList<SamLoopbackV3Socket*> pipes;
    if (sessionName.isEmpty()) {
        for (SamLoopbackV3Socket* socket : findChildren<SamLoopbackV3Socket*>(QString(), Qt::FindDirectChildrenOnly))
            if (socket->pipePeer())
                pipes.append(socket);
    } else if (SamLoopbackV3Socket* control = m_v3ById.value(sessionName.toUtf8())) {
        pipes = control->pipes();
    }
    int count = int(streams.size());
    // Resetting one pipe may delete or unpair another in the list. The guarded pointers and the
    // repeated pipePeer() test skip such sockets, which also keeps them out of the count.
    QList<QPointer<SamLoopbackV3Socket>> guarded(pipes.cbegin(), pipes.cend());
    for (const QPointer<SamLoopbackV3Socket>& pipe : guarded) {
        if (pipe && pipe->pipePeer()) {
            pipe->resetPipe();
            ++count;
        }
    }
    if (count > 0)
        log(QStringLiteral("%1: %2 stream(s) reset").arg(sessionName.isEmpty() ? QStringLiteral("*") : sessionName).arg(count));
    return count;
}

bool SamLoopbackBridge::injectReply(const QString& sessionName, const QByteArray& bytes)
{
    SamLoopbackConnection* connection = m_liveByName.value(sessionName);
    if (!connection)
        return false;
    connection->inject(bytes);
    return true;
}

// The name is resolved now, not when a client connects: first as a kept name, then as a live SAM 3
// ID, otherwise the text itself is taken as the destination. A hold on a name that gets its
// destination later therefore does not match it.
void SamLoopbackBridge::holdConnects(const QString& destination, int ms)
{
    QByteArray key = destination.toUtf8();
    if (m_keys.contains(destination))
        key = m_keys.value(destination);
    else if (const SamLoopbackV3Socket* session = m_v3ById.value(key))
        key = session->destination();
    if (ms > 0)
        m_holds.insert(key, ms);
    else
        m_holds.remove(key);
}

// A named session gets the same destination each time, made and saved at its first use. A
// TRANSIENT one gets a new destination that is neither saved nor entered by name, so it can be
// found by destination alone.
QByteArray SamLoopbackBridge::claimSession(SamLoopbackConnection* connection, const QByteArray& name)
{
    QByteArray destination;
    if (name == "TRANSIENT") {
        destination = SamLoopbackWire::newDestination(QRandomGenerator::global());
    } else {
        const QString key = QString::fromUtf8(name);
        destination = m_keys.value(key);
        if (destination.isEmpty()) {
            destination = SamLoopbackWire::newDestination(QRandomGenerator::global());
            m_keys.insert(key, destination);
            saveKeys();
        }
        m_liveByName.insert(key, connection);
    }
    m_liveByDest.insert(destination, connection);
    return destination;
}

// As in releaseV3Session(), entries that now belong to another connection are left alone.
void SamLoopbackBridge::releaseSession(SamLoopbackConnection* connection)
{
    const QString key = QString::fromUtf8(connection->sessionName());
    if (m_liveByName.value(key) == connection)
        m_liveByName.remove(key);
    if (m_liveByDest.value(connection->destination()) == connection)
        m_liveByDest.remove(connection->destination());
}

SamLoopbackConnection* SamLoopbackBridge::sessionForDestination(const QByteArray& destination) const
{
    return m_liveByDest.value(destination);
}

void SamLoopbackBridge::log(const QString& line)
{
    if (m_options.verbose)
        emit commandLogged(line);
}

// Key file: one "name=destination" per line. Only public destinations are kept; there are
// no private keys because nothing is ever signed or encrypted here.
void SamLoopbackBridge::loadKeys()
{
    if (m_options.keysFile.isEmpty())
        return;
    QFile file(m_options.keysFile);
    if (!file.open(QIODevice::ReadOnly))
        return;  // a missing file is a fresh start
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(4096).trimmed();
        const qsizetype eq = line.indexOf('=');
        // Skips lines with no '=' or with an empty name. The split is at the first '=', so any
        // further ones belong to the destination. If a name occurs twice, the later valid line
        // wins.
        if (eq <= 0)
            continue;
        const QByteArray destination = line.mid(eq + 1);
        if (SamLoopbackWire::isValidDestination(destination))
            m_keys.insert(QString::fromUtf8(line.left(eq)), destination);
        else
            qWarning("samloopback: ignoring bad line in %s", qPrintable(m_options.keysFile));
    }
}

void SamLoopbackBridge::saveKeys()
{
    if (m_options.keysFile.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the real one on commit(), so a failed
    // write leaves the old keys whole.
    QSaveFile file(m_options.keysFile);
    if (file.open(QIODevice::WriteOnly)) {
        for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it)
            file.write(it.key().toUtf8() + '=' + it.value() + '\n');
        if (file.commit())
            return;
    }
    qWarning("samloopback: cannot write %s: %s (names are kept in memory only)", qPrintable(m_options.keysFile),
             qPrintable(file.errorString()));
}

// Queues work for the event loop; even with 0 ms it does not run inside this call. The guard must
// be a live object, because a task whose guard is null or deleted is dropped without running.
void SamLoopbackBridge::later(int ms, QObject* guard, std::function<void()> run)
{
    const qint64 due = m_clock.elapsed() + qMax(0, ms);
    m_tasks.emplace(due, Task{guard, std::move(run)});
    armTimer();
}

void SamLoopbackBridge::armTimer()
{
    if (m_tasks.empty()) {
        m_timer->stop();
        return;
    }
    const qint64 wait = qMax<qint64>(0, m_tasks.begin()->first - m_clock.elapsed());
    // QTimer takes an int, so the wait is capped at 2^30 ms, about 12 days. Waking too early does
    // no harm: runDueTasks() finds nothing due and arms the timer again.
    m_timer->start(int(qMin<qint64>(wait, 1 << 30)));
}

void SamLoopbackBridge::runDueTasks()
{
    while (!m_tasks.empty() && m_tasks.begin()->first <= m_clock.elapsed()) {
        // The task is moved out and erased before it runs, since it may call later() and change
        // the queue. The clock is read again on each turn, so work that has come due meanwhile
        // runs in the same pass.
        Task task = std::move(m_tasks.begin()->second);
        m_tasks.erase(m_tasks.begin());
        if (task.guard)
            task.run();
    }
    armTimer();
}

// ---------------------------------------------------------------------------------------
// The imitated network

void SamLoopbackOptions::useI2pProfile()
{
    // Estimates for a stream through 3-hop tunnels each way; README.md gives the reasons.
    sessionCreateDelayMs = 5000;
    // Each direction draws its own delay, so a round trip takes 1 to 3 seconds before jitter.
    oneWayDelayMinMs = 500;
    oneWayDelayMaxMs = 1500;
    deliveryJitterMs = 200;
    streamRateLimit = 50 * 1024;
    // At the rate above, a full window takes 2.56 seconds to pass (128 / 50).
    streamWindow = 128 * 1024;
    connectMinMs = 2000;
    connectMaxMs = 20000;
    connectFailPercent = 10;
    streamResetMeanMs = 20 * 60 * 1000;
    sessionDropMeanMs = 2 * 60 * 60 * 1000;
}

std::unique_ptr<SamLoopbackLink> SamLoopbackBridge::newLink()
{
    if (!m_options.shapesStreams())
        return nullptr;
    // Each link gets its own seed from the network generator, so its later draws do not disturb
    // those of other streams.
    return std::make_unique<SamLoopbackLink>(m_options, m_network.generate());
}

int SamLoopbackBridge::connectTimeMs()
{
    if (m_options.connectMaxMs <= 0)
        return m_options.connectDelayMs;
    // A minimum above the maximum is cut to the maximum. bounded() excludes its upper limit, hence
    // the + 1: for 2000 and 20000 it draws 0 to 18000, giving 2000 to 20000 with both ends
    // possible.
    const int low = qBound(0, m_options.connectMinMs, m_options.connectMaxMs);
    return low + int(m_network.bounded(quint32(m_options.connectMaxMs - low) + 1));
}

bool SamLoopbackBridge::connectFails()
{
    // Draws 0 to 99, so a setting of 10 fails for the ten values 0 to 9. At 0 percent no number is
    // drawn, and the sequence for other draws stays as it was.
    return m_options.connectFailPercent > 0 && int(m_network.bounded(100u)) < m_options.connectFailPercent;
}

int SamLoopbackBridge::randomSpanMs(int meanMs)
{
    if (meanMs <= 0)
        return -1;
    // Turns a uniform draw into an exponential one. generateDouble() can return 0 but not 1, so
    // the logarithm's argument stays above zero. With a mean of 1200000 ms, a draw of 0.5 gives
    // about 832000 ms.
    const double span = -double(meanMs) * std::log(1.0 - m_network.generateDouble());
    return int(qBound(1.0, span, double(1 << 30)));
}

// A mean of 0 gives a span of -1 and schedules nothing. If the guard is deleted before the time
// comes, the reset does not run.
void SamLoopbackBridge::scheduleRandomReset(QObject* guard, std::function<void()> reset)
{
    const int span = randomSpanMs(m_options.streamResetMeanMs);
    if (span >= 0)
        later(span, guard, std::move(reset));
}
