// The loopback SAM bridge, driven by plain sockets and checked line by line against what
// the Java router's SAM 2.0 bridge was recorded to send.

#include "RawSamClient.h"
#include "SamLoopbackBridge.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;
using Options = SamLoopbackBridge::Options;

// Lets the mode travel through QVariant as a column of the test tables.
Q_DECLARE_METATYPE(SamLoopbackBridge::Behaviour)

namespace {

// The command carries its newline, while the expected reply has none, because replies are compared
// with what line() returns.
const QByteArray kHello = "HELLO VERSION MIN=2.0 MAX=2.0\n";
const QByteArray kHelloOk = "HELLO REPLY RESULT=OK VERSION=2.0";

using Client = RawSamClient;

// Never hands back a bridge that failed to start: qFatal ends the whole test program, as no test
// could go on without a listener. The caller owns the bridge, and some tests destroy it halfway to
// play a restart.
std::unique_ptr<SamLoopbackBridge> startBridge(Options options)
{
    auto bridge = std::make_unique<SamLoopbackBridge>(options);
    if (!bridge->start())
        qFatal("loopback bridge does not listen: %s", qPrintable(bridge->errorString()));
    return bridge;
}

// Shortens the waits for unreachable peers and close notices to fractions of a second. Tests
// adjust the returned copy before startBridge, since the bridge takes its options when it is
// constructed.
Options quick(Behaviour behaviour)
{
    Options options;
    options.behaviour = behaviour;
    options.unreachableDelayMs = 300;
    options.closeNoticeDelayMs = 400;
    return options;
}

// Checks the shape of a destination: 384 bytes give 512 Base64 characters, and three zero bytes
// give the closing AAAA, 516 in all. The alphabet has - and ~ in place of + and /.
bool isDestination(const QByteArray& text)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9~-]{512}AAAA$"));
    return shape.match(QString::fromLatin1(text)).hasMatch();
}

// HELLO, SESSION CREATE, NAMING LOOKUP ME; the destination, or empty on any surprise.
QByteArray openSession(Client& client, const QByteArray& name)
{
    // Each step reads its reply before the next command goes out, so a successful return leaves
    // none of the three replies unread and the caller's next line() starts with something new.
    client.write(kHello);
    if (client.line() != kHelloOk)
        return {};
    client.write("SESSION CREATE STYLE=STREAM DESTINATION=" + name + " DIRECTION=BOTH inbound.length=0\n");
    // The reply repeats the session's name and not its key, which is why the lookup of ME has to
    // follow.
    if (client.line() != "SESSION STATUS RESULT=OK DESTINATION=" + name)
        return {};
    client.write("NAMING LOOKUP NAME=ME\n");
    const QByteArray reply = client.line();
    const QByteArray prefix = "NAMING REPLY RESULT=OK NAME=ME VALUE=";
    return reply.startsWith(prefix) ? reply.mid(prefix.size()) : QByteArray();
}

// For ID 1 and "next" this gives "STREAM SEND ID=1 SIZE=4", a newline, "next" and a newline. SIZE
// counts the payload alone, without the newline after it.
QByteArray sendCommand(qint32 id, const QByteArray& payload)
{
    return "STREAM SEND ID=" + QByteArray::number(id) + " SIZE=" + QByteArray::number(payload.size()) + '\n' +
           payload + '\n';
}

// alice and bob with sessions and one stream alice(1) -> bob(-1).
struct Pair
{
    // A constructor cannot fail a test, so it records both lines as they came. Tests check ok()
    // before they rely on the stream.
    explicit Pair(SamLoopbackBridge& bridge) : alice(bridge.port()), bob(bridge.port())
    {
        aliceDest = openSession(alice, "alice");
        bobDest = openSession(bob, "bob");
        alice.write("STREAM CONNECT ID=1 DESTINATION=" + bobDest + '\n');
        statusLine = alice.line();
        connectedLine = bob.line();
    }
    // Besides both sessions being open, this requires that bob is told alice's real destination
    // and that his end got the first incoming ID, -1.
    bool ok() const
    {
        return !aliceDest.isEmpty() && !bobDest.isEmpty() && statusLine == "STREAM STATUS RESULT=OK ID=1" &&
               connectedLine == "STREAM CONNECTED DESTINATION=" + aliceDest + " ID=-1";
    }
    // Lifts the receive limit at both ends. Documented mode holds data back until such a command
    // comes; Router mode delivers without it.
    void receiveNone()
    {
        alice.write("STREAM RECEIVE ID=1 LIMIT=NONE\n");
        bob.write("STREAM RECEIVE ID=-1 LIMIT=NONE\n");
    }

    Client alice;
    Client bob;
    QByteArray aliceDest;
    QByteArray bobDest;
    QByteArray statusLine;
    QByteArray connectedLine;
};

// A destination that looks real but belongs to nobody.
QByteArray strangerDestination()
{
    // ZZZ encodes to Wlpa, so the result is 128 times Wlpa followed by AAAA. That passes
    // isDestination, yet no session in these tests has it, and it is the same on each call.
    QByteArray raw(384, '\x5a');
    raw.append(3, '\0');
    return raw.toBase64().replace('+', '-').replace('/', '~');
}

}  // namespace

// Each test starts its own bridge, connects clients to the port it reports and shares no state
// with the other tests. Two modes run through them. Router sends no replies to STREAM SEND,
// delivers before any STREAM RECEIVE, delays close notices and lets a pending CONNECT block its
// connection. Documented answers sends, holds data until asked, and goes on serving commands while
// a CONNECT is pending. The timing checks use real milliseconds and leave a margin for slow
// machines.
class tst_SamLoopback : public QObject
{
    Q_OBJECT

private slots:
    void hello_data();
    void hello();
    void secondHelloClosesConnection();
    void sessionCreate_data();
    void sessionCreate();
    void duplicateName_data();
    void duplicateName();
    void namedDestinationsLastAndPersist();
    void namingLookup_data();
    void namingLookup();
    void namingMeWithoutSessionCloses();
    void connectToLiveDestination();
    void connectToOwnDestination();
    void connectRejected_data();
    void connectRejected();
    void connectToUnknownDestination_data();
    void connectToUnknownDestination();
    void heldConnectBlocksRouterControlConnection();
    void relaysPayloads_data();
    void relaysPayloads();
    void sendSizeOutOfRangeDropsConnection_data();
    void sendSizeOutOfRangeDropsConnection();
    void sendOnUnknownStream_data();
    void sendOnUnknownStream();
    void routerModeIsSilentAndDeliversEarly();
    void routerDeliveryDelayAndPieces();
    void idleTimeouts_data();
    void idleTimeouts();
    void documentedModeHoldsDataUntilReceive();
    void documentedModeSendWindow();
    void closeNotice_data();
    void closeNotice();
    void controlConnectionDropClosesStreamsAtOnce_data();
    void controlConnectionDropClosesStreamsAtOnce();
    void resetStreams_data();
    void resetStreams();
    void restartOnTheSamePortKeepsNames();
    void splitWrites();
    void coalescedWrites();
    void replyLatency();
    void garbageNeverKillsTheBridge();
};

