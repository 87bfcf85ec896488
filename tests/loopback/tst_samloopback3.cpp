// The loopback bridge's SAM 3 side, driven by plain sockets and checked against what the Java
// router's bridge was recorded to send (one socket per stream, STATUS without an ID, the
// acceptor's destination line, EOF on close).

#include "SamLoopbackBridge.h"

#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using Versions = SamLoopbackBridge::Versions;
Q_DECLARE_METATYPE(SamLoopbackBridge::Versions)

namespace {

const QByteArray kHello = "HELLO VERSION MIN=3.1 MAX=3.1\n";

class Client
{
public:
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { buffer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void write(const QByteArray& bytes) { socket.write(bytes); }

    QByteArray line(int timeoutMs = 3000)
    {
        if (!QTest::qWaitFor([this] { return buffer.contains('\n'); }, timeoutMs))
            return "<timeout>";
        const qsizetype at = buffer.indexOf('\n');
        const QByteArray result = buffer.left(at);
        buffer.remove(0, at + 1);
        return result;
    }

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
    std::unique_ptr<Client> control;
    QByteArray id;
    QByteArray destination;
    QByteArray privateKey;
};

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

std::unique_ptr<Client> streamSocket(quint16 port, const QByteArray& command)
{
    auto c = std::make_unique<Client>(port);
    c->write(kHello + command + '\n');
    if (c->line() != "HELLO REPLY RESULT=OK VERSION=3.1")
        return nullptr;
    return c;
}

std::unique_ptr<SamLoopbackBridge> startBridge(SamLoopbackBridge::Options options = {})
{
    options.unreachableDelayMs = 200;
    auto bridge = std::make_unique<SamLoopbackBridge>(options);
    if (!bridge->start())
        qFatal("loopback bridge does not listen: %s", qPrintable(bridge->errorString()));
    return bridge;
}

} // namespace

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
};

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
    QTest::newRow("3 to 3") << Versions::Both << QByteArray("HELLO VERSION MIN=3 MAX=3\n")
                            << QByteArray("HELLO REPLY RESULT=OK VERSION=3.0") << false;
    QTest::newRow("2.0 still") << Versions::Both << QByteArray("HELLO VERSION MIN=2.0 MAX=2.0\n")
                               << QByteArray("HELLO REPLY RESULT=OK VERSION=2.0") << false;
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
    const QByteArray pub = generated.mid(15, generated.indexOf(' ', 15) - 15);
    const QByteArray priv = generated.mid(generated.indexOf("PRIV=") + 5);
    QCOMPARE(pub.size(), 516);
    QVERIFY(pub.endsWith("AAAA"));
    QCOMPARE(priv.size(), 884);

    // A session on that key: the key echoed back, NAME=ME is the public part.
    c.write("SESSION CREATE STYLE=STREAM ID=alice DESTINATION=" + priv + " SIGNATURE_TYPE=DSA_SHA1 inbound.length=0\n");
    QCOMPARE(c.line(), "SESSION STATUS RESULT=OK DESTINATION=" + priv);
    c.write("NAMING LOOKUP NAME=ME\n");
    QCOMPARE(c.line(), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + pub);
    QCOMPARE(bridge->destinationOf(QStringLiteral("alice")), pub);
    QVERIFY(bridge->liveSessions().contains(QStringLiteral("alice")));
    c.write("SESSION CREATE STYLE=STREAM ID=again DESTINATION=TRANSIENT\n");
    QCOMPARE(c.line(), QByteArray("SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Session already exists\""));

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
    auto connector = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    QVERIFY(connector);
    QCOMPARE(connector->line(), QByteArray("STREAM STATUS RESULT=OK")); // no ID: one stream per socket
    QCOMPARE(acceptor->line(), a.destination);                         // nothing else on the line

    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    const QByteArray looksLikeSam = "STREAM CLOSE ID=1\nHELLO VERSION MIN=3.1 MAX=3.1\nQUIT\n";
    connector->write(all + looksLikeSam);
    QCOMPARE(acceptor->bytes(all.size() + looksLikeSam.size()), all + looksLikeSam);
    acceptor->write("pong\n");
    QCOMPARE(connector->bytes(5), QByteArray("pong\n"));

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
    options.acceptWaitMs = 400;
    auto bridge = startBridge(options);
    Session a = openSession(bridge->port(), "A");
    Session b = openSession(bridge->port(), "B");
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
        QTest::qWait(acceptAfterMs);
        late = streamSocket(bridge->port(), "STREAM ACCEPT ID=B SILENT=false");
    }
    QCOMPARE(connector->line(), status);
    if (late) {
        QCOMPARE(late->line(), QByteArray("STREAM STATUS RESULT=OK"));
        QCOMPARE(late->line(), a.destination);
    } else {
        QVERIFY(connector->waitClosed());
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
    bridge->holdConnects(QStringLiteral("B"), 2000);
    auto held = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination + " SILENT=false");
    auto other = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + c.destination + " SILENT=false");
    QCOMPARE(other->line(500), QByteArray("STREAM STATUS RESULT=OK"));
    other->write("through");
    acceptC->line();
    acceptC->line();
    QCOMPARE(acceptC->bytes(7, 500), QByteArray("through"));
    a.control->write("NAMING LOOKUP NAME=ME\n");
    QCOMPARE(a.control->line(500), "NAMING REPLY RESULT=OK NAME=ME VALUE=" + a.destination);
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
    auto pendingA = streamSocket(bridge->port(), "STREAM ACCEPT ID=A SILENT=false");
    QCOMPARE(pendingA->line(), QByteArray("STREAM STATUS RESULT=OK"));

    a.control->socket.disconnectFromHost();
    QVERIFY(connector->waitClosed());
    QVERIFY(pendingA->waitClosed());
    QVERIFY(acceptB->waitClosed()); // the far end of A's stream too
    QVERIFY(!b.control->closed);
    QTRY_VERIFY(!bridge->liveSessions().contains(QStringLiteral("A")));

    auto dead = streamSocket(bridge->port(), "STREAM CONNECT ID=A DESTINATION=" + b.destination);
    QCOMPARE(dead->line(), QByteArray("STREAM STATUS RESULT=INVALID_ID MESSAGE=\"STREAM SESSION ID A does not exist\""));
    QVERIFY(dead->waitClosed());
    Session reused = openSession(bridge->port(), "A");
    QCOMPARE(reused.destination.size(), 516);
}

