// The loopback bridge's SAM 3 side, driven by plain sockets and checked against what the Java
// router's bridge was recorded to send (one socket per stream, STATUS without an ID, the
// acceptor's destination line, EOF on close).

#include "SamLoopbackBridge.h"
#include "SamLoopbackLink.h"

#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using Versions = SamLoopbackBridge::Versions;
using Behaviour = SamLoopbackBridge::Behaviour;
// Both enums travel through the test tables as column types, and QFETCH and addColumn need them
// known to the meta-type system. The macro specialises a Qt template, so it has to stay at global
// scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(SamLoopbackBridge::Versions)
Q_DECLARE_METATYPE(SamLoopbackBridge::Behaviour)

namespace {

// MIN equal to MAX pins the version, so the reply has one possible form and streamSocket() can
// compare it whole. The trailing newline lets a command be appended and sent in the same write,
// without waiting for the reply.
const QByteArray kHello = "HELLO VERSION MIN=3.1 MAX=3.1\n";

// A socket whose input piles up in a buffer while the event loop turns. line() and bytes() turn
// the loop themselves and take from the front of that buffer, so text lines and raw payload can be
// read one after the other from the same connection. The signal handlers hold the object's
// address, which is why clients that change owner are kept behind unique_ptr.
class Client
{
public:
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { buffer += socket.readAll(); });
        // The flag records the end of a connection that had been made. What arrived before the end
        // stays in the buffer and can still be read.
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        // Connecting finishes later, in the event loop. Bytes written before that wait in the
        // socket's own buffer, so callers may write straight after construction.
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void write(const QByteArray& bytes) { socket.write(bytes); }

    // Returns the next line without its newline and leaves what follows in place: a buffer of
    // "a\nbc" gives "a" and keeps "bc". When no newline comes in time the result is "<timeout>",
    // which makes the caller's comparison fail with a readable value, and the buffer is left as it
    // was.
    QByteArray line(int timeoutMs = 3000)
    {
        if (!QTest::qWaitFor([this] { return buffer.contains('\n'); }, timeoutMs))
            return "<timeout>";
        const qsizetype at = buffer.indexOf('\n');
        const QByteArray result = buffer.left(at);
        buffer.remove(0, at + 1);
        return result;
    }

    // Returns exactly n bytes whatever they contain, newlines included, and keeps any surplus for
    // the next read. On a timeout the shorter input stays in the buffer.
    QByteArray bytes(qsizetype n, int timeoutMs = 3000)
    {
        if (!QTest::qWaitFor([&] { return buffer.size() >= n; }, timeoutMs))
            return "<timeout>";
        const QByteArray result = buffer.left(n);
        buffer.remove(0, n);
        return result;
    }

    bool waitClosed(int timeoutMs = 3000) { return QTest::qWaitFor([this] { return closed; }, timeoutMs); }

    QTcpSocket socket;
    QByteArray buffer;
    bool closed = false;
};

// A session on its own control socket.
struct Session
{
    // The session lives as long as this connection: destroying the Session closes the socket and
    // the bridge then ends the session. Tests therefore keep their Session objects in scope even
    // when they use nothing but the destination.
    std::unique_ptr<Client> control;
    QByteArray id;
    QByteArray destination;
    QByteArray privateKey;
};

// Sends greeting, creation and lookup in one write and then reads the three replies in that order.
// The replies are not compared here; the fixed prefixes are cut off by length, so the keys are
// right only if both requests were granted.
Session openSession(quint16 port, const QByteArray& id)
{
    Session s;
    s.id = id;
    s.control = std::make_unique<Client>(port);
    s.control->write(kHello + "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT\nNAMING LOOKUP NAME=ME\n");
    s.control->line();
    s.privateKey = s.control->line().mid(qstrlen("SESSION STATUS RESULT=OK DESTINATION="));
    s.destination = s.control->line().mid(qstrlen("NAMING REPLY RESULT=OK NAME=ME VALUE="));
    return s;
}

// Opens a fresh connection for one stream command, given without its newline. Just the greeting's
// reply is consumed here: the STREAM STATUS line is still to be read by the caller. A greeting
// answered in any other way gives a null pointer.
std::unique_ptr<Client> streamSocket(quint16 port, const QByteArray& command)
{
    auto c = std::make_unique<Client>(port);
    c->write(kHello + command + '\n');
    if (c->line() != "HELLO REPLY RESULT=OK VERSION=3.1")
        return nullptr;
    return c;
}

// Takes the options by value and overrides unreachableDelayMs for every test, whatever the caller
// put there. A bridge that cannot listen aborts the whole run, since no test could say anything
// useful without it.
std::unique_ptr<SamLoopbackBridge> startBridge(SamLoopbackBridge::Options options = {})
{
    options.unreachableDelayMs = 200;
    auto bridge = std::make_unique<SamLoopbackBridge>(options);
    if (!bridge->start())
        qFatal("loopback bridge does not listen: %s", qPrintable(bridge->errorString()));
    return bridge;
}

} // namespace

// Qt Test calls a slot named x_data first and then runs x once for each row it added. Each run
// starts a bridge of its own and asks it for the port, so sessions, names and counters do not
// carry over from one row to the next.
class tst_SamLoopback3 : public QObject
{
    Q_OBJECT

private slots:
    void hello_data();
    void hello();
    void sessionsAndKeys();
    void streamIsAPlainPipe();
    void connectWithoutPendingAccept_data();
    void connectWithoutPendingAccept();
    void heldConnectHoldsUpNothingElse();
    void controlSocketCloseEndsTheSession();
    void resetStreams_data();
    void resetStreams();
    void slowReadsKeepTheirPace_data();
    void slowReadsKeepTheirPace();
    void networkDelaysKeepTheOrder_data();
    void networkDelaysKeepTheOrder();
    void rateCapAndWindow_data();
    void rateCapAndWindow();
    void connectsTakeTheirTimeAndSomeFail_data();
    void connectsTakeTheirTimeAndSomeFail();
    void streamsResetAndSessionsDropAtRandom_data();
    void streamsResetAndSessionsDropAtRandom();
};

