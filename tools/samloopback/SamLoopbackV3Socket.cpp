/*
 * Plays the bridge's side of a SAM 3 socket after HELLO, where one object becomes either a
 * session's control socket or one end of a stream. Lines are cut from m_input and dispatched until
 * a command fixes that role. STREAM CONNECT and STREAM ACCEPT need a session that is already up,
 * and the accepting session's object joins one socket of each kind into a pair. From then on
 * forward() carries raw bytes between the two, directly or through a SamLoopbackLink. Closing goes
 * through socketGone(), which acts once per object, and a control socket takes its stream sockets
 * along.
 */
#include "SamLoopbackV3Socket.h"

#include "SamLoopbackLink.h"
#include "SamLoopbackWire.h"

#include <QTcpSocket>

#include <utility>

using SamLoopbackWire::Command;

namespace {

constexpr qsizetype kMaxLineLength = 64 * 1024;
// A pipe stops reading its own client while its peer has this much unwritten.
constexpr qint64 kPipeHighWater = 256 * 1024;

// Versions are held in tenths, so 31 becomes "3.1".
QByteArray versionText(int tenths)
{
    return QByteArray::number(tenths / 10) + '.' + QByteArray::number(tenths % 10);
}

// A command without SIGNATURE_TYPE counts as DSA, so only a type that is given and differs is
// turned down.
bool dsaSignature(const Command& cmd)
{
    const QByteArray type = cmd.value("SIGNATURE_TYPE");
    return !cmd.has("SIGNATURE_TYPE") || type == "0" || type == "DSA_SHA1";
}

}  // namespace

// rest holds what the client sent behind its HELLO line. It starts out in m_input, because no
// readyRead would announce those bytes again.
SamLoopbackV3Socket::SamLoopbackV3Socket(QTcpSocket* socket, SamLoopbackBridge* bridge, int version,
                                         const QByteArray& rest)
    : QObject(bridge), m_bridge(bridge), m_socket(socket), m_version(version), m_input(rest)
{
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &SamLoopbackV3Socket::readInput);
    connect(m_socket, &QTcpSocket::disconnected, this, &SamLoopbackV3Socket::socketGone);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // When the remote side closes, Qt emits disconnected as well, and that signal does the
        // cleanup. Other errors may come without it, so they end the object here.
        if (error != QAbstractSocket::RemoteHostClosedError)
            socketGone();
    });
    // Our client read something: the peer may go on reading its own.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_mode == Mode::Pipe && m_peer)
            m_peer->forward();
    });
    reply("HELLO REPLY RESULT=OK VERSION=" + versionText(version));
    if (!m_input.isEmpty())
        m_bridge->later(0, this, [this] { processInput(); });
}

SamLoopbackV3Socket::~SamLoopbackV3Socket()
{
    // The socket is a child and is destroyed after this destructor has run. If it is still
    // connected it emits signals while closing, which must not reach a half-destroyed object.
    m_socket->disconnect(this);
}

void SamLoopbackV3Socket::abort()
{
    if (m_mode == Mode::Gone)
        return;
    m_bridge->log(QStringLiteral("%1: SAM 3 control socket dropped").arg(QString::fromUtf8(m_id)));
    // This usually emits disconnected and so runs socketGone() at once. The call below then finds
    // Mode::Gone and returns; it matters when the socket was already unconnected and emitted
    // nothing.
    m_socket->abort();
    socketGone();
}

// ---------------------------------------------------------------------------------------
// Input

void SamLoopbackV3Socket::readInput()
{
    if (m_mode == Mode::Gone)
        return;
    // In a pipe the bytes stay in the socket until forward() takes them. Reading them all here
    // would empty Qt's bounded buffer and defeat the back-pressure towards the client.
    if (m_mode == Mode::Pipe) {
        forward();
        return;
    }
    m_input.append(m_socket->readAll());
    processInput();
}

