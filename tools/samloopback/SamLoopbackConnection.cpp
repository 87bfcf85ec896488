/*
 * Serves one client's control connection to an in-process SAM bridge and joins its streams to
 * those of other connections. Bytes gather in m_input, processInput cuts them into command lines
 * and counted payloads, and the handlers answer through reply. Output then passes a latency stage,
 * a coalescing stage and a splitting stage on its way to the socket. A connection reaches its peer
 * through the SamLoopbackStream that both ends share. m_phase decides what may still happen:
 * commands are read in AwaitHello and Commands, Closing still lets replies out, and Gone stops
 * both directions. documented() switches between two sets of stream rules.
 */
#include "SamLoopbackConnection.h"

#include "SamLoopbackV3Socket.h"

#include <QPointer>
#include <QTcpSocket>

#include <utility>

using SamLoopbackWire::Command;

namespace {

// A command line longer than this (destinations are 516+ characters) is not SAM.
constexpr qsizetype kMaxLineLength = 64 * 1024;
// Bounds both directions: the largest SIZE that STREAM SEND may announce, and the largest chunk
// that pump puts into one STREAM RECEIVED.
constexpr qint64 kMaxSendSize = 32768;
// Bytes a held-up reader still takes in before it leaves the rest to TCP.
constexpr qint64 kHeldInputLimit = 256 * 1024;

QByteArray num(qint64 n)
{
    return QByteArray::number(n);
}

// Long Base64 values are shortened in the log so a line stays readable.
QString forLog(QByteArray line)
{
    static const int keep = 12;
    qsizetype start = 0;
    while ((start = line.indexOf('=', start)) >= 0) {
        qsizetype end = line.indexOf(' ', start);
        if (end < 0)
            end = line.size();
        const qsizetype length = end - start - 1;
        if (length > 80) {
            const QByteArray shortened = line.mid(start + 1, keep) + "...(" + num(length) + ")";
            line.replace(start + 1, length, shortened);
        }
        // Steps past this '=' so that the next search does not find it again.
        ++start;
    }
    return QString::fromLatin1(line);
}

}  // namespace

// Takes ownership of the socket and starts the HELLO timer. The object itself belongs to the
// bridge until deleteLater removes it.
SamLoopbackConnection::SamLoopbackConnection(QTcpSocket* socket, SamLoopbackBridge* bridge)
    : QObject(bridge), m_bridge(bridge), m_socket(socket)
{
    m_socket->setParent(this);
    // Turns off Nagle's algorithm, which would otherwise merge the small writes of writeNextChunk
    // back together.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::readyRead, this, &SamLoopbackConnection::readInput);
    connect(m_socket, &QTcpSocket::disconnected, this, &SamLoopbackConnection::socketGone);
    // A remote close is left to the disconnected signal, so that it is handled in one place. Other
    // errors may come without that signal and end the connection here.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            socketGone();
    });
    // A wanted close may have to wait for buffered output, so it is tried again whenever the
    // socket reports progress.
    connect(m_socket, &QTcpSocket::bytesWritten, this, &SamLoopbackConnection::closeNowIfDrained);
    startTimeout(opts().helloTimeoutMs, "HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Timeout waiting for HELLO VERSION\"");
    m_bridge->log(QStringLiteral("[%1] connected").arg(m_socket->peerPort()));
}

SamLoopbackConnection::~SamLoopbackConnection()
{
    // The socket is a child and outlives this class's part of the object, so its signals are cut
    // before the members go. m_socket is null once a SAM 3 socket has taken it over.
    if (m_socket)
        m_socket->disconnect(this);
}

void SamLoopbackConnection::abort()
{
    if (m_phase == Phase::Gone)
        return;
    m_bridge->log(QStringLiteral("%1: control connection dropped").arg(QString::fromUtf8(m_sessionName)));
    // This can emit disconnected and run socketGone from within the call. The explicit call below
    // then returns at its Phase::Gone check, and it does the work when no signal came.
    m_socket->abort();
    socketGone();
}

// ---------------------------------------------------------------------------------------
// Input

void SamLoopbackConnection::readInput()
{
    if (m_phase == Phase::Gone)
        return;
    // A reader held up by a full stream (Options::streamWindow) stops taking bytes, so TCP
    // pushes back on the client as the real bridge's blocked reader does.
    if (m_blocked > 0 && opts().streamWindow > 0 && m_input.size() >= kHeldInputLimit) {
        // A size of 0 means unlimited in Qt: the socket would go on emptying the system's buffer
        // and TCP would not push back on the client.
        if (m_socket->readBufferSize() == 0)
            m_socket->setReadBufferSize(kHeldInputLimit);
        return;
    }
    const int readDelay = opts().streamReadDelayMs;
    if (readDelay <= 0) {
        m_input.append(m_socket->readAll());
        processInput();
        return;
    }
    // Signals that arrive during the pause are dropped, since the timer below looks at
    // bytesAvailable itself.
    if (m_readPaused)
        return;
    // Slow reads must push back through TCP, not pile up in our buffer.
    if (m_socket->readBufferSize() == 0)
        m_socket->setReadBufferSize(256 * 1024);
    const QByteArray bytes = m_socket->read(qMax(1, opts().streamReadSize));
    if (bytes.isEmpty())
        return;
    m_input.append(bytes);
    m_bridge->countSlowRead(bytes.size());
    // Set before processInput runs, so that nothing triggered by the commands can start another
    // read ahead of its turn.
    m_readPaused = true;
    m_bridge->later(m_bridge->nextSlowRead(m_readDue, readDelay), this, [this] {
        m_readPaused = false;
        // The socket may have gone to the SAM 3 side, or away, since.
        if (m_phase == Phase::Gone)
            return;
        if (m_socket->bytesAvailable() > 0)
            readInput();
        else
            m_bridge->countEmptyTurn();  // the next read waits for the client
    });
    processInput();
}

