/*
 * Drives a cConnectionI2P against a SAM bridge played by the test itself and checks the command
 * bytes written, the signals emitted and the lines logged. Most tests go through Bridge: it
 * listens on the loopback interface, lets the connection connect, swallows the HELLO line, then
 * sends replies and reads commands as the far end. Recorder turns the reply signals into short
 * texts, so a test compares whole event lists including their order. The split-point tests use no
 * socket and feed bytes straight into the read loop through FeedableConnection. Blocking reads on
 * the bridge side run no event loop, while the QTRY macros do, and several tests depend on that
 * difference.
 */
#include "FakeUserInterface.h"
#include "sam/cConnectionI2P.h"

#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <memory>

using namespace SAM_Message_Types;

namespace {

// The connection writes this line on connecting, before any other command. Bridge::accept()
// consumes it, so later expectations begin with the command that follows.
const QByteArray Hello = "HELLO VERSION MIN=2.0 MAX=2.0\n";
const QByteArray HelloOk = "HELLO REPLY RESULT=OK VERSION=2.0\n";
const QString Disconnected = QStringLiteral("<-- I2P Socket Disconnected -->\n");

// Exposes the read loop so a test can decide exactly how the bytes are cut into reads.
class FeedableConnection : public cConnectionI2P
{
public:
    using cConnectionI2P::cConnectionI2P;
    using cConnectionI2P::processIncomingBytes;
};

// Every reply signal as one text, in the order they came.
class Recorder : public QObject
{
public:
    // Must be created before the first byte is handled, since signals emitted earlier are lost.
    // Enumerators are written as their numbers: a CANT_REACH_PEER status for stream 1 with no
    // message becomes "status:4:1:".
    explicit Recorder(cConnectionI2P* c)
    {
        // The text is kept exactly as emitted, including its trailing newline, so tests can
        // compare it with the line on the wire.
        connect(c, &cSamTransport::debugMessages, this, [this](const QString& m) {
            log << m;
            trace << "log:" + m;
        });
        connect(c, &cSamTransport::HelloReplayRecived, this, [this](RESULT r) { add(QStringLiteral("hello:%1").arg(r)); });
        connect(c, &cSamTransport::SessionStatusRecived, this, [this](RESULT r, const QString& d, const QString& m) {
            add(QStringLiteral("session:%1:%2:%3").arg(r).arg(d, m));
        });
        connect(c, &cSamTransport::StreamStatusRecived, this, [this](RESULT r, qint32 id, const QString& m) {
            add(QStringLiteral("status:%1:%2:%3").arg(r).arg(id).arg(m));
        });
        connect(c, &cSamTransport::StreamConnectedRecived, this, [this](const QString& d, qint32 id) {
            add(QStringLiteral("connected:%1:%2").arg(d).arg(id));
        });
        connect(c, &cSamTransport::StreamSendRecived, this, [this](qint32 id, RESULT r, STATE s) {
            add(QStringLiteral("send:%1:%2:%3").arg(id).arg(r).arg(s));
        });
        connect(c, &cSamTransport::StreamClosedRecived, this, [this](RESULT r, qint32 id, const QString& m) {
            add(QStringLiteral("closed:%1:%2:%3").arg(r).arg(id).arg(m));
        });
        connect(c, &cSamTransport::StreamReadyToSendRecived, this,
                [this](qint32 id) { add(QStringLiteral("ready:%1").arg(id)); });
        // The size is recorded as the text the signal carries, which need not be a number, and the
        // bytes are kept separately because they may hold newlines and zeros.
        connect(c, &cSamTransport::StreamDataRecived, this, [this](qint32 id, const QString& size, const QByteArray& d) {
            add(QStringLiteral("data:%1:%2").arg(id).arg(size));
            payloads << d;
        });
        connect(c, &cSamTransport::NamingReplyRecived, this,
                [this](RESULT r, const QString& n, const QString& v, const QString& m) {
                    add(QStringLiteral("naming:%1:%2:%3:%4").arg(r).arg(n, v, m));
                });
    }

    // All reply signals pass through here, so events and trace agree on their order.
    void add(const QString& event)
    {
        events << event;
        trace << "sig:" + event;
    }

    QStringList events;
    // One entry per "data:" event in the same order, so the nth payload belongs to the nth such
    // event.
    QList<QByteArray> payloads;
    QStringList log;
    QStringList trace; // log lines and signals interleaved
};

// A bridge on 127.0.0.1 played by the test, and a connection to it.
struct Bridge
{
    // Members are destroyed in reverse order: the spy and recorder go first, then the connection,
    // while the user interface and socket parent it was given still exist.
    QTcpServer server;
    QObject socketParent;
    FakeUserInterface ui;
    std::unique_ptr<FeedableConnection> connection;
    std::unique_ptr<Recorder> recorder;
    // Owned by the server, which is the parent of the sockets it hands out. It is replaced at each
    // accept().
    QTcpSocket* peer = nullptr;
    // Belongs to socketParent, not to this struct; it is kept here to see when the client has
    // taken its bytes.
    QTcpSocket* clientSocket = nullptr;
    std::unique_ptr<QSignalSpy> clientReads;

    // Builds the connection without connecting it, so that a test can pick style and direction and
    // then call accept(). A failing QVERIFY returns from this function alone; the caller carries
    // on unless it looks at currentTestFailed().
    void create(const QString& options = QString(), SESSION_STYLE style = STREAM, SESSION_DIRECTION direction = BOTH)
    {
        // Port 0 lets the system choose a free port, so tests running in parallel do not collide.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connection = std::make_unique<FeedableConnection>(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()),
                                                          style, QStringLiteral("test"), direction, options, ui,
                                                          &socketParent);
        recorder = std::make_unique<Recorder>(connection.get());
        // The connection does not hand out its socket, so it is found as a child of the parent
        // passed to the constructor. This works before connecting because the socket is already
        // there after construction.
        clientSocket = socketParent.findChild<QTcpSocket*>();
        QVERIFY(clientSocket);
        clientReads = std::make_unique<QSignalSpy>(clientSocket, &QTcpSocket::readyRead);
    }