// Each row gives the versions the bridge offers, the greeting sent, the reply expected and whether
// the connection is closed after it. With both families on offer the highest version inside the
// asked range wins: 3.0 to 3.3 gives 3.3, and so does a greeting without a range.
void tst_SamLoopback3::hello_data()
{
    QTest::addColumn<Versions>("offered");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("closes");
    const QByteArray no = "HELLO REPLY RESULT=NOVERSION";
    QTest::newRow("3.1") << Versions::Both << kHello << QByteArray("HELLO REPLY RESULT=OK VERSION=3.1") << false;
    QTest::newRow("no range") << Versions::Both << QByteArray("HELLO VERSION\n")
                              << QByteArray("HELLO REPLY RESULT=OK VERSION=3.3") << false;
    QTest::newRow("3.0 to 3.3") << Versions::Both << QByteArray("HELLO VERSION MIN=3.0 MAX=3.3\n")
                                << QByteArray("HELLO REPLY RESULT=OK VERSION=3.3") << false;
    QTest::newRow("MAX=3.1") << Versions::Both << QByteArray("HELLO VERSION MAX=3.1\n")
                             << QByteArray("HELLO REPLY RESULT=OK VERSION=3.1") << false;
    // A bare major number counts as minor version 0, so a range from 3 to 3 leaves 3.0 and not the
    // newest 3.x.
    QTest::newRow("3 to 3") << Versions::Both << QByteArray("HELLO VERSION MIN=3 MAX=3\n")
                            << QByteArray("HELLO REPLY RESULT=OK VERSION=3.0") << false;
    QTest::newRow("2.0 still") << Versions::Both << QByteArray("HELLO VERSION MIN=2.0 MAX=2.0\n")
                               << QByteArray("HELLO REPLY RESULT=OK VERSION=2.0") << false;
    // A version outside what is offered is answered with NOVERSION before the connection is
    // closed, so the client can still read the reason. The last row checks the same from the other
    // side.
    QTest::newRow("3.x only, 2.0") << Versions::Only3 << QByteArray("HELLO VERSION MIN=2.0 MAX=2.0\n") << no << true;
    QTest::newRow("3.x only, 3.1") << Versions::Only3 << kHello << QByteArray("HELLO REPLY RESULT=OK VERSION=3.1")
                                   << false;
    QTest::newRow("2.0 only, 3.1") << Versions::Only20 << kHello << no << true;
}

void tst_SamLoopback3::hello()
{
    QFETCH(Versions, offered);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);
    QFETCH(bool, closes);
    SamLoopbackBridge::Options options;
    options.versions = offered;
    auto bridge = startBridge(options);
    Client c(bridge->port());
    c.write(sent);
    QCOMPARE(c.line(), expected);
    if (closes) {
        QVERIFY(c.waitClosed());
        return;
    }
    // An accepted greeting leaves the connection usable: a lookup is answered even though no
    // session has been created on it.
    c.write("NAMING LOOKUP NAME=nonexistent.i2p\n");
    QCOMPARE(c.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=nonexistent.i2p"));
}

void tst_SamLoopback3::sessionsAndKeys()
{
    auto bridge = startBridge();
    Client c(bridge->port());
    c.write(kHello + "DEST GENERATE SIGNATURE_TYPE=DSA_SHA1\n");
    QCOMPARE(c.line(), QByteArray("HELLO REPLY RESULT=OK VERSION=3.1"));
    const QByteArray generated = c.line();
    QVERIFY(generated.startsWith("DEST REPLY PUB="));
    // "DEST REPLY PUB=" is 15 characters long, so the public key runs from index 15 up to the next
    // space. The private key follows "PRIV=" (5 characters) and runs to the end of the line.
    const QByteArray pub = generated.mid(15, generated.indexOf(' ', 15) - 15);
    const QByteArray priv = generated.mid(generated.indexOf("PRIV=") + 5);
    // A destination with a null certificate is 256 + 128 + 3 = 387 bytes, which Base64 turns into
    // 387 / 3 * 4 = 516 characters. The last three bytes are zero and so read "AAAA".
    QCOMPARE(pub.size(), 516);
    QVERIFY(pub.endsWith("AAAA"));
    // The private form appends a 256-byte and a 20-byte private key to the destination: 387 + 256
    // + 20 = 663 bytes, or 884 characters.
    QCOMPARE(priv.size(), 884);

    // A session on that key: the key echoed back, NAME=ME is the public part.
    c.write("SESSION CREATE STYLE=STREAM ID=alice DESTINATION=" + priv + " SIGNATURE_TYPE=DSA_SHA1 inbound.length=0\n");
    QCOMPARE(c.line(), "SESSION STATUS RESULT=OK DESTINATION=" + priv);
    c.write("NAMING LOOKUP NAME=ME\n");
    QCOMPARE(c.line(), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + pub);
    QCOMPARE(bridge->destinationOf(QStringLiteral("alice")), pub);
    QVERIFY(bridge->liveSessions().contains(QStringLiteral("alice")));
    // The ID is new and the key transient, so nothing but the session already on this connection
    // can be the reason for the refusal.
    c.write("SESSION CREATE STYLE=STREAM ID=again DESTINATION=TRANSIENT\n");
    QCOMPARE(c.line(), QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Session already exists\""));

    // Each of these goes out on a connection of its own, so the one-session-per-connection rule
    // cannot hide the reason under test: an ID in use, a key in use under a new ID, and a key that
    // does not parse. The first two depend on alice still being alive, which holds while c is
    // open.
    const struct
    {
        QByteArray command;
        QByteArray reply;
    } refused[] = {
        {"SESSION CREATE STYLE=STREAM ID=alice DESTINATION=TRANSIENT", "SESSION STATUS RESULT=DUPLICATED_ID"},
        {"SESSION CREATE STYLE=STREAM ID=bob DESTINATION=" + priv,
         "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Error creating I2PSocketManager: [SAM TCP Client(CLOSED)]: "
         "Failed to build tunnels - Disconnected from router while waiting for tunnels: duplicate destination\""},
        {"SESSION CREATE STYLE=STREAM ID=bob DESTINATION=AAAAbogus~key", "SESSION STATUS RESULT=INVALID_KEY"},
    };
    for (const auto& r : refused) {
        Client other(bridge->port());
        other.write(kHello + r.command + '\n');
        // Drops the greeting's reply so that the next line is the answer to the session request.
        other.line();
        QCOMPARE(other.line(), r.reply);
    }
}

