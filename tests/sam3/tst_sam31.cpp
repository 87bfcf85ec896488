// The SAM 3.1 transport against the loopback bridge and against a scripted bridge that
// misbehaves: version choice, the key file, the private key kept out of every log, streams
// that do not wait for each other, back-pressure, the router going away and bad input.

#include "../e2e/LoopbackFixture.h"

#include "sam/SamTransportFactory.h"
#include "sam/cAutoSamTransport.h"
#include "sam/cConnectionSam31.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

using namespace SAM_Message_Types;
using Versions = SamLoopbackBridge::Versions;
Q_DECLARE_METATYPE(SamLoopbackBridge::Versions)
Q_DECLARE_METATYPE(SAM_Message_Types::STATE)

namespace {

// A transport made by the factory from application.ini, with everything it logs kept.
struct Transport
{
    TestAppDir& dir;
    FakeUserInterface ui;
    std::unique_ptr<cSamTransport> transport;
    QStringList log;

    Transport(TestAppDir& dir, quint16 port, const QString& version, const QString& nickname = QStringLiteral("alice"))
        : dir(dir)
    {
        dir.setValue(QStringLiteral("Network/SamPort"), port);
        dir.setValue(QStringLiteral("Network/Destination"), nickname);
        dir.setValue(QStringLiteral("Network/SamVersion"), version);
        transport.reset(createSamTransport(dir.path(), ui, nullptr));
        QObject::connect(transport.get(), &cSamTransport::debugMessages, [this](const QString& m) { log.append(m); });
    }

    // Connects and waits for the session and the own destination; empty on failure.
    QString goOnline()
    {
        QSignalSpy session(transport.get(), &cSamTransport::SessionStatusRecived);
        QSignalSpy naming(transport.get(), &cSamTransport::NamingReplyRecived);
        QObject::connect(transport.get(), &cSamTransport::SessionStatusRecived, transport.get(),
                         [this](RESULT r) {
                             if (r == OK)
                                 transport->doNamingLookUP(QStringLiteral("ME"));
                         });
        transport->doConnect();
        if (!QTest::qWaitFor([&] { return naming.count() > 0; }, 5000))
            return QString();
        if (session.count() != 1 || session.at(0).at(0).value<RESULT>() != OK)
            return QString();
        return naming.at(0).at(2).toString();
    }

    QString allLog() const { return log.join(QString()); }
};

QByteArray keyOf(const TestAppDir& dir)
{
    return dir.readFile(QLatin1String(cConnectionSam31::KeyFileName)).trimmed();
}

// A bridge that answers by script, for replies no real bridge sends.
class ScriptedBridge : public QObject
{
public:
    // Called for every line a client writes; `socket` is the client's socket on our side.
    std::function<void(QTcpSocket* socket, const QByteArray& line)> onLine;
    QList<QByteArray> lines;

    // listenBacklog: how many connections the kernel queues for us unaccepted.
    explicit ScriptedBridge(int listenBacklog = 50)
    {
        server.setListenBacklogSize(listenBacklog);
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, &ScriptedBridge::takeConnections);
    }
    quint16 port() const { return server.serverPort(); }
    // Sockets already accepted stay; new connections are refused.
    void stopListening() { server.close(); }
    // While held, new connections wait unaccepted, so the kernel's queue fills and a further
    // connect is left unanswered (its SYN retried) until release().
    void hold()
    {
        held = true;
        server.setMaxPendingConnections(1);
    }
    void release()
    {
        held = false;
        server.setMaxPendingConnections(30);
        takeConnections();
    }

private:
    void takeConnections()
    {
        if (held)
            return;
        while (QTcpSocket* s = server.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [this, s] {
                buffers[s].append(s->readAll());
                qsizetype at;
                while ((at = buffers[s].indexOf('\n')) >= 0) {
                    const QByteArray line = buffers[s].left(at);
                    buffers[s].remove(0, at + 1);
                    lines.append(line);
                    if (onLine)
                        onLine(s, line);
                }
            });
        }
    }

    bool held = false;
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> buffers;
};

// The usual answers of a bridge, so a script only has to say what it does differently.
void answerNormally(QTcpSocket* s, const QByteArray& line)
{
    if (line.startsWith("HELLO"))
        s->write("HELLO REPLY RESULT=OK VERSION=3.1\n");
    else if (line.startsWith("DEST GENERATE"))
        s->write("DEST REPLY PUB=" + testDestination(1).toLatin1() + " PRIV=" + testDestination(2).toLatin1() +
                 testDestination(3).toLatin1().left(368) + "\n");
    else if (line.startsWith("SESSION CREATE"))
        s->write("SESSION STATUS RESULT=OK DESTINATION=x\n");
    else if (line.startsWith("NAMING LOOKUP NAME=ME"))
        s->write("NAMING REPLY RESULT=OK NAME=ME VALUE=" + testDestination(1).toLatin1() + "\n");
}