// A range is accepted when it contains 2.0, and a missing bound does not restrict it. Numbers that
// cannot be read get NOVERSION, while a line that is not HELLO VERSION at all gets the other
// error.
void tst_SamLoopback::hello_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("closes");
    const QByteArray noVersion = "HELLO REPLY RESULT=NOVERSION";
    const QByteArray mustStart = "HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Must start with HELLO VERSION\"";
    QTest::newRow("2.0") << kHello << kHelloOk << false;
    QTest::newRow("single digits") << QByteArray("HELLO VERSION MIN=2 MAX=2\n") << kHelloOk << false;
    QTest::newRow("MAX only") << QByteArray("HELLO VERSION MAX=2.0\n") << kHelloOk << false;
    QTest::newRow("no range") << QByteArray("HELLO VERSION\n") << kHelloOk << false;
    // The answer is 2.0 even though the client would take 3.1, because the test limits the bridge
    // to version 2.0.
    QTest::newRow("range to 3.1") << QByteArray("HELLO VERSION MIN=2.0 MAX=3.1\n") << kHelloOk << false;
    QTest::newRow("CRLF") << QByteArray("HELLO VERSION MIN=2.0 MAX=2.0\r\n") << kHelloOk << false;
    QTest::newRow("extra spaces") << QByteArray("  HELLO   VERSION   MIN=2.0   MAX=2.0  \n") << kHelloOk << false;
    QTest::newRow("lowercase word") << QByteArray("HELLO version MIN=2.0 MAX=2.0\n") << kHelloOk << false;
    // Just above 2.0: sharing the major version is not enough.
    QTest::newRow("2.1 to 2.9") << QByteArray("HELLO VERSION MIN=2.1 MAX=2.9\n") << noVersion << true;
    QTest::newRow("4.0 to 5.0") << QByteArray("HELLO VERSION MIN=4.0 MAX=5.0\n") << noVersion << true;
    QTest::newRow("1.0 only") << QByteArray("HELLO VERSION MIN=1.0 MAX=1.0\n") << noVersion << true;
    QTest::newRow("not numbers") << QByteArray("HELLO VERSION MIN=abc MAX=xyz\n") << noVersion << true;
    QTest::newRow("garbage") << QByteArray("GARBAGE\n") << mustStart << true;
    QTest::newRow("empty line") << QByteArray("\n") << mustStart << true;
    QTest::newRow("bare HELLO") << QByteArray("HELLO\n") << mustStart << true;
}

void tst_SamLoopback::hello()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);
    QFETCH(bool, closes);
    Options options = quick(Behaviour::Router);
    options.versions = SamLoopbackBridge::Versions::Only20;  // the 3.x answers: tst_samloopback3
    auto bridge = startBridge(options);
    Client client(bridge->port());
    client.write(sent);
    QCOMPARE(client.line(), expected);
    if (closes) {
        QVERIFY(client.waitClosed());
    } else {
        // The lookup shows that the connection still takes commands after the greeting; looking up
        // a host needs no session.
        client.write("NAMING LOOKUP NAME=nonexistent.i2p\n");
        QCOMPARE(client.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=nonexistent.i2p"));
    }
}

void tst_SamLoopback::secondHelloClosesConnection()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Client client(bridge->port());
    client.write(kHello);
    QCOMPARE(client.line(), kHelloOk);
    client.write(kHello);
    QVERIFY(client.waitClosed());
    // The connection ends without a word: no second HELLO REPLY and no error line.
    QVERIFY(client.buffer.isEmpty());
}

// Expected lines repeat the name as the client sent it, TRANSIENT included. The text <closed> is a
// marker for the test and means that the connection ends with no reply.
void tst_SamLoopback::sessionCreate_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("named") << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH")
                           << QByteArray("SESSION STATUS RESULT=OK DESTINATION=alice");
    QTest::newRow("options after") << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH "
                                                 "inbound.length=0 outbound.length=0 inbound.quantity=1")
                                   << QByteArray("SESSION STATUS RESULT=OK DESTINATION=alice");
    QTest::newRow("no direction") << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=alice")
                                  << QByteArray("SESSION STATUS RESULT=OK DESTINATION=alice");
    QTest::newRow("transient") << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT DIRECTION=BOTH")
                               << QByteArray("SESSION STATUS RESULT=OK DESTINATION=TRANSIENT");
    QTest::newRow("no destination") << QByteArray("SESSION CREATE STYLE=STREAM DIRECTION=BOTH")
                                    << QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"DESTINATION not specified\"");
    QTest::newRow("no style") << QByteArray("SESSION CREATE DESTINATION=x1")
                              << QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"No SESSION STYLE specified\"");
    QTest::newRow("bad style") << QByteArray("SESSION CREATE STYLE=FOO DESTINATION=x2")
                               << QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unrecognized SESSION STYLE\"");
    QTest::newRow("bad direction")
        << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=x3 DIRECTION=SIDEWAYS")
        << QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown DIRECTION parameter\"");
    // Unlike the malformed commands above, which get an error and keep the connection, a second =
    // inside a value costs the connection.
    QTest::newRow("name with =") << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=abc=def DIRECTION=BOTH")
                                 << QByteArray("<closed>");
}

void tst_SamLoopback::sessionCreate()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    Options options = quick(Behaviour::Router);
    options.sessionCreateDelayMs = 50;
    auto bridge = startBridge(options);
    Client client(bridge->port());
    client.write(kHello);
    QCOMPARE(client.line(), kHelloOk);
    client.write(command + '\n');
    if (expected == "<closed>") {
        QVERIFY(client.waitClosed());
        QVERIFY(client.buffer.isEmpty());
        return;
    }
    QCOMPARE(client.line(), expected);
    // One connection holds one session. The second CREATE is refused, but the connection and its
    // first session stay.
    if (expected.contains("RESULT=OK")) {
        client.write("SESSION CREATE STYLE=STREAM DESTINATION=other DIRECTION=BOTH\n");
        QCOMPARE(client.line(), QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Session already exists\""));
    }
    // Reached after success and after an error reply alike, so it shows that neither ends the
    // connection.
    client.write("NAMING LOOKUP NAME=x.i2p\n");
    QCOMPARE(client.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
}

// The same clash reads differently by mode: Router hides it in a general I2P_ERROR with a long
// message, and Documented has a result code for it.
void tst_SamLoopback::duplicateName_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("router") << Behaviour::Router
                            << QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Error creating I2PSocketManager: "
                                          "[SAM TCP Client(CLOSED)]: Failed to build tunnels - Disconnected from "
                                          "router while waiting for tunnels: duplicate destination\"");
    QTest::newRow("documented") << Behaviour::Documented
                                << QByteArray("SESSION STATUS RESULT=DUPLICATED_DEST DESTINATION=alice "
                                              "MESSAGE=\"Destination already in use\"");
}

void tst_SamLoopback::duplicateName()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QByteArray, expected);
    auto bridge = startBridge(quick(behaviour));
    // Held by pointer so that the test can disconnect this client while the others live on.
    auto first = std::make_unique<Client>(bridge->port());
    const QByteArray dest = openSession(*first, "alice");
    QVERIFY(!dest.isEmpty());

    Client second(bridge->port());
    second.write(kHello);
    QCOMPARE(second.line(), kHelloOk);
    second.write("SESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH\n");
    QCOMPARE(second.line(), expected);
    // The refusal leaves the connection open, so a client may try again on it.
    QVERIFY(!second.closed);

    // Once the first holder is gone the name is free again, with the same destination.
    first.reset();
    // The bridge learns of the disconnect through the event loop. Opening the third session
    // without this wait could still meet the old one and be refused as a duplicate.
    QTRY_VERIFY(!bridge->liveSessions().contains(QStringLiteral("alice")));
    Client third(bridge->port());
    QCOMPARE(openSession(third, "alice"), dest);
}