// Handles as much of m_input as is complete. The phase is tested again on every round because a
// handler may have closed the connection or given the socket away, and the bytes behind that
// command must then stay unread.
void SamLoopbackConnection::processInput()
{
    while (m_phase == Phase::AwaitHello || m_phase == Phase::Commands) {
        if (m_payloadWanted > 0) {
            // A payload is counted, not searched for a newline, because it may contain any byte.
            // With SIZE=5 and 3 bytes present, nothing is removed and the next read tries again.
            if (m_input.size() < m_payloadWanted)
                return;
            const QByteArray payload = m_input.left(m_payloadWanted);
            m_input.remove(0, m_payloadWanted);
            // Back to "no payload expected", so the next round reads a command line.
            m_payloadWanted = -1;
            finishStreamSend(m_payloadId, payload);
            continue;
        }
        // Commands behind a blocking one stay in m_input until unblock starts this loop again.
        if (m_blocked > 0)
            return;
        const qsizetype newline = m_input.indexOf('\n');
        if (newline < 0) {
            // An unfinished line waits for more bytes; the cap ends a connection that sends on
            // without a newline.
            if (m_input.size() > kMaxLineLength)
                protocolViolation("command line too long");
            return;
        }
        const QByteArray line = m_input.left(newline);
        m_input.remove(0, newline + 1);
        handleLine(line);
    }
}

// Counterpart of block(). m_blocked is a count because several causes can overlap: with two
// streams over their window it is 2, and the first release leaves the reader held. One scheduled
// run is enough, and processInput checks the count again if something blocks in between.
void SamLoopbackConnection::unblock()
{
    if (--m_blocked > 0 || m_processScheduled)
        return;
    // Not from inside the caller's own handling: go on from the event loop.
    m_processScheduled = true;
    m_bridge->later(0, this, [this] {
        m_processScheduled = false;
        processInput();
        if (m_phase != Phase::Gone && m_socket->bytesAvailable() > 0 && !m_readPaused)
            readInput();  // it may have left bytes to TCP while held up
    });
}

// Besides dispatching the line, this tracks whether a CLOSE directly follows a SEND on the same
// stream, which decides how soon the far end hears of the close.
void SamLoopbackConnection::handleLine(const QByteArray& line)
{
    if (m_phase == Phase::AwaitHello) {
        handleHello(SamLoopbackWire::parseCommand(line));
        // Returns before m_lastSendId is touched, so the newline behind a payload does not
        // separate a SEND from its CLOSE.
        return;
    }
    // The "\n" after a STREAM SEND payload, and any other blank line, is read and ignored.
    if (SamLoopbackWire::isBlank(line))
        return;
    const Command cmd = SamLoopbackWire::parseCommand(line);
    m_bridge->log(QStringLiteral("%1> %2").arg(QString::fromUtf8(m_hasSession ? m_sessionName : "-"), forLog(line)));
    const qint32 previousSend = m_lastSendId;
    // A different command in between breaks the pair. SEND ID=5 then CLOSE ID=5 keeps 5, but with
    // a NAMING LOOKUP between them the CLOSE finds 0, which stands for no send.
    m_lastSendId = 0;
    if (cmd.domain == "STREAM" && cmd.opcode == "CLOSE") {
        qint64 id = 0;
        if (SamLoopbackWire::parseInt(cmd.value("ID"), &id) && id == previousSend && id != 0)
            m_lastSendId = previousSend;  // let handleStreamClose see it
    }
    handleCommand(cmd);
}

// ---------------------------------------------------------------------------------------
// HELLO

namespace {

// Version text "2", "2.0", "3.1" ... as tenths; false for anything else.
bool parseVersion(const QByteArray& text, int* tenths)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.isEmpty() || parts.size() > 2)
        return false;
    qint64 major = 0;
    qint64 minor = 0;
    if (!SamLoopbackWire::parseInt(parts.at(0), &major) || major < 0 || major > 99 || parts.at(0).startsWith('-') ||
        parts.at(0).startsWith('+'))
        return false;
    if (parts.size() == 2 && (!SamLoopbackWire::parseInt(parts.at(1), &minor) || minor < 0 || minor > 9 ||
                              parts.at(1).startsWith('+')))
        return false;
    *tenths = int(major * 10 + minor);
    return true;
}

// The versions this bridge speaks, highest first; 3.x goes to SamLoopbackV3Socket.
QList<QPair<int, QByteArray>> supportedVersions(SamLoopbackVersions offered)
{
    QList<QPair<int, QByteArray>> versions;
    if (offered != SamLoopbackVersions::Only20)
        versions << qMakePair(33, QByteArray("3.3")) << qMakePair(32, QByteArray("3.2"))
                 << qMakePair(31, QByteArray("3.1")) << qMakePair(30, QByteArray("3.0"));
    if (offered != SamLoopbackVersions::Only3)
        versions << qMakePair(20, QByteArray("2.0"));
    return versions;
}

}  // namespace