    // Connects and takes the HELLO.
    void start(const QString& options = QString())
    {
        // If create() failed, connection or clientSocket may be null, and accept() would
        // dereference the connection.
        create(options);
        if (QTest::currentTestFailed())
            return;
        accept();
    }

    // Can be called again after a disconnect to play a second session. The client socket and its
    // spy are not looked up again, so this relies on the connection reusing the same socket
    // object.
    void accept()
    {
        // The server is already listening, so the system can complete the TCP connection before
        // the test takes it from the queue below.
        connection->doConnect();
        QVERIFY(server.waitForNewConnection(5000));
        peer = server.nextPendingConnection();
        QVERIFY(peer);
        expect(Hello);
    }

    // Bytes the bridge has received since the last call, waiting for at least n.
    QByteArray received(qsizetype n)
    {
        // waitForReadyRead() blocks on this socket without running an event loop, so no client
        // slot runs meanwhile. After 5 seconds without new data the loop ends and fewer than n
        // bytes are returned, which makes a comparison fail instead of hanging.
        while (peer->bytesAvailable() < n && peer->waitForReadyRead(5000)) {
        }
        return peer->read(n);
    }

    // Reads just as many bytes as expected; anything behind them stays in the socket for the next
    // call.
    void expect(const QByteArray& bytes) { QCOMPARE(received(bytes.size()), bytes); }

    // Everything the bridge receives up to and including the marker line, without the marker.
    QByteArray receivedBefore(const QByteArray& marker)
    {
        QByteArray all;
        // Reading one byte at a time stops exactly at the marker, so bytes behind it are left for
        // later calls. Commands arrive in the order written, so a marker command sent last shows
        // everything, or nothing, that came before it.
        while (!all.endsWith(marker) && (peer->bytesAvailable() > 0 || peer->waitForReadyRead(5000)))
            all += peer->read(1);
        // On a timeout the result starts with a text that no expected command matches, so a
        // missing marker cannot pass for an empty answer.
        return all.endsWith(marker) ? all.left(all.size() - marker.size()) : "<marker never came> " + all;
    }

    // One write of the bridge, taken by the client in one read of its own.
    void send(const QByteArray& bytes)
    {
        // The count is taken before writing because an empty client buffer alone proves nothing:
        // it is also empty before the bytes arrive.
        const qsizetype readsBefore = clientReads->count();
        peer->write(bytes);
        peer->flush();
        // Runs the event loop until the client has been notified and has drained its socket. Later
        // checks can then look at the events of this write, and two calls do not merge into one
        // read.
        QTRY_VERIFY(clientReads->count() > readsBefore && clientSocket->bytesAvailable() == 0);
    }

    QStringList& events() { return recorder->events; }
    QStringList& log() { return recorder->log; }
};

// A literal with zero bytes inside, all of it.
template <size_t N>
QByteArray raw(const char (&bytes)[N])
{
    // N counts the terminating zero of the literal, which is dropped: raw("a\0b") has N = 4 and
    // gives 3 bytes. Converting the literal as a plain C string would stop after "a".
    return QByteArray(bytes, N - 1);
}

QList<QByteArray> bytewise(const QByteArray& bytes)
{
    QList<QByteArray> pieces;
    for (char c : bytes)
        pieces << QByteArray(1, c);
    return pieces;
}

QByteArray streamSendCommand(qint32 id, const QByteArray& data)
{
    // SIZE counts the data without the newline that ends the command: id 5 and "abc" give "STREAM
    // SEND ID=5 SIZE=3\nabc\n". Received payloads differ in that no newline follows them.
    return "STREAM SEND ID=" + QByteArray::number(id) + " SIZE=" + QByteArray::number(data.size()) + "\n" + data + "\n";
}

} // namespace

// Qt Test runs the private slots as separate tests, and a slot named like a test plus "_data"
// supplies its rows. No members are kept, so tests share no state and each sets up its own
// connection.
class tst_ConnectionI2P : public QObject
{
    Q_OBJECT

private slots:
    void sessionCreateLine_data();
    void sessionCreateLine();
    void helloNoVersionWritesNoSessionCreate();
    void framing_data();
    void framing();
    void framingAtEverySplitPoint();
    void largePayloadAtEverySplitPoint();
    void readsAreBoundedPerTurn();
    void payloadDebugTextStopsAtZeroByte();
    void streamSend_data();
    void streamSend();
    void streamSendTextIsLatin1();
    void commands_data();
    void commands();
    void streamIdsRestartAfterDisconnect();
    void streamReceiveBeforeSignal_data();
    void streamReceiveBeforeSignal();
    void bridgeNotListening();
    void bridgeClosesConnection();
    void overLongLine_data();
    void overLongLine();
    void unusableSizeDropsTheConnection_data();
    void unusableSizeDropsTheConnection();
    void sendBufferEmptyPacesASender();
    void eachStreamsUnsentBytesAreCounted();
    void streamWhosePeerReadsNothingIsClosed();
    void socketDeletedByItsParentFirst();
};

void tst_ConnectionI2P::sessionCreateLine_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<SESSION_STYLE>("style");
    QTest::addColumn<SESSION_DIRECTION>("direction");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("no options") << QString() << STREAM << BOTH
                                << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=test DIRECTION=BOTH\n");
    QTest::newRow("options") << "inbound.length=0 outbound.length=0" << STREAM << BOTH
                             << QByteArray("SESSION CREATE STYLE=STREAM DESTINATION=test DIRECTION=BOTH "
                                           "inbound.length=0 outbound.length=0\n");
    QTest::newRow("datagram receive") << QString() << DATAGRAM << RECEIVE
                                      << QByteArray("SESSION CREATE STYLE=DATAGRAM DESTINATION=test DIRECTION=RECEIVE\n");
    QTest::newRow("raw create") << QString() << RAW << CREATE
                                << QByteArray("SESSION CREATE STYLE=RAW DESTINATION=test DIRECTION=CREATE\n");
    // The value 3 has no keyword in either enumeration. The line keeps its shape with nothing
    // after the equals signs, rather than reading past a table of names.
    QTest::newRow("out of range adds no keyword")
        << QString() << static_cast<SESSION_STYLE>(3) << static_cast<SESSION_DIRECTION>(3)
        << QByteArray("SESSION CREATE STYLE= DESTINATION=test DIRECTION=\n");
}