void tst_SamLoopback::namedDestinationsLastAndPersist()
{
    QTemporaryDir dir;
    Options options = quick(Behaviour::Router);
    // The first bridge leaves its names here for the second. The file has to outlive both, so the
    // folder is declared outside the inner block.
    options.keysFile = dir.filePath(QStringLiteral("sam.keys"));
    QByteArray alice;
    QByteArray transient;
    {
        auto bridge = startBridge(options);
        Client a(bridge->port());
        alice = openSession(a, "alice");
        QVERIFY(isDestination(alice));
        Client t1(bridge->port());
        Client t2(bridge->port());
        transient = openSession(t1, "TRANSIENT");
        const QByteArray transient2 = openSession(t2, "TRANSIENT");
        QVERIFY(isDestination(transient));
        QVERIFY(isDestination(transient2));
        // TRANSIENT is not a name with a stored key: two such sessions are open together and get
        // different destinations.
        QVERIFY(transient != transient2);
        QVERIFY(transient != alice);
    }
    // The first bridge is gone by now, since its block has ended, so whatever this one knows came
    // from the keys file.
    auto bridge = startBridge(options);
    // Asked before any session opens, so the answer can come from the file alone.
    QCOMPARE(bridge->destinationOf(QStringLiteral("alice")), alice);
    Client a(bridge->port());
    QCOMPARE(openSession(a, "alice"), alice);
    Client b(bridge->port());
    const QByteArray bob = openSession(b, "bob");
    QVERIFY(isDestination(bob));
    // A name added after the reload gets a destination of its own and not a stored one.
    QVERIFY(bob != alice);
}

void tst_SamLoopback::namingLookup_data()
{
    QTest::addColumn<QByteArray>("name");  // "<me>" and "<bob>" stand for those destinations
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("ME") << QByteArray("NAME=ME") << QByteArray("NAMING REPLY RESULT=OK NAME=ME VALUE=<me>");
    QTest::newRow("quoted ME") << QByteArray("NAME=\"ME\"") << QByteArray("NAMING REPLY RESULT=OK NAME=ME VALUE=<me>");
    QTest::newRow("extra key") << QByteArray("NAME=ME EXTRA=1")
                               << QByteArray("NAMING REPLY RESULT=OK NAME=ME VALUE=<me>");
    // A full destination resolves to itself, so a client may look up a key as well as a name.
    QTest::newRow("destination") << QByteArray("NAME=<bob>")
                                 << QByteArray("NAMING REPLY RESULT=OK NAME=<bob> VALUE=<bob>");
    // Bob has a session under this name at the time, but session names are private to the bridge
    // and do not resolve.
    QTest::newRow("session name") << QByteArray("NAME=bob") << QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=bob");
    QTest::newRow("unknown host") << QByteArray("NAME=nonexistent.i2p")
                                  << QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=nonexistent.i2p");
    // ME and the key NAME are matched with their case: me is taken for an unknown host, and name=
    // counts as no NAME at all.
    QTest::newRow("lowercase me") << QByteArray("NAME=me") << QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=me");
    QTest::newRow("no name") << QByteArray()
                             << QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=\"\" MESSAGE=\"Must specify NAME\"");
    QTest::newRow("lowercase key") << QByteArray("name=ME")
                                   << QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=\"\" MESSAGE=\"Must specify NAME\"");
}

void tst_SamLoopback::namingLookup()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    auto bridge = startBridge(quick(Behaviour::Router));
    Client alice(bridge->port());
    Client bob(bridge->port());
    const QByteArray me = openSession(alice, "alice");
    const QByteArray bobDest = openSession(bob, "bob");
    QVERIFY(isDestination(me));
    QVERIFY(isDestination(bobDest));
    // The destinations are made when the sessions open, so the table cannot hold them.
    // Destinations contain no < or >, so one replacement cannot disturb the next.
    name.replace("<bob>", bobDest);
    expected.replace("<me>", me).replace("<bob>", bobDest);
    alice.write("NAMING LOOKUP " + name + '\n');
    QCOMPARE(alice.line(), expected);
}

void tst_SamLoopback::namingMeWithoutSessionCloses()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Client client(bridge->port());
    client.write(kHello);
    QCOMPARE(client.line(), kHelloOk);
    // Without a session there is nothing ME could stand for. The bridge drops the connection
    // silently, whereas an unknown host gets KEY_NOT_FOUND.
    client.write("NAMING LOOKUP NAME=ME\n");
    QVERIFY(client.waitClosed());
    QVERIFY(client.buffer.isEmpty());
}

// Openers choose positive IDs, and the bridge hands out negative ones at the accepting end. The
// two kinds do not clash: bob has incoming -1 and -2 and can still open his own 1.
void tst_SamLoopback::connectToLiveDestination()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Pair pair(*bridge);
    QVERIFY2(pair.ok(), pair.statusLine + " / " + pair.connectedLine);
    // Incoming IDs count down per session; bob's own outgoing ID 1 is his own business.
    pair.alice.write("STREAM CONNECT ID=2 DESTINATION=" + pair.bobDest + '\n');
    QCOMPARE(pair.alice.line(), QByteArray("STREAM STATUS RESULT=OK ID=2"));
    QCOMPARE(pair.bob.line(), "STREAM CONNECTED DESTINATION=" + pair.aliceDest + " ID=-2");
    pair.bob.write("STREAM CONNECT ID=1 DESTINATION=" + pair.aliceDest + '\n');
    QCOMPARE(pair.bob.line(), QByteArray("STREAM STATUS RESULT=OK ID=1"));
    // Alice's first incoming stream is -1 although she has already opened 1 and 2, so opened
    // streams do not move the incoming count.
    QCOMPARE(pair.alice.line(), "STREAM CONNECTED DESTINATION=" + pair.bobDest + " ID=-1");
}

// Both ends of the stream live on one connection: 20 is the opened end and -1 the accepted one,
// and what is sent on either arrives at the other.
void tst_SamLoopback::connectToOwnDestination()
{
    Options options = quick(Behaviour::Router);
    // Both lines come down the same socket here, so their order shows, and the option fixes it.
    options.connectedBeforeStatus = true;  // the order the trace shows for this case
    auto bridge = startBridge(options);
    Client alice(bridge->port());
    const QByteArray me = openSession(alice, "alice");
    alice.write("STREAM CONNECT ID=20 DESTINATION=" + me + '\n');
    QCOMPARE(alice.line(), "STREAM CONNECTED DESTINATION=" + me + " ID=-1");
    QCOMPARE(alice.line(), QByteArray("STREAM STATUS RESULT=OK ID=20"));
    alice.write(sendCommand(20, "ping"));
    QCOMPARE(alice.received(-1), QByteArray("ping"));
    alice.write(sendCommand(-1, "pong"));
    QCOMPARE(alice.received(20), QByteArray("pong"));
}

