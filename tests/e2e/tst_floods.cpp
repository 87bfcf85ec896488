// Floods from peers, end to end over the loopback bridge: whatever a peer sends, we take it in
// slices and a bounded amount per turn of the event loop, and a peer that never reads our
// answers is read no further, so TCP pushes back on it alone while others are served.

#include "LoopbackFixture.h"
#include "RawSamClient.h"
#include "Stranger.h"

#include "sam/SamTransportFactory.h"
#include "sam/cConnectionSam31.h"

#include <QTimer>

#include <algorithm>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

const QByteArray Hello = "CHATSYSTEM\t0.2\n";

QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

QByteArray repeated(const QByteArray& packet, qsizetype total)
{
    QByteArray out;
    out.reserve(total);
    while (out.size() < total)
        out += packet;
    return out;
}

// "me", started like every instance of the fixture, but with its transport in our hands, and
// every run of stream data it hands to the core on record: how large, and between which turns
// of the event loop (a zero-interval timer ticks once per turn).
struct Watched
{
    LoopbackFixture net;
    Instance* me = nullptr;
    cSamTransport* transport = nullptr;
    QTimer tick;
    int ticks = 0;
    qsizetype largestRun = 0;
    qsizetype sinceTick = 0;
    qsizetype mostInOneTurn = 0;
    QHash<qint32, qint64> taken;

    Watched(Behaviour behaviour, const QString& sam) : net(behaviour, sam)
    {
        auto instance = std::make_unique<Instance>();
        instance->name = QStringLiteral("me");
        instance->dir.setValue(QStringLiteral("Network/SamPort"), net.bridge->port());
        instance->dir.setValue(QStringLiteral("Network/Destination"), instance->name);
        instance->dir.setValue(QStringLiteral("Network/SamVersion"), sam);
        instance->dir.setValue(QStringLiteral("General/Debug_Max_Message_count"), 1000);
        instance->ui.autoAnswer = false;
        transport = createSamTransport(instance->dir.path(), instance->ui, nullptr);
        QObject::connect(transport, &cSamTransport::StreamDataRecived, [this](qint32 id, const QString&, const QByteArray& d) {
            largestRun = std::max(largestRun, d.size());
            sinceTick += d.size();
            mostInOneTurn = std::max(mostInOneTurn, sinceTick);
            taken[id] += d.size();
        });
        instance->core = std::make_unique<cCore>(instance->dir.path(), instance->ui, transport);
        net.instances.push_back(std::move(instance));
        me = net.instances.back().get();
        LoopbackFixture::waitOnline(*me);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            ++ticks;
            sinceTick = 0;
        });
    }

    cUser* contact(int i = 0) const
    {
        const QList<cUser*> users = me->core->getUserList();
        return i < users.size() ? users.at(i) : nullptr;
    }
};

#define WATCHED()                                                                                                    \
    QFETCH(Behaviour, behaviour);                                                                                    \
    QFETCH(QString, samVersion);                                                                                     \
    Watched w(behaviour, samVersion);                                                                                \
    if (QTest::currentTestFailed())                                                                                  \
        return;

} // namespace

class tst_Floods : public QObject
{
    Q_OBJECT

private slots:
    void floodIsTakenInSlicesAndTurns_data() { addBridgeRows(); }
    void floodIsTakenInSlicesAndTurns();
    void peerThatNeverReadsIsReadNoFurther();
};

// 4 MiB of packets nobody knows, then a ping: the pong proves all of it was taken, in order.
// Before, a burst went to the core in one run of whatever the socket held, read in one go.
void tst_Floods::floodIsTakenInSlicesAndTurns()
{
    WATCHED();
    Stranger mallory(w.net.bridge->port(), samVersion);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);
    QVERIFY(mallory.open(1, w.me->destination()));
    mallory.send(1, Hello);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.received(1).startsWith(Hello), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(w.contact() && w.contact()->getConnectionStatus() == ONLINE, 5000);
    const QByteArray pong = frame("0000");
    const qsizetype pongsBefore = mallory.received(1).count(pong);

    const qsizetype flood = 4 * 1024 * 1024;
    w.tick.start(0);
    mallory.send(1, repeated(frame("7777"), flood) + frame("1000"));
    QTRY_VERIFY_WITH_TIMEOUT(mallory.received(1).count(pong) > pongsBefore, 120000);
    w.tick.stop();

    const qint32 id = w.contact()->getI2PStreamID();
    QVERIFY(w.taken.value(id) >= flood + 8);
    QVERIFY2(w.largestRun <= cSamTransport::ReadSlice, qPrintable(QString::number(w.largestRun)));
    // One turn reads at most ReadTurnBytes; between two ticks of the timer the stream may get
    // its socket's turn and a resumed turn on either side of the tick.
    QVERIFY2(w.mostInOneTurn <= 3 * cSamTransport::ReadTurnBytes, qPrintable(QString::number(w.mostInOneTurn)));
    QVERIFY(w.ticks > flood / (3 * cSamTransport::ReadTurnBytes));
    QCOMPARE(w.contact()->getConnectionStatus(), ONLINE);
    QVERIFY(w.me->ui.boxes.isEmpty());
}