void tst_ConnectionI2P::sessionCreateLine()
{
    QFETCH(QString, options);
    QFETCH(SESSION_STYLE, style);
    QFETCH(SESSION_DIRECTION, direction);
    QFETCH(QByteArray, line);
    Bridge bridge;
    bridge.create(options, style, direction);
    // start() would use the default style and direction, so the two steps are done separately
    // here.
    bridge.accept();
    QCOMPARE(bridge.log(), QStringList({"<-- I2P Socket Connected -->\n", QString::fromLatin1(Hello)}));

    // The accepted version is what triggers SESSION CREATE; no call by the test is needed.
    bridge.send(HelloOk);

    bridge.expect(line);
    QCOMPARE(bridge.events(), QStringList{"hello:0"});
    // The first two log lines, connected and HELLO, were checked above. The reply is logged before
    // the command it causes.
    QCOMPARE(bridge.log().mid(2), QStringList({QString::fromLatin1(HelloOk), QString::fromLatin1(line)}));

    bridge.send("SESSION STATUS RESULT=OK DESTINATION=test\n");
    QCOMPARE(bridge.events(), QStringList({"hello:0", "session:0:test:"}));
}

// Shows that something is not written without waiting for a timeout: a lookup is sent as a marker,
// and nothing may precede it on the wire. The 7 in the event is NOVERSION.
void tst_ConnectionI2P::helloNoVersionWritesNoSessionCreate()
{
    Bridge bridge;
    bridge.start();

    bridge.send("HELLO REPLY RESULT=NOVERSION\n");
    bridge.connection->doNamingLookUP(QStringLiteral("probe"));

    QCOMPARE(bridge.receivedBefore("NAMING LOOKUP NAME=probe\n"), QByteArray());
    QCOMPARE(bridge.events(), QStringList{"hello:7"});
}

// Each row gives the reads as the client gets them, then the events and payloads expected from
// them. A payload is delimited by its SIZE alone, so the next reply starts directly behind its
// last byte.
void tst_ConnectionI2P::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QList<QByteArray>>("payloads");

    QTest::newRow("two replies in one read")
        << QList<QByteArray>{"STREAM STATUS RESULT=OK ID=1\nSTREAM CLOSED ID=1 RESULT=OK\n"}
        << QStringList{"status:0:1:", "closed:0:1:"} << QList<QByteArray>{};
    QTest::newRow("byte by byte")
        << bytewise("NAMING REPLY RESULT=OK NAME=ME VALUE=xyz\nSTREAM RECEIVED ID=-1 SIZE=5\nhello")
        << QStringList{"naming:0:ME:xyz:", "data:-1:5"} << QList<QByteArray>{"hello"};
    // The 7 bytes are a, newline, b, zero, c, newline, d. Neither the newlines nor the zero may
    // end the payload, and STREAM CLOSED follows with no separator.
    QTest::newRow("payload with newline and zero bytes")
        << QList<QByteArray>{raw("STREAM RECEIVED ID=-2 SIZE=7\na\nb\0c\nd") +
                             "STREAM CLOSED ID=-2 RESULT=OK\n"}
        << QStringList{"data:-2:7", "closed:0:-2:"} << QList<QByteArray>{raw("a\nb\0c\nd")};
    // Five of the ten bytes come in the first read and no event is due yet. The second read
    // completes the payload and its remainder must be parsed as replies.
    QTest::newRow("payload split, more replies behind it")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=10\n01234",
                             "56789STREAM CLOSED ID=-1 RESULT=OK\nNAMING REPLY RESULT=KEY_NOT_FOUND NAME=x\n"}
        << QStringList{"data:-1:10", "closed:0:-1:", "naming:8:x::"} << QList<QByteArray>{"0123456789"};
    QTest::newRow("header and payload in separate reads")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=5\n", "hello"} << QStringList{"data:-1:5"}
        << QList<QByteArray>{"hello"};
    QTest::newRow("several payloads in one read")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=3\none"
                             "STREAM RECEIVED ID=-1 SIZE=3\ntwo"
                             "STREAM RECEIVED ID=-3 SIZE=5\nthree"}
        << QStringList{"data:-1:3", "data:-1:3", "data:-3:5"} << QList<QByteArray>{"one", "two", "three"};
    QTest::newRow("truncated reply waits for its newline")
        << QList<QByteArray>{"STREAM CLOSED ID=3 RES", "ULT=OK\n"} << QStringList{"closed:0:3:"}
        << QList<QByteArray>{};
    // The event keeps the text "abc" while the payload is empty, so the bytes behind the line are
    // parsed as the next reply. Negative or oversized numbers are treated differently, see
    // unusableSizeDropsTheConnection().
    QTest::newRow("size not a number reads as 0")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=abc\nSTREAM CLOSED ID=-1 RESULT=OK\n"}
        << QStringList{"data:-1:abc", "closed:0:-1:"} << QList<QByteArray>{""};
    QTest::newRow("empty payload")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=0\nSTREAM READY_TO_SEND ID=-1\n"}
        << QStringList{"data:-1:0", "ready:-1"} << QList<QByteArray>{""};
    // Unknown, empty and blank lines give no event and do not disturb the reply behind them. In
    // the event, 6 is FAILED and 0 is BUFFER_FULL.
    QTest::newRow("garbage between replies")
        << QList<QByteArray>{"%% garbage %%\n\n   \nSTREAM SEND ID=4 RESULT=FAILED STATE=BUFFER_FULL\n"}
        << QStringList{"send:4:6:0"} << QList<QByteArray>{};
    // ReadSlice is 16384 bytes, the size at which a payload is passed on without waiting for the
    // rest. The rows below sit on that boundary, one byte above it and well beyond it.
    const QByteArray slice(cSamTransport::ReadSlice, 's');
    const QByteArray large = QByteArray(20000, 'a') + QByteArray(20000, 'b');
    QTest::newRow("payload of one slice, whole")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=16384\n" + slice} << QStringList{"data:-1:16384"}
        << QList<QByteArray>{slice};
    // 16385 bytes give a full piece of 16384 and a second of 1. Each event carries the size of its
    // own piece, not the SIZE of the line.
    QTest::newRow("payload one byte larger than a slice, in two pieces")
        << QList<QByteArray>{"STREAM RECEIVED ID=-1 SIZE=16385\n" + slice + "t"}
        << QStringList{"data:-1:16384", "data:-1:1"} << QList<QByteArray>{slice, "t"};
    // The reads bring 10000, 20000 and 10000 payload bytes. The first completes no piece, the
    // second reaches 30000 and completes one, and the third completes the other two: 16384 + 16384
    // + 7232 = 40000.
    QTest::newRow("large payload over three reads, a reply behind it")
        << QList<QByteArray>{"STREAM RECEIVED ID=-4 SIZE=40000\n" + large.left(10000), large.mid(10000, 20000),
                             large.mid(30000) + "STREAM CLOSED ID=-4 RESULT=OK\n"}
        << QStringList{"data:-4:16384", "data:-4:16384", "data:-4:7232", "closed:0:-4:"}
        << QList<QByteArray>{large.left(16384), large.mid(16384, 16384), large.mid(32768)};
    QTest::newRow("connected then status")
        << QList<QByteArray>{"STREAM CONNECTED DESTINATION=abcAAAA ID=-1\n", "STREAM STATUS RESULT=INVALID_KEY ID=2\n"}
        << QStringList{"connected:abcAAAA:-1", "status:3:2:"} << QList<QByteArray>{};
}