// The rows fall into two groups. A well-formed command with an unusable destination gets
// INVALID_KEY and the connection lives; a bad or missing ID, a missing destination or an unknown
// command costs the connection.
void tst_SamLoopback::connectRejected_data()
{
    QTest::addColumn<QByteArray>("command");  // "<bob>" stands for bob's destination
    QTest::addColumn<QByteArray>("expected");
    // Cuts the 516 characters to 400, all of them still from the right alphabet, so the length is
    // what makes it invalid.
    const QByteArray truncated = strangerDestination().left(400);
    QByteArray badChar = strangerDestination();
    // Keeps the right length and puts one character from outside the alphabet in the middle.
    badChar[200] = '!';
    QTest::newRow("abc") << QByteArray("STREAM CONNECT ID=2 DESTINATION=abc")
                         << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=2");
    QTest::newRow("empty") << QByteArray("STREAM CONNECT ID=3 DESTINATION=")
                           << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=3");
    QTest::newRow("host name") << QByteArray("STREAM CONNECT ID=4 DESTINATION=nonexistent.i2p")
                               << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=4");
    QTest::newRow("truncated") << "STREAM CONNECT ID=5 DESTINATION=" + truncated
                               << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=5");
    QTest::newRow("non-Base64") << "STREAM CONNECT ID=6 DESTINATION=" + badChar
                                << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=6");
    QTest::newRow("session name") << QByteArray("STREAM CONNECT ID=7 DESTINATION=bob")
                                  << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=7");
    // The command words are read without regard to case, as the bridge gets as far as refusing the
    // destination. The parameter names further down are not.
    QTest::newRow("lowercase words") << QByteArray("stream connect ID=8 DESTINATION=bob")
                                     << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=8");
    // These rows use bob's real destination, so the ID is the one thing that can be refused. An
    // opener's ID must be positive.
    QTest::newRow("ID=0") << QByteArray("STREAM CONNECT ID=0 DESTINATION=<bob>") << QByteArray("<closed>");
    QTest::newRow("negative ID") << QByteArray("STREAM CONNECT ID=-5 DESTINATION=<bob>") << QByteArray("<closed>");
    QTest::newRow("no ID") << QByteArray("STREAM CONNECT DESTINATION=<bob>") << QByteArray("<closed>");
    QTest::newRow("no destination") << QByteArray("STREAM CONNECT ID=9") << QByteArray("<closed>");
    QTest::newRow("lowercase keys") << QByteArray("STREAM CONNECT id=1 destination=bob") << QByteArray("<closed>");
    // ID 1 is already taken by the stream that Pair opened.
    QTest::newRow("duplicate ID") << QByteArray("STREAM CONNECT ID=1 DESTINATION=<bob>") << QByteArray("<closed>");
    QTest::newRow("unknown opcode") << QByteArray("STREAM FOO ID=1") << QByteArray("<closed>");
    QTest::newRow("unknown domain") << QByteArray("BLAH BLAH") << QByteArray("<closed>");
}

void tst_SamLoopback::connectRejected()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    auto bridge = startBridge(quick(Behaviour::Router));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.alice.write(command.replace("<bob>", pair.bobDest) + '\n');
    if (expected == "<closed>") {
        QVERIFY(pair.alice.waitClosed());
        QVERIFY(pair.alice.buffer.isEmpty());
        // Dropping the control connection ends alice's stream for bob at once.
        QCOMPARE(pair.bob.line(), QByteArray("STREAM CLOSED ID=-1 RESULT=OK"));
        return;
    }
    QCOMPARE(pair.alice.line(500), expected);  // at once, no waiting for the network
    // Shows that the refusal left the control connection in working order.
    pair.alice.write("NAMING LOOKUP NAME=x.i2p\n");
    QCOMPARE(pair.alice.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
}

void tst_SamLoopback::connectToUnknownDestination_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("router") << Behaviour::Router << QByteArray("CANT_REACH_PEER");
    // The result for an unreachable peer comes from the options, so this row checks that the
    // bridge passes on what it was given.
    QTest::newRow("router, TIMEOUT") << Behaviour::Router << QByteArray("TIMEOUT");
    QTest::newRow("documented") << Behaviour::Documented << QByteArray("CANT_REACH_PEER");
}

// The connect and the lookup leave in one write, so the order of the two replies shows whether the
// pending connect blocks the connection. The peer is given up after 400 ms, and 350 leaves some
// room for timers.
void tst_SamLoopback::connectToUnknownDestination()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QByteArray, result);
    Options options = quick(behaviour);
    options.unreachableDelayMs = 400;
    options.unreachableResult = result;
    auto bridge = startBridge(options);
    Client carol(bridge->port());
    QVERIFY(!openSession(carol, "carol").isEmpty());
    QElapsedTimer clock;
    clock.start();
    carol.write("STREAM CONNECT ID=1 DESTINATION=" + strangerDestination() + "\nNAMING LOOKUP NAME=x.i2p\n");
    const QByteArray status = "STREAM STATUS RESULT=" + result + " ID=1";
    const QByteArray naming = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p";
    if (behaviour == Behaviour::Router) {
        // The pending CONNECT holds up the lookup behind it.
        QCOMPARE(carol.line(), status);
        QVERIFY(clock.elapsed() >= 350);
        QCOMPARE(carol.line(), naming);
    } else {
        QCOMPARE(carol.line(), naming);
        // The lookup overtakes the connect: its reply comes while the 400 ms are still running,
        // and the status follows when they are over.
        QVERIFY(clock.elapsed() < 350);
        QCOMPARE(carol.line(), status);
        QVERIFY(clock.elapsed() >= 350);
    }
}

void tst_SamLoopback::heldConnectBlocksRouterControlConnection()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Client alice(bridge->port());
    Client bob(bridge->port());
    QVERIFY(!openSession(alice, "alice").isEmpty());
    const QByteArray bobDest = openSession(bob, "bob");
    // Bob exists, but connects to him now take 300 ms to succeed. In Router mode that holds up the
    // opener's later commands just as an unreachable peer does.
    bridge->holdConnects(QStringLiteral("bob"), 300);
    QElapsedTimer clock;
    clock.start();
    alice.write("STREAM CONNECT ID=1 DESTINATION=" + bobDest + "\nNAMING LOOKUP NAME=x.i2p\n");
    // Halfway through the hold alice has neither the status nor the lookup reply.
    QVERIFY(alice.silentFor(150));
    QCOMPARE(alice.line(), QByteArray("STREAM STATUS RESULT=OK ID=1"));
    QVERIFY(clock.elapsed() >= 250);
    QCOMPARE(alice.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
    QVERIFY(bob.line().startsWith("STREAM CONNECTED DESTINATION="));

    // Zero ends the hold, and the next connect comes back well before the old 300 ms.
    bridge->holdConnects(QStringLiteral("bob"), 0);
    clock.restart();
    alice.write("STREAM CONNECT ID=2 DESTINATION=" + bobDest + '\n');
    QCOMPARE(alice.line(), QByteArray("STREAM STATUS RESULT=OK ID=2"));
    QVERIFY(clock.elapsed() < 250);
}

void tst_SamLoopback::relaysPayloads_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("trailingNewline");
    // The explicit length is needed because the literal holds a zero byte, where a plain
    // conversion would stop: 6 + 7 + 3 = 16 bytes.
    const QByteArray binary("line1\nline2\r\n\x00\xff\xfe", 16);
    const QByteArray utf8 = QStringLiteral("h\u00e9llo \u2603").toUtf8();
    // The largest size a send may have; sendSizeOutOfRangeDropsConnection shows that one byte more
    // drops the connection. The altered bytes at steps of 97 make lost or shifted data visible.
    QByteArray largest(32768, 'x');
    for (int i = 0; i < largest.size(); i += 97)
        largest[i] = char(i % 256);
    for (Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
        const char* mode = behaviour == Behaviour::Router ? "router" : "documented";
        QTest::addRow("%s: text", mode) << behaviour << QByteArray("hello") << true;
        QTest::addRow("%s: no extra newline", mode) << behaviour << QByteArray("abc") << false;
        QTest::addRow("%s: newlines and binary", mode) << behaviour << binary << true;
        // The payload is itself a newline and is followed by the optional one, so this row fails
        // if the bridge skips or takes the wrong one.
        QTest::addRow("%s: only a newline", mode) << behaviour << QByteArray("\n") << true;
        QTest::addRow("%s: UTF-8", mode) << behaviour << utf8 << true;
        QTest::addRow("%s: 32768 bytes", mode) << behaviour << largest << true;
    }
}