void tst_SamLoopback3::streamIsAPlainPipe()
{
    auto bridge = startBridge();
    Session a = openSession(bridge->port(), "A");
    Session b = openSession(bridge->port(), "B");
    auto acceptor = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
    QVERIFY(acceptor);
    QCOMPARE(acceptor->line(), QByteArray("STREAM STATUS RESULT=OK"));
    // The ACCEPT has to be confirmed before this is sent. B has never accepted anything before,
    // and a connect that found no acceptor there would be refused at once.
    auto connector = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    QVERIFY(connector);
    QCOMPARE(connector->line(), QByteArray("STREAM STATUS RESULT=OK")); // no ID: one stream per socket
    QCOMPARE(acceptor->line(), a.destination);                         // nothing else on the line

    // All 256 byte values, zero and newline among them, followed by 53 bytes that read like SAM
    // commands. The bridge has to pass the 309 bytes on untouched; if it still parsed the stream's
    // socket, the text would be swallowed or acted upon.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    const QByteArray looksLikeSam = "STREAM CLOSE ID=1\nHELLO VERSION MIN=3.1 MAX=3.1\nQUIT\n";
    connector->write(all + looksLikeSam);
    QCOMPARE(acceptor->bytes(all.size() + looksLikeSam.size()), all + looksLikeSam);
    acceptor->write("pong\n");
    QCOMPARE(connector->bytes(5), QByteArray("pong\n"));

    // Closing one end closes the other, and the end of a stream must not reach the control
    // connections on which the two sessions depend.
    connector->socket.disconnectFromHost();
    QVERIFY(acceptor->waitClosed());
    QVERIFY(!a.control->closed && !b.control->closed);
}

void tst_SamLoopback3::connectWithoutPendingAccept_data()
{
    QTest::addColumn<bool>("acceptedBefore");
    QTest::addColumn<int>("acceptAfterMs"); // -1: no ACCEPT at all
    QTest::addColumn<QByteArray>("status");
    const QByteArray reset = "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Connection reset\"";
    QTest::newRow("never accepted: refused at once") << false << -1 << reset;
    QTest::newRow("accept comes in time") << true << 100 << QByteArray("STREAM STATUS RESULT=OK");
    QTest::newRow("no accept comes") << true << -1 << reset;
}

void tst_SamLoopback3::connectWithoutPendingAccept()
{
    QFETCH(bool, acceptedBefore);
    QFETCH(int, acceptAfterMs);
    QFETCH(QByteArray, status);
    SamLoopbackBridge::Options options;
    // How long a connect may wait for an ACCEPT in this test. The late ACCEPT comes after 100 ms,
    // well inside it, and the 300 ms threshold further down sits below it to allow for timer
    // slack.
    options.acceptWaitMs = 400;
    auto bridge = startBridge(options);
    Session a = openSession(bridge->port(), "A");
    Session b = openSession(bridge->port(), "B");
    // Makes B a session that has accepted before, which is what decides between waiting and
    // refusing at once. Both clients go out of scope with the block and this ACCEPT is used up, so
    // the connect under test finds none pending.
    if (acceptedBefore) {
        auto first = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
        auto c = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination);
        QCOMPARE(c->line(), QByteArray("STREAM STATUS RESULT=OK"));
    }
    QElapsedTimer clock;
    clock.start();
    auto connector = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    std::unique_ptr<Client> late;
    if (acceptAfterMs >= 0) {
        // This wait turns the event loop, so the connect reaches the bridge and is held there
        // before the ACCEPT is sent.
        QTest::qWait(acceptAfterMs);
        late = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
    }
    QCOMPARE(connector->line(), status);
    if (late) {
        QCOMPARE(late->line(), QByteArray("STREAM STATUS RESULT=OK"));
        QCOMPARE(late->line(), a.destination);
    } else {
        QVERIFY(connector->waitClosed());
        // Works in both directions: with an earlier accept the refusal must take at least 300 ms,
        // and without one it must come sooner than that.
        QCOMPARE(clock.elapsed() >= 300, acceptedBefore); // waited for an ACCEPT, or not at all
    }
}

void tst_SamLoopback3::heldConnectHoldsUpNothingElse()
{
    auto bridge = startBridge();
    Session a = openSession(bridge->port(), "A");
    Session b = openSession(bridge->port(), "B");
    Session c = openSession(bridge->port(), "C");
    auto acceptB = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
    auto acceptC = streamSocket(bridge->port(), "STREAM ACCEPT ID=C SILENT=false");
    // Set before the connect to B is sent, so that its answer is delayed by 2000 ms. The 500 ms
    // limits below lie far under that: a bridge that queued other work behind the held connect
    // would run into them and return "<timeout>".
    bridge->holdConnects(QStringLiteral("B"), 2000);
    auto held = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    auto other = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + c.destination + " SILENT=false");
    QCOMPARE(other->line(500), QByteArray("STREAM STATUS RESULT=OK"));
    other->write("through");
    // Two lines come before the payload on an accepting socket: its own STREAM STATUS and then the
    // connector's destination. Both must be taken off first, or bytes() would return their text.
    acceptC->line();
    acceptC->line();
    QCOMPARE(acceptC->bytes(7, 500), QByteArray("through"));
    a.control->write("NAMING LOOKUP NAME=ME\n");
    QCOMPARE(a.control->line(500), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + a.destination);
    // Shows that the connect to B was still waiting while the other stream and A's control
    // connection were served. It is then answered normally once the hold is over.
    QVERIFY(held->buffer.isEmpty());
    QCOMPARE(held->line(3000), QByteArray("STREAM STATUS RESULT=OK"));
}