// One SAM 3 client made of raw sockets: a TRANSIENT session and a pending ACCEPT that the
// test reads only when it wants to.
struct RawPeer
{
    QTcpSocket control;
    QTcpSocket accept;
    QByteArray controlIn;
    QByteArray acceptIn;
    QByteArray destination;

    bool start(quint16 port)
    {
        QObject::connect(&control, &QTcpSocket::readyRead, [this] { controlIn += control.readAll(); });
        control.connectToHost(QHostAddress::LocalHost, port);
        control.write("HELLO VERSION MIN=3.1 MAX=3.1\nSESSION CREATE STYLE=STREAM ID=peer DESTINATION=TRANSIENT\n"
                      "NAMING LOOKUP NAME=ME\n");
        if (!QTest::qWaitFor([this] { return controlIn.count('\n') >= 3; }, 5000))
            return false;
        const qsizetype at = controlIn.indexOf("VALUE=");
        destination = controlIn.mid(at + 6, controlIn.indexOf('\n', at) - at - 6);
        accept.connectToHost(QHostAddress::LocalHost, port);
        accept.write("HELLO VERSION MIN=3.1 MAX=3.1\nSTREAM ACCEPT ID=peer SILENT=false\n");
        return QTest::qWaitFor([this] { return accept.bytesAvailable() > 0 || acceptIn.count('\n') >= 2; }, 5000);
    }

    // Reads everything the accepted stream has brought so far.
    void drain() { acceptIn += accept.readAll(); }
};

} // namespace

class tst_Sam31 : public QObject
{
    Q_OBJECT

private slots:
    void autoChoosesTheVersion_data();
    void autoChoosesTheVersion();
    void keyFileMadeOnceAndReused();
    void damagedKeyFileIsKeptAndReported();
    void privateKeyNeverInTheLog();
    void heldConnectDelaysNoOtherStream();
    void everySendAnsweredWithBackPressure();
    void streamWhosePeerReadsNothingIsClosed();
    void streamIsNotReadWhileItsAnswersAreBlocked();
    void routerGoingAwayClosesEverything();
    void badInput_data();
    void badInput();
    void connectOutcomes_data();
    void connectOutcomes();
    void connectClosedWhilePending();
    void connectMadeLate();
};

void tst_Sam31::autoChoosesTheVersion_data()
{
    QTest::addColumn<Versions>("offered");
    QTest::addColumn<bool>("fallsBack");
    QTest::addColumn<QString>("helloSent");
    QTest::newRow("bridge with 3.1") << Versions::Both << false << QStringLiteral("HELLO VERSION MIN=3.1 MAX=3.1\n");
    QTest::newRow("bridge with 3.x only") << Versions::Only3 << false << QStringLiteral("HELLO VERSION MIN=3.1 MAX=3.1\n");
    QTest::newRow("2.0-only bridge") << Versions::Only20 << true << QStringLiteral("HELLO VERSION MIN=2.0 MAX=2.0\n");
}

void tst_Sam31::autoChoosesTheVersion()
{
    QFETCH(Versions, offered);
    QFETCH(bool, fallsBack);
    QFETCH(QString, helloSent);
    SamLoopbackBridge::Options options;
    options.versions = offered;
    SamLoopbackBridge bridge(options);
    QVERIFY(bridge.start());
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("auto"));
    QSignalSpy hello(t.transport.get(), &cSamTransport::HelloReplayRecived);
    QSignalSpy session(t.transport.get(), &cSamTransport::SessionStatusRecived);

    const QString destination = t.goOnline();
    QVERIFY2(!destination.isEmpty(), qPrintable(t.allLog()));
    QCOMPARE(destination, QString::fromLatin1(bridge.destinationOf(QStringLiteral("alice"))));
    QCOMPARE(static_cast<cAutoSamTransport*>(t.transport.get())->usesSam20(), fallsBack);
    // The core sees one transport: one HELLO reply, OK, and one session.
    QCOMPARE(hello.count(), 1);
    QCOMPARE(hello.at(0).at(0).value<RESULT>(), OK);
    QCOMPARE(session.count(), 1);
    QVERIFY(t.log.contains(helloSent));
    QCOMPARE(t.log.contains(QStringLiteral("HELLO VERSION MIN=3.1 MAX=3.1\n")), true);
    QCOMPARE(QFile::exists(dir.file(QLatin1String(cConnectionSam31::KeyFileName))), !fallsBack);
    QVERIFY(t.ui.boxes.isEmpty());
}