// Sends the payload from alice to bob and back, so both the opened and the accepted end are tried
// in each direction.
void tst_SamLoopback::relaysPayloads()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QByteArray, payload);
    QFETCH(bool, trailingNewline);
    Options options = quick(behaviour);
    options.sendWindow = 1 << 20;  // the window has a test of its own
    auto bridge = startBridge(options);
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.receiveNone();
    QByteArray command = sendCommand(1, payload);
    // Leaves the next STREAM SEND directly behind the payload, as in "abcSTREAM SEND ID=1 SIZE=4".
    // The bridge must take SIZE bytes and then look for a command.
    if (!trailingNewline)
        command.chop(1);
    // A follow-up send shows that the extra "\n" is not taken as data. Message boundaries
    // are not kept (held bytes may go out together), so compare the byte streams.
    pair.alice.write(command + sendCommand(1, "next"));
    // The 4 extra bytes are "next"; a payload of abc has to arrive as abcnext.
    QCOMPARE(pair.bob.stream(-1, payload.size() + 4), payload + "next");
    pair.bob.write(sendCommand(-1, payload));
    // Alice made two sends, and in this mode each gets a reply. Both replies stand ahead of bob's
    // data on her connection and must be read first.
    if (behaviour == Behaviour::Documented) {
        QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
        QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
    }
    QCOMPARE(pair.alice.stream(1, payload.size()), payload);
}

// One step outside each end of the permitted 1 to 32768, then a negative size and one that is no
// number.
void tst_SamLoopback::sendSizeOutOfRangeDropsConnection_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("SIZE=0") << QByteArray("STREAM SEND ID=1 SIZE=0\n\n");
    // Carries its full payload, so the command is complete and only its size is out of range.
    QTest::newRow("SIZE=32769") << "STREAM SEND ID=1 SIZE=32769\n" + QByteArray(32769, 'y') + '\n';
    QTest::newRow("SIZE=-1") << QByteArray("STREAM SEND ID=1 SIZE=-1\n");
    QTest::newRow("SIZE=abc") << QByteArray("STREAM SEND ID=1 SIZE=abc\n");
}

void tst_SamLoopback::sendSizeOutOfRangeDropsConnection()
{
    QFETCH(QByteArray, command);
    auto bridge = startBridge(quick(Behaviour::Router));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.alice.write(command);
    QVERIFY(pair.alice.waitClosed());
    QVERIFY(pair.alice.buffer.isEmpty());
    // Bob is told at once and does not wait for the usual close delay, because alice's whole
    // connection went.
    QCOMPARE(pair.bob.line(500), QByteArray("STREAM CLOSED ID=-1 RESULT=OK"));
    // The session ends with its control connection, so the name can be used again.
    QVERIFY(!bridge->liveSessions().contains(QStringLiteral("alice")));
}

void tst_SamLoopback::sendOnUnknownStream_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::newRow("router") << Behaviour::Router;
    QTest::newRow("documented") << Behaviour::Documented;
}

// Both modes answer with a failed stream instead of dropping the connection. The count in the
// message is the size of the refused send.
void tst_SamLoopback::sendOnUnknownStream()
{
    QFETCH(Behaviour, behaviour);
    auto bridge = startBridge(quick(behaviour));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.alice.write(sendCommand(77, "xyz"));
    QCOMPARE(pair.alice.line(),
             QByteArray("STREAM CLOSED RESULT=CANT_REACH_PEER ID=77 MESSAGE=\"Send of 3 bytes failed\""));
    pair.alice.write("STREAM CLOSE ID=99\n");  // unknown: ignored
    pair.alice.write("NAMING LOOKUP NAME=x.i2p\n");
    // The lookup reply comes first, so the close of an unknown stream produced no line, and the
    // three payload bytes were not mistaken for a command.
    QCOMPARE(pair.alice.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
}

void tst_SamLoopback::routerModeIsSilentAndDeliversEarly()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    // No STREAM RECEIVE from bob yet: the data comes anyway.
    pair.alice.write(sendCommand(1, "hello"));
    QCOMPARE(pair.bob.received(-1), QByteArray("hello"));
    // Router mode does not act on the limit: 40 KiB still arrive although alice asked for 3 bytes.
    pair.alice.write("STREAM RECEIVE ID=1 LIMIT=3\n");
    QByteArray blast;
    // Each kilobyte has its own letter, starting again after z. The last one, number 39, must be
    // all n because 39 % 26 is 13, which shows that the end arrived and in its place.
    for (int i = 0; i < 40; ++i)
        blast += sendCommand(-1, QByteArray(1024, char('a' + i % 26)));
    pair.bob.write(blast);
    const QByteArray got = pair.alice.stream(1, 40 * 1024);
    QCOMPARE(got.size(), 40 * 1024);
    QCOMPARE(got.mid(39 * 1024), QByteArray(1024, char('a' + 39 % 26)));
    // Neither side got a STREAM SEND reply, a READY_TO_SEND or anything else.
    QVERIFY(pair.bob.silentFor(100));
    QVERIFY(pair.alice.buffer.isEmpty());
}

// 5000 bytes in pieces of at most 1730 arrive as 1730, 1730 and 1540, each under its own STREAM
// RECEIVED line.
void tst_SamLoopback::routerDeliveryDelayAndPieces()
{
    Options options = quick(Behaviour::Router);
    options.deliveryDelayMs = 150;
    options.receivedPieceSize = 1730;
    auto bridge = startBridge(options);
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    QByteArray data(5000, 'd');
    // The values repeat after 256 bytes and 1730 is no multiple of 256, so a piece that is
    // repeated or out of place changes the data.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    pair.alice.write(sendCommand(1, data) + "STREAM CLOSE ID=1\n");
    // Little more than half of the 150 ms delay, so nothing may have come yet.
    QVERIFY(pair.bob.silentFor(80));
    QCOMPARE(pair.bob.line(), QByteArray("STREAM RECEIVED ID=-1 SIZE=1730"));
    QCOMPARE(pair.bob.bytes(1730), data.left(1730));
    QCOMPARE(pair.bob.stream(-1, 5000 - 1730), data.mid(1730));
    // The close rode along with the data, so it comes right behind it.
    QCOMPARE(pair.bob.line(200), QByteArray("STREAM CLOSED ID=-1 RESULT=OK"));
}

// Two timers are at work: one until HELLO is complete and one from there until a session exists.
// Each has its own farewell line.
void tst_SamLoopback::idleTimeouts_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("nothing") << QByteArray()
                             << QByteArray("HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Timeout waiting for HELLO VERSION\"");
    // A line without its newline does not count as a greeting, so the first timer goes on running.
    QTest::newRow("HELLO without newline")
        << QByteArray("HELLO VERSION MIN=2.0 MAX=2.0")
        << QByteArray("HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Timeout waiting for HELLO VERSION\"");
    QTest::newRow("HELLO, then nothing") << kHello
                                         << kHelloOk + "\nSESSION STATUS RESULT=I2P_ERROR MESSAGE=\"command timeout, bye\"";
    // Once a session exists neither timer applies, and the quiet connection stays open.
    QTest::newRow("session, then nothing")
        << kHello + "SESSION CREATE STYLE=STREAM DESTINATION=alice\n"
        << kHelloOk + "\nSESSION STATUS RESULT=OK DESTINATION=alice";
}