void tst_SamLoopback3::controlSocketCloseEndsTheSession()
{
    auto bridge = startBridge();
    Session a = openSession(bridge->port(), "A");
    Session b = openSession(bridge->port(), "B");
    auto acceptB = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
    auto connector = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    QCOMPARE(connector->line(), QByteArray("STREAM STATUS RESULT=OK"));
    // The connector used up B's ACCEPT, so A now has one open stream and one ACCEPT that nobody
    // has met. Ending the session has to close both kinds of socket.
    auto pendingA = streamSocket(bridge->port(), "STREAM ACCEPT ID=A SILENT=false");
    QCOMPARE(pendingA->line(), QByteArray("STREAM STATUS RESULT=OK"));

    a.control->socket.disconnectFromHost();
    QVERIFY(connector->waitClosed());
    QVERIFY(pendingA->waitClosed());
    QVERIFY(acceptB->waitClosed()); // the far end of A's stream too
    QVERIFY(!b.control->closed);
    // Retried rather than checked once, because the clients can see their sockets close before the
    // list of sessions is up to date.
    QTRY_VERIFY(!bridge->liveSessions().contains(QStringLiteral("A")));

    auto dead = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination);
    QCOMPARE(dead->line(), QByteArray("STREAM STATUS RESULT=INVALID_ID MESSAGE=\"STREAM SESSION ID A does not exist\""));
    QVERIFY(dead->waitClosed());
    // The ID is free again once its session has gone. A full-length destination of 516 characters
    // shows that the new session was really created, as a refusal carries no key.
    Session reused = openSession(bridge->port(), "A");
    QCOMPARE(reused.destination.size(), 516);
}

void tst_SamLoopback3::resetStreams_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QStringList>("broken"); // of the streams "A 1", "A 2", "C 1"
    const QStringList all{QStringLiteral("A 1"), QStringLiteral("A 2"), QStringLiteral("C 1")};
    // The list order matters, since the rows cut it by position: mid(0, 2) is the two streams from
    // A and mid(2) the one from C. B accepts all three, so a reset of B breaks them all, as does
    // the empty name, which stands for every session.
    QTest::newRow("the connector's session") << QStringLiteral("A") << all.mid(0, 2);
    QTest::newRow("the acceptor's session") << QStringLiteral("B") << all;
    QTest::newRow("every session") << QString() << all;
    QTest::newRow("another connector") << QStringLiteral("C") << all.mid(2);
    QTest::newRow("unknown session") << QStringLiteral("nobody") << QStringList();
}

// Streams A -> B (two) and C -> B, each with bytes on their way when the reset comes: both
// sockets of a broken stream are closed and lose those bytes, the rest go on, sessions stay.
void tst_SamLoopback3::resetStreams()
{
    QFETCH(QString, session);
    QFETCH(QStringList, broken);
    SamLoopbackBridge::Options options;
    // Keeps the written bytes inside the bridge for 300 ms. The reset comes some 50 ms after the
    // writes, so it finds them undelivered.
    options.deliveryDelayMs = 300;
    auto bridge = startBridge(options);
    const quint16 port = bridge->port();
    Session a = openSession(port, "A");
    Session b = openSession(port, "B");
    Session c = openSession(port, "C");
    struct Stream
    {
        QString name;
        std::unique_ptr<Client> connector;
        std::unique_ptr<Client> acceptor;
    };
    Stream streams[] = {{QStringLiteral("A 1"), {}, {}}, {QStringLiteral("A 2"), {}, {}}, {QStringLiteral("C 1"), {}, {}}};
    // The streams are set up one after another, with a single ACCEPT pending at a time, so each
    // acceptor is certain to be paired with the connector beside it. The first letter of the name
    // picks the session that opens the stream.
    for (Stream& s : streams) {
        s.acceptor = streamSocket(port, "STREAM ACCEPT ID=B SILENT=false");
        QVERIFY(s.acceptor);
        QCOMPARE(s.acceptor->line(), QByteArray("STREAM STATUS RESULT=OK"));
        const Session& from = s.name.startsWith(QLatin1Char('A')) ? a : c;
        s.connector = streamSocket(port, "STREAM CONNECT ID=" + from.id + " DESTINATION=" + b.destination);
        QVERIFY(s.connector);
        QCOMPARE(s.connector->line(), QByteArray("STREAM STATUS RESULT=OK"));
        QCOMPARE(s.acceptor->line(), from.destination);
    }
    for (Stream& s : streams)
        s.connector->write("on its way");
    QTest::qWait(50); // read by the bridge by now, as a rule; either way they must not arrive

    // The result counts streams, not sockets: 2 for session A, 3 for B or for the empty name, and
    // 0 for an unknown session.
    QCOMPARE(bridge->resetStreams(session), int(broken.size()));
    for (Stream& s : streams) {
        if (broken.contains(s.name)) {
            QVERIFY(s.connector->waitClosed());
            QVERIFY(s.acceptor->waitClosed());
        } else {
            QCOMPARE(s.acceptor->bytes(10), QByteArray("on its way"));
            s.acceptor->write("back");
            QCOMPARE(s.connector->bytes(4), QByteArray("back"));
        }
    }
    // Waits 400 ms, longer than the delivery delay, so bytes that had survived the reset would
    // have arrived by now. The status and destination lines were read earlier, which means
    // anything left in a broken stream's buffers would be payload.
    QTest::qWait(options.deliveryDelayMs + 100);
    for (Stream& s : streams) {
        if (broken.contains(s.name))
            QVERIFY2(s.acceptor->buffer.isEmpty() && s.connector->buffer.isEmpty(), qPrintable(s.name));
    }
    // A broken stream is not counted twice. Any streams still open belong to sessions the name
    // does not touch, so a second reset finds nothing.
    QCOMPARE(bridge->resetStreams(session), 0);
    QVERIFY(!a.control->closed && !b.control->closed && !c.control->closed);

    // The sessions stay: a new stream works.
    auto acceptor = streamSocket(port, "STREAM ACCEPT ID=B SILENT=false");
    QCOMPARE(acceptor->line(), QByteArray("STREAM STATUS RESULT=OK"));
    auto connector = streamSocket(port, "STREAM CONNECT ID=A DESTINATION=" + b.destination);
    QCOMPARE(connector->line(), QByteArray("STREAM STATUS RESULT=OK"));
    QCOMPARE(acceptor->line(), a.destination);
    connector->write("new");
    QCOMPARE(acceptor->bytes(3), QByteArray("new"));
}