void tst_Sam31::keyFileMadeOnceAndReused()
{
    SamLoopbackBridge bridge;
    QVERIFY(bridge.start());
    TestAppDir dir;
    QString first;
    {
        Transport t(dir, bridge.port(), QStringLiteral("3.1"));
        first = t.goOnline();
        QVERIFY2(!first.isEmpty(), qPrintable(t.allLog()));
        QVERIFY(t.log.contains(QStringLiteral("DEST GENERATE SIGNATURE_TYPE=DSA_SHA1\n")));
    }
    const QByteArray key = keyOf(dir);
    QVERIFY(key.size() > first.size());
    const QFileInfo info(dir.file(QLatin1String(cConnectionSam31::KeyFileName)));
    const auto otherBits = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                           QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QVERIFY(!(info.permissions() & otherBits));
    QVERIFY(info.permissions() & QFileDevice::ReadOwner);
    QTRY_VERIFY(bridge.liveSessions().isEmpty());

    Transport again(dir, bridge.port(), QStringLiteral("3.1"));
    QCOMPARE(again.goOnline(), first);
    QVERIFY(!again.allLog().contains(QStringLiteral("DEST GENERATE")));
    QCOMPARE(keyOf(dir), key);
}

void tst_Sam31::damagedKeyFileIsKeptAndReported()
{
    SamLoopbackBridge bridge;
    QVERIFY(bridge.start());
    TestAppDir dir;
    const QByteArray damaged = "this is not a key\n";
    dir.writeFile(QLatin1String(cConnectionSam31::KeyFileName), damaged);
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QSignalSpy session(t.transport.get(), &cSamTransport::SessionStatusRecived);
    t.transport->doConnect();
    QTRY_COMPARE(t.ui.boxes.size(), 1);
    QTest::qWait(100);
    QCOMPARE(session.count(), 0);
    QVERIFY(!t.allLog().contains(QStringLiteral("SESSION CREATE")));
    QVERIFY(!t.allLog().contains(QStringLiteral("DEST GENERATE")));
    QCOMPARE(dir.readFile(QLatin1String(cConnectionSam31::KeyFileName)), damaged);
}

void tst_Sam31::privateKeyNeverInTheLog()
{
    LoopbackFixture f(SamLoopbackBridge::Behaviour::Router, QStringLiteral("3.1"));
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"));
    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bobAtAlice), 5000);
    bobAtAlice->sendChatMessage(QStringLiteral("hello"));
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QTRY_VERIFY(aliceAtBob && aliceAtBob->getHaveNewUnreadMessages());
    alice.core->setOnlineStatus(USEROFFLINE);
    alice.core->setOnlineStatus(USERTRYTOCONNECT);
    LoopbackFixture::waitOnline(alice);

    for (Instance* i : {&alice, &bob}) {
        const QByteArray key = keyOf(i->dir);
        QVERIFY(key.size() > 516);
        // The part after the public destination is the secret one; no piece of it may show.
        const QString secret = QString::fromLatin1(key.right(64));
        const QStringList lines = i->core->getDebugMessageManager()->getAllMessages();
        QVERIFY(lines.size() > 10);
        for (const QString& line : lines)
            QVERIFY2(!line.contains(secret), qPrintable(line.left(120)));
        QVERIFY(!i->core->get_connectionDump().contains(secret));
        for (const auto& box : i->ui.boxes)
            QVERIFY(!box.informativeText.contains(secret));
    }
}

void tst_Sam31::heldConnectDelaysNoOtherStream()
{
    LoopbackFixture f(SamLoopbackBridge::Behaviour::Router, QStringLiteral("3.1"));
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"));
    const QString offline = testDestination(7);
    f.bridge->holdConnects(offline, 10000);
    QVERIFY(alice.core->addNewUser(QStringLiteral("carol"), offline));
    cUser* carol = alice.core->getUserByI2PDestination(offline);
    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob); // connects to carol and bob
    QCOMPARE(carol->getConnectionStatus(), TRYTOCONNECT);

    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bobAtAlice), 3000);
    bobAtAlice->sendChatMessage(QStringLiteral("are you there?"));
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QTRY_VERIFY_WITH_TIMEOUT(aliceAtBob && aliceAtBob->getHaveNewUnreadMessages(), 3000);
    alice.core->doNamingLookUP(QStringLiteral("ME"));
    QTRY_VERIFY_WITH_TIMEOUT(alice.core->getDebugMessageManager()->getAllMessages().first().startsWith(
                                 QStringLiteral("NAMING REPLY RESULT=OK NAME=ME")),
                             1000);
    QCOMPARE(carol->getConnectionStatus(), TRYTOCONNECT); // still held back meanwhile
}