// Picks the highest offered version between MIN and MAX. MIN=2.0 MAX=3.1 becomes 20..31 and yields
// 3.1 when all versions are offered, while MAX=3 means 30 and yields 3.0. A malformed bound is
// answered like a range without a match.
void SamLoopbackConnection::handleHello(const Command& cmd)
{
    m_bridge->log(QStringLiteral("[%1]> HELLO %2 MIN=%3 MAX=%4")
                      .arg(m_socket->peerPort())
                      .arg(QString::fromLatin1(cmd.opcode), QString::fromLatin1(cmd.value("MIN")),
                           QString::fromLatin1(cmd.value("MAX"))));
    if (cmd.domain != "HELLO" || cmd.opcode != "VERSION") {
        reply("HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Must start with HELLO VERSION\"");
        closeAfterOutput();
        return;
    }
    int low = 0;
    // Above the largest value parseVersion can give, 999, so a missing MAX sets no upper bound.
    int high = 1000;
    bool valid = true;
    if (cmd.has("MIN"))
        valid = parseVersion(cmd.value("MIN"), &low) && valid;
    if (cmd.has("MAX"))
        valid = parseVersion(cmd.value("MAX"), &high) && valid;
    QByteArray chosen;
    int chosenTenths = 0;
    if (valid) {
        for (const auto& version : supportedVersions(opts().versions)) {
            if (version.first >= low && version.first <= high) {
                chosen = version.second;
                chosenTenths = version.first;
                break;
            }
        }
    }
    if (chosen.isEmpty()) {
        reply("HELLO REPLY RESULT=NOVERSION");
        closeAfterOutput();
        return;
    }
    if (chosenTenths >= 30) {
        // One socket per stream from here on: the socket goes to the SAM 3 side.
        m_phase = Phase::Gone;
        ++m_timeoutGeneration;
        QTcpSocket* socket = std::exchange(m_socket, nullptr);
        socket->disconnect(this);
        // m_input goes along because the client may have sent its next command right behind the
        // HELLO.
        new SamLoopbackV3Socket(socket, m_bridge, chosenTenths, std::exchange(m_input, QByteArray()));
        // Deferred, because processInput is still running on this object further up the stack.
        deleteLater();
        return;
    }
    reply("HELLO REPLY RESULT=OK VERSION=" + chosen);
    m_phase = Phase::Commands;
    startTimeout(opts().commandTimeoutMs, "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"command timeout, bye\"");
}

// Arms one timeout and voids the one before it: a timer acts only if its generation is still the
// current one. A value of 0 or less just voids the old timer. The command timeout also does
// nothing once a session exists or is being created.
void SamLoopbackConnection::startTimeout(int ms, const QByteArray& timeoutReply)
{
    const quint64 generation = ++m_timeoutGeneration;
    if (ms <= 0)
        return;
    const Phase phase = m_phase;
    m_bridge->later(ms, this, [this, generation, phase, timeoutReply] {
        if (generation != m_timeoutGeneration || m_phase != phase || m_hasSession || m_sessionPending)
            return;
        reply(timeoutReply);
        closeAfterOutput();
    });
}

// ---------------------------------------------------------------------------------------
// Commands after HELLO

void SamLoopbackConnection::handleCommand(const Command& cmd)
{
    if (cmd.domain == "SESSION" && cmd.opcode == "CREATE")
        return handleSessionCreate(cmd);
    if (cmd.domain == "NAMING" && cmd.opcode == "LOOKUP")
        return handleNamingLookup(cmd);
    if (cmd.domain == "STREAM" && m_hasSession) {
        if (cmd.opcode == "CONNECT")
            return handleStreamConnect(cmd);
        if (cmd.opcode == "SEND")
            return startStreamSend(cmd);
        if (cmd.opcode == "RECEIVE")
            return handleStreamReceive(cmd);
        if (cmd.opcode == "CLOSE")
            return handleStreamClose(cmd);
    }
    // A second HELLO, an unknown domain or opcode, STREAM before SESSION CREATE.
    protocolViolation("unexpected command");
}