// A stranger asks for our client's name without end and never reads the answers. Once they are
// blocked, its stream is read no further (the rest of its flood waits in the kernel, and TCP
// pushes back on it alone), while another stranger is served as ever. Once it reads, all of it
// is taken.
void tst_Floods::peerThatNeverReadsIsReadNoFurther()
{
    Watched w(Behaviour::Router, QStringLiteral("3.1"));
    if (QTest::currentTestFailed())
        return;
    const quint16 port = w.net.bridge->port();
    Stranger mallory(port, QStringLiteral("3.1"));
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);
    RawSamClient stream(port);
    stream.write("HELLO VERSION MIN=3.1 MAX=3.1\n");
    QVERIFY(stream.line().startsWith("HELLO REPLY RESULT=OK"));
    stream.write("STREAM CONNECT ID=mallory DESTINATION=" + w.me->destination().toLatin1() + " SILENT=false\n");
    QVERIFY(stream.line().startsWith("STREAM STATUS RESULT=OK"));
    stream.write(Hello);
    QVERIFY(stream.waitFor([&] { return stream.buffer.startsWith(Hello); }, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(w.contact() && w.contact()->getConnectionStatus() == ONLINE, 5000);
    const qint32 id = w.contact()->getI2PStreamID();

    // From here on it reads nothing, and takes nothing from the kernel on its own either.
    QObject::disconnect(&stream.socket, &QTcpSocket::readyRead, nullptr, nullptr);
    stream.socket.setReadBufferSize(1);
    const QByteArray request = frame("1002");
    const qsizetype flood = 8 * 1024 * 1024;
    const qint64 takenBefore = w.taken.value(id);
    stream.write(repeated(request, flood));
    QTRY_VERIFY_WITH_TIMEOUT(w.transport->pendingSendBytes(id) > cConnectionSam31::SendBufferLimit, 60000);
    const qint64 takenWhenBlocked = w.taken.value(id);

    // Another stranger chats meanwhile: three pings, each answered.
    Stranger trudy(port, QStringLiteral("3.1"), "trudy");
    QTRY_VERIFY_WITH_TIMEOUT(trudy.ready(), 5000);
    QVERIFY(trudy.open(1, w.me->destination()));
    trudy.send(1, Hello);
    QTRY_VERIFY_WITH_TIMEOUT(trudy.received(1).startsWith(Hello), 5000);
    for (int ping = 1; ping <= 3; ++ping) {
        trudy.send(1, frame("1000"));
        QTRY_VERIFY_WITH_TIMEOUT(trudy.received(1).count(frame("0000")) >= ping, 10000);
    }

    QCOMPARE(w.taken.value(id), takenWhenBlocked);
    QVERIFY2(takenWhenBlocked < takenBefore + flood, qPrintable(QString::number(takenWhenBlocked)));
    QCOMPARE(w.contact()->getConnectionStatus(), ONLINE);

    // It reads at last: the rest is taken, and a ping after it is answered.
    const auto readAll = [&] { stream.buffer = (stream.buffer + stream.socket.readAll()).right(64); };
    stream.socket.setReadBufferSize(0);
    QObject::connect(&stream.socket, &QTcpSocket::readyRead, readAll);
    readAll(); // the socket reads from the kernel again only once its full buffer is read
    stream.write(frame("1000"));
    QTRY_VERIFY_WITH_TIMEOUT(w.taken.value(id) == takenBefore + flood + 8, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(stream.buffer.endsWith(frame("0000")), 10000);
    QVERIFY(w.me->ui.boxes.isEmpty());
}

QTEST_GUILESS_MAIN(tst_Floods)
#include "tst_floods.moc"