void tst_Sam31::everySendAnsweredWithBackPressure()
{
    SamLoopbackBridge bridge;
    QVERIFY(bridge.start());
    RawPeer peer;
    QVERIFY(peer.start(bridge.port()));
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY(!t.goOnline().isEmpty());
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    QSignalSpy answers(t.transport.get(), &cSamTransport::StreamSendRecived);
    QSignalSpy ready(t.transport.get(), &cSamTransport::StreamReadyToSendRecived);
    const qint32 id = t.transport->doStreamConnect(QString::fromLatin1(peer.destination));
    QCOMPARE(id, 1);
    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(status.at(0).at(0).value<RESULT>(), OK);

    // The peer reads nothing: once TCP is full, our buffer grows and the bridge is not flooded.
    const QByteArray piece(64 * 1024, '\x01');
    int sends = 0;
    qint64 sent = 0;
    while (t.transport->pendingSendBytes() <= cConnectionSam31::SendBufferLimit && sends < 2000) {
        t.transport->doStreamSend(id, piece);
        ++sends;
        sent += piece.size();
    }
    QVERIFY2(sends < 2000, "the write buffer never filled");
    QTRY_VERIFY(!answers.isEmpty());
    QCOMPARE(answers.last().at(2).value<STATE>(), BUFFER_FULL);
    QCOMPARE(ready.count(), 0);

    // The peer reads everything: the buffer drains, READY_TO_SEND follows, every send was answered.
    QTRY_VERIFY_WITH_TIMEOUT((peer.drain(), ready.count() == 1), 10000);
    QCOMPARE(answers.count(), sends);
    QTRY_VERIFY_WITH_TIMEOUT((peer.drain(), peer.acceptIn.count('\x01') == sent), 10000);
}

void tst_Sam31::streamWhosePeerReadsNothingIsClosed()
{
    SamLoopbackBridge bridge;
    QVERIFY(bridge.start());
    RawPeer peer;
    QVERIFY(peer.start(bridge.port()));
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY(!t.goOnline().isEmpty());
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    QSignalSpy closed(t.transport.get(), &cSamTransport::StreamClosedRecived);
    const qint32 id = t.transport->doStreamConnect(QString::fromLatin1(peer.destination));
    QTRY_COMPARE(status.count(), 1);

    // A sender that ignores BUFFER_FULL (or answers that never stop) against a peer that reads
    // nothing: past the bound the stream counts as dead, instead of our memory growing.
    const QByteArray piece(64 * 1024, 'x');
    int sends = 0;
    // No event loop meanwhile: the bridge (in this process) cannot take any of it.
    while (sends < 1000 && !t.log.last().contains(QLatin1String("the peer reads nothing"))) {
        t.transport->doStreamSend(id, piece);
        ++sends;
    }
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).value<RESULT>(), CANT_REACH_PEER);
    QCOMPARE(closed.at(0).at(1).toInt(), id);
    QVERIFY(sends < 1000);
    QCOMPARE(t.transport->pendingSendBytes(), 0);
    QVERIFY(t.allLog().contains(QStringLiteral("the peer reads nothing")));
    // Later sends on it go nowhere, and the report is not repeated.
    t.transport->doStreamSend(id, piece);
    QTest::qWait(50);
    QCOMPARE(closed.count(), 1);
}