// Checks the request, claims the name and then reports success after a configurable delay. The
// refusals that use reply leave the connection open for another try; protocolViolation ends it.
void SamLoopbackConnection::handleSessionCreate(const Command& cmd)
{
    static const QByteArray status = "SESSION STATUS RESULT=";
    if (m_hasSession || m_sessionPending)
        return reply(status + "I2P_ERROR MESSAGE=\"Session already exists\"");
    if (!cmd.has("DESTINATION"))
        return reply(status + "I2P_ERROR MESSAGE=\"DESTINATION not specified\"");
    if (!cmd.has("STYLE"))
        return reply(status + "I2P_ERROR MESSAGE=\"No SESSION STYLE specified\"");
    if (cmd.value("STYLE") != "STREAM")
        return reply(status + "I2P_ERROR MESSAGE=\"Unrecognized SESSION STYLE\"");
    const QByteArray direction = cmd.has("DIRECTION") ? cmd.value("DIRECTION") : QByteArray("BOTH");
    if (direction == "BOTH")
        m_direction = Direction::Both;
    else if (direction == "RECEIVE")
        m_direction = Direction::Receive;
    else if (direction == "CREATE")
        m_direction = Direction::Create;
    else
        return reply(status + "I2P_ERROR MESSAGE=\"Unknown DIRECTION parameter\"");

    const QByteArray name = cmd.value("DESTINATION");
    // The real bridge cannot store such a name in its key file and hangs up.
    for (char c : QByteArray("#;=\r\n")) {
        if (name.contains(c))
            return protocolViolation("unusable DESTINATION name");
    }
    if (name.isEmpty())
        return reply(status + "I2P_ERROR MESSAGE=\"DESTINATION not specified\"");
    // TRANSIENT is exempt, so several connections can use it at the same time.
    if (name != "TRANSIENT" && m_bridge->nameInUse(name)) {
        if (documented())
            return reply(status + "DUPLICATED_DEST DESTINATION=" + name +
                         " MESSAGE=\"Destination already in use\"");
        return reply(status +
                     "I2P_ERROR MESSAGE=\"Error creating I2PSocketManager: [SAM TCP Client(CLOSED)]: Failed to "
                     "build tunnels - Disconnected from router while waiting for tunnels: duplicate destination\"");
    }

    m_sessionName = name;
    // Claimed before the delay, not after it. socketGone releases the claim whenever m_sessionName
    // is set, so a client that hangs up while waiting gives it back too.
    m_destination = m_bridge->claimSession(this, name);
    m_sessionPending = true;
    // Commands sent right behind SESSION CREATE wait here; a STREAM command handled before
    // m_hasSession is set would close the connection.
    block();
    m_bridge->later(opts().sessionCreateDelayMs, this, [this] {
        m_sessionPending = false;
        m_hasSession = true;
        reply("SESSION STATUS RESULT=OK DESTINATION=" + m_sessionName);
        // A negative span means that no random drop is planned for this session.
        const int dropAfter = m_bridge->randomSpanMs(opts().sessionDropMeanMs);
        if (dropAfter >= 0)
            m_bridge->later(dropAfter, this, [this] { abort(); });
        // Comes after the reply, so that SESSION STATUS goes out before the answers to the
        // commands that were waiting.
        unblock();
    });
}

// Works without a session except for NAME=ME, which needs this connection's own destination. A
// full destination is answered with itself.
void SamLoopbackConnection::handleNamingLookup(const Command& cmd)
{
    static const QByteArray head = "NAMING REPLY RESULT=";
    if (!cmd.has("NAME") || cmd.value("NAME").isEmpty())
        return reply(head + "KEY_NOT_FOUND NAME=\"\" MESSAGE=\"Must specify NAME\"");
    const QByteArray name = cmd.value("NAME");
    if (name == "ME") {
        if (!m_hasSession)
            return protocolViolation("NAMING LOOKUP NAME=ME without a session");
        return reply(head + "OK NAME=ME VALUE=" + m_destination);
    }
    if (SamLoopbackWire::isValidDestination(name))
        return reply(head + "OK NAME=" + name + " VALUE=" + name);
    // Session names are the bridge's private labels, not host names: they do not resolve.
    reply(head + "KEY_NOT_FOUND NAME=" + SamLoopbackWire::quoted(name));
}

// ---------------------------------------------------------------------------------------
// STREAM CONNECT

void SamLoopbackConnection::handleStreamConnect(const Command& cmd)
{
    qint64 id = 0;
    if (!SamLoopbackWire::parseInt(cmd.value("ID"), &id) || id <= 0 || id > INT32_MAX || !cmd.has("DESTINATION"))
        return protocolViolation("STREAM CONNECT without a usable ID or DESTINATION");
    // An ID is taken from the CONNECT on, not just once the stream exists.
    if (m_streams.contains(qint32(id)) || m_pendingConnects.contains(qint32(id)))
        return protocolViolation("duplicate stream ID");
    const QByteArray target = cmd.value("DESTINATION");
    if (m_direction == Direction::Receive)
        return reply("STREAM STATUS RESULT=INVALID_DIRECTION ID=" + num(id));
    if (!SamLoopbackWire::isValidDestination(target))
        return reply("STREAM STATUS RESULT=INVALID_KEY ID=" + num(id));

    // The hold for this target comes on top of the usual wait: a hold of 100 and a connect time of
    // 250 resolve after 350 ms.
    int delay = m_bridge->connectHoldMs(target);
    const bool live = m_bridge->sessionForDestination(target);
    delay += live ? m_bridge->connectTimeMs() : opts().unreachableDelayMs;
    m_pendingConnects.append(qint32(id));
    // The chance of failure is drawn now and kept by ID, so the later step just looks up the
    // outcome.
    if (live && m_bridge->connectFails())
        m_failingConnects.append(qint32(id));
    // The real bridge handles a CONNECT inside the control connection's reader, so nothing
    // else on that connection is read until it resolves.
    if (!documented())
        block();
    m_bridge->later(delay, this, [this, id, target] { resolveConnect(qint32(id), target); });
}

