// Throughput of the SAM read loop for bursts of STREAM RECEIVED replies with 1 KiB payloads.
// Prints MB/s per burst size besides QtTest's own figures; the cost per byte should stay flat
// from the smallest burst to the largest.
#include "base/UserInterface.h"
#include "sam/cConnectionI2P.h"
#include "sam/cDebugMessageManager.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace SAM_Message_Types;

namespace {

// The bursts hold nothing that asks the user anything.
class SilentUserInterface : public cUserInterface
{
public:
    void showMessage(const MessageBox&) override {}
    // The callback is dropped uncalled, so code that waits for an answer here would wait for good.
    void ask(const MessageBox&, QObject*, std::function<void(Button)>) override {}
    void askSaveFileName(const QString&, const QString&, QObject*, std::function<void(QString)>) override {}
    QObject* openFileSendWindow(cFileTransferSend*) override { return nullptr; }
    QObject* openFileReciveWindow(cFileTransferRecive*) override { return nullptr; }
};

// Makes processIncomingBytes callable from outside, so a burst can be fed straight to the parser
// without a socket. The default port is only a filler for runs that never call doConnect;
// loopbackSocket passes a real one.
class FeedableConnection : public cConnectionI2P
{
public:
    FeedableConnection(cUserInterface& ui, const QString& port = QStringLiteral("1"))
        : cConnectionI2P("127.0.0.1", port, STREAM, "bench", BOTH, QString(), ui, nullptr)
    {
    }
    using cConnectionI2P::processIncomingBytes;
};

constexpr qsizetype PayloadSize = 1024;

QByteArray message(int i)
{
    QByteArray payload(PayloadSize, 'a' + i % 26);
    // A newline at the start and a NUL in the middle: a reader that looked for line ends or C
    // strings inside the payload, instead of counting SIZE bytes, would deliver the wrong amount.
    payload[0] = '\n';
    payload[PayloadSize / 2] = '\0';
    return "STREAM RECEIVED ID=-1 SIZE=" + QByteArray::number(PayloadSize) + "\n" + payload;
}

// Whole messages adding up to at least `bytes`.
QByteArray burst(qsizetype bytes, int* count)
{
    QByteArray out;
    // The loop overshoots by less than one message, so this room is enough and the buffer never
    // grows while filling. A message is 32 + 1024 = 1056 bytes; for 65536 bytes, 62 messages give
    // 65472, so a 63rd is added: 66528.
    out.reserve(bytes + 2 * PayloadSize);
    int n = 0;
    while (out.size() < bytes)
        out += message(n++);
    *count = n;
    return out;
}

// `burstBytes` is the nominal size and only labels the row; the rates come from `bytes`, the real
// length. MB means 10^6 bytes: 66528 bytes in 66528 ns print as 1000 MB/s and 1 ns/byte.
void report(const char* what, qsizetype burstBytes, qint64 bytes, qint64 nsecs)
{
    const double mbps = double(bytes) / (double(nsecs) / 1e9) / 1e6;
    std::printf("RESULT %-28s burst %9lld bytes: %8.1f MB/s  %6.2f ns/byte\n", what, static_cast<long long>(burstBytes),
                mbps, double(nsecs) / double(bytes));
    std::fflush(stdout);
}

enum class Feed { OneRead, Reads64KiB, Reads64KiBWithLog };

} // namespace

class bench_SamReadLoop : public QObject
{
    Q_OBJECT

private slots:
    void readLoop_data();
    void readLoop();
    void loopbackSocket_data();
    void loopbackSocket();
};

void bench_SamReadLoop::readLoop_data()
{
    QTest::addColumn<qsizetype>("burstBytes");
    // The enum travels as an int, so it needs no metatype of its own; readLoop casts it back.
    QTest::addColumn<int>("feed");
    const struct
    {
        const char* name;
        Feed feed;
    } feeds[] = {{"one read", Feed::OneRead},
                 {"64 KiB reads", Feed::Reads64KiB},
                 {"64 KiB reads + debug log", Feed::Reads64KiBWithLog}};
    for (const auto& feed : feeds)
        for (qsizetype kib : {qsizetype(64), qsizetype(1024), qsizetype(16 * 1024), qsizetype(64 * 1024)})
            QTest::addRow("%s, %lld KiB", feed.name, static_cast<long long>(kib)) << kib * 1024 << int(feed.feed);
}