// A peer floods us while it reads nothing of what we send (as a peer that asks and never reads
// the answers). Once our buffer for it holds more than SendBufferLimit, the stream is read no
// further: not one run is handed on while it is blocked, and TCP pushes back on the peer.
// Once the peer reads, the rest comes, whole and in order.
void tst_Sam31::streamIsNotReadWhileItsAnswersAreBlocked()
{
    SamLoopbackBridge bridge;
    QVERIFY(bridge.start());
    RawPeer peer;
    QVERIFY(peer.start(bridge.port()));
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY(!t.goOnline().isEmpty());
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    const qint32 id = t.transport->doStreamConnect(QString::fromLatin1(peer.destination));
    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(status.at(0).at(0).value<RESULT>(), OK);
    QTRY_VERIFY((peer.drain(), peer.acceptIn.count('\n') >= 2)); // its status and our destination
    // The peer reads nothing from here on, not even into its socket's buffer.
    peer.accept.setReadBufferSize(1);

    QByteArray flood(16 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < flood.size(); ++i)
        flood[i] = char(i % 251);
    qint64 received = 0;
    int runsWhileBlocked = 0;
    int wrongBytes = 0;
    qsizetype largestRun = 0;
    bool answering = true;
    QObject::connect(t.transport.get(), &cSamTransport::StreamDataRecived, [&](qint32 ID, const QString&, const QByteArray& d) {
        if (ID != id)
            return;
        if (t.transport->pendingSendBytes(id) > cConnectionSam31::SendBufferLimit)
            ++runsWhileBlocked;
        wrongBytes += d != QByteArrayView(flood).sliced(received, d.size());
        received += d.size();
        largestRun = std::max(largestRun, d.size());
        // Each run is answered at length, as a peer's requests are.
        if (answering && t.transport->pendingSendBytes(id) < 256 * 1024)
            t.transport->doStreamSend(id, QByteArray(512 * 1024, 'a'));
    });
    peer.accept.write(flood);
    QTRY_VERIFY_WITH_TIMEOUT(t.transport->pendingSendBytes(id) > cConnectionSam31::SendBufferLimit, 30000);
    QVERIFY(received < flood.size());

    // The peer reads at last.
    answering = false;
    peer.accept.setReadBufferSize(0);
    QObject::connect(&peer.accept, &QTcpSocket::readyRead, [&] { peer.accept.readAll(); });
    peer.accept.readAll(); // a full buffer takes from the kernel again once it is read
    QTRY_COMPARE_WITH_TIMEOUT(received, qint64(flood.size()), 60000);
    QCOMPARE(runsWhileBlocked, 0);
    QCOMPARE(wrongBytes, 0);
    QVERIFY(largestRun <= cSamTransport::ReadSlice);
}

void tst_Sam31::routerGoingAwayClosesEverything()
{
    LoopbackFixture f(SamLoopbackBridge::Behaviour::Router, QStringLiteral("3.1"));
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"));
    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bobAtAlice), 5000);
    QVERIFY(alice.core->addNewUser(QStringLiteral("carol"), testDestination(8)));
    f.bridge->holdConnects(testDestination(8), 60000);
    alice.core->getUserConnectThread()->update();
    cUser* carol = alice.core->getUserByI2PDestination(testDestination(8));
    QCOMPARE(carol->getConnectionStatus(), TRYTOCONNECT);

    f.bridge.reset(); // the router stops
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(carol->getConnectionStatus(), OFFLINE, 3000); // retried when it is back
    QVERIFY(alice.core->getDebugMessageManager()->getAllMessages().contains(
        QStringLiteral("<-- I2P Socket Disconnected -->\n")));
    QVERIFY(alice.ui.boxes.isEmpty());
}

void tst_Sam31::badInput_data()
{
    QTest::addColumn<QByteArray>("controlNoise");  // sent before the DEST REPLY
    QTest::addColumn<QByteArray>("acceptAnswer");  // after STREAM ACCEPT's HELLO; "close" hangs up
    QTest::addColumn<QByteArray>("expectedData");  // from the accepted stream; empty: none accepted
    QTest::addColumn<QString>("expectedLog");
    const QByteArray peer = testDestination(4).toLatin1();
    const QByteArray ok = "STREAM STATUS RESULT=OK\n";
    QTest::newRow("garbage control line")
        << QByteArray("\x01\x02 garbage\n") << ok + peer + "\nhi" << QByteArray("hi")
        << QStringLiteral("<ERROR_IN_ANALYSE>\n");
    QTest::newRow("over-long control line")
        << QByteArray(70000, 'A') + "\n" << ok + peer + "\nhi" << QByteArray("hi")
        << QStringLiteral("line longer than 65536 bytes discarded");
    QTest::newRow("peer data with its destination line")
        << QByteArray() << ok + peer + '\n' + QByteArray("STREAM CLOSE ID=1\n\0x", 20)
        << QByteArray("STREAM CLOSE ID=1\n\0x", 20)
        << QStringLiteral("accepted from");
    QTest::newRow("a megabyte with the destination line")
        << QByteArray() << ok + peer + '\n' + QByteArray(1024 * 1024, 'm') << QByteArray(1024 * 1024, 'm')
        << QStringLiteral("accepted from");
    QTest::newRow("destination with ports") << QByteArray() << ok + peer + " FROM_PORT=0 TO_PORT=0\nhi"
                                            << QByteArray("hi") << QStringLiteral("accepted from");
    QTest::newRow("accept socket dies") << QByteArray() << QByteArray("close") << QByteArray()
                                        << QStringLiteral("Stream accept failed");
    QTest::newRow("garbage first line") << QByteArray() << ok + "not a destination\n" << QByteArray()
                                        << QStringLiteral("no destination on the accepted stream");
    QTest::newRow("over-long first line") << QByteArray() << ok + QByteArray(70000, 'B') << QByteArray()
                                          << QStringLiteral("line longer than 65536 bytes");
    QTest::newRow("accept refused") << QByteArray() << QByteArray("STREAM STATUS RESULT=I2P_ERROR\n")
                                    << QByteArray() << QStringLiteral("Stream accept failed");
}