// Finishes a CONNECT once its delay is over. The target is looked up again, because its session
// may have ended or begun during the wait.
void SamLoopbackConnection::resolveConnect(qint32 id, const QByteArray& target)
{
    m_pendingConnects.removeAll(id);
    const bool fails = m_failingConnects.removeAll(id) > 0;
    if (m_phase != Phase::Commands)
        return;  // the opener hung up meanwhile
    SamLoopbackConnection* peer = m_bridge->sessionForDestination(target);
    // A planned failure needs a live peer; if the peer has gone meanwhile, the answer is the one
    // for an unreachable target.
    if (fails && peer) {
        reply("STREAM STATUS RESULT=CANT_REACH_PEER ID=" + num(id));
    } else if (!peer || !peer->acceptsIncoming()) {
        // A live session that only creates streams refuses at once; nobody at all times out.
        reply("STREAM STATUS RESULT=" + (peer ? QByteArray("CANT_REACH_PEER") : opts().unreachableResult) +
              " ID=" + num(id));
    } else {
        // The opener is end 0 and the accepting side is end 1. link[n] carries the bytes that end
        // n sends, and it may be null, in which case the bytes skip the link.
        auto stream = std::make_shared<SamLoopbackStream>();
        stream->end[0].connection = this;
        stream->end[0].id = id;
        stream->link[0] = m_bridge->newLink();
        stream->link[1] = m_bridge->newLink();
        SamLoopbackBridge* bridge = m_bridge;
        const std::weak_ptr<SamLoopbackStream> weak(stream);  // a closed stream is not kept for it
        // Bound to the bridge and not to this connection, since the stream has two ends. The weak
        // pointer tells whether it still exists when the time comes.
        m_bridge->scheduleRandomReset(m_bridge, [bridge, weak] {
            const std::shared_ptr<SamLoopbackStream> stream = weak.lock();
            if (!stream)
                return;
            bridge->log(QStringLiteral("a stream is reset at random"));
            for (SamLoopbackStreamEnd& end : stream->end)
                if (end.open && end.connection)
                    end.connection->noticeReset(end);
        });
        m_streams.insert(id, EndRef{stream, 0});
        m_streamOrder.append(id);
        const QByteArray status = "STREAM STATUS RESULT=OK ID=" + num(id);
        if (!opts().connectedBeforeStatus)
            reply(status);
        // Needs end[0] filled in, because the peer's STREAM CONNECTED names the opener's
        // destination.
        peer->acceptIncoming(stream);
        if (opts().connectedBeforeStatus)
            reply(status);
    }
    // Undoes the block from handleStreamConnect, after the status line so that replies keep the
    // order of the commands.
    if (!documented())
        unblock();
}

qint32 SamLoopbackConnection::acceptIncoming(const std::shared_ptr<SamLoopbackStream>& stream)
{
    const qint32 id = m_nextIncomingId--;
    stream->end[1].connection = this;
    stream->end[1].id = id;
    m_streams.insert(id, EndRef{stream, 1});
    m_streamOrder.append(id);
    reply("STREAM CONNECTED DESTINATION=" + stream->end[0].connection->destination() + " ID=" + num(id));
    return id;
}

// ---------------------------------------------------------------------------------------
// STREAM SEND / RECEIVE / CLOSE

void SamLoopbackConnection::startStreamSend(const Command& cmd)
{
    qint64 id = 0;
    qint64 size = 0;
    if (!SamLoopbackWire::parseInt(cmd.value("ID"), &id) || id < INT32_MIN || id > INT32_MAX ||
        !SamLoopbackWire::parseInt(cmd.value("SIZE"), &size))
        return protocolViolation("STREAM SEND without a usable ID or SIZE");
    if (size < 1 || size > kMaxSendSize)
        return protocolViolation("STREAM SEND SIZE out of 1..32768");
    m_payloadId = qint32(id);
    m_payloadWanted = size;
}

// Under the router's rules the client gets no status and is slowed by a reader that stops. Under
// the documented rules it gets a status for the send and is told when the buffer is full.
void SamLoopbackConnection::finishStreamSend(qint32 id, const QByteArray& payload)
{
    m_lastSendId = id;
    const auto it = m_streams.constFind(id);
    if (it == m_streams.constEnd()) {
        reply("STREAM CLOSED RESULT=CANT_REACH_PEER ID=" + num(id) + " MESSAGE=\"Send of " + num(payload.size()) +
              " bytes failed\"");
        return;
    }
    SamLoopbackStreamEnd& far = it->other();
    SamLoopbackConnection* peer = far.connection;
    const SamLoopbackLink* link = it->stream->link[it->side].get();
    if (!documented()) {
        if (!far.open || !peer)
            return;  // a closed far end drops it, like the router's half-closed stream
        if (!link)
            return peer->deliver(far, payload);
        transmit(*it, payload);
        SamLoopbackStreamEnd& mine = it->mine();
        // transmit has already counted this payload. With a window of 65536 and sends of 32768,
        // the second one brings inFlight to 65536 and stops the reader. holdsReader keeps one
        // stream from blocking twice, which a single release could not undo.
        if (opts().streamWindow > 0 && link->inFlight >= opts().streamWindow && !mine.holdsReader) {
            mine.holdsReader = true;
            block();
        }
        return;
    }
    const QByteArray head = "STREAM SEND ID=" + num(id) + " RESULT=";
    SamLoopbackStreamEnd& mine = it->mine();
    const bool farUsable = far.open && peer;
    const qint64 onItsWay = link ? link->inFlight : 0;
    // Full before this send, so the payload is refused and not stored. Bytes still on the link
    // count as well: 40000 held and 25536 under way fill a window of 65536.
    if (farUsable && far.held.size() + onItsWay >= opts().sendWindow) {
        mine.senderWaitsForReady = true;
        return reply(head + "FAILED STATE=BUFFER_FULL");
    }
    if (farUsable && link)
        transmit(*it, payload);
    else if (farUsable)
        far.held.append(payload);
    // onItsWay was read before transmit, so the payload is added for a link; without one it is
    // already in far.held. With 40000 under way and a window of 65536, a send of 32768 is accepted
    // but reported as BUFFER_FULL.
    if (farUsable && far.held.size() + onItsWay + (link ? payload.size() : 0) >= opts().sendWindow) {
        mine.senderWaitsForReady = true;
        reply(head + "OK STATE=BUFFER_FULL");
    } else {
        reply(head + "OK STATE=READY");
    }
    // Done after the reply, because pump may send STREAM READY_TO_SEND, which must not come ahead
    // of the status it follows.
    if (farUsable && !link)
        peer->pump(far);
}