void SamLoopbackV3Socket::processInput()
{
    // A stream socket reads no further commands; whatever its client sends early waits in
    // m_input until the stream is paired.
    while (m_mode == Mode::Commands || m_mode == Mode::Control) {
        // Commands behind a SESSION CREATE wait in m_input. The timer in sessionCreate() calls
        // this method again once the session is up.
        if (m_sessionPending)
            return;
        const qsizetype newline = m_input.indexOf('\n');
        if (newline < 0) {
            // Only a line that has not ended yet is measured, which keeps a client that never
            // sends a newline from growing m_input without bound.
            if (m_input.size() > kMaxLineLength) {
                m_bridge->log(QStringLiteral("SAM 3: command line too long, closing"));
                closeSoon();
            }
            return;
        }
        const QByteArray line = m_input.left(newline);
        // The line must leave m_input before it is handled. A STREAM ACCEPT can be paired at once,
        // and forward() then sends whatever is left in m_input to the peer as stream data.
        m_input.remove(0, newline + 1);
        if (!SamLoopbackWire::isBlank(line))
            handleCommand(line);
    }
}

// Chooses by domain and opcode. STREAM commands count only while the socket has no role, so one on
// a control socket falls through to the end and closes it, as an unknown command does.
void SamLoopbackV3Socket::handleCommand(const QByteArray& line)
{
    const Command cmd = SamLoopbackWire::parseCommand(line);
    m_bridge->log(QStringLiteral("v3 %1> %2 %3")
                      .arg(QString::fromUtf8(m_id.isEmpty() ? QByteArray("-") : m_id),
                           QString::fromLatin1(cmd.domain), QString::fromLatin1(cmd.opcode)));
    if (cmd.domain == "SESSION" && cmd.opcode == "CREATE")
        return sessionCreate(line);
    if (cmd.domain == "DEST" && cmd.opcode == "GENERATE")
        return destGenerate(line);
    if (cmd.domain == "NAMING" && cmd.opcode == "LOOKUP")
        return namingLookup(line);
    if (cmd.domain == "STREAM" && m_mode == Mode::Commands) {
        if (cmd.opcode == "CONNECT")
            return streamConnect(line);
        if (cmd.opcode == "ACCEPT")
            return streamAccept(line);
    }
    m_bridge->log(QStringLiteral("SAM 3: unexpected command, closing"));
    closeSoon();
}

// ---------------------------------------------------------------------------------------
// Commands

void SamLoopbackV3Socket::sessionCreate(const QByteArray& line)
{
    static const QByteArray status = "SESSION STATUS RESULT=";
    const Command cmd = SamLoopbackWire::parseCommand(line);
    // Like the other refusals here, this leaves the socket open and its mode unchanged, so the
    // client may send further commands.
    if (m_mode == Mode::Control || m_sessionPending)
        return reply(status + "I2P_ERROR MESSAGE=\"Session already exists\"");
    if (cmd.value("STYLE") != "STREAM")
        return reply(status + "I2P_ERROR MESSAGE=\"Unrecognized SESSION STYLE\"");
    const QByteArray id = cmd.value("ID");
    if (id.isEmpty())
        return reply(status + "I2P_ERROR MESSAGE=\"ID not specified\"");
    if (m_bridge->v3IdInUse(id))
        return reply(status + "DUPLICATED_ID");
    const QByteArray key = cmd.value("DESTINATION");
    if (key.isEmpty())
        return reply(status + "I2P_ERROR MESSAGE=\"DESTINATION not specified\"");
    if (key == "TRANSIENT") {
        if (!dsaSignature(cmd))
            return reply(status + "I2P_ERROR MESSAGE=\"SIGNATURE_TYPE " + cmd.value("SIGNATURE_TYPE") +
                         " unsupported\"");
        m_privateKey = SamLoopbackWire::newPrivateKey(m_bridge->random());
    } else {
        m_privateKey = key;
    }
    // Both a fresh and a given key pass through here. An empty result means that no destination
    // could be taken from the key, and the stored key is cleared again so a refused attempt leaves
    // nothing behind.
    m_destination = SamLoopbackWire::publicOf(m_privateKey);
    if (m_destination.isEmpty()) {
        m_privateKey.clear();
        return reply(status + "INVALID_KEY");
    }
    if (m_bridge->v3DestinationInUse(m_destination)) {
        m_privateKey.clear();
        m_destination.clear();
        return reply(status +
                     "I2P_ERROR MESSAGE=\"Error creating I2PSocketManager: [SAM TCP Client(CLOSED)]: Failed to "
                     "build tunnels - Disconnected from router while waiting for tunnels: duplicate destination\"");
    }
    m_id = id;
    m_sessionPending = true;
    m_mode = Mode::Control;
    // The ID, destination and mode are set before the claim. The session can be looked up from
    // here on although it is not up yet, which is why connects and accepts also test
    // m_sessionPending.
    m_bridge->claimV3Session(this);
    m_bridge->later(opts().sessionCreateDelayMs, this, [this] {
        m_sessionPending = false;
        reply("SESSION STATUS RESULT=OK DESTINATION=" + m_privateKey);
        const int dropAfter = m_bridge->randomSpanMs(opts().sessionDropMeanMs);
        // A negative span means that this session is not dropped at random. The timer tests the
        // mode again, since the session may have ended by then.
        if (dropAfter >= 0)
            m_bridge->later(dropAfter, this, [this] {
                if (m_mode == Mode::Control)
                    abort();
            });
        processInput();
    });
}