void tst_SamLoopback3::slowReadsKeepTheirPace_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("readDelayMs");
    QTest::addColumn<int>("readSize");
    // Each version gets the same three pairs of pause and read size, so six rows in total.
    for (const char* version : {"3.1", "2.0"}) {
        QTest::addRow("%s, 8 KiB every 2 ms", version) << QByteArray(version) << 2 << 8192;
        QTest::addRow("%s, 1 KiB every 1 ms", version) << QByteArray(version) << 1 << 1024;
        QTest::addRow("%s, 64 KiB every 5 ms", version) << QByteArray(version) << 5 << 65536;
    }
}

// A client that writes far ahead of a slow-reading bridge: every read the bridge makes is a
// full one and every pause ends with bytes waiting, so the bytes go at readSize per delay.
// (A receive buffer shrunk below a TCP segment left most pauses with nothing to read.)
namespace {

// One stream from an opener to an acceptor over SAM 3.1 or 2.0, whichever carries it: what
// the tests of a stream's bytes need. Sessions: "A" opens, "B" accepts.
struct AnyStream
{
    QByteArray version; // "3.1" or "2.0"
    // Owns the clients to which opener and acceptor point. Moving a unique_ptr in here leaves the
    // client at its address, so those plain pointers stay valid. With SAM 3.1 the first two
    // entries are the control connections of A and B, an order the random reset test relies on;
    // with 2.0 the two entries are at once session and stream connections.
    std::vector<std::unique_ptr<Client>> keep;
    Client* opener = nullptr;
    Client* acceptor = nullptr;
    QByteArray got;      // payload the acceptor has had so far
    QByteArray closedAs; // 2.0: the STREAM CLOSED line the acceptor had; 3.1: "EOF"

    // True once the stream is open; a QVERIFY-style failure leaves it false.
    bool open(quint16 port, const QByteArray& v)
    {
        version = v;
        if (version == "3.1") {
            Session a = openSession(port, "A");
            Session b = openSession(port, "B");
            auto acc = streamSocket(port, "STREAM ACCEPT ID=B");
            auto con = acc ? streamSocket(port, "STREAM CONNECT ID=A DESTINATION=" + b.destination) : nullptr;
            // The null checks must come first, because the later terms read from both sockets.
            // Those reads also take the status lines and the opener's destination off the buffers,
            // so from here on they hold nothing but payload.
            if (!acc || !con || acc->line() != "STREAM STATUS RESULT=OK" || con->line() != "STREAM STATUS RESULT=OK" ||
                acc->line() != a.destination)
                return false;
            opener = con.get();
            acceptor = acc.get();
            keep.push_back(std::move(a.control));
            keep.push_back(std::move(b.control));
            keep.push_back(std::move(acc));
            keep.push_back(std::move(con));
            return true;
        }
        auto alice = std::make_unique<Client>(port);
        auto bob = std::make_unique<Client>(port);
        const QByteArray create = "HELLO VERSION MIN=2.0 MAX=2.0\nSESSION CREATE STYLE=STREAM DESTINATION=";
        alice->write(create + "alice\n");
        bob->write(create + "bob\nNAMING LOOKUP NAME=ME\n");
        // Reads the greeting and the session reply from each side. Bob has asked for his own name
        // as well, and that reply remains for the next step.
        for (Client* c : {alice.get(), bob.get()})
            if (c->line() != "HELLO REPLY RESULT=OK VERSION=2.0" || !c->line(10000).startsWith("SESSION STATUS RESULT=OK"))
                return false;
        const QByteArray bobDest = bob->line().mid(qstrlen("NAMING REPLY RESULT=OK NAME=ME VALUE="));
        // The opener picks the positive ID 1, while the accepting side knows the same stream as
        // -1. The other helpers of this struct have both numbers built in, so it can carry just
        // this one stream.
        alice->write("STREAM CONNECT ID=1 DESTINATION=" + bobDest + '\n');
        if (alice->line(30000) != "STREAM STATUS RESULT=OK ID=1" || !bob->line().startsWith("STREAM CONNECTED"))
            return false;
        bob->write("STREAM RECEIVE ID=-1 LIMIT=NONE\n");
        opener = alice.get();
        acceptor = bob.get();
        keep.push_back(std::move(alice));
        keep.push_back(std::move(bob));
        return true;
    }

    // What the opener writes for `payload`: itself (3.1) or STREAM SENDs of at most 32 KiB.
    QByteArray wire(const QByteArray& payload) const
    {
        if (version == "3.1")
            return payload;
        QByteArray out;
        // A payload of 81920 bytes becomes pieces of 32768, 32768 and 16384. SIZE counts the piece
        // alone and not the newline after it, yet both header and newline are part of what the
        // bridge reads, which is why the pace test compares with the length of this result.
        for (qsizetype at = 0; at < payload.size(); at += 32768) {
            const QByteArray piece = payload.mid(at, 32768);
            out += "STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + '\n' + piece + '\n';
        }
        return out;
    }
    void send(const QByteArray& payload) { opener->write(wire(payload)); }

    void closeOpener()
    {
        if (version == "3.1")
            opener->socket.disconnectFromHost();
        else
            opener->write("STREAM CLOSE ID=1\n");
    }