// Puts the payload on the link in pieces, each with its own arrival time. Without a rate limit a
// payload fits into one piece. The timers belong to the bridge, so bytes already sent still arrive
// after the sender has gone.
void SamLoopbackConnection::transmit(const EndRef& ref, const QByteArray& payload)
{
    SamLoopbackLink* link = ref.stream->link[ref.side].get();
    SamLoopbackStreamEnd& far = ref.other();
    // Either connection may be deleted before a piece arrives, so both are held as QPointer; the
    // shared stream keeps the link and the two ends alive.
    const QPointer<SamLoopbackConnection> peer(far.connection);
    const QPointer<SamLoopbackConnection> self(this);
    const std::shared_ptr<SamLoopbackStream> stream = ref.stream;
    const int side = ref.side;
    const qint64 piece = opts().streamRateLimit > 0 ? SamLoopbackLink::PieceSize : kMaxSendSize;
    for (qsizetype at = 0; at < payload.size(); at += piece) {
        const QByteArray part = payload.mid(at, piece);
        const qint64 now = m_bridge->now();
        const qint64 arrives = link->arrival(now, part.size());
        link->inFlight += part.size();
        m_bridge->noteInFlight(link->inFlight);
        m_bridge->later(int(arrives - now), m_bridge, [self, peer, stream, side, part, now] {
            SamLoopbackLink* link = stream->link[side].get();
            // Counted down even if nobody receives the piece any more; otherwise the window would
            // stay full and the sender's reader would stay held.
            link->inFlight -= part.size();
            SamLoopbackStreamEnd& to = stream->end[1 - side];
            if (peer && to.open && to.connection == peer) {
                peer->m_bridge->noteDelivery(part.size(), int(peer->m_bridge->now() - now));
                if (peer->documented()) {
                    to.held.append(part);
                    peer->pump(to);
                } else {
                    peer->deliver(to, part);
                }
            }
            SamLoopbackStreamEnd& from = stream->end[side];
            if (self && from.holdsReader && from.connection == self &&
                link->inFlight < self->opts().streamWindow)
                self->releaseReader(from);
        });
    }
}

// The flag pairs one unblock with one block. noticeReset calls this for ends that hold nothing,
// and a surplus unblock would upset the count.
void SamLoopbackConnection::releaseReader(SamLoopbackStreamEnd& end)
{
    if (!end.holdsReader)
        return;
    end.holdsReader = false;
    unblock();
}

void SamLoopbackConnection::deliver(SamLoopbackStreamEnd& end, const QByteArray& bytes)
{
    // Router behaviour: straight to the client, no STREAM RECEIVE needed, no limit.
    const int piece = opts().receivedPieceSize > 0 ? opts().receivedPieceSize : int(kMaxSendSize);
    // Copied, because the delayed send below may run after the stream has ended and must look it
    // up by ID.
    const qint32 id = end.id;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QByteArray chunk = bytes.mid(at, piece);
        // Header and bytes go out as one message, so no other reply can land between them. With a
        // piece size of 1000, 2500 bytes arrive as 1000, 1000 and 500.
        const QByteArray message = "STREAM RECEIVED ID=" + num(id) + " SIZE=" + num(chunk.size()) + '\n' + chunk;
        if (opts().deliveryDelayMs <= 0) {
            send(message);
            continue;
        }
        m_bridge->later(opts().deliveryDelayMs, this, [this, id, message] {
            if (m_streams.contains(id))
                send(message);
        });
    }
}

// Called when bytes arrive, when the client changes its limit and after a send without a link.
// LIMIT counts the stream's total, not one chunk: with limit 50000, nothing delivered and 60000
// held, it sends 32768 and 17232 and keeps 10000.
void SamLoopbackConnection::pump(SamLoopbackStreamEnd& end)
{
    // Documented behaviour: hand out held bytes as far as the client's LIMIT allows.
    while (!end.held.isEmpty() && (end.limit < 0 || end.delivered < end.limit)) {
        qint64 n = qMin<qint64>(end.held.size(), kMaxSendSize);
        if (end.limit >= 0)
            n = qMin(n, end.limit - end.delivered);
        const QByteArray chunk = end.held.left(n);
        end.held.remove(0, n);
        end.delivered += n;
        send("STREAM RECEIVED ID=" + num(end.id) + " SIZE=" + num(n) + '\n' + chunk);
    }
    const auto it = m_streams.constFind(end.id);
    if (it == m_streams.constEnd())
        return;
    SamLoopbackStreamEnd& sender = it->other();
    // The other end's link, since that is the one bringing bytes to this end.
    const SamLoopbackLink* incoming = it->stream->link[1 - it->side].get();
    const qint64 onItsWay = incoming ? incoming->inFlight : 0;
    // The flag is cleared first, so a sender that was told BUFFER_FULL is called back once and not
    // for every chunk.
    if (sender.senderWaitsForReady && end.held.size() + onItsWay < opts().sendWindow && sender.connection) {
        sender.senderWaitsForReady = false;
        sender.connection->reply("STREAM READY_TO_SEND ID=" + num(sender.id));
    }
    // Carries out a close that closeStreamEnd had to put off. It stands last because noticeClosed
    // removes the stream.
    if (end.closeWhenDrained && end.held.isEmpty() && onItsWay == 0)
        noticeClosed(end);
}