void SamLoopbackV3Socket::destGenerate(const QByteArray& line)
{
    const Command cmd = SamLoopbackWire::parseCommand(line);
    // Unlike in sessionCreate(), an unsupported signature type here costs the client its socket:
    // the error line goes out, then the connection closes.
    if (!dsaSignature(cmd)) {
        reply("DEST REPLY RESULT=I2P_ERROR MESSAGE=\"SIGNATURE_TYPE " + cmd.value("SIGNATURE_TYPE") +
              " unsupported\"");
        return closeSoon();
    }
    const QByteArray key = SamLoopbackWire::newPrivateKey(m_bridge->random());
    reply("DEST REPLY PUB=" + SamLoopbackWire::publicOf(key) + " PRIV=" + key);
}

void SamLoopbackV3Socket::namingLookup(const QByteArray& line)
{
    static const QByteArray head = "NAMING REPLY RESULT=";
    const QByteArray name = SamLoopbackWire::parseCommand(line).value("NAME");
    if (name.isEmpty())
        return reply(head + "KEY_NOT_FOUND NAME=\"\" MESSAGE=\"Must specify NAME\"");
    // ME stands for the session of this very socket, so it has an answer only on a control socket
    // whose session is up.
    if (name == "ME") {
        if (m_mode != Mode::Control || m_sessionPending)
            return closeSoon();  // the Java router hangs up without a word
        return reply(head + "OK NAME=ME VALUE=" + m_destination);
    }
    // A full destination is its own answer and is echoed as the value. Other names are reported as
    // not found.
    if (SamLoopbackWire::isValidDestination(name))
        return reply(head + "OK NAME=" + name + " VALUE=" + name);
    reply(head + "KEY_NOT_FOUND NAME=" + SamLoopbackWire::quoted(name));
}