void tst_SamLoopback::idleTimeouts()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);
    Options options = quick(Behaviour::Router);
    options.helloTimeoutMs = 150;
    options.commandTimeoutMs = 150;
    auto bridge = startBridge(options);
    Client client(bridge->port());
    client.write(sent);
    // Well past both 150 ms limits, so whatever they cause has happened by the time the checks
    // look.
    QTest::qWait(400);
    // The greeting's reply reads RESULT=OK VERSION, so this text is found only in the row that
    // opens a session.
    const bool keepsSession = expected.contains("RESULT=OK DESTINATION");
    QCOMPARE(client.closed, !keepsSession);
    // Compares everything received, so an extra line fails the test as well as a missing one.
    QCOMPARE(client.buffer, expected + '\n');
}

// LIMIT counts from the start of the stream and not from the last command. After 4 bytes were
// delivered, LIMIT=7 releases 3 more, and NONE releases the rest.
void tst_SamLoopback::documentedModeHoldsDataUntilReceive()
{
    auto bridge = startBridge(quick(Behaviour::Documented));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.alice.write(sendCommand(1, "0123456789"));
    QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
    // The sender already has its OK, yet the bytes wait in the bridge because bob has not asked
    // for any.
    QVERIFY(pair.bob.silentFor(100));
    pair.bob.write("STREAM RECEIVE ID=-1 LIMIT=4\n");
    QCOMPARE(pair.bob.received(-1), QByteArray("0123"));
    QVERIFY(pair.bob.silentFor(100));
    pair.bob.write("STREAM RECEIVE ID=-1 LIMIT=7\n");
    QCOMPARE(pair.bob.received(-1), QByteArray("456"));
    pair.bob.write("STREAM RECEIVE ID=-1 LIMIT=NONE\n");
    QCOMPARE(pair.bob.received(-1), QByteArray("789"));
    QVERIFY(pair.bob.silentFor(50));
}

// With a window of 2048 the first 1024 bytes leave room, the second 1024 are accepted but fill it,
// and the 4 bytes after that are refused.
void tst_SamLoopback::documentedModeSendWindow()
{
    Options options = quick(Behaviour::Documented);
    options.sendWindow = 2048;
    auto bridge = startBridge(options);
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    const QByteArray piece(1024, 'p');
    pair.alice.write(sendCommand(1, piece));
    QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
    pair.alice.write(sendCommand(1, piece));
    QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=BUFFER_FULL"));
    pair.alice.write(sendCommand(1, "lost"));
    QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=FAILED STATE=BUFFER_FULL"));
    QVERIFY(pair.alice.silentFor(50));
    pair.bob.write("STREAM RECEIVE ID=-1 LIMIT=NONE\n");
    // Bob taking the data is what empties the window, and the bridge then tells alice, without
    // being asked, that she may send again.
    QCOMPARE(pair.alice.line(), QByteArray("STREAM READY_TO_SEND ID=1"));
    QCOMPARE(pair.bob.received(-1), piece + piece);  // the refused send was not buffered
    pair.alice.write(sendCommand(1, "after"));
    QCOMPARE(pair.alice.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
    QCOMPARE(pair.bob.received(-1), QByteArray("after"));
}

// The delay belongs to Router mode and to a close on its own. A close sent right behind data
// travels with it and arrives early, and Documented mode does not delay.
void tst_SamLoopback::closeNotice_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<bool>("byAcceptor");
    QTest::addColumn<bool>("rightAfterSend");
    QTest::addColumn<bool>("delayed");
    QTest::newRow("router, opener closes") << Behaviour::Router << false << false << true;
    QTest::newRow("router, acceptor closes") << Behaviour::Router << true << false << true;
    QTest::newRow("router, close right after send") << Behaviour::Router << false << true << false;
    QTest::newRow("documented, opener closes") << Behaviour::Documented << false << false << false;
    QTest::newRow("documented, acceptor closes") << Behaviour::Documented << true << false << false;
}

// The same steps serve either side as the closer, with the roles picked by reference. Negating the
// ID gives the other end because the one stream of Pair is 1 for alice and -1 for bob.
void tst_SamLoopback::closeNotice()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(bool, byAcceptor);
    QFETCH(bool, rightAfterSend);
    QFETCH(bool, delayed);
    Options options = quick(behaviour);
    options.closeNoticeDelayMs = 400;
    auto bridge = startBridge(options);
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    pair.receiveNone();
    Client& closer = byAcceptor ? pair.bob : pair.alice;
    Client& far = byAcceptor ? pair.alice : pair.bob;
    const qint32 closerId = byAcceptor ? -1 : 1;
    const qint32 farId = -closerId;
    QElapsedTimer clock;
    clock.start();
    if (rightAfterSend) {
        closer.write(sendCommand(closerId, "bye!") + "STREAM CLOSE ID=" + QByteArray::number(closerId) + '\n');
        QCOMPARE(far.received(farId), QByteArray("bye!"));
    } else {
        closer.write("STREAM CLOSE ID=" + QByteArray::number(closerId) + '\n');
    }
    // Quiet for 250 ms and not finished before 350 brackets the 400 ms delay from below; the
    // undelayed cases must be done within 300.
    if (delayed)
        QVERIFY(far.silentFor(250));
    QCOMPARE(far.line(), "STREAM CLOSED ID=" + QByteArray::number(farId) + " RESULT=OK");
    if (delayed)
        QVERIFY(clock.elapsed() >= 350);
    else
        QVERIFY(clock.elapsed() < 300);
    // The closer hears nothing, and the ID is gone on both sides.
    if (behaviour == Behaviour::Router)
        QVERIFY(closer.buffer.isEmpty());
    else if (rightAfterSend)
        QCOMPARE(closer.line(), QByteArray("STREAM SEND ID=1 RESULT=OK STATE=READY"));
    QVERIFY(closer.buffer.isEmpty());
    // Sending on the closed stream is answered like a send on an ID that never existed, which
    // shows that the far end's ID went with the notice.
    far.write(sendCommand(farId, "hello"));
    QCOMPARE(far.line(), "STREAM CLOSED RESULT=CANT_REACH_PEER ID=" + QByteArray::number(farId) +
                             " MESSAGE=\"Send of 5 bytes failed\"");
}

void tst_SamLoopback::controlConnectionDropClosesStreamsAtOnce_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("client closes its socket") << false;
    QTest::newRow("bridge drops the client") << true;
}