    // Takes in what the acceptor has received; returns the payload so far.
    const QByteArray& received()
    {
        if (version == "3.1") {
            // Takes the whole buffer and leaves it empty, so no byte is counted twice when this is
            // called again and again from a wait.
            got += std::exchange(acceptor->buffer, QByteArray());
            if (acceptor->closed)
                closedAs = "EOF";
            return got;
        }
        // Splits SAM 2.0 input into messages. For "STREAM RECEIVED ID=-1 SIZE=5\nhello" the
        // newline is at 28, so the message is complete at 28 + 1 + 5 = 34 bytes. No newline
        // follows the payload: the next header starts right behind it.
        const QByteArray head = "STREAM RECEIVED ID=-1 SIZE=";
        QByteArray& in = acceptor->buffer;
        for (;;) {
            const qsizetype end = in.indexOf('\n');
            if (end < 0)
                break;
            if (!in.startsWith(head)) {
                closedAs = in.left(end); // STREAM CLOSED, or anything else unexpected
                in.remove(0, end + 1);
                continue;
            }
            const qsizetype size = in.mid(head.size(), end - head.size()).toLongLong();
            // An incomplete payload stays in the buffer together with its header, and the next
            // call parses the message again from its start.
            if (in.size() < end + 1 + size)
                break;
            // Payload after a closing line is replaced by a marker instead of being dropped, so
            // the comparison with the bytes sent fails visibly.
            if (closedAs.isEmpty())
                got += in.mid(end + 1, size);
            else
                got += "<bytes after the close>";
            in.remove(0, end + 1 + size);
        }
        return got;
    }
    bool waitReceived(qsizetype n, int timeoutMs)
    {
        // received() runs at every poll, which is what moves input from the acceptor's buffer into
        // got. Having more than n bytes also ends the wait, so callers compare the content
        // afterwards.
        return QTest::qWaitFor([&] { return received().size() >= n; }, timeoutMs);
    }
};

QByteArray patterned(qsizetype size)
{
    QByteArray payload(size, '\0');
    // Multiples of 7 run through all byte values every 256 positions, and each 4096-byte block is
    // shifted by one more: position 0 holds 0 and position 4096 holds 1. A lost or swapped block
    // therefore shows up in a comparison, which a plain repeating pattern would miss.
    for (qsizetype i = 0; i < size; ++i)
        payload[i] = char(i * 7 + i / 4096);
    return payload;
}

} // namespace

void tst_SamLoopback3::slowReadsKeepTheirPace()
{
    QFETCH(QByteArray, version);
    QFETCH(int, readDelayMs);
    QFETCH(int, readSize);
    SamLoopbackBridge::Options options;
    options.streamReadDelayMs = readDelayMs;
    options.streamReadSize = readSize;
    auto bridge = startBridge(options);
    AnyStream stream;
    QVERIFY(stream.open(bridge->port(), version));
    // Gives 640 KiB for reads of 8 KiB, 80 KiB for 1 KiB and 5 MiB for 64 KiB, thus 80 full reads
    // of payload in each case.
    const QByteArray payload = patterned(qMax(64, 80 * readSize / 1024) * 1024); // some 80 reads
    QTest::qWait(readDelayMs * 3); // the pauses after the set-up's own reads are over
    // The counters keep running over the bridge's life, so the figures are taken as differences.
    // That leaves out the reads made while the stream was set up.
    const SamLoopbackBridge::SlowReads before = bridge->slowReads();
    stream.send(payload);
    QVERIFY(stream.waitReceived(payload.size(), 60000));
    QCOMPARE(stream.got, payload);

    const SamLoopbackBridge::SlowReads after = bridge->slowReads();
    const qint64 reads = after.reads - before.reads;
    const qint64 bytes = after.bytes - before.bytes;
    const qint64 emptyTurns = after.emptyTurns - before.emptyTurns;
    const QByteArray figures = "reads " + QByteArray::number(reads) + ", bytes " + QByteArray::number(bytes) +
                               ", empty turns " + QByteArray::number(emptyTurns);
    QCOMPARE(bytes, qint64(stream.wire(payload).size()));
    // Reads of readSize: never more, and nine in ten at least as full.
    QVERIFY2(bytes <= reads * readSize, figures.constData());
    // With 640 KiB of plain 3.1 payload in reads of 8 KiB, 80 reads is the least possible and 88
    // the most this allows. The empty turns that go with 80 reads may be 2 + 80 / 20 = 6.
    QVERIFY2(bytes * 10 >= reads * readSize * 9, figures.constData());
    // Every pause but the last few ended with bytes waiting.
    QVERIFY2(emptyTurns <= 2 + reads / 20, figures.constData());
}

namespace {

// Rows for the three ways a stream crosses the bridge.
void addStreamRows(const char* what = "")
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addRow("sam 3.1%s", what) << QByteArray("3.1") << Behaviour::Router;
    QTest::addRow("sam 2.0, router%s", what) << QByteArray("2.0") << Behaviour::Router;
    QTest::addRow("sam 2.0, documented%s", what) << QByteArray("2.0") << Behaviour::Documented;
}

// One networkDelivered signal: the payload bytes handed over and how long they were under way.
struct Delivery
{
    qint64 bytes;
    int delayMs;
};

} // namespace

void tst_SamLoopback3::networkDelaysKeepTheOrder_data()
{
    addStreamRows();
}