void tst_SamLoopback3::resetStreams_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QStringList>("broken"); // of the streams "A 1", "A 2", "C 1"
    const QStringList all{QStringLiteral("A 1"), QStringLiteral("A 2"), QStringLiteral("C 1")};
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
    QTest::qWait(options.deliveryDelayMs + 100);
    for (Stream& s : streams) {
        if (broken.contains(s.name))
            QVERIFY2(s.acceptor->buffer.isEmpty() && s.connector->buffer.isEmpty(), qPrintable(s.name));
    }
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
    for (const char* version : {"3.1", "2.0"}) {
        QTest::addRow("%s, 8 KiB every 2 ms", version) << QByteArray(version) << 2 << 8192;
        QTest::addRow("%s, 1 KiB every 1 ms", version) << QByteArray(version) << 1 << 1024;
        QTest::addRow("%s, 64 KiB every 5 ms", version) << QByteArray(version) << 5 << 65536;
    }
}

// A client that writes far ahead of a slow-reading bridge: every read the bridge makes is a
// full one and every pause ends with bytes waiting, so the bytes go at readSize per delay.
// (A receive buffer shrunk below a TCP segment left most pauses with nothing to read.)
void tst_SamLoopback3::slowReadsKeepTheirPace()
{
    QFETCH(QByteArray, version);
    QFETCH(int, readDelayMs);
    QFETCH(int, readSize);
    SamLoopbackBridge::Options options;
    options.streamReadDelayMs = readDelayMs;
    options.streamReadSize = readSize;
    auto bridge = startBridge(options);
    const quint16 port = bridge->port();
    const qsizetype total = qMax(64, 80 * readSize / 1024) * 1024; // some 80 reads
    QByteArray payload(total, '\0');
    for (qsizetype i = 0; i < total; ++i)
        payload[i] = char(i * 7 + i / 4096);

    std::vector<std::unique_ptr<Client>> keep;
    Client* sender = nullptr;
    std::function<QByteArray()> take; // what the receiver got so far, payload only
    if (version == "3.1") {
        Session a = openSession(port, "A");
        Session b = openSession(port, "B");
        auto acceptor = streamSocket(port, "STREAM ACCEPT ID=B");
        QCOMPARE(acceptor->line(), QByteArray("STREAM STATUS RESULT=OK"));
        auto connector = streamSocket(port, "STREAM CONNECT ID=A DESTINATION=" + b.destination);
        QCOMPARE(connector->line(), QByteArray("STREAM STATUS RESULT=OK"));
        QCOMPARE(acceptor->line(), a.destination);
        sender = connector.get();
        Client* receiver = acceptor.get();
        take = [receiver] { return receiver->buffer; };
        for (auto* c : {&a.control, &b.control})
            keep.push_back(std::move(*c));
        keep.push_back(std::move(acceptor));
        keep.push_back(std::move(connector));
    } else {
        auto alice = std::make_unique<Client>(port);
        auto bob = std::make_unique<Client>(port);
        const QByteArray create = "HELLO VERSION MIN=2.0 MAX=2.0\nSESSION CREATE STYLE=STREAM DESTINATION=";
        alice->write(create + "alice\n");
        bob->write(create + "bob\nNAMING LOOKUP NAME=ME\n");
        for (Client* c : {alice.get(), bob.get()}) {
            QCOMPARE(c->line(), QByteArray("HELLO REPLY RESULT=OK VERSION=2.0"));
            QVERIFY(c->line().startsWith("SESSION STATUS RESULT=OK"));
        }
        const QByteArray bobDest = bob->line().mid(qstrlen("NAMING REPLY RESULT=OK NAME=ME VALUE="));
        alice->write("STREAM CONNECT ID=1 DESTINATION=" + bobDest + '\n');
        QCOMPARE(alice->line(), QByteArray("STREAM STATUS RESULT=OK ID=1"));
        QVERIFY(bob->line().startsWith("STREAM CONNECTED"));
        sender = alice.get();
        Client* receiver = bob.get();
        take = [receiver, got = QByteArray()]() mutable {
            const QByteArray head = "STREAM RECEIVED ID=-1 SIZE=";
            for (;;) {
                QByteArray& in = receiver->buffer;
                const qsizetype end = in.indexOf('\n');
                if (end < 0 || !in.startsWith(head))
                    break;
                const qsizetype size = in.mid(head.size(), end - head.size()).toLongLong();
                if (in.size() < end + 1 + size)
                    break;
                got += in.mid(end + 1, size);
                in.remove(0, end + 1 + size);
            }
            return got;
        };
        keep.push_back(std::move(alice));
        keep.push_back(std::move(bob));
    }
    QByteArray wire;
    if (version == "3.1") {
        wire = payload;
    } else {
        for (qsizetype at = 0; at < total; at += 32768) {
            const QByteArray piece = payload.mid(at, 32768);
            wire += "STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + '\n' + piece + '\n';
        }
    }
    QTest::qWait(readDelayMs * 3); // the pauses after the set-up's own reads are over
    const SamLoopbackBridge::SlowReads before = bridge->slowReads();
    sender->write(wire);
    QVERIFY(QTest::qWaitFor([&] { return take().size() >= total; }, 60000));
    QCOMPARE(take(), payload);

    const SamLoopbackBridge::SlowReads after = bridge->slowReads();
    const qint64 reads = after.reads - before.reads;
    const qint64 bytes = after.bytes - before.bytes;
    const qint64 emptyTurns = after.emptyTurns - before.emptyTurns;
    const QByteArray figures = "reads " + QByteArray::number(reads) + ", bytes " + QByteArray::number(bytes) +
                               ", empty turns " + QByteArray::number(emptyTurns);
    QCOMPARE(bytes, qint64(wire.size()));
    // Reads of readSize: never more, and nine in ten at least as full.
    QVERIFY2(bytes <= reads * readSize, figures.constData());
    QVERIFY2(bytes * 10 >= reads * readSize * 9, figures.constData());
    // Every pause but the last few ended with bytes waiting.
    QVERIFY2(emptyTurns <= 2 + reads / 20, figures.constData());
}

QTEST_GUILESS_MAIN(tst_SamLoopback3)
#include "tst_samloopback3.moc"
