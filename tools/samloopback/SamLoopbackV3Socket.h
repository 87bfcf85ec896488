#pragma once

#include "SamLoopbackBridge.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class QTcpSocket;
class SamLoopbackLink;

// One client socket speaking SAM 3.x, as the Java router's bridge answers it: after HELLO it
// carries commands (SESSION CREATE, DEST GENERATE, NAMING LOOKUP); a socket with a session is
// that session's control socket; a socket that sends STREAM CONNECT or STREAM ACCEPT becomes
// one stream and, once paired, a plain byte pipe to its peer socket.
//
// A session that has never had a STREAM ACCEPT refuses incoming streams at once; once it has,
// a stream with no ACCEPT pending waits up to Options::acceptWaitMs for one, then is refused.
// Closing a session's control socket closes every socket of that session and their peers.
// Takes over a socket whose HELLO SamLoopbackConnection has read; deletes itself once the
// socket is gone.
class SamLoopbackV3Socket : public QObject
{
    Q_OBJECT

public:
    // How long a session's streams outlive its end, for the bytes still on their way.
    static constexpr int SessionEndGraceMs = 50;

    // version: the negotiated version in tenths (30..33); rest: bytes read after the HELLO.
    SamLoopbackV3Socket(QTcpSocket* socket, SamLoopbackBridge* bridge, int version, const QByteArray& rest);
    ~SamLoopbackV3Socket() override;

    QByteArray sessionId() const { return m_id; }
    QByteArray destination() const { return m_destination; }
    void abort();
    // Stream sockets only: the peer socket of a paired stream (null otherwise).
    SamLoopbackV3Socket* pipePeer() const { return m_mode == Mode::Pipe ? m_peer.data() : nullptr; }
    // Control sockets only: the session's stream sockets now paired.
    QList<SamLoopbackV3Socket*> pipes() const;
    // Closes both sockets of a paired stream at once, dropping what is still on its way.
    void resetPipe();

private:
    enum class Mode { Commands, Control, Connecting, Accepting, Pipe, Gone };

    const SamLoopbackBridge::Options& opts() const { return m_bridge->options(); }

    void readInput();
    void processInput();
    void handleCommand(const QByteArray& line);
    void sessionCreate(const QByteArray& line);
    void destGenerate(const QByteArray& line);
    void namingLookup(const QByteArray& line);
    void streamConnect(const QByteArray& line);
    void streamAccept(const QByteArray& line);
    void resolveConnect(const QByteArray& target);
    void refuse(const QByteArray& reply);

    // --- on a session's control socket ---
    void offerIncoming(SamLoopbackV3Socket* connector);
    void pair(SamLoopbackV3Socket* acceptor, SamLoopbackV3Socket* connector);

    void forward();
    void transmit(const QByteArray& bytes);  // through m_link to the peer
    void reply(const QByteArray& line);
    void closeSoon();
    void socketGone();

    SamLoopbackBridge* m_bridge;
    QTcpSocket* m_socket;
    int m_version;
    Mode m_mode = Mode::Commands;
    QByteArray m_input;
    bool m_silent = false;

    // Control socket: the session.
    QByteArray m_id;
    QByteArray m_destination;
    QByteArray m_privateKey;
    bool m_sessionPending = false;
    bool m_everAccepted = false;
    QList<QPointer<SamLoopbackV3Socket>> m_accepts;   // pending STREAM ACCEPTs, oldest first
    QList<QPointer<SamLoopbackV3Socket>> m_waiting;   // incoming streams waiting for an ACCEPT
    QList<QPointer<SamLoopbackV3Socket>> m_members;   // every stream socket of the session

    // Stream socket.
    QPointer<SamLoopbackV3Socket> m_session;
    QPointer<SamLoopbackV3Socket> m_peer;
    bool m_readPaused = false;  // slow reads: the next read is not due yet
    qint64 m_readDue = -1;      // slow reads: when the last one was due (bridge clock)
    qint64 m_forwarded = 0;     // bytes read from our client while a pipe
    std::unique_ptr<SamLoopbackLink> m_link;  // towards the peer, when the network is imitated
    bool m_connectFails = false;              // drawn when the connect came
};