void SamLoopbackV3Socket::streamConnect(const QByteArray& line)
{
    const Command cmd = SamLoopbackWire::parseCommand(line);
    SamLoopbackV3Socket* session = m_bridge->v3Session(cmd.value("ID"));
    // A session still being created is treated like an unknown ID, so a client has to wait for its
    // SESSION STATUS before it opens streams.
    if (!session || session->m_sessionPending)
        return refuse("STREAM STATUS RESULT=INVALID_ID MESSAGE=\"STREAM SESSION ID " + cmd.value("ID") +
                      " does not exist\"");
    const QByteArray target = cmd.value("DESTINATION");
    if (!SamLoopbackWire::isValidDestination(target))
        return refuse("STREAM STATUS RESULT=INVALID_KEY");
    m_silent = cmd.value("SILENT") == "true";
    // Leaving Mode::Commands stops the loop in processInput(). Whatever follows the CONNECT line
    // is stream data and stays in m_input until pair().
    m_mode = Mode::Connecting;
    m_session = session;
    // Entries of destroyed sockets have turned null. Clearing them whenever a socket joins keeps
    // the list from growing with each stream the session ever had.
    session->m_members.removeAll(nullptr);
    session->m_members.append(this);
    int delay = m_bridge->connectHoldMs(target);
    const bool live = m_bridge->v3SessionFor(target);
    // The parts add up: a hold of 200 ms and a connect time of 300 ms resolve after 500 ms. A
    // target without a session waits the unreachable delay in place of the connect time.
    delay += live ? m_bridge->connectTimeMs() : opts().unreachableDelayMs;
    // Drawn now and kept until the timer fires. The draw is made only for a live target, since an
    // unreachable one fails anyway.
    m_connectFails = live && m_bridge->connectFails();
    // A timer of this socket alone: a connect held back holds up nothing else.
    m_bridge->later(delay, this, [this, target] { resolveConnect(target); });
}

void SamLoopbackV3Socket::resolveConnect(const QByteArray& target)
{
    if (m_mode != Mode::Connecting)
        return;
    // Looked up afresh, because the target's session may have ended or appeared during the delay.
    // The state at this moment decides, except that the delay and the drawn failure were fixed
    // when the command came.
    SamLoopbackV3Socket* peerSession = m_bridge->v3SessionFor(target);
    if (m_connectFails && peerSession)
        return refuse("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Connection failed\"");
    if (!peerSession || peerSession->m_sessionPending) {
        const QByteArray message = opts().unreachableResult == "TIMEOUT" ? QByteArray() : " MESSAGE=\"Connection failed\"";
        return refuse("STREAM STATUS RESULT=" + opts().unreachableResult + message);
    }
    peerSession->offerIncoming(this);
}

void SamLoopbackV3Socket::streamAccept(const QByteArray& line)
{
    const Command cmd = SamLoopbackWire::parseCommand(line);
    SamLoopbackV3Socket* session = m_bridge->v3Session(cmd.value("ID"));
    if (!session || session->m_sessionPending)
        return refuse("STREAM STATUS RESULT=INVALID_ID MESSAGE=\"STREAM SESSION ID " + cmd.value("ID") +
                      " does not exist\"");
    m_silent = cmd.value("SILENT") == "true";
    m_mode = Mode::Accepting;
    m_session = session;
    session->m_members.removeAll(nullptr);
    session->m_members.append(this);
    // Set by the first ACCEPT and not cleared between accepts. It lets offerIncoming() hold a
    // stream that arrives while the client is between two ACCEPTs instead of resetting it.
    session->m_everAccepted = true;
    // Written before any pairing, so the client sees this status line ahead of the line with the
    // caller's destination that pair() sends.
    if (!m_silent)
        reply("STREAM STATUS RESULT=OK");
    // The oldest stream still waiting for an ACCEPT gets this one.
    while (!session->m_waiting.isEmpty()) {
        QPointer<SamLoopbackV3Socket> connector = session->m_waiting.takeFirst();
        // A connector may have closed or been refused while it waited. Such entries are dropped
        // and the search goes on with the next oldest.
        if (connector && connector->m_mode == Mode::Connecting)
            return session->pair(this, connector);
    }
    session->m_accepts.append(this);
}

void SamLoopbackV3Socket::refuse(const QByteArray& line)
{
    reply(line);
    closeSoon();
}

// ---------------------------------------------------------------------------------------
// Pairing (on the accepting session's control socket)