void tst_Sam31::badInput()
{
    QFETCH(QByteArray, controlNoise);
    QFETCH(QByteArray, acceptAnswer);
    QFETCH(QByteArray, expectedData);
    QFETCH(QString, expectedLog);
    ScriptedBridge bridge;
    int accepts = 0;
    bridge.onLine = [&](QTcpSocket* s, const QByteArray& line) {
        if (line.startsWith("DEST GENERATE"))
            s->write(controlNoise);
        if (!line.startsWith("STREAM ACCEPT"))
            return answerNormally(s, line);
        // One answer per test; later ACCEPTs stay pending, as with no one calling.
        if (++accepts > 1 && !expectedData.isEmpty())
            return (void)s->write("STREAM STATUS RESULT=OK\n");
        if (acceptAnswer == "close")
            s->close();
        else
            s->write(acceptAnswer);
    };
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QSignalSpy connected(t.transport.get(), &cSamTransport::StreamConnectedRecived);
    QSignalSpy data(t.transport.get(), &cSamTransport::StreamDataRecived);
    QVERIFY2(!t.goOnline().isEmpty(), qPrintable(t.allLog().left(2000)));
    QTRY_VERIFY2(t.allLog().contains(expectedLog), qPrintable(t.allLog().right(2000)));
    if (expectedData.isEmpty()) {
        QTest::qWait(1200);
        QCOMPARE(connected.count(), 0);
        // Re-armed, but after a pause that grows: a failing bridge gets no busy loop.
        QVERIFY2(accepts >= 2 && accepts <= 5, qPrintable(QString::number(accepts)));
        return;
    }
    QTRY_COMPARE(connected.count(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), testDestination(4));
    QCOMPARE(connected.at(0).at(1).toInt(), -1);
    QByteArray got;
    QTRY_VERIFY((got.clear(), [&] { for (const auto& d : data) got += d.at(2).toByteArray(); }(), got == expectedData));
    for (const QList<QVariant>& d : std::as_const(data))
        QVERIFY(d.at(2).toByteArray().size() <= cSamTransport::ReadSlice);
    QTRY_COMPARE(accepts, 2); // the next ACCEPT is pending again at once
}

// Writes an answer in pieces: "|" marks a pause, so a line may arrive split over reads.
void writeInPieces(QTcpSocket* s, const QByteArray& answer)
{
    const QList<QByteArray> pieces = answer.split('|');
    for (qsizetype i = 0; i < pieces.size(); ++i)
        QTimer::singleShot(int(i) * 50, s, [s, piece = pieces.at(i)] { s->write(piece); });
}