// Jitter larger than the spread of the delays would reorder deliveries if each went on its
// own; they must come in the order sent, each at least the least delay late, and the close
// after the last of them.
void tst_SamLoopback3::networkDelaysKeepTheOrder()
{
    QFETCH(QByteArray, version);
    QFETCH(Behaviour, behaviour);
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    // The delay is drawn from 100 to 150 ms with up to 300 ms of jitter on top, while messages
    // follow each other by some 3 ms. Independent deliveries would overtake one another many times
    // over.
    options.oneWayDelayMinMs = 100;
    options.oneWayDelayMaxMs = 150;
    options.deliveryJitterMs = 300;
    options.closeNoticeDelayMs = 50; // Router: would overtake the bytes still on their way
    // Fixed, so that a failure can be repeated with the same draws.
    options.seed = 3;
    auto bridge = startBridge(options);
    QList<Delivery> deliveries;
    // Connected before the stream is opened, so no delivery is missed and the sum of the bytes can
    // be compared with what was sent.
    connect(bridge.get(), &SamLoopbackBridge::networkDelivered, this,
            [&deliveries](qint64 bytes, int delayMs) { deliveries.append({bytes, delayMs}); });
    AnyStream stream;
    QVERIFY(stream.open(bridge->port(), version));
    QByteArray sent;
    for (int i = 0; i < 40; ++i) {
        // The filler grows from 0 to 39 * 13 = 507 characters and its letter changes with each
        // message, so both lost and swapped messages change the text.
        const QByteArray message = "message " + QByteArray::number(i) + " " + QByteArray(i * 13, char('a' + i % 26)) + '\n';
        stream.send(message);
        sent += message;
        QTest::qWait(3); // one delivery each, as a rule
    }
    QTest::qWait(20);
    // The last message was sent a little over 20 ms ago and needs at least 100 ms, so the close is
    // issued while bytes are still on their way.
    stream.closeOpener();
    // The comma runs received() for its effect alone, which is to parse new input. The wait itself
    // ends on the closing line or EOF.
    QVERIFY(QTest::qWaitFor([&] { return stream.received(), !stream.closedAs.isEmpty(); }, 20000));
    QCOMPARE(stream.got, sent);
    const QByteArray closed = version == "3.1" ? QByteArray("EOF") : QByteArray("STREAM CLOSED ID=-1 RESULT=OK");
    QCOMPARE(stream.closedAs, closed);

    // Up to 40 deliveries are expected, but neighbouring messages may be read together. Ten are
    // enough to make the checks on order and delay mean something.
    QVERIFY2(deliveries.size() >= 10, QByteArray::number(deliveries.size()));
    qint64 bytes = 0;
    QSet<int> delays;
    for (const Delivery& d : std::as_const(deliveries)) {
        QVERIFY2(d.delayMs >= options.oneWayDelayMinMs, QByteArray::number(d.delayMs));
        bytes += d.bytes;
        delays.insert(d.delayMs);
    }
    // The signal counts payload without SAM framing, so the sum is the same for both protocol
    // versions.
    QCOMPARE(bytes, qint64(sent.size()));
    QVERIFY(delays.size() > 1); // jitter
}

void tst_SamLoopback3::rateCapAndWindow_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<int>("window");
    QTest::newRow("sam 3.1, no window") << QByteArray("3.1") << 0;
    QTest::newRow("sam 3.1, 32 KiB window") << QByteArray("3.1") << 32768;
    QTest::newRow("sam 2.0, no window") << QByteArray("2.0") << 0;
    QTest::newRow("sam 2.0, 32 KiB window") << QByteArray("2.0") << 32768;
}

// Bytes trickle through a capped stream in small pieces and never faster than the cap; a
// window bounds what is on its way (SAM 2.0: the last STREAM SEND that filled it may go over).
void tst_SamLoopback3::rateCapAndWindow()
{
    QFETCH(QByteArray, version);
    QFETCH(int, window);
    SamLoopbackBridge::Options options;
    // Equal bounds give a fixed delay, so the time measured below depends on the rate cap and not
    // on a draw.
    options.oneWayDelayMinMs = 20;
    options.oneWayDelayMaxMs = 20;
    options.streamRateLimit = 200 * 1024;
    options.streamWindow = window;
    auto bridge = startBridge(options);
    qint64 largest = 0;
    connect(bridge.get(), &SamLoopbackBridge::networkDelivered, this,
            [&largest](qint64 bytes, int) { largest = qMax(largest, bytes); });
    AnyStream stream;
    QVERIFY(stream.open(bridge->port(), version));
    const QByteArray payload = patterned(256 * 1024);
    QElapsedTimer clock;
    clock.start();
    stream.send(payload);
    QVERIFY(stream.waitReceived(payload.size(), 30000));
    const qint64 took = clock.elapsed();
    QCOMPARE(stream.got, payload);
    // At the cap the whole payload needs 256 / 200 s = 1280 ms. The bound of 1200 ms leaves room
    // for the piece that goes without waiting and for timer slack.
    QVERIFY2(took >= 1250 - 50, QByteArray::number(took)); // 256 KiB at 200 KiB/s, the first piece at once
    QVERIFY(largest > 0 && largest <= SamLoopbackLink::PieceSize);
    // Without a window at least 128 KiB must have been under way at once. With one the peak is
    // 32768 bytes for SAM 3.1 and up to 65536 for 2.0, where a whole 32 KiB message may still
    // enter a window that is not yet full.
    const qint64 most = bridge->mostInFlight();
    if (window == 0)
        QVERIFY2(most >= payload.size() / 2, QByteArray::number(most)); // nothing held it back
    else
        QVERIFY2(most <= window + (version == "2.0" ? 32768 : 0), QByteArray::number(most));
}

void tst_SamLoopback3::connectsTakeTheirTimeAndSomeFail_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::newRow("sam 3.1") << QByteArray("3.1");
    QTest::newRow("sam 2.0") << QByteArray("2.0");
}