void SamLoopbackV3Socket::offerIncoming(SamLoopbackV3Socket* connector)
{
    while (!m_accepts.isEmpty()) {
        QPointer<SamLoopbackV3Socket> acceptor = m_accepts.takeFirst();
        if (acceptor && acceptor->m_mode == Mode::Accepting)
            return pair(acceptor, connector);
    }
    if (!m_everAccepted)
        return connector->refuse("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Connection reset\"");
    m_waiting.append(connector);
    QPointer<SamLoopbackV3Socket> waiting(connector);
    m_bridge->later(opts().acceptWaitMs, connector, [this, waiting] {
        // A connector that was paired in time is in Mode::Pipe by now and is left alone.
        if (waiting && waiting->m_mode == Mode::Connecting) {
            m_waiting.removeAll(waiting);
            waiting->refuse("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Connection reset\"");
        }
    });
}

void SamLoopbackV3Socket::pair(SamLoopbackV3Socket* acceptor, SamLoopbackV3Socket* connector)
{
    if (!connector->m_session) {
        connector->closeSoon();
        return;
    }
    // Both modes change before any byte moves, because forward() does nothing unless both ends are
    // pipes.
    acceptor->m_mode = Mode::Pipe;
    connector->m_mode = Mode::Pipe;
    // Qt stops reading from the kernel once this much waits: TCP pushes back on the sender.
    acceptor->m_socket->setReadBufferSize(kPipeHighWater);
    connector->m_socket->setReadBufferSize(kPipeHighWater);
    if (opts().streamReadDelayMs > 0) {
        // A slow reader: Qt holds two reads at most, so the next one is full when it is due.
        // The kernel's receive buffer keeps its size: shrunk below one segment (64 KiB on
        // loopback) TCP sends a window update only on its delayed-ACK timer, and the stream
        // crawls at one read per ~100 ms whatever the delay says.
        for (SamLoopbackV3Socket* end : {acceptor, connector})
            end->m_socket->setReadBufferSize(2 * qint64(qMax(1, opts().streamReadSize)));
    }
    acceptor->m_peer = connector;
    connector->m_peer = acceptor;
    // Each end owns the link for what its own client sends. Without an imitated network the
    // pointer is null, and forward() then writes directly or after a plain delay.
    acceptor->m_link = m_bridge->newLink();
    connector->m_link = m_bridge->newLink();
    const QPointer<SamLoopbackV3Socket> peerOfConnector(acceptor);
    m_bridge->scheduleRandomReset(connector, [connector, peerOfConnector] {
        // The reset was planned for this pairing. If either end has gone or been unpaired since,
        // there is nothing left to reset.
        if (peerOfConnector && connector->pipePeer() == peerOfConnector) {
            connector->m_bridge->log(QStringLiteral("v3: a stream is reset at random"));
            connector->resetPipe();
        }
    });
    // These lines go out before the forward() calls below, so a client reads its status or the
    // caller's destination first and stream data after it. A silent end gets data only.
    if (!acceptor->m_silent) {
        QByteArray line = connector->m_session->m_destination;
        if (acceptor->m_version >= 32)
            line += " FROM_PORT=0 TO_PORT=0";
        acceptor->reply(line);
    }
    if (!connector->m_silent)
        connector->reply("STREAM STATUS RESULT=OK");
    m_bridge->log(QStringLiteral("v3 %1: stream from %2").arg(QString::fromUtf8(m_id),
                                                             QString::fromUtf8(connector->m_session->m_id)));
    // Bytes either client sent before the pairing, in order.
    acceptor->forward();
    connector->forward();
}

// ---------------------------------------------------------------------------------------
// Pipe