void tst_SamLoopback::controlConnectionDropClosesStreamsAtOnce()
{
    QFETCH(bool, abort);
    Options options = quick(Behaviour::Router);
    // A minute of delay is far longer than the 500 ms allowed below, so the notices can arrive in
    // time only if a dropped connection bypasses the delay.
    options.closeNoticeDelayMs = 60000;
    auto bridge = startBridge(options);
    // Held by pointer because one of the two rows ends this client by destroying it.
    auto alice = std::make_unique<Client>(bridge->port());
    Client bob(bridge->port());
    const QByteArray aliceDest = openSession(*alice, "alice");
    const QByteArray bobDest = openSession(bob, "bob");
    alice->write("STREAM CONNECT ID=6 DESTINATION=" + bobDest + '\n');
    QCOMPARE(alice->line(), QByteArray("STREAM STATUS RESULT=OK ID=6"));
    alice->write("STREAM CONNECT ID=7 DESTINATION=" + bobDest + '\n');
    QCOMPARE(alice->line(), QByteArray("STREAM STATUS RESULT=OK ID=7"));
    QCOMPARE(bob.line(), "STREAM CONNECTED DESTINATION=" + aliceDest + " ID=-1");
    QCOMPARE(bob.line(), "STREAM CONNECTED DESTINATION=" + aliceDest + " ID=-2");
    if (abort) {
        QVERIFY(bridge->dropClient(QStringLiteral("alice")));
        QVERIFY(alice->waitClosed());
    } else {
        alice.reset();
    }
    // The streams are closed newest first, so -2 comes before -1 although it was opened later. The
    // test depends on this order.
    QCOMPARE(bob.line(500), QByteArray("STREAM CLOSED ID=-2 RESULT=OK"));
    QCOMPARE(bob.line(500), QByteArray("STREAM CLOSED ID=-1 RESULT=OK"));
    bob.write(sendCommand(-1, "hello"));
    QCOMPARE(bob.line(), QByteArray("STREAM CLOSED RESULT=CANT_REACH_PEER ID=-1 MESSAGE=\"Send of 5 bytes failed\""));
    // Returns false now that no connected client holds the session; the first call returned true.
    QVERIFY(!bridge->dropClient(QStringLiteral("alice")));
    Client again(bridge->port());
    // The name is free again after the drop and keeps its destination.
    QCOMPARE(openSession(again, "alice"), aliceDest);
}

// Resetting an opener breaks the streams it opened, while resetting bob breaks all three, since he
// accepted each of them.
void tst_SamLoopback::resetStreams_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("session");
    QTest::addColumn<QStringList>("broken");  // of the streams "alice 1", "alice 2", "carol 1"
    const QStringList all{QStringLiteral("alice 1"), QStringLiteral("alice 2"), QStringLiteral("carol 1")};
    const QStringList ofAlice = all.mid(0, 2);
    for (const Behaviour behaviour : {Behaviour::Router, Behaviour::Documented}) {
        const char* mode = behaviour == Behaviour::Router ? "router" : "documented";
        QTest::addRow("%s, the opener's session", mode) << behaviour << QStringLiteral("alice") << ofAlice;
        QTest::addRow("%s, the acceptor's session", mode) << behaviour << QStringLiteral("bob") << all;
        // An empty session name stands for all sessions.
        QTest::addRow("%s, every session", mode) << behaviour << QString() << all;
    }
    QTest::newRow("router, another opener") << Behaviour::Router << QStringLiteral("carol") << all.mid(2);
    // A name nobody holds breaks nothing, so the call must return 0 and the three streams carry
    // on.
    QTest::newRow("router, unknown session") << Behaviour::Router << QStringLiteral("nobody") << QStringList();
}

// Streams alice 1 -> bob -1, alice 2 -> bob -2 and carol 1 -> bob -3, each with bytes on their
// way when the reset comes: broken streams lose them and tell both ends, the rest go on.
void tst_SamLoopback::resetStreams()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, session);
    QFETCH(QStringList, broken);
    const bool documented = behaviour == Behaviour::Documented;
    Options options = quick(behaviour);
    options.deliveryDelayMs = 300;  // Router: bytes stay on their way for a while
    auto bridge = startBridge(options);
    Client alice(bridge->port());
    Client bob(bridge->port());
    Client carol(bridge->port());
    // Bob comes first because his destination is what the others connect to.
    const QByteArray bobDest = openSession(bob, "bob");
    QVERIFY(!openSession(alice, "alice").isEmpty());
    QVERIFY(!openSession(carol, "carol").isEmpty());
    struct Stream
    {
        QString name;
        Client* opener;
        qint32 id;
        qint32 bobId;
    };
    // Bob's IDs follow from the order of the connects, so the loop below has to open the streams
    // in the order of this table.
    const Stream streams[] = {{QStringLiteral("alice 1"), &alice, 1, -1},
                              {QStringLiteral("alice 2"), &alice, 2, -2},
                              {QStringLiteral("carol 1"), &carol, 1, -3}};
    for (const Stream& s : streams) {
        s.opener->write("STREAM CONNECT ID=" + QByteArray::number(s.id) + " DESTINATION=" + bobDest + '\n');
        QCOMPARE(s.opener->line(), "STREAM STATUS RESULT=OK ID=" + QByteArray::number(s.id));
        QVERIFY(bob.line().endsWith(" ID=" + QByteArray::number(s.bobId)));
        // Lets the answers bob sends later reach the openers in Documented mode.
        s.opener->write("STREAM RECEIVE ID=" + QByteArray::number(s.id) + " LIMIT=NONE\n");
    }
    for (const Stream& s : streams) {
        s.opener->write(sendCommand(s.id, "on its way"));
        if (documented)  // held for bob, who has not asked for data yet
            QCOMPARE(s.opener->line(), "STREAM SEND ID=" + QByteArray::number(s.id) + " RESULT=OK STATE=READY");
    }
    // Commands on one connection are handled in order, so this reply proves that the sends before
    // it were read. Without it the reset could come first and there would be nothing on its way to
    // lose.
    for (Client* opener : {&alice, &carol}) {  // the bridge has read every send
        opener->write("NAMING LOOKUP NAME=x.i2p\n");
        QCOMPARE(opener->line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
    }

    // The call reports how many streams it broke, counting a stream once although two ends are
    // told.
    QCOMPARE(bridge->resetStreams(session), int(broken.size()));
    // Documented mode names the reset as an error. In Router mode it looks the same as an ordinary
    // close.
    auto closedLine = [documented](qint32 id) {
        const QByteArray n = QByteArray::number(id);
        return documented ? "STREAM CLOSED RESULT=CANT_REACH_PEER ID=" + n + " MESSAGE=\"Connection reset\""
                          : "STREAM CLOSED ID=" + n + " RESULT=OK";
    };
    // Bob's notices are compared as a set because their order is left open. Each opener's own
    // notices are expected in the order of the table.
    QSet<QByteArray> expectedAtBob;
    for (const Stream& s : streams) {
        if (!broken.contains(s.name))
            continue;
        QCOMPARE(s.opener->line(), closedLine(s.id));
        expectedAtBob.insert(closedLine(s.bobId));
    }
    QSet<QByteArray> atBob;
    while (atBob.size() < expectedAtBob.size())
        atBob.insert(bob.line());
    QCOMPARE(atBob, expectedAtBob);

    for (const Stream& s : streams) {
        const bool isBroken = broken.contains(s.name);
        // The surviving bytes are still held for bob, who asks for them only now, after the reset.
        if (documented && !isBroken)
            bob.write("STREAM RECEIVE ID=" + QByteArray::number(s.bobId) + " LIMIT=NONE\n");
        if (!isBroken)
            QCOMPARE(bob.received(s.bobId), QByteArray("on its way"));
        // Tried on each stream: a broken one refuses the 4 bytes, and a surviving one carries them
        // back to its opener.
        bob.write(sendCommand(s.bobId, "back"));
        if (isBroken) {
            QCOMPARE(bob.line(), "STREAM CLOSED RESULT=CANT_REACH_PEER ID=" + QByteArray::number(s.bobId) +
                                     " MESSAGE=\"Send of 4 bytes failed\"");
        } else {
            if (documented)
                QCOMPARE(bob.line(), "STREAM SEND ID=" + QByteArray::number(s.bobId) + " RESULT=OK STATE=READY");
            QCOMPARE(s.opener->received(s.id), QByteArray("back"));
        }
    }
    // What was on its way in the broken streams never turns up.
    QVERIFY(bob.silentFor(options.deliveryDelayMs + 100));
    QVERIFY2(alice.buffer.isEmpty() && carol.buffer.isEmpty(), alice.buffer + carol.buffer);
    // Nothing is left to break: the first call removed this session's streams and did not merely
    // mark them.
    QCOMPARE(bridge->resetStreams(session), 0);

    // The sessions stay: a new stream works.
    alice.write("STREAM CONNECT ID=3 DESTINATION=" + bobDest + '\n');
    QCOMPARE(alice.line(), QByteArray("STREAM STATUS RESULT=OK ID=3"));
    alice.write("STREAM RECEIVE ID=3 LIMIT=NONE\n");
    // Numbers of broken streams are not used again, so bob's fourth incoming stream is -4 in every
    // row.
    QVERIFY(bob.line().endsWith(" ID=-4"));
    bob.write("STREAM RECEIVE ID=-4 LIMIT=NONE\n" + sendCommand(-4, "new"));
    if (documented)
        QCOMPARE(bob.line(), QByteArray("STREAM SEND ID=-4 RESULT=OK STATE=READY"));
    QCOMPARE(alice.received(3), QByteArray("new"));
}