void tst_Sam31::connectOutcomes_data()
{
    QTest::addColumn<QByteArray>("helloAnswer");   // to the stream's HELLO; "close" hangs up
    QTest::addColumn<QByteArray>("connectAnswer"); // to STREAM CONNECT; "close" hangs up
    QTest::addColumn<bool>("refused");             // the bridge no longer takes connections
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<QString>("message");          // contained in the status's message
    QTest::addColumn<QByteArray>("data");          // what the opened stream delivers
    const QByteArray hello = "HELLO REPLY RESULT=OK VERSION=3.1\n";
    const QByteArray ok = "STREAM STATUS RESULT=OK\n";
    QTest::newRow("opened") << hello << ok << false << OK << QString() << QByteArray();
    QTest::newRow("opened, the peer's bytes in the same read")
        << hello << ok + "00040001hi" << false << OK << QString() << QByteArray("00040001hi");
    QTest::newRow("opened, a megabyte of the peer's bytes in the same write")
        << hello << ok + QByteArray(1024 * 1024, 'm') << false << OK << QString() << QByteArray(1024 * 1024, 'm');
    QTest::newRow("status split over reads, then the peer's bytes")
        << hello << QByteArray("STREAM STATUS RES|ULT=OK\n|00040001hi") << false << OK << QString()
        << QByteArray("00040001hi");
    QTest::newRow("refused with a message")
        << hello << QByteArray("STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no lease set\"\n") << false
        << CANT_REACH_PEER << QStringLiteral("no lease set") << QByteArray();
    QTest::newRow("a key twice: the last counts; tabs and CR separate")
        << hello << QByteArray("STREAM\tSTATUS RESULT=OK\tRESULT=TIMEOUT MESSAGE=first MESSAGE=last\r\n") << false
        << TIMEOUT << QStringLiteral("last") << QByteArray();
    QTest::newRow("quotes removed, spaces inside them kept")
        << hello << QByteArray("STREAM STATUS RESULT=\"CANT_REACH_PEER\" MESSAGE=\"no  lease\"\" set\"\n") << false
        << CANT_REACH_PEER << QStringLiteral("no  lease set") << QByteArray();
    QTest::newRow("a result quoted inside a message is not the result")
        << hello << QByteArray("STREAM STATUS MESSAGE=\"RESULT=OK\" RESULT=ALREADY_ACCEPTING\n") << false
        << I2P_ERROR << QStringLiteral("RESULT=OK") << QByteArray();
    QTest::newRow("invalid key") << hello << QByteArray("STREAM STATUS RESULT=INVALID_KEY\n") << false
                                 << INVALID_KEY << QString() << QByteArray();
    QTest::newRow("HELLO refused") << QByteArray("HELLO REPLY RESULT=NOVERSION\n") << QByteArray() << false
                                   << I2P_ERROR << QStringLiteral("NOVERSION") << QByteArray();
    QTest::newRow("garbage for a status") << hello << QByteArray("\x01garbage\n") << false << I2P_ERROR
                                          << QStringLiteral("garbage") << QByteArray();
    QTest::newRow("over-long status line") << hello << QByteArray(70000, 'C') << false << I2P_ERROR
                                           << QStringLiteral("line longer than 65536 bytes") << QByteArray();
    QTest::newRow("hung up at HELLO") << QByteArray("close") << QByteArray() << false << CANT_REACH_PEER
                                      << QStringLiteral("SAM bridge: closed by the bridge") << QByteArray();
    QTest::newRow("hung up before the status") << hello << QByteArray("close") << false << CANT_REACH_PEER
                                               << QStringLiteral("SAM bridge: closed by the bridge") << QByteArray();
    QTest::newRow("bridge takes no connection") << hello << ok << true << CANT_REACH_PEER
                                                << QStringLiteral("SAM bridge: Connection refused") << QByteArray();
}

void tst_Sam31::connectOutcomes()
{
    QFETCH(QByteArray, helloAnswer);
    QFETCH(QByteArray, connectAnswer);
    QFETCH(bool, refused);
    QFETCH(RESULT, result);
    QFETCH(QString, message);
    QFETCH(QByteArray, data);
    ScriptedBridge bridge;
    bool dialling = false;
    QTcpSocket* streamSocket = nullptr;
    const auto answer = [](QTcpSocket* s, const QByteArray& what) {
        if (what == "close")
            s->close();
        else
            writeInPieces(s, what);
    };
    bridge.onLine = [&](QTcpSocket* s, const QByteArray& line) {
        if (line.startsWith("HELLO") && dialling) {
            dialling = false;
            streamSocket = s;
            return answer(s, helloAnswer);
        }
        if (line.startsWith("STREAM CONNECT"))
            return answer(s, connectAnswer);
        if (!line.startsWith("STREAM ACCEPT")) // the accept stays pending
            answerNormally(s, line);
    };
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY2(!t.goOnline().isEmpty(), qPrintable(t.allLog().left(2000)));
    QTRY_VERIFY(bridge.lines.contains("STREAM ACCEPT ID=alice SILENT=false"));
    if (refused)
        bridge.stopListening();
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    QSignalSpy received(t.transport.get(), &cSamTransport::StreamDataRecived);
    dialling = true;
    const qint32 id = t.transport->doStreamConnect(testDestination(5));
    QCOMPARE(status.count(), 0); // the caller learns the ID first

    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(status.at(0).at(0).value<RESULT>(), result);
    QCOMPARE(status.at(0).at(1).toInt(), id);
    QVERIFY2(status.at(0).at(2).toString().contains(message), qPrintable(status.at(0).at(2).toString()));
    if (result == OK) {
        QVERIFY(bridge.lines.contains("STREAM CONNECT ID=alice DESTINATION=" + testDestination(5).toLatin1() +
                                      " SILENT=false"));
        QByteArray got;
        const auto collect = [&] {
            got.clear();
            for (const QList<QVariant>& d : received)
                got += d.at(2).toByteArray();
            return got;
        };
        QTRY_COMPARE(collect(), data);
        // Handed on in slices, those the dialler read before the stream opened and those read after.
        for (const QList<QVariant>& d : std::as_const(received))
            QVERIFY(d.at(2).toByteArray().size() <= cSamTransport::ReadSlice);
        // The opened stream carries bytes both ways.
        t.transport->doStreamSend(id, QByteArray("ping\n"));
        QTRY_VERIFY(bridge.lines.contains("ping"));
        streamSocket->write("pong");
        QTRY_COMPARE(collect(), data + "pong");
    } else {
        QCOMPARE(received.count(), 0);
        QCOMPARE(t.transport->pendingSendBytes(id), 0);
    }
    QTest::qWait(100);
    QCOMPARE(status.count(), 1); // one outcome, never a second
}