void SamLoopbackV3Socket::forward()
{
    // Moves bytes from this end's client to the peer until something blocks. Each early return
    // relies on a later call to go on: readyRead for new input, the peer's bytesWritten for a full
    // output, the timer for a slow read, and an arrival in transmit() for a full window.
    if (m_mode != Mode::Pipe || !m_peer || m_peer->m_mode != Mode::Pipe)
        return;
    QTcpSocket* out = m_peer->m_socket;
    // TCP's own back-pressure: read no more while the peer's client does not read.
    if (out->bytesToWrite() > kPipeHighWater)
        return;
    const int readDelay = opts().streamReadDelayMs;
    if (readDelay > 0 && m_readPaused)
        return;
    const qint64 readSize = readDelay > 0 ? qMax(1, opts().streamReadSize) : kPipeHighWater;
    const qint64 stallAfter = opts().streamStallAfterBytes;
    const qint64 window = m_link ? qint64(opts().streamWindow) : 0;
    while (out->bytesToWrite() <= kPipeHighWater) {
        // The count is tested before a read, so the last read may overshoot: with a limit of 1000
        // and reads of 600, the stream stalls after 1200 bytes. Nothing here lowers the count, so
        // the stall lasts.
        if (stallAfter > 0 && m_forwarded >= stallAfter)
            return;
        qint64 room = readSize;
        if (window > 0) {
            // The network holds no more: read on once some of it has arrived.
            room = qMin(room, window - m_link->inFlight);
            if (room <= 0)
                return;
        }
        // Bytes that came before the pairing are older than anything still in the socket, so they
        // go first.
        QByteArray bytes = std::exchange(m_input, QByteArray());
        bytes.append(m_socket->read(room));
        if (bytes.isEmpty())
            return;
        m_forwarded += bytes.size();
        if (readDelay > 0) {
            // One read per turn: the flag blocks calls from other signals until the timer clears
            // it, and the check at the end of the loop stops this pass.
            m_bridge->countSlowRead(bytes.size());
            m_readPaused = true;
            m_bridge->later(m_bridge->nextSlowRead(m_readDue, readDelay), this, [this] {
                m_readPaused = false;
                if (m_mode == Mode::Pipe && m_input.isEmpty() && m_socket->bytesAvailable() == 0)
                    m_bridge->countEmptyTurn();  // the next read waits for the client
                forward();
            });
        }
        // The link adds deliveryDelayMs itself in transmit(), so the delayed write further down
        // serves only streams without a link.
        if (m_link) {
            transmit(bytes);
        } else if (opts().deliveryDelayMs <= 0) {
            out->write(bytes);
        } else {
            QPointer<SamLoopbackV3Socket> peer(m_peer);
            m_bridge->later(opts().deliveryDelayMs, peer, [peer, bytes] {
                if (peer && peer->m_mode == Mode::Pipe)
                    peer->m_socket->write(bytes);
            });
        }
        if (m_readPaused)
            return;
    }
}

void SamLoopbackV3Socket::transmit(const QByteArray& bytes)
{
    // Under a rate cap 10000 bytes cross as pieces of 4096, 4096 and 1808, each with its own
    // arrival time. Otherwise the whole read arrives at once.
    const qint64 piece = opts().streamRateLimit > 0 ? SamLoopbackLink::PieceSize : qint64(bytes.size());
    const QPointer<SamLoopbackV3Socket> self(this);
    const QPointer<SamLoopbackV3Socket> peer(m_peer);
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QByteArray part = bytes.mid(at, piece);
        const qint64 now = m_bridge->now();
        // The link never returns an earlier time than before and the added delay is the same for
        // all pieces, so they keep their order.
        const qint64 arrives = m_link->arrival(now, part.size()) + opts().deliveryDelayMs;
        m_link->inFlight += part.size();
        m_bridge->noteInFlight(m_link->inFlight);
        m_bridge->later(int(arrives - now), peer, [self, peer, part, now] {
            // A piece that arrives after the peer left the pipe is dropped, yet it still leaves
            // the in-flight count below.
            if (peer->m_mode == Mode::Pipe) {
                peer->m_socket->write(part);
                peer->m_bridge->noteDelivery(part.size(), int(peer->m_bridge->now() - now));
            }
            if (self && self->m_link) {
                // The count goes down before forward() is called, which may have stopped because
                // the window was full and now finds room.
                self->m_link->inFlight -= part.size();
                self->forward();
            }
        });
    }
}

// ---------------------------------------------------------------------------------------
// Fault injection

QList<SamLoopbackV3Socket*> SamLoopbackV3Socket::pipes() const
{
    QList<SamLoopbackV3Socket*> result;
    // Sockets still connecting or accepting are members too; the test for a pipe peer leaves them
    // out.
    for (const QPointer<SamLoopbackV3Socket>& member : m_members)
        if (member && member->pipePeer())
            result.append(member);
    return result;
}