void SamLoopbackConnection::handleStreamReceive(const Command& cmd)
{
    // Router behaviour: no reply and no effect. Documented: sets the stream's limit.
    qint64 id = 0;
    if (!documented() || !SamLoopbackWire::parseInt(cmd.value("ID"), &id))
        return;
    const auto it = m_streams.constFind(qint32(id));
    if (it == m_streams.constEnd())
        return;
    SamLoopbackStreamEnd& mine = it->mine();
    const QByteArray limit = cmd.value("LIMIT");
    qint64 value = 0;
    if (limit == "NONE")
        mine.limit = -1;
    else if (SamLoopbackWire::parseInt(limit, &value) && value >= 0)
        mine.limit = value;
    // A limit that cannot be parsed or is negative leaves the old one in place. A raised limit may
    // free held bytes at once.
    pump(mine);
}

void SamLoopbackConnection::handleStreamClose(const Command& cmd)
{
    qint64 id = 0;
    if (!SamLoopbackWire::parseInt(cmd.value("ID"), &id) || !m_streams.contains(qint32(id)))
        return;  // unknown IDs are ignored, the connection stays
    // m_lastSendId matches only if handleLine kept it for a CLOSE directly behind a SEND.
    closeStreamEnd(qint32(id), m_lastSendId == qint32(id));
    m_lastSendId = 0;
}

// Ends this side at once and arranges for the far side to hear of it. Bytes held for this side are
// discarded, whereas those it has already sent still reach the far end first.
void SamLoopbackConnection::closeStreamEnd(qint32 id, bool afterSend)
{
    // The copy in ref keeps the stream alive after it has left the map.
    const EndRef ref = m_streams.take(id);
    m_streamOrder.removeAll(id);
    ref.mine().open = false;
    ref.mine().held.clear();
    SamLoopbackStreamEnd& far = ref.other();
    SamLoopbackConnection* peer = far.connection;
    if (!far.open || !peer)
        return;
    const SamLoopbackLink* link = ref.stream->link[ref.side].get();
    if (documented()) {
        if (far.held.isEmpty() && (!link || link->inFlight == 0))
            peer->noticeClosed(far);
        else
            far.closeWhenDrained = true;
        return;
    }
    // The router's streaming library tells the far end only when the connection times out,
    // unless the close can ride along with data that has not gone out yet.
    int delay = afterSend ? opts().deliveryDelayMs : opts().closeNoticeDelayMs;
    // deliveryDelayMs is added because deliver holds arrived bytes for that long again, and it
    // drops them if the ID is gone by then. With 300 ms left on the link and a delay of 20, the
    // notice comes after 320 ms.
    if (link)  // and never before the bytes still on their way
        delay = qMax(delay, int(link->drained(m_bridge->now()) - m_bridge->now()) + opts().deliveryDelayMs);
    const std::shared_ptr<SamLoopbackStream> stream = ref.stream;
    const int farSide = 1 - ref.side;
    m_bridge->later(delay, peer, [peer, stream, farSide] {
        SamLoopbackStreamEnd& end = stream->end[farSide];
        // The far end may have closed by itself during the delay and must not be told twice.
        if (end.open && end.connection == peer)
            peer->noticeClosed(end);
    });
}

// Tells this client that the other side has closed. Removing the ID also discards chunks that
// deliver still has waiting.
void SamLoopbackConnection::noticeClosed(SamLoopbackStreamEnd& end)
{
    const qint32 id = end.id;
    end.open = false;
    if (!m_streams.contains(id))
        return;
    const EndRef keep = m_streams.take(id);  // `end` lives in keep.stream until we return
    m_streamOrder.removeAll(id);
    reply("STREAM CLOSED ID=" + num(id) + " RESULT=OK");
}

// Lists the streams in the order they were opened or accepted, which the map does not keep.
QList<std::shared_ptr<SamLoopbackStream>> SamLoopbackConnection::streams() const
{
    QList<std::shared_ptr<SamLoopbackStream>> result;
    for (const qint32 id : m_streamOrder)
        result.append(m_streams.value(id).stream);
    return result;
}

// Ends one side of a broken stream, dropping held bytes instead of draining them as a close does.
// The bridge's reset calls it for both ends.
void SamLoopbackConnection::noticeReset(SamLoopbackStreamEnd& end)
{
    const qint32 id = end.id;
    end.open = false;
    end.held.clear();
    end.closeWhenDrained = false;
    releaseReader(end);  // its bytes on their way are lost, so they no longer hold it up
    if (!m_streams.contains(id))
        return;
    const EndRef keep = m_streams.take(id);  // `end` lives in keep.stream until we return
    m_streamOrder.removeAll(id);
    // Deliveries still waiting for their delay look the ID up and find it gone.
    if (documented())
        reply("STREAM CLOSED RESULT=CANT_REACH_PEER ID=" + num(id) + " MESSAGE=\"Connection reset\"");
    else
        reply("STREAM CLOSED ID=" + num(id) + " RESULT=OK");
}

// ---------------------------------------------------------------------------------------
// Connection end

void SamLoopbackConnection::protocolViolation(const char* what)
{
    m_bridge->log(QStringLiteral("%1: closing control connection: %2")
                      .arg(QString::fromUtf8(m_hasSession ? m_sessionName : "-"), QLatin1String(what)));
    closeAfterOutput();
}