// Connects to a live destination take a drawn time and some fail, as drawn from the seed:
// the same seed gives the same outcomes again, another seed others.
void tst_SamLoopback3::connectsTakeTheirTimeAndSomeFail()
{
    QFETCH(QByteArray, version);
    // Runs 16 connects against a new bridge with the given seed and returns one character for
    // each, '+' for opened and '-' for failed. Anything else, a connect faster than the minimum
    // included, is reported through error, where a later problem replaces an earlier one.
    auto outcomes = [&version](quint32 seed, QString* error) {
        SamLoopbackBridge::Options options;
        options.connectMinMs = 40;
        options.connectMaxMs = 80;
        options.connectFailPercent = 30;
        options.seed = seed;
        auto bridge = startBridge(options);
        const quint16 port = bridge->port();
        QByteArray pattern;
        QElapsedTimer clock;
        if (version == "3.1") {
            Session a = openSession(port, "A");
            Session b = openSession(port, "B");
            std::unique_ptr<Client> acceptor;
            std::vector<std::unique_ptr<Client>> streams;
            for (int i = 0; i < 16; ++i) {
                // An ACCEPT is used up by a successful connect alone. Success moves the acceptor
                // away and leaves this pointer null, so the next round opens another; after a
                // failure the pending one serves again.
                if (!acceptor) {
                    acceptor = streamSocket(port, "STREAM ACCEPT ID=B");
                    acceptor->line();
                }
                // Started before the socket is opened, so the measured time includes connecting to
                // the bridge. That can only lengthen it, which is harmless for a check against the
                // lower bound.
                clock.start();
                auto connector = streamSocket(port, "STREAM CONNECT ID=A DESTINATION=" + b.destination);
                const QByteArray status = connector->line();
                if (clock.elapsed() < 40)
                    *error = QStringLiteral("connect %1 took %2 ms").arg(i).arg(clock.elapsed());
                if (status == "STREAM STATUS RESULT=OK") {
                    pattern += '+';
                    // Both ends are kept until the run is over, so that streams already open stay
                    // open during the later connects.
                    streams.push_back(std::move(acceptor));
                    streams.push_back(std::move(connector));
                } else if (status == "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Connection failed\"" &&
                           connector->waitClosed()) {
                    pattern += '-';
                } else {
                    *error = QString::fromLatin1("connect %1: " + status).arg(i);
                }
            }
            return pattern;
        }
        Client alice(port);
        Client bob(port);
        const QByteArray create = "HELLO VERSION MIN=2.0 MAX=2.0\nSESSION CREATE STYLE=STREAM DESTINATION=";
        alice.write(create + "alice\n");
        bob.write(create + "bob\nNAMING LOOKUP NAME=ME\n");
        alice.line();
        alice.line();
        bob.line();
        bob.line();
        const QByteArray bobDest = bob.line().mid(qstrlen("NAMING REPLY RESULT=OK NAME=ME VALUE="));
        for (int i = 1; i <= 16; ++i) {
            clock.start();
            alice.write("STREAM CONNECT ID=" + QByteArray::number(i) + " DESTINATION=" + bobDest + '\n');
            const QByteArray status = alice.line();
            if (clock.elapsed() < 40)
                *error = QStringLiteral("connect %1 took %2 ms").arg(i).arg(clock.elapsed());
            const QByteArray id = " ID=" + QByteArray::number(i);
            // Bob numbers incoming streams by successes and not by attempts: after "+-+" the next
            // one is -3. His line is read only when alice's status is OK, because a failed connect
            // sends him nothing and the read would wait for its timeout.
            if (status == "STREAM STATUS RESULT=OK" + id && bob.line().endsWith(" ID=-" + QByteArray::number(pattern.count('+') + 1)))
                pattern += '+';
            else if (status == "STREAM STATUS RESULT=CANT_REACH_PEER" + id)
                pattern += '-';
            else
                *error = QString::fromLatin1("connect %1: " + status).arg(i);
        }
        return pattern;
    };
    QString error;
    const QByteArray first = outcomes(11, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The seed must yield both outcomes, or the comparisons below would hold even for a bridge
    // that ignored the percentage. The result hangs on the bridge's sequence of draws, so a change
    // there may call for other seeds.
    QVERIFY2(first.contains('+') && first.contains('-'), first.constData());
    QCOMPARE(outcomes(11, &error), first);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray other = outcomes(12, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(other != first, other.constData());
}

void tst_SamLoopback3::streamsResetAndSessionsDropAtRandom_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("drop"); // false: streams reset, sessions stay
    QTest::newRow("sam 3.1, stream reset") << QByteArray("3.1") << false;
    QTest::newRow("sam 2.0, stream reset") << QByteArray("2.0") << false;
    QTest::newRow("sam 3.1, session dropped") << QByteArray("3.1") << true;
    QTest::newRow("sam 2.0, session dropped") << QByteArray("2.0") << true;
}

void tst_SamLoopback3::streamsResetAndSessionsDropAtRandom()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, drop);
    // The conditional below yields a reference to one of the two options, so exactly one kind of
    // failure is switched on for a row and the other keeps its default.
    SamLoopbackBridge::Options options;
    (drop ? options.sessionDropMeanMs : options.streamResetMeanMs) = 300;
    auto bridge = startBridge(options);
    const quint16 port = bridge->port();
    if (drop) {
        // The session's control connection is closed under it; the name is free again.
        Client control(port);
        if (version == "3.1")
            control.write(kHello + "SESSION CREATE STYLE=STREAM ID=A DESTINATION=TRANSIENT\n");
        else
            control.write("HELLO VERSION MIN=2.0 MAX=2.0\nSESSION CREATE STYLE=STREAM DESTINATION=A\n");
        control.line();
        QVERIFY(control.line().startsWith("SESSION STATUS RESULT=OK"));
        // The limit is far above the 300 ms mean, because a random interval can turn out much
        // longer than its mean.
        QVERIFY(control.waitClosed(20000));
        QTRY_VERIFY(bridge->liveSessions().isEmpty());
        return;
    }
    AnyStream stream;
    QVERIFY(stream.open(port, version));
    // Whether these bytes arrive is left open, as the reset may come before them. The test
    // therefore looks at how the stream ends and not at what was received.
    stream.send("before the reset");
    QVERIFY(QTest::qWaitFor([&] { return stream.received(), !stream.closedAs.isEmpty(); }, 20000));
    if (version == "3.1") {
        QCOMPARE(stream.closedAs, QByteArray("EOF"));
        QVERIFY(stream.opener->waitClosed());
        // Relies on AnyStream keeping the two control connections in its first two places.
        QVERIFY(!stream.keep.at(0)->closed && !stream.keep.at(1)->closed); // the control sockets
    } else {
        // In SAM 2.0 each side hears of the end under its own number, -1 for the acceptor and 1
        // for the opener. The same connections carry the sessions, so unlike the 3.1 stream
        // sockets they have to stay open.
        QCOMPARE(stream.closedAs, QByteArray("STREAM CLOSED ID=-1 RESULT=OK"));
        QCOMPARE(stream.opener->line(), QByteArray("STREAM CLOSED ID=1 RESULT=OK"));
        QVERIFY(!stream.opener->closed && !stream.acceptor->closed);
    }
    QCOMPARE(bridge->liveSessions().size(), 2);
}

// The sockets need an event loop but no display, so the main function creates a QCoreApplication.
// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_SamLoopback3)
#include "tst_samloopback3.moc"