void SamLoopbackV3Socket::resetPipe()
{
    SamLoopbackV3Socket* peer = pipePeer();
    if (!peer)
        return;
    // Unpaired first, so neither end hands its last bytes to the other on the way out.
    m_peer = nullptr;
    peer->m_peer = nullptr;
    for (SamLoopbackV3Socket* end : {this, peer}) {
        // Bytes still crossing a link are lost as well: both ends are in Mode::Gone when they
        // arrive, and transmit() writes only to a pipe.
        end->m_input.clear();
        end->socketGone();
    }
}

// ---------------------------------------------------------------------------------------
// Output and the end

void SamLoopbackV3Socket::reply(const QByteArray& line)
{
    if (m_mode == Mode::Gone)
        return;
    m_socket->write(line + '\n');
}

void SamLoopbackV3Socket::closeSoon()
{
    if (m_mode == Mode::Gone)
        return;
    // Closing is orderly, so a reply written just before, as in refuse(), still reaches the
    // client.
    socketGone();
}

void SamLoopbackV3Socket::socketGone()
{
    if (m_mode == Mode::Gone)
        return;
    // The steps below depend on the role the socket had, which is overwritten before they run.
    const Mode was = m_mode;
    if (was == Mode::Pipe && m_peer && m_peer->m_mode == Mode::Pipe) {
        // What our client sent last reaches the peer before its EOF.
        const QByteArray last = std::exchange(m_input, QByteArray()) + m_socket->readAll();
        if (!last.isEmpty() && m_link)
            transmit(last);
        else if (!last.isEmpty() && opts().deliveryDelayMs <= 0)
            m_peer->m_socket->write(last);
    }
    // Set before disconnecting, because disconnectFromHost() can emit disconnected at once and
    // lead back into this method, which then returns at the top.
    m_mode = Mode::Gone;
    m_input.clear();
    m_socket->disconnectFromHost();  // what was written still goes out
    if (was == Mode::Control) {
        // The session ends: every socket of it, and the far end of each of its streams.
        m_bridge->releaseV3Session(this);
        // The streams go with the session, but what their clients wrote last and is still on
        // its way (an offline notice written just before the session's end) crosses first.
        const auto members = m_members;
        // Each stream socket closes through its own socketGone(), which in turn closes its far
        // end.
        for (const QPointer<SamLoopbackV3Socket>& member : members)
            if (member)
                m_bridge->later(SessionEndGraceMs, member, [member] { member->closeSoon(); });
        m_bridge->log(QStringLiteral("v3 %1: session closed").arg(QString::fromUtf8(m_id)));
    }
    if (m_peer) {
        SamLoopbackV3Socket* peer = m_peer;
        m_peer = nullptr;
        // Both sides are unlinked before the peer closes, so its own socketGone() does not turn
        // back to this one. The peer stays in Mode::Pipe for now and can still receive what is on
        // its way.
        peer->m_peer = nullptr;
        // Data the peer's client has not read yet is handed over before its EOF; through the
        // imitated network the EOF comes after the last bytes on their way.
        int closeAfter = opts().deliveryDelayMs;
        // Covers the last bytes handed to transmit() above too. If the link drains in 80 ms and
        // deliveryDelayMs is 20, the peer closes after 100 ms.
        if (m_link)
            closeAfter = int(m_link->drained(m_bridge->now()) - m_bridge->now()) + opts().deliveryDelayMs;
        if (closeAfter <= 0)
            peer->closeSoon();
        else
            m_bridge->later(closeAfter, peer, [peer] { peer->closeSoon(); });
    }
    // A socket that is already unconnected will not emit disconnected again, so waiting for the
    // signal would keep the object alive.
    if (m_socket->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
    } else {
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        // Written data may never drain if the client has stopped reading, so the object goes after
        // 30 seconds at the latest. A second deleteLater() does no harm.
        m_bridge->later(30000, this, [this] { deleteLater(); });
    }
}