// The single exit for a socket that has ended. Gone is set first, so that a second call, such as
// one from the disconnected signal, returns at once and send writes nothing more.
void SamLoopbackConnection::socketGone()
{
    if (m_phase == Phase::Gone)
        return;
    m_phase = Phase::Gone;
    ++m_timeoutGeneration;
    m_input.clear();
    m_coalesced.clear();
    m_splitPending.clear();
    // Every far end hears at once that its stream is gone, newest stream first.
    for (qsizetype i = m_streamOrder.size() - 1; i >= 0; --i) {
        const EndRef ref = m_streams.take(m_streamOrder.at(i));
        if (!ref.stream)
            continue;
        ref.mine().open = false;
        SamLoopbackStreamEnd& far = ref.other();
        SamLoopbackConnection* peer = far.connection;
        // A stream to itself has both ends in this map. Calling noticeClosed for it would take
        // entries out of m_streamOrder while this loop counts through it.
        if (far.open && peer && peer != this)
            peer->noticeClosed(far);
    }
    m_streams.clear();
    m_streamOrder.clear();
    // Tests the name and not m_hasSession, because the claim exists from the start of SESSION
    // CREATE.
    if (!m_sessionName.isEmpty())
        m_bridge->releaseSession(this);
    m_hasSession = false;
    m_bridge->log(QStringLiteral("%1: control connection closed").arg(QString::fromUtf8(m_sessionName)));
    deleteLater();
}

// ---------------------------------------------------------------------------------------
// Output with fault injection

void SamLoopbackConnection::reply(const QByteArray& line)
{
    send(line + '\n');
}

// First output stage. While earlier messages still wait for their latency, a new one has to queue
// too, even if the latency is now 0; otherwise it would overtake them.
void SamLoopbackConnection::send(const QByteArray& bytes)
{
    if (m_phase == Phase::Gone)
        return;
    if (opts().replyLatencyMs <= 0 && m_pendingSends == 0)
        return coalesce(bytes);
    ++m_pendingSends;
    m_bridge->later(opts().replyLatencyMs, this, [this, bytes] {
        --m_pendingSends;
        coalesce(bytes);
    });
}

// Second stage: the first message starts the timer, and those that follow before it fires leave in
// the same write. An armed timer takes in new bytes even if coalescing has been switched off, to
// keep the order.
void SamLoopbackConnection::coalesce(const QByteArray& bytes)
{
    if (m_phase == Phase::Gone)
        return;
    if (opts().coalesceMs <= 0 && !m_coalesceArmed) {
        writeSplit(bytes);
        closeNowIfDrained();
        return;
    }
    m_coalesced.append(bytes);
    if (m_coalesceArmed)
        return;
    m_coalesceArmed = true;
    m_bridge->later(opts().coalesceMs, this, [this] {
        m_coalesceArmed = false;
        if (m_phase == Phase::Gone)
            return;
        const QByteArray all = std::exchange(m_coalesced, QByteArray());
        writeSplit(all);
        closeNowIfDrained();
    });
}

// Third stage. While chunks are still going out, new bytes join the end of the queue instead of
// being written past them.
void SamLoopbackConnection::writeSplit(const QByteArray& bytes)
{
    if (opts().splitWritesMax <= 0 && !m_splitRunning) {
        m_socket->write(bytes);
        return;
    }
    m_splitPending.append(bytes);
    if (!m_splitRunning)
        writeNextChunk();
}

void SamLoopbackConnection::writeNextChunk()
{
    if (m_phase == Phase::Gone)
        return;
    if (m_splitPending.isEmpty()) {
        // Reached one gap after the last chunk. Until then m_splitRunning stays set, so bytes that
        // come during the gap are queued in order.
        m_splitRunning = false;
        closeNowIfDrained();
        return;
    }
    m_splitRunning = true;
    const int most = qMax(1, opts().splitWritesMax);
    // bounded(most) gives 0 to most-1, so a maximum of 4 writes 1 to 4 bytes, and never zero,
    // which would stall the queue.
    const qsizetype n = qMin<qsizetype>(m_splitPending.size(), 1 + m_bridge->random()->bounded(most));
    m_socket->write(m_splitPending.left(n));
    // Pushes the chunk to the system now; left in Qt's buffer it could be joined with the next
    // one.
    m_socket->flush();
    m_splitPending.remove(0, n);
    m_bridge->later(opts().splitGapMs, this, [this] { writeNextChunk(); });
}

// Starts an orderly end: input stops, but replies already given still pass through the output
// stages. Those stages try the close again as they empty, and the timer covers the case where
// nothing is left to write.
void SamLoopbackConnection::closeAfterOutput()
{
    if (m_phase == Phase::Gone)
        return;
    m_phase = Phase::Closing;  // read nothing more
    m_closeWanted = true;
    // Replies still waiting for their latency go out first.
    m_bridge->later(m_pendingSends > 0 ? opts().replyLatencyMs : 0, this, [this] { closeNowIfDrained(); });
}

// Closes only when a close is wanted and no output stage holds bytes. It is called from several
// places and simply returns when it is too early.
void SamLoopbackConnection::closeNowIfDrained()
{
    if (!m_closeWanted || m_phase == Phase::Gone || !outputIdle() || m_coalesceArmed || m_splitRunning)
        return;
    m_socket->disconnectFromHost();  // writes what is buffered, then closes
    // With nothing left to write the socket can be closed already at this point. If its signal has
    // run socketGone before, this call changes nothing.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        socketGone();
}