void tst_ConnectionI2P::framing()
{
    QFETCH(QList<QByteArray>, reads);
    Bridge bridge;
    bridge.start();

    // send() waits until the client has drained its socket, which keeps the cuts between reads
    // where the row puts them.
    for (const QByteArray& read : reads)
        bridge.send(read);

    QTEST(bridge.events(), "events");
    QTEST(bridge.recorder->payloads, "payloads");
}

// Cuts one stream of replies into three reads at many places and expects the same result for all
// of them. The connection is never opened, as the bytes go directly into the read loop.
void tst_ConnectionI2P::framingAtEverySplitPoint()
{
    // The first payload is 9 bytes with newlines and a zero inside. The second is two newlines
    // right behind the newline of its header, so a parser that looks for line ends inside a
    // payload loses its place.
    const QByteArray replies = raw("STREAM CONNECTED DESTINATION=abcAAAA ID=-1\n"
                                   "STREAM RECEIVED ID=-1 SIZE=9\nab\ncd\0\nef"
                                   "STREAM RECEIVED ID=-1 SIZE=2\n\n\n"
                                   "STREAM CLOSED ID=-1 RESULT=OK\n");
    const QStringList events{"connected:abcAAAA:-1", "data:-1:9", "data:-1:2", "closed:0:-1:"};
    const QList<QByteArray> payloads{raw("ab\ncd\0\nef"), "\n\n"};

    for (qsizetype first = 0; first <= replies.size(); ++first) {
        // The first cut takes every position, while the second moves in steps of 7 to keep the
        // number of runs down. Starting at second == first makes the middle read empty, which must
        // change nothing.
        for (qsizetype second = first; second <= replies.size(); second += 7) {
            // A new connection for each pair of cuts, so no half-read state carries over from the
            // previous one.
            FakeUserInterface ui;
            FeedableConnection connection("127.0.0.1", "1", STREAM, "test", BOTH, QString(), ui, nullptr);
            Recorder recorder(&connection);
            connection.processIncomingBytes(replies.left(first));
            connection.processIncomingBytes(replies.mid(first, second - first));
            connection.processIncomingBytes(replies.mid(second));
            const QByteArray where = "cut at " + QByteArray::number(first) + " and " + QByteArray::number(second);
            QVERIFY2(recorder.events == events, where);
            QVERIFY2(recorder.payloads == payloads, where);
        }
    }
}

// A payload larger than a slice goes on in pieces of ReadSlice as each is complete, wherever
// the reads are cut; its line is logged once, with the first piece's text.
void tst_ConnectionI2P::largePayloadAtEverySplitPoint()
{
    QByteArray payload(40000, '\0');
    // The letters repeat every 26 bytes, and the three pieces start with different ones: offset 0
    // is 'a', 16384 is 'e' and 32768 is 'i'. Swapped or shifted pieces therefore do not compare
    // equal.
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    // Lies inside the second piece, where it must not be taken for the end of a line.
    payload[20000] = '\n';
    const QByteArray line = "STREAM RECEIVED ID=-1 SIZE=40000\n";
    const QByteArray replies = line + payload + "STREAM RECEIVED ID=-2 SIZE=3\nabcSTREAM CLOSED ID=-1 RESULT=OK\n";
    const QStringList events{"data:-1:16384", "data:-1:16384", "data:-1:7232", "data:-2:3", "closed:0:-1:"};
    const QList<QByteArray> payloads{payload.left(16384), payload.mid(16384, 16384), payload.mid(32768), "abc"};
    // Three pieces of the large payload give one log entry, so a long transfer does not flood the
    // log. Small replies are logged whole.
    const QStringList log{QString::fromLatin1(line + payload.left(16384)),
                          QStringLiteral("STREAM RECEIVED ID=-2 SIZE=3\nabc"),
                          QStringLiteral("STREAM CLOSED ID=-1 RESULT=OK\n")};

    // Every cut near the line, the pieces' edges and the end.
    QList<qsizetype> cuts;
    // Trying all pairs of cuts in over 40000 bytes would take far too long. The state of the read
    // loop changes at these edges, so three bytes to either side of each are tried.
    for (const qsizetype edge : {qsizetype(0), line.size(), line.size() + 16384, line.size() + 32768,
                                 line.size() + payload.size(), replies.size() - 3})
        for (qsizetype d = -3; d <= 3; ++d)
            if (edge + d >= 0 && edge + d <= replies.size())
                cuts << edge + d;
    for (const qsizetype first : std::as_const(cuts)) {
        for (const qsizetype second : std::as_const(cuts)) {
            // The cuts are in ascending order; a second cut before the first would only repeat a
            // pair already covered.
            if (second < first)
                continue;
            FakeUserInterface ui;
            FeedableConnection connection("127.0.0.1", "1", STREAM, "test", BOTH, QString(), ui, nullptr);
            Recorder recorder(&connection);
            connection.processIncomingBytes(replies.left(first));
            connection.processIncomingBytes(replies.mid(first, second - first));
            connection.processIncomingBytes(replies.mid(second));
            const QByteArray where = "cut at " + QByteArray::number(first) + " and " + QByteArray::number(second);
            QVERIFY2(recorder.events == events, where);
            QVERIFY2(recorder.payloads == payloads, where);
            QVERIFY2(recorder.log == log, where);
        }
    }
}

