// The pacing rules on their own, on a real core whose bridge is a FakeTransport: how much may
// go after a given run of notices, how the probe learns the bridge, and the rate cap.
#include "TransferFixture.h"

#include "filetransfer/cSendPacing.h"

#include <QSignalSpy>
#include <QTest>

using Replies = cCore::SendReplies;
using Mode = cSendPacing::Mode;

Q_DECLARE_METATYPE(cCore::SendReplies)
Q_DECLARE_METATYPE(cSendPacing::Mode)

namespace {

constexpr qint32 Stream = 7;

// Plays one notice on the pacer: "hand" (a PieceSize piece handed over), "ready" / "full"
// (a send reply: READY or READY_TO_SEND / BUFFER_FULL), "unsent:N" (N bytes of the stream wait
// in our buffer) and "drain" (the buffer ran empty).
void play(TransferFixture<>& fx, cSendPacing& pacer, const QString& step)
{
    if (step == QLatin1String("hand")) {
        pacer.pieceHandedOver(cSendPacing::PieceSize);
    } else if (step == QLatin1String("ready") || step == QLatin1String("full")) {
        pacer.sendReply(step == QLatin1String("ready"));
    } else if (step.startsWith(QLatin1String("unsent:"))) {
        fx.bridge->unsent[Stream] = step.mid(7).toLongLong();
        pacer.bufferMoved();
    } else if (step == QLatin1String("drain")) {
        fx.bridge->unsent[Stream] = 0;
        pacer.bufferMoved();
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
}

} // namespace

class tst_SendPacing : public QObject
{
    Q_OBJECT

private slots:
    void roomFollowsTheRule_data();
    void roomFollowsTheRule();
    void probeLearnsTheBridge_data();
    void probeLearnsTheBridge();
    void rateCapHoldsTheSilentWindow_data();
    void rateCapHoldsTheSilentWindow();
};

void tst_SendPacing::roomFollowsTheRule_data()
{
    QTest::addColumn<bool>("ownSockets");
    QTest::addColumn<Replies>("replies");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<qint64>("room");

    const qint64 piece = cSendPacing::PieceSize;
    const qint64 window = cSendPacing::WindowBytes;
    QTest::newRow("answering, nothing sent") << false << Replies::Answering << QStringList{} << Mode::Replies << piece;
    QTest::newRow("answering, a piece in flight")
        << false << Replies::Answering << QStringList{"hand"} << Mode::Replies << qint64(0);
    QTest::newRow("answering, BUFFER_FULL answered it")
        << false << Replies::Answering << QStringList{"hand", "full"} << Mode::Replies << qint64(0);
    QTest::newRow("answering, READY_TO_SEND after BUFFER_FULL")
        << false << Replies::Answering << QStringList{"hand", "full", "ready"} << Mode::Replies << piece;
    QTest::newRow("answering, one of two pieces answered")
        << false << Replies::Answering << QStringList{"hand", "hand", "ready"} << Mode::Replies << qint64(0);
    QTest::newRow("probing, the piece still in our buffer")
        << false << Replies::Unknown << QStringList{"hand", "unsent:1024"} << Mode::Probing << qint64(0);
    QTest::newRow("probing, the piece left, its reply awaited")
        << false << Replies::Unknown << QStringList{"hand", "drain"} << Mode::Probing << qint64(0);
    QTest::newRow("probing, a reply proves an answering bridge")
        << false << Replies::Unknown << QStringList{"hand", "ready"} << Mode::Replies << piece;
    QTest::newRow("silent, unanswered pieces do not count")
        << false << Replies::Silent << QStringList{"hand", "unsent:1000"} << Mode::Window << window - 1000;
    QTest::newRow("own sockets, buffer empty") << true << Replies::Unknown << QStringList{"drain"} << Mode::Window << window;
    QTest::newRow("own sockets, half the window left")
        << true << Replies::Unknown << QStringList{"unsent:131072"} << Mode::Window << window - 131072;
    QTest::newRow("own sockets, more than half left")
        << true << Replies::Unknown << QStringList{"unsent:131073"} << Mode::Window << qint64(0);
    QTest::newRow("own sockets, replies are not waited for")
        << true << Replies::Answering << QStringList{"hand", "full", "drain"} << Mode::Window << window;
}

void tst_SendPacing::roomFollowsTheRule()
{
    QFETCH(bool, ownSockets);
    QFETCH(Replies, replies);
    QFETCH(QStringList, steps);
    QFETCH(Mode, mode);
    QFETCH(qint64, room);

    TransferFixture<> fx;
    fx.bridge->ownSockets = ownSockets;
    fx.core->setBridgeSendReplies(replies);
    cSendPacing pacer(fx.core.get());
    pacer.start(Stream);
    for (const QString& step : std::as_const(steps))
        play(fx, pacer, step);
    QCOMPARE(pacer.mode(), mode);
    QCOMPARE(pacer.roomFor(pacer.mode()), room);
    // On every rule, all is handed over exactly when the rule would let the next piece go,
    // or (window) when our buffer holds none of the stream.
    if (mode == Mode::Window)
        QCOMPARE(pacer.allHandedOver(mode), fx.bridge->unsent.value(Stream) == 0);
    else
        QCOMPARE(pacer.allHandedOver(mode), room > 0);
}

void tst_SendPacing::probeLearnsTheBridge_data()
{
    QTest::addColumn<QString>("after");
    QTest::addColumn<Replies>("learnt");

    // After the first piece left our buffer: no reply, a reply, or the send ended (stopped).
    QTest::newRow("no reply: a silent bridge") << "nothing" << Replies::Silent;
    QTest::newRow("a reply: an answering bridge") << "ready" << Replies::Answering;
    QTest::newRow("a BUFFER_FULL reply: an answering bridge") << "full" << Replies::Answering;
    QTest::newRow("the send stopped: nothing learnt") << "stop" << Replies::Unknown;
}

void tst_SendPacing::probeLearnsTheBridge()
{
    QFETCH(QString, after);
    QFETCH(Replies, learnt);

    TransferFixture<> fx;
    cSendPacing pacer(fx.core.get());
    QSignalSpy goOn(&pacer, &cSendPacing::mayGoOn);
    pacer.start(Stream);
    QCOMPARE(pacer.mode(), Mode::Probing);
    play(fx, pacer, QStringLiteral("hand"));
    play(fx, pacer, QStringLiteral("unsent:1024"));
    QCOMPARE(goOn.count(), 0);
    // The piece leaving our buffer starts the wait for its reply.
    play(fx, pacer, QStringLiteral("drain"));
    QCOMPARE(goOn.count(), 1);

    if (after == QLatin1String("stop"))
        pacer.stop();
    else if (after != QLatin1String("nothing"))
        play(fx, pacer, after);

    if (learnt == Replies::Silent) {
        QTRY_COMPARE_WITH_TIMEOUT(fx.core->getBridgeSendReplies(), Replies::Silent, 20000);
        QVERIFY(goOn.count() >= 2);
        // Silent now: the window rule, with the first piece still counted but not waited for.
        QCOMPARE(pacer.mode(), Mode::Window);
        QCOMPARE(pacer.roomFor(Mode::Window), cSendPacing::WindowBytes);
        return;
    }
    // Well past the silence wait, the bridge is still what the reply (or nothing) made it.
    QTest::qWait(3 * cSendPacing::SilenceProbeMs);
    QCOMPARE(fx.core->getBridgeSendReplies(), learnt);
}

void tst_SendPacing::rateCapHoldsTheSilentWindow_data()
{
    QTest::addColumn<bool>("ownSockets");
    QTest::addColumn<int>("rateKiB");
    QTest::addColumn<bool>("allows");

    // After one window piece: 32 KiB at 1 KiB/s are due in 32 s.
    QTest::newRow("silent bridge, capped") << false << 1 << false;
    QTest::newRow("silent bridge, no cap") << false << 0 << true;
    QTest::newRow("own sockets: never capped") << true << 1 << true;
}

void tst_SendPacing::rateCapHoldsTheSilentWindow()
{
    QFETCH(bool, ownSockets);
    QFETCH(int, rateKiB);
    QFETCH(bool, allows);

    TransferFixture<> fx;
    fx.bridge->ownSockets = ownSockets;
    fx.core->setBridgeSendReplies(Replies::Silent);
    cSendPacing pacer(fx.core.get());
    pacer.setRateLimit(rateKiB);
    pacer.start(Stream);
    QVERIFY(pacer.rateAllows());
    pacer.pieceHandedOver(cSendPacing::WindowPieceSize);
    QCOMPARE(pacer.rateAllows(), allows);
    // Stopping the send drops the wait with it.
    pacer.stop();
    QVERIFY(pacer.rateAllows());
}

QTEST_GUILESS_MAIN(tst_SendPacing)
#include "tst_sendpacing.moc"