// A router restart in one process: the bridge goes with every connection, a new one listens
// on the same port and hands the same names the same destinations.
void tst_SamLoopback::restartOnTheSamePortKeepsNames()
{
    QTemporaryDir dir;
    Options options = quick(Behaviour::Router);
    options.keysFile = dir.filePath(QStringLiteral("sam.keys"));
    auto bridge = startBridge(options);
    // The first bridge picked its port; the second is made to ask for that same one.
    options.port = bridge->port();
    Client before(options.port);
    const QByteArray alice = openSession(before, "alice");
    QVERIFY(isDestination(alice));
    // The old bridge must be gone before the next one starts. Assigning the new one directly would
    // start it while the old still holds the port.
    bridge.reset();
    QVERIFY(before.waitClosed());
    bridge = startBridge(options);
    QCOMPARE(bridge->port(), options.port);
    Client after(options.port);
    // The destination has survived the restart through the keys file, not in memory.
    QCOMPARE(openSession(after, "alice"), alice);
}

void tst_SamLoopback::splitWrites()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Client client(bridge->port());
    const QByteArray me = openSession(client, "alice");
    QVERIFY(!me.isEmpty());
    // Set after the session is open, so the splitting applies to the lookup reply alone.
    bridge->setSplitWrites(7);
    // Forgets the reads of the handshake, which were not split and would break the size check
    // below.
    client.reads.clear();
    client.write("NAMING LOOKUP NAME=ME\n");
    // The text before the key is 37 characters, the key 516 and the newline 1. That makes 554
    // bytes, or 80 chunks of up to 7.
    const QByteArray expected = "NAMING REPLY RESULT=OK NAME=ME VALUE=" + me;
    QCOMPARE(client.line(5000), expected);
    // Asks for far fewer than 80 reads, because chunks may meet on the way.
    QVERIFY2(client.reads.size() > 10, QByteArray::number(client.reads.size()));
    for (const QByteArray& read : std::as_const(client.reads))
        QVERIFY(read.size() <= 14);  // at most two 7-byte chunks met in one read
    QCOMPARE(client.reads.join(), expected + '\n');
}

void tst_SamLoopback::coalescedWrites()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Pair pair(*bridge);
    QVERIFY(pair.ok());
    // Output is now gathered for 50 ms and written in one go. The second send follows after 10 ms
    // and so falls into the same batch.
    bridge->setCoalesce(50);
    pair.bob.reads.clear();
    pair.alice.write(sendCommand(1, "one"));
    QTest::qWait(10);
    pair.alice.write(sendCommand(1, "two"));
    pair.alice.write("NAMING LOOKUP NAME=x.i2p\n");
    QCOMPARE(pair.bob.received(-1), QByteArray("one"));
    QCOMPARE(pair.bob.received(-1), QByteArray("two"));
    // Both messages must arrive in a single read, so a client cannot count on one message for each
    // read.
    QCOMPARE(pair.bob.reads.size(), 1);
    // No newline follows the payload: the next STREAM RECEIVED starts directly behind the last
    // byte of data.
    QCOMPARE(pair.bob.reads.first(), QByteArray("STREAM RECEIVED ID=-1 SIZE=3\noneSTREAM RECEIVED ID=-1 SIZE=3\ntwo"));
    QCOMPARE(pair.alice.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=x.i2p"));
}

void tst_SamLoopback::replyLatency()
{
    auto bridge = startBridge(quick(Behaviour::Router));
    Client client(bridge->port());
    QVERIFY(!openSession(client, "alice").isEmpty());
    bridge->setReplyLatency(200);
    QElapsedTimer clock;
    clock.start();
    // The unknown opcode at the end makes the bridge close the connection while the two replies
    // before it are still being delayed.
    client.write("NAMING LOOKUP NAME=a.i2p\nNAMING LOOKUP NAME=b.i2p\nSTREAM FOO\n");
    QCOMPARE(client.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=a.i2p"));
    // 180 leaves 20 ms of room below the 200 ms latency.
    QVERIFY(clock.elapsed() >= 180);
    QCOMPARE(client.line(), QByteArray("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=b.i2p"));
    QVERIFY(client.waitClosed());  // the delayed replies still went out before the close
}

// Feeds the bridge random pieces of real commands, then one endless line, and finally checks that
// ordinary clients are still served.
void tst_SamLoopback::garbageNeverKillsTheBridge()
{
    auto bridge = startBridge(quick(Behaviour::Documented));
    // The fixed seed gives the same junk on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    const QList<QByteArray> fragments{"STREAM ", "SEND ", "ID=1 ", "SIZE=", "5", "\n", "CONNECT ", "DESTINATION=",
                                      "NAMING LOOKUP NAME=ME", "SESSION CREATE STYLE=STREAM ", "\"", "=", "\r\n",
                                      QByteArray("\x00\xff", 2), "RECEIVE LIMIT=", "-9999999999999999999", "CLOSE "};
    for (int round = 0; round < 30; ++round) {
        Client client(bridge->port());
        // Odd rounds greet properly first, so their junk reaches the command parser; in even
        // rounds it is judged as a greeting.
        if (round % 2)
            client.write(kHello);
        QByteArray junk;
        for (int i = 0; i < 60; ++i)
            junk += fragments.at(random.bounded(fragments.size()));
        client.write(junk);
        // Gives the event loop time to bring the junk to the bridge before the client goes at the
        // end of the round.
        QTest::qWait(5);
    }
    Client long_(bridge->port());
    // 71680 bytes without a newline: the bridge must give up on such a line and close, not go on
    // collecting it.
    long_.write(kHello + QByteArray(70 * 1024, 'z'));
    QVERIFY(long_.waitClosed());
    // The names alice and bob open normally and a stream between them works, so nothing from the
    // junk is left in the way.
    Pair pair(*bridge);
    QVERIFY(pair.ok());
}

// Provides an event loop without a display, which the sockets and timers here need.
QTEST_GUILESS_MAIN(tst_SamLoopback)
#include "tst_samloopback.moc"