// A megabyte of replies in one write: they are read in turns of at most ReadTurnBytes, and
// a timer ticks between them. (Before, everything the socket held was read and handled at once.)
void tst_ConnectionI2P::readsAreBoundedPerTurn()
{
    Bridge bridge;
    bridge.start();
    const QByteArray reply = "STREAM RECEIVED ID=-1 SIZE=8\n00047777";
    QByteArray replies;
    // A reply is 37 bytes, and the loop stops at 28340 of them, 1048580 bytes. Whole replies are
    // needed so that the totals below come out equal.
    while (replies.size() < 1024 * 1024)
        replies += reply;
    qsizetype sinceTick = 0;
    qsizetype mostBetweenTicks = 0;
    qsizetype total = 0;
    connect(bridge.connection.get(), &cSamTransport::StreamDataRecived, this, [&] {
        // One signal stands for one whole reply, so the length of the reply is added, header
        // included, and not just its 8 payload bytes.
        sinceTick += reply.size();
        total += reply.size();
        mostBetweenTicks = std::max(mostBetweenTicks, sinceTick);
    });
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] { sinceTick = 0; });
    // A timer with interval 0 fires whenever the event loop gets round to it. Bytes handled since
    // its last tick therefore measure how long the reading kept other work waiting.
    tick.start(0);

    bridge.peer->write(replies);
    QTRY_COMPARE_WITH_TIMEOUT(total, replies.size(), 30000);
    // A turn of the socket and a resumed turn may both fall between two ticks; nothing more.
    QVERIFY2(mostBetweenTicks <= 2 * cSamTransport::ReadTurnBytes + reply.size(),
             qPrintable(QString::number(mostBetweenTicks)));
    // For a Qt socket a limit of 0 means an unbounded buffer. Without a limit the socket would
    // take in everything the bridge sends, however small the turns are.
    QVERIFY(bridge.clientSocket->readBufferSize() > 0);
}

void tst_ConnectionI2P::payloadDebugTextStopsAtZeroByte()
{
    FakeUserInterface ui;
    FeedableConnection connection("127.0.0.1", "1", STREAM, "test", BOTH, QString(), ui, nullptr);
    Recorder recorder(&connection);

    // These are the bytes of the framing() row with newline and zero bytes, where the payload
    // itself arrives complete. The zero byte shortens the log text alone.
    connection.processIncomingBytes(raw("STREAM RECEIVED ID=-2 SIZE=7\na\nb\0c\nd"));

    // Logged once, when complete: the line and the payload's text up to its first zero byte.
    QCOMPARE(recorder.log, QStringList{"STREAM RECEIVED ID=-2 SIZE=7\na\nb"});
}

// A single STREAM SEND carries at most 32768 bytes, so longer data is expected as several commands
// in order.
void tst_ConnectionI2P::streamSend_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QByteArray>>("pieces");

    const QByteArray full(32768, 'x');
    QByteArray big(70000, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, so zeros and newlines
    // turn up throughout the data.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);

    QTest::newRow("abc") << QByteArray("abc") << QList<QByteArray>{"abc"};
    // Not even a command with SIZE=0 may go out.
    QTest::newRow("empty writes nothing") << QByteArray() << QList<QByteArray>{};
    QTest::newRow("newline and zero") << QByteArray("\n\0\n", 3) << QList<QByteArray>{QByteArray("\n\0\n", 3)};
    QTest::newRow("exactly 32768") << full << QList<QByteArray>{full};
    QTest::newRow("32769 in two") << full + "y" << QList<QByteArray>{full, "y"};
    // 70000 bytes split into 32768, 32768 and 4464.
    QTest::newRow("70000 in three") << big << QList<QByteArray>{big.left(32768), big.mid(32768, 32768), big.mid(65536)};
}

void tst_ConnectionI2P::streamSend()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<QByteArray>, pieces);
    Bridge bridge;
    bridge.start();
    bridge.log().clear();

    bridge.connection->doStreamSend(5, data);
    // Serves as the end marker: everything the send wrote must come before it, also when that is
    // nothing.
    bridge.connection->doStreamClose(5);

    QByteArray expected;
    for (const QByteArray& piece : pieces)
        expected += streamSendCommand(5, piece);
    QCOMPARE(bridge.receivedBefore("STREAM CLOSE ID=5\n"), expected);
    // One log entry for each piece, plus one for the close.
    QCOMPARE(bridge.log().size(), pieces.size() + 1);
}

void tst_ConnectionI2P::streamSendTextIsLatin1()
{
    Bridge bridge;
    bridge.start();
    bridge.log().clear();

    // The text is a, e with acute accent and the euro sign, 6 bytes in UTF-8. In Latin-1 the
    // second becomes the single byte E9, and the third has no code and turns into a question mark.
    // SIZE must count the 3 converted bytes.
    bridge.connection->doStreamSend(-3, QString::fromUtf8("a\xc3\xa9\xe2\x82\xac"));

    bridge.expect("STREAM SEND ID=-3 SIZE=3\na\xe9?\n");
    QCOMPARE(bridge.log(), QStringList{QString::fromUtf8("STREAM SEND ID=-3 SIZE=3\na\xc3\xa9?\n")});
}