void tst_Sam31::connectClosedWhilePending()
{
    ScriptedBridge bridge;
    QTcpSocket* streamSocket = nullptr;
    bridge.onLine = [&](QTcpSocket* s, const QByteArray& line) {
        if (line.startsWith("STREAM CONNECT"))
            streamSocket = s; // never answered
        else if (!line.startsWith("STREAM ACCEPT"))
            answerNormally(s, line);
    };
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY(!t.goOnline().isEmpty());
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    const qint32 id = t.transport->doStreamConnect(testDestination(5));
    QTRY_VERIFY(streamSocket);
    t.transport->doStreamClose(id);
    // The bridge sees the attempt end at once, and nothing is reported for a stream we closed.
    QTRY_COMPARE(streamSocket->state(), QAbstractSocket::UnconnectedState);
    streamSocket = nullptr;
    QTest::qWait(100);
    QCOMPARE(status.count(), 0);
}

// The bridge takes the connection only a while after the connect (its queue of new connections
// is full): the HELLO waits for the connection, and the stream then opens as usual.
void tst_Sam31::connectMadeLate()
{
    ScriptedBridge bridge(0);
    bridge.onLine = [&](QTcpSocket* s, const QByteArray& line) {
        if (line.startsWith("STREAM CONNECT"))
            s->write("STREAM STATUS RESULT=OK\n");
        else if (!line.startsWith("STREAM ACCEPT"))
            answerNormally(s, line);
    };
    TestAppDir dir;
    Transport t(dir, bridge.port(), QStringLiteral("3.1"));
    QVERIFY(!t.goOnline().isEmpty());
    QTRY_VERIFY(bridge.lines.contains("STREAM ACCEPT ID=alice SILENT=false"));
    bridge.hold();
    // One connection taken but not handled, one in the kernel's queue: the queue is full.
    std::array<QTcpSocket, 2> fillers;
    for (QTcpSocket& filler : fillers) {
        filler.connectToHost(QHostAddress::LocalHost, bridge.port());
        QTRY_COMPARE(filler.state(), QAbstractSocket::ConnectedState);
        QTest::qWait(50);
    }
    QSignalSpy status(t.transport.get(), &cSamTransport::StreamStatusRecived);
    const qsizetype helloCount = bridge.lines.count("HELLO VERSION MIN=3.1 MAX=3.1");
    const qint32 id = t.transport->doStreamConnect(testDestination(5));
    QTest::qWait(300);
    QCOMPARE(status.count(), 0);
    QCOMPARE(bridge.lines.count("HELLO VERSION MIN=3.1 MAX=3.1"), helloCount);

    bridge.release();
    QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, 10000);
    QCOMPARE(status.at(0).at(0).value<RESULT>(), OK);
    QCOMPARE(status.at(0).at(1).toInt(), id);
    QCOMPARE(bridge.lines.count("HELLO VERSION MIN=3.1 MAX=3.1"), helloCount + 1);
    t.transport->doStreamSend(id, QByteArray("ping\n"));
    QTRY_VERIFY(bridge.lines.contains("ping"));
}

QTEST_GUILESS_MAIN(tst_Sam31)
#include "tst_sam31.moc"
