// Messages across broken streams, between two cores on the loopback bridge: a stream reset
// right after a message, before the peer got it or after it got it but before its receipt
// came back, and a burst cut in the middle. Each message is shown once, in order, on the
// receiver; the sender's one line for it ends "delivered", with no click and no new line.

#include "LoopbackFixture.h"

#include <QPointer>

namespace {

// How often the receiver's history holds `text` as a message of its peer.
int timesShown(cUser* contact, const QString& text)
{
    int count = 0;
    for (const QString& line : contact->getChatHistory())
        if (line.endsWith(QStringLiteral("): ") + text + QStringLiteral("<br>")))
            ++count;
    return count;
}

char letter(MessageState state)
{
    switch (state) {
    case MessageState::None:
        return '-';
    case MessageState::Queued:
        return 'Q';
    case MessageState::Sent:
        return 'S';
    case MessageState::Delivered:
        return 'D';
    case MessageState::NotConfirmed:
        return 'N';
    }
    return '?';
}

// When the reset comes.
enum class ResetAt {
    BeforeThePeerGotIt,     // in the same turn as the send: the bytes never leave
    BeforeTheReceiptCameBack, // as the receiver shows it: its receipt never leaves
};

} // namespace

Q_DECLARE_METATYPE(ResetAt)

class tst_ExactlyOnce : public QObject
{
    Q_OBJECT

private slots:
    void resetRightAfterAMessage_data();
    void resetRightAfterAMessage();
    void burstCutInTheMiddle_data() { addBridgeRows(); }
    void burstCutInTheMiddle();
};

void tst_ExactlyOnce::resetRightAfterAMessage_data()
{
    using Behaviour = SamLoopbackBridge::Behaviour;
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<ResetAt>("resetAt");
    const struct
    {
        const char* name;
        Behaviour behaviour;
        const char* sam;
    } bridges[] = {{"sam 2.0, router", Behaviour::Router, "2.0"},
                   {"sam 2.0, documented", Behaviour::Documented, "2.0"},
                   {"sam 3.1", Behaviour::Router, "3.1"}};
    for (const auto& b : bridges) {
        QTest::addRow("%s, before the peer got it", b.name)
            << b.behaviour << QString::fromLatin1(b.sam) << ResetAt::BeforeThePeerGotIt;
        QTest::addRow("%s, before the receipt came back", b.name)
            << b.behaviour << QString::fromLatin1(b.sam) << ResetAt::BeforeTheReceiptCameBack;
    }
}

void tst_ExactlyOnce::resetRightAfterAMessage()
{
    QFETCH(SamLoopbackBridge::Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(ResetAt, resetAt);

    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(c.bobAtAlice->getPeerFeatures().has(cPeerFeatures::MessageIdentities), 5000);
    QCOMPARE(c.bobAtAlice->getReceiptTimeout(), 120000); // what happens below comes from the streams

    const QString text = QStringLiteral("exactly once");
    QString marks;
    int resets = 0;
    QObject guard; // goes before what its lambdas use
    connect(c.bobAtAlice, &cUser::messageStateChanged, &guard,
            [&](qint64, MessageState state) { marks += QLatin1Char(letter(state)); });
    if (resetAt == ResetAt::BeforeTheReceiptCameBack) {
        // Bob's core acknowledges right after this signal, in the same call: the receipt
        // goes out on a stream that is gone.
        connect(c.aliceAtBob, &cUser::chatMessageRecived, &guard, [&] {
            if (resets == 0)
                resets += f.bridge->resetStreams();
        });
    }

    const qint64 historyEnd = c.bobAtAlice->getHistoryEnd();
    c.bobAtAlice->sendChatMessage(text);
    const qint64 line = historyEnd;
    QCOMPARE(c.bobAtAlice->getMessageState(line), MessageState::Sent);
    if (resetAt == ResetAt::BeforeThePeerGotIt)
        resets += f.bridge->resetStreams();
    else
        QTRY_COMPARE_WITH_TIMEOUT(timesShown(c.aliceAtBob, text), 1, 5000);
    QVERIFY(resets > 0);

    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getConnectionStatus(), OFFLINE, 5000);
    QCOMPARE(c.bobAtAlice->getMessageState(line), MessageState::Queued);
    QCOMPARE(timesShown(c.aliceAtBob, text), resetAt == ResetAt::BeforeThePeerGotIt ? 0 : 1);

    // What the reconnect timer's next tick does.
    c.alice->core->getUserConnectThread()->update();
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(line), MessageState::Delivered, 10000);
    QCOMPARE(marks, QStringLiteral("SQSD"));
    cUser* aliceAtBob = c.bob->core->getUserByI2PDestination(c.alice->destination());
    QVERIFY(aliceAtBob);
    QTest::qWait(200); // and no second copy arrives later
    QCOMPARE(timesShown(aliceAtBob, text), 1);
    QCOMPARE(c.bobAtAlice->getHistoryEnd(), historyEnd + 1);
    QCOMPARE(c.bobAtAlice->getHistoryLineKind(line), cUser::LineKind::Mine);
    QVERIFY(c.alice->ui.boxes.isEmpty());
    QVERIFY(c.bob->ui.boxes.isEmpty());
}

// Ten messages, the streams reset as the receiver shows the fifth: the receiver ends with
// all ten, once each, in the order typed.
void tst_ExactlyOnce::burstCutInTheMiddle()
{
    QFETCH(SamLoopbackBridge::Behaviour, behaviour);
    QFETCH(QString, samVersion);

    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(c.bobAtAlice->getPeerFeatures().has(cPeerFeatures::MessageIdentities), 5000);

    QStringList shown;
    int resets = 0;
    QObject guard;
    const auto watch = [&](cUser* contact) {
        connect(contact, &cUser::chatMessageRecived, &guard, [&](const QString& message) {
            shown << message;
            if (shown.size() == 5 && resets == 0)
                resets += f.bridge->resetStreams();
        });
    };
    watch(c.aliceAtBob);

    const qint64 first = c.bobAtAlice->getHistoryEnd();
    QStringList typed;
    for (int i = 0; i < 10; ++i) {
        typed << QStringLiteral("burst %1").arg(i);
        c.bobAtAlice->sendChatMessage(typed.last());
    }
    QTRY_VERIFY_WITH_TIMEOUT(resets > 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getConnectionStatus(), OFFLINE, 5000);
    c.alice->core->getUserConnectThread()->update();

    auto allDelivered = [&] {
        for (qint64 line = first; line < first + 10; ++line)
            if (c.bobAtAlice->getMessageState(line) != MessageState::Delivered)
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allDelivered(), 10000);
    QTest::qWait(200);
    QCOMPARE(shown, typed);
    QCOMPARE(c.bobAtAlice->getHistoryEnd(), first + 10);
    QVERIFY(c.alice->ui.boxes.isEmpty());
    QVERIFY(c.bob->ui.boxes.isEmpty());
}

QTEST_MAIN(tst_ExactlyOnce)
#include "tst_exactlyonce.moc"