// The first column is a key that commands() maps to a call, since a row cannot hold the call
// itself. A new row needs a matching branch there.
void tst_ConnectionI2P::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("line");

    // Leaving the limit out and passing 0 both mean no limit, written as NONE.
    QTest::newRow("receive, no value") << "receive7" << QByteArray("STREAM RECEIVE ID=7 LIMIT=NONE\n");
    QTest::newRow("receive, 0") << "receive7=0" << QByteArray("STREAM RECEIVE ID=7 LIMIT=NONE\n");
    QTest::newRow("receive, 512") << "receive7=512" << QByteArray("STREAM RECEIVE ID=7 LIMIT=512\n");
    QTest::newRow("close") << "close-4" << QByteArray("STREAM CLOSE ID=-4\n");
    QTest::newRow("lookup") << "lookupME" << QByteArray("NAMING LOOKUP NAME=ME\n");
    QTest::newRow("connect") << "connect" << QByteArray("STREAM CONNECT ID=1 DESTINATION=abcAAAA\n");
}

void tst_ConnectionI2P::commands()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, line);
    Bridge bridge;
    bridge.start();
    bridge.log().clear();
    cConnectionI2P& c = *bridge.connection;

    if (command == "receive7")
        c.doSendStreamSessionLimit(7);
    else if (command == "receive7=0")
        c.doSendStreamSessionLimit(7, 0);
    else if (command == "receive7=512")
        c.doSendStreamSessionLimit(7, 512);
    else if (command == "close-4")
        c.doStreamClose(-4);
    else if (command == "lookupME")
        c.doNamingLookUP("ME");
    else if (command == "connect")
        QCOMPARE(c.doStreamConnect("abcAAAA"), 1);

    bridge.expect(line);
    // The log holds the same line as the wire and nothing else, so a command is logged exactly
    // once.
    QCOMPARE(bridge.log(), QStringList{QString::fromLatin1(line)});
}

// Stream ids chosen by this side count up from 1 within one connection. They start again after a
// disconnect because the bridge knows nothing of the old streams in a new session.
void tst_ConnectionI2P::streamIdsRestartAfterDisconnect()
{
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;

    QCOMPARE(c.doStreamConnect("a"), 1);
    QCOMPARE(c.doStreamConnect("b"), 2);
    QCOMPARE(c.doStreamConnect("c"), 3);
    // Taking these commands off the wire first proves that the ids were really sent, not merely
    // returned.
    bridge.expect("STREAM CONNECT ID=1 DESTINATION=a\nSTREAM CONNECT ID=2 DESTINATION=b\n"
                  "STREAM CONNECT ID=3 DESTINATION=c\n");

    c.doDisconnect();
    QCOMPARE(bridge.log().last(), Disconnected);

    bridge.accept();
    QCOMPARE(c.doStreamConnect("d"), 1);
    QCOMPARE(c.doStreamConnect("e"), 2);
    bridge.expect("STREAM CONNECT ID=1 DESTINATION=d\nSTREAM CONNECT ID=2 DESTINATION=e\n");
}

// A stream that has just opened, in either direction, gets STREAM RECEIVE with no limit. The
// failed results must not produce one, as there is no stream to receive on.
void tst_ConnectionI2P::streamReceiveBeforeSignal_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("writtenBeforeSignal");

    QTest::newRow("status ok") << QByteArray("STREAM STATUS RESULT=OK ID=3\n")
                               << QByteArray("STREAM RECEIVE ID=3 LIMIT=NONE\n");
    QTest::newRow("status cant reach") << QByteArray("STREAM STATUS RESULT=CANT_REACH_PEER ID=3\n") << QByteArray();
    QTest::newRow("status invalid key") << QByteArray("STREAM STATUS RESULT=INVALID_KEY ID=3\n") << QByteArray();
    QTest::newRow("incoming stream") << QByteArray("STREAM CONNECTED DESTINATION=abcAAAA ID=-2\n")
                                     << QByteArray("STREAM RECEIVE ID=-2 LIMIT=NONE\n");
}

void tst_ConnectionI2P::streamReceiveBeforeSignal()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, writtenBeforeSignal);
    Bridge bridge;
    bridge.start();

    QList<QByteArray> seenInSlot;
    // Runs inside the signal. The lookup it writes is a marker, so whatever the bridge finds
    // before it was written before the signal was emitted. A handler may thus count on receiving
    // being enabled.
    auto look = [&] {
        bridge.connection->doNamingLookUP("probe");
        seenInSlot << bridge.receivedBefore("NAMING LOOKUP NAME=probe\n");
    };
    connect(bridge.connection.get(), &cSamTransport::StreamStatusRecived, this, look);
    connect(bridge.connection.get(), &cSamTransport::StreamConnectedRecived, this, look);

    bridge.send(reply);

    // The list has one element, so this also checks that the reply caused exactly one signal.
    QCOMPARE(seenInSlot, QList<QByteArray>{writtenBeforeSignal});
}

// Listens briefly to get a free port and closes it again, so the connection attempt meets a port
// where nobody answers.
void tst_ConnectionI2P::bridgeNotListening()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    FakeUserInterface ui;
    cConnectionI2P connection("127.0.0.1", QString::number(port), STREAM, "test", BOTH, QString(), ui, nullptr);
    Recorder recorder(&connection);

    // No event loop runs between this call and the checks, so the failure has to be reported
    // before doConnect() returns.
    connection.doConnect();

    QVERIFY(!recorder.log.isEmpty());
    QCOMPARE(recorder.log.last(), Disconnected);
    QVERIFY(!recorder.log.contains(QStringLiteral("<-- I2P Socket Connected -->\n")));
    QVERIFY(!recorder.log.filter(QRegularExpression("^<-- I2P Socket Error: .+ -->\n$")).isEmpty());
    QVERIFY(recorder.events.isEmpty());
    // Commands on a connection that is not there only go to the log.
    QCOMPARE(connection.doStreamConnect("x"), 1);
    connection.doStreamSend(1, QByteArray("abc"));
    QCOMPARE(connection.pendingSendBytes(), 0);
}