void bench_SamReadLoop::readLoop()
{
    QFETCH(qsizetype, burstBytes);
    QFETCH(int, feed);
    int messages = 0;
    const QByteArray data = burst(burstBytes, &messages);
    SilentUserInterface ui;
    FeedableConnection connection(ui);
    QTemporaryDir appDir;
    // Declared after the connection and the folder, so it is destroyed before both.
    std::unique_ptr<cDebugMessageManager> debugLog;
    if (Feed(feed) == Feed::Reads64KiBWithLog)
        debugLog = std::make_unique<cDebugMessageManager>(&connection, appDir.path());
    qint64 delivered = 0;
    connect(&connection, &cSamTransport::StreamDataRecived, this,
            [&](qint32, const QString&, const QByteArray& d) { delivered += d.size(); });

    auto runOnce = [&] {
        if (Feed(feed) == Feed::OneRead) {
            connection.processIncomingBytes(data);
            return;
        }
        // Reads cut messages anywhere: the first ends 64 bytes into the 63rd message, 32 of them
        // payload, so the connection must carry the rest over to the next call. The copy made by
        // mid() is part of the measured time.
        for (qsizetype at = 0; at < data.size(); at += 65536)
            connection.processIncomingBytes(data.mid(at, 65536));
    };

    // An untimed run checks that every payload byte arrives before the call returns. It has to
    // come first, as `delivered` keeps growing with later runs.
    runOnce();
    QCOMPARE(delivered, qint64(messages) * PayloadSize);

    // QBENCHMARK runs this whole function again while it calibrates; report our own figure once:
    // the best of three timed rounds of at least 0.2 s each.
    static QSet<QByteArray> reported;
    const QByteArray tag = QTest::currentDataTag();
    if (reported.contains(tag)) {
        QBENCHMARK {
            runOnce();
        }
        return;
    }
    reported.insert(tag);
    qint64 bestPerRound = std::numeric_limits<qint64>::max();
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        int runs = 0;
        // At least one run happens, however slow; a burst that takes longer than 0.2 s is timed
        // once per round.
        do {
            runOnce();
            ++runs;
        } while (timer.nsecsElapsed() < 200'000'000);
        bestPerRound = std::min(bestPerRound, timer.nsecsElapsed() / runs);
    }
    report(QTest::currentDataTag(), burstBytes, data.size(), bestPerRound);

    QBENCHMARK {
        runOnce();
    }
}

void bench_SamReadLoop::loopbackSocket_data()
{
    QTest::addColumn<qsizetype>("burstBytes");
    for (qsizetype mib : {qsizetype(1), qsizetype(16), qsizetype(64)})
        QTest::addRow("%lld MiB", static_cast<long long>(mib)) << mib * 1024 * 1024;
}

// The bridge side writes the burst into a real loopback socket; both ends share this thread,
// so the figure includes the writer's cost too.
void bench_SamReadLoop::loopbackSocket()
{
    QFETCH(qsizetype, burstBytes);
    int messages = 0;
    const QByteArray data = burst(burstBytes, &messages);
    QTcpServer server;
    // Port 0 lets the system pick a free one, so listening must come before the connection is
    // built with that number.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SilentUserInterface ui;
    FeedableConnection connection(ui, QString::number(server.serverPort()));
    connection.doConnect();
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* peer = server.nextPendingConnection();
    int received = 0;
    QEventLoop loop;
    // Counts signals, not bytes, and so relies on one signal per message.
    connect(&connection, &cSamTransport::StreamDataRecived, this, [&] {
        if (++received == messages)
            loop.quit();
    });
    // If messages go missing, the loop still ends after two minutes and the comparison below fails
    // instead of hanging.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);

    QElapsedTimer timer;
    timer.start();
    // This only queues the data; the sending and receiving happen inside loop.exec(), so the clock
    // starts before it.
    peer->write(data);
    loop.exec();
    QCOMPARE(received, messages);
    report("loopback socket", burstBytes, data.size(), timer.nsecsElapsed());
}

QTEST_GUILESS_MAIN(bench_SamReadLoop)
#include "bench_samreadloop.moc"