void tst_ConnectionI2P::bridgeClosesConnection()
{
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;
    QCOMPARE(c.doStreamConnect("a"), 1);
    QCOMPARE(c.doStreamConnect("b"), 2);
    // Closed by this side just below. It must be missing from the list of lost streams, since its
    // owner already knows.
    QCOMPARE(c.doStreamConnect("closed by us"), 3);
    c.doStreamClose(3);
    // Leaves three streams to lose: 1 is still connecting, 2 is open and -1 came in from a peer.
    bridge.send("STREAM STATUS RESULT=OK ID=2\nSTREAM CONNECTED DESTINATION=peerAAAA ID=-1\n");
    QTRY_COMPARE(bridge.events().size(), 2);

    // The router goes away in the middle of a payload: it takes every stream with it, the
    // ones still connecting and the open ones, and says so for none.
    bridge.send("STREAM RECEIVED ID=-1 SIZE=100\nonly a part");
    bridge.peer->disconnectFromHost();

    QTRY_VERIFY(bridge.log().contains(Disconnected));
    QCOMPARE(bridge.log().count(Disconnected), 1);
    QCOMPARE(bridge.log().filter(QRegularExpression("^<-- I2P Socket Error: .+ -->\n$")).size(), 1);
    const QString lost = QStringLiteral("SAM bridge connection lost");
    // Streams are reported in ascending order of id. One that never opened ends with a status, as
    // a failed connect does, and an open one with a close. The 4 is CANT_REACH_PEER.
    QCOMPARE(bridge.events().mid(2), (QStringList{"closed:4:-1:" + lost, "status:4:1:" + lost, "closed:4:2:" + lost}));
    QCOMPARE(c.doStreamConnect("c"), 1);
    bridge.events().clear();

    // A new connection starts clean: the half payload of the old one does not swallow its replies.
    bridge.accept();
    bridge.send(HelloOk);
    bridge.expect("SESSION CREATE STYLE=STREAM DESTINATION=test DIRECTION=BOTH\n");
    QCOMPARE(bridge.events(), QStringList{"hello:0"});
}

// A line may reach 65536 bytes without a newline, and 70000 is past that. In the first row the
// limit is crossed in the second read, at 30000 + 40000 bytes, and the rest of the line in the
// third read must be dropped as well.
void tst_ConnectionI2P::overLongLine_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");

    const QByteArray junk(70000, 'x');
    QTest::newRow("newline arrives later")
        << QList<QByteArray>{junk.left(30000), junk.mid(30000), "tail of it\nSTREAM CLOSED ID=1 RESULT=OK\n"};
    QTest::newRow("newline in the same read") << QList<QByteArray>{junk + "\nSTREAM CLOSED ID=1 RESULT=OK\n"};
}

void tst_ConnectionI2P::overLongLine()
{
    QFETCH(QList<QByteArray>, reads);
    Bridge bridge;
    bridge.start();
    bridge.log().clear();

    for (const QByteArray& read : reads)
        bridge.send(read);

    // Parsing resumes right behind the newline of the discarded line, so an over-long line does
    // not cost the connection.
    QCOMPARE(bridge.events(), QStringList{"closed:0:1:"});
    // One entry reports the discarded line and one is the STREAM CLOSED reply; the tail of the
    // junk is not logged separately.
    QCOMPARE(bridge.log().size(), 2);
    QVERIFY(bridge.log().first().startsWith("<ERROR_IN_ANALYSE>\nline longer than 65536 bytes discarded: xxx"));
    // The message quotes just the beginning of the line, so 70000 bytes of junk do not end up in
    // the log.
    QVERIFY(bridge.log().first().size() < 200);
}

// With these sizes the end of the payload cannot be known or will not be accepted, so the position
// of the next reply is lost. The last row also overflows every integer type and must not wrap
// round to a usable number.
void tst_ConnectionI2P::unusableSizeDropsTheConnection_data()
{
    QTest::addColumn<QByteArray>("size");
    QTest::newRow("negative") << QByteArray("-5");
    QTest::newRow("above the limit") << QByteArray("2000000");
    QTest::newRow("more digits than any integer") << QByteArray("99999999999999999999999");
}

void tst_ConnectionI2P::unusableSizeDropsTheConnection()
{
    QFETCH(QByteArray, size);
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;
    QCOMPARE(c.doStreamConnect("a"), 1);
    bridge.send("STREAM CONNECTED DESTINATION=peerAAAA ID=-1\n");
    QTRY_COMPARE(bridge.events().size(), 1);
    bridge.events().clear();
    bridge.log().clear();
    const QByteArray line = "STREAM RECEIVED ID=-1 SIZE=" + size + "\n";

    // The second reply goes out in the same write, so the client may already hold it when it drops
    // the connection. It must still not be acted on.
    bridge.send(line + "STREAM CLOSED ID=-1 RESULT=OK\n");

    QTRY_COMPARE(bridge.log(), QStringList({"<ERROR_IN_ANALYSE>\n" + QString::fromLatin1(line), Disconnected}));
    // Every stream goes with the connection and is reported ended, as when the bridge drops
    // it; nothing after the broken line is read as a reply.
    const QString why = QStringLiteral("SAM bridge broke the framing");
    QCOMPARE(bridge.events(), (QStringList{"closed:4:-1:" + why, "status:4:1:" + why}));
    // The bridge side may have seen the close during the waiting above; waitForDisconnected() is
    // needed just when it has not.
    QVERIFY(bridge.peer->state() == QAbstractSocket::UnconnectedState || bridge.peer->waitForDisconnected(5000));
}

// Sends 50 pieces, each from the signal that the previous one has left. This shows that a slot may
// send again from inside the signal and that the signal then comes again.
void tst_ConnectionI2P::sendBufferEmptyPacesASender()
{
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;
    const QByteArray piece(1000, 'p');
    // Starts at 1 because the first piece is sent below, outside the slot.
    int sent = 1;
    // Stays -1 if the signal never comes, which differs from the 0 checked at the end.
    qint64 pendingWhenSignalled = -1;
    connect(&c, &cSamTransport::SendBufferEmpty, this, [&] {
        pendingWhenSignalled = c.pendingSendBytes();
        if (sent < 50) {
            ++sent;
            c.doStreamSend(1, piece);
        }
    });

    c.doStreamSend(1, piece);

    QByteArray expected;
    for (int i = 0; i < 50; ++i)
        expected += streamSendCommand(1, piece);
    QByteArray got;
    // The condition is evaluated again and again, so it appends what has arrived since the last
    // time instead of expecting everything at once.
    QTRY_VERIFY_WITH_TIMEOUT((got += bridge.peer->readAll()).size() >= expected.size(), 10000);
    QCOMPARE(got, expected);
    QCOMPARE(sent, 50);
    QCOMPARE(pendingWhenSignalled, 0);
}

void tst_ConnectionI2P::eachStreamsUnsentBytesAreCounted()
{
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;
    QSignalSpy written(&c, &cSamTransport::StreamBytesWritten);
    // Far more than the kernel takes while the bridge reads nothing, with command text between.
    const QByteArray piece(32 * 1024, 'p');
    constexpr int pieces = 256;
    // Queues 256 * 32768 = 8388608 bytes on stream 1 and 256 * 1000 = 256000 on stream 2. No event
    // loop runs here, so the bridge reads none of it.
    for (int i = 0; i < pieces; ++i) {
        c.doStreamSend(1, piece);
        c.doNamingLookUP(QStringLiteral("somebody"));
        c.doStreamSend(2, piece.left(1000));
    }
    const qint64 all = c.pendingSendBytes();
    QVERIFY(all > 0);
    // The upper bound is what was handed in, not an exact figure, because the kernel has already
    // taken an amount that varies.
    QVERIFY(c.pendingSendBytes(1) > 0 && c.pendingSendBytes(1) <= pieces * qint64(piece.size()));
    QVERIFY(c.pendingSendBytes(2) > 0 && c.pendingSendBytes(2) <= pieces * 1000);
    // Only payload counts for a stream; the command lines are nobody's.
    QVERIFY(c.pendingSendBytes(1) + c.pendingSendBytes(2) < all);
    QCOMPARE(c.pendingSendBytes(3), 0);

    // The bridge reads: each stream's share falls to nothing as its bytes leave.
    qint64 got = 0;
    // The comma expression first empties the bridge socket, which makes room for the client to
    // write more, and then tests the total.
    QTRY_VERIFY_WITH_TIMEOUT((got += bridge.peer->readAll().size(), c.pendingSendBytes() == 0), 20000);
    QTRY_COMPARE(c.pendingSendBytes(1), 0);
    QCOMPARE(c.pendingSendBytes(2), 0);
    // Collects the stream ids named by the signal. The lookups between the sends must not show up
    // under an id of their own.
    QSet<qint32> told;
    for (const QList<QVariant>& signal : std::as_const(written))
        told.insert(signal.first().toInt());
    QCOMPARE(told, (QSet<qint32>{1, 2}));
}

// The bridge (for the peer) reads nothing of what we send on a stream: past MaxUnsentBytes
// the stream counts as dead, is closed and is reported closed once, instead of our buffer
// growing without bound. Later sends on it go nowhere.
void tst_ConnectionI2P::streamWhosePeerReadsNothingIsClosed()
{
    Bridge bridge;
    bridge.start();
    cConnectionI2P& c = *bridge.connection;
    QCOMPARE(c.doStreamConnect("a"), 1);
    bridge.send("STREAM STATUS RESULT=OK ID=1\n");
    QTRY_COMPARE(bridge.events().size(), 1);
    QSignalSpy closed(&c, &cSamTransport::StreamClosedRecived);

    // No event loop meanwhile: the bridge takes nothing.
    const QByteArray piece(64 * 1024, 'x');
    int sends = 0;
    // The stream counts as closed once its STREAM CLOSE is in the log. The bound of 1000 sends,
    // 65536000 bytes, ends the loop if that never happens.
    while (sends < 1000 && !bridge.log().contains(QStringLiteral("STREAM CLOSE ID=1\n"))) {
        c.doStreamSend(1, piece);
        ++sends;
    }
    QVERIFY(sends < 1000);
    QCOMPARE(bridge.log().filter(QStringLiteral("the peer reads nothing")).size(), 1);
    // The limit is noticed by a send, so the count may exceed it by up to one piece.
    QVERIFY(c.pendingSendBytes(1) <= cConnectionI2P::MaxUnsentBytes + piece.size());
    QCOMPARE(closed.count(), 0); // told from the event loop, not from inside the send
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).value<RESULT>(), CANT_REACH_PEER);
    QCOMPARE(closed.at(0).at(1).toInt(), 1);

    c.doStreamSend(1, piece);
    // The log names the stream and the size of the refused piece, 64 * 1024 = 65536 bytes.
    QVERIFY(bridge.log().last().contains(QLatin1String("Stream 1: closed, 65536 bytes not sent")));
    c.doStreamClose(1); // the core closing it too writes nothing more
    // Written last, so once it arrives the bridge has received everything sent before it and the
    // counts below are final.
    c.doNamingLookUP(QStringLiteral("marker"));
    bridge.send("STREAM CLOSED ID=1 RESULT=OK\n"); // the bridge's own word on it tells nothing new
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += bridge.peer->readAll()).endsWith("NAMING LOOKUP NAME=marker\n"), 20000);
    QCOMPARE(got.count("STREAM CLOSE ID=1\n"), 1);
    // The close is queued behind the data already accepted, so no STREAM SEND for this id follows
    // it.
    QVERIFY(got.indexOf("STREAM CLOSE ID=1\n") > got.lastIndexOf("STREAM SEND ID=1 "));
    QCOMPARE(closed.count(), 1);
}

// The socket belongs to the parent passed in, which may be destroyed before the connection. The
// connection has to notice that the socket is gone: the calls below do nothing, and its destructor
// must not delete it a second time.
void tst_ConnectionI2P::socketDeletedByItsParentFirst()
{
    FakeUserInterface ui;
    auto parent = std::make_unique<QObject>();
    cConnectionI2P connection("127.0.0.1", "1", STREAM, "test", BOTH, QString(), ui, parent.get());
    parent.reset();

    connection.doConnect();
    connection.doStreamSend(1, QByteArray("abc"));
    QCOMPARE(connection.pendingSendBytes(), 0);
}

// Supplies main() with a QCoreApplication and no GUI, which is enough for the event loop that
// sockets and timers need. The moc output is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ConnectionI2P)
#include "tst_connectioni2p.moc"
