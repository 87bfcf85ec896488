// Messages across broken streams, between two cores on the loopback bridge: a stream reset
// right after a message, before the peer got it or after it got it but before its receipt
// came back, and a burst cut in the middle. Each message is shown once, in order, on the
// receiver; the sender's one line for it ends "delivered", with no click and no new line,
// and in the chat windows of both its one line is all there is of it.

#include "LoopbackFixture.h"
#include "MessageStateLetters.h"

#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"

#include <QTextBlock>
#include <QTextEdit>

#include <memory>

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

ChatView* viewOf(form_ChatWidget* w)
{
    return w->findChild<ChatView*>(QStringLiteral("chat"));
}

// The shown entries whose text contains `text`.
QList<qint64> shownLinesWith(ChatView* view, const QString& text)
{
    QList<qint64> lines;
    for (qint64 line = view->firstLine(); line < view->endLine(); ++line) {
        QString shown;
        const QTextBlock next = view->entryBlock(line + 1);
        for (QTextBlock b = view->entryBlock(line); b.isValid() && b != next; b = b.next())
            shown += b.text();
        if (shown.contains(text))
            lines.append(line);
    }
    return lines;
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
    void chatWindowsShowOneLine_data() { addBridgeRows(); }
    void chatWindowsShowOneLine();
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

// Both chat windows open: the message typed goes "sent", then "queued" when the streams
// reset before its receipt came back, then "delivered", all on its one entry; the receiver's
// window shows it once.
void tst_ExactlyOnce::chatWindowsShowOneLine()
{
    QFETCH(SamLoopbackBridge::Behaviour, behaviour);
    QFETCH(QString, samVersion);

    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(c.bobAtAlice->getPeerFeatures().has(cPeerFeatures::MessageIdentities), 5000);

    auto atAlice = std::make_unique<form_ChatWidget>(c.bobAtAlice);
    auto atBob = std::make_unique<form_ChatWidget>(c.aliceAtBob);
    atAlice->show();
    atBob->show();
    ChatView* sender = viewOf(atAlice.get());
    ChatView* receiver = viewOf(atBob.get());
    const QString text = QStringLiteral("one line only");

    auto* editor = atAlice->findChild<QTextEdit*>(QStringLiteral("message"));
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    const qint64 line = c.bobAtAlice->getHistoryEnd() - 1;
    QCOMPARE(shownLinesWith(sender, text), QList<qint64>{line});
    QCOMPARE(sender->entryNote(line), QStringLiteral("\u2713 "));

    // The note of the line at each change from now on, as the window has just drawn it.
    QStringList notes;
    int resets = 0;
    QObject guard;
    connect(c.aliceAtBob, &cUser::chatMessageRecived, &guard, [&] {
        if (resets == 0)
            resets += f.bridge->resetStreams();
    });
    connect(c.bobAtAlice, &cUser::messageStateChanged, &guard, [&](qint64 changed, MessageState) {
        if (changed == line)
            notes << sender->entryNote(line);
    });
    QTRY_VERIFY_WITH_TIMEOUT(resets > 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(line), MessageState::Queued, 5000);
    c.alice->core->getUserConnectThread()->update();
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(line), MessageState::Delivered, 10000);

    QCOMPARE(notes.size(), 3);
    QVERIFY2(notes.at(0).contains(QStringLiteral("queued")), qPrintable(notes.at(0)));
    QCOMPARE(notes.at(1), QStringLiteral("\u2713 "));
    QCOMPARE(notes.at(2), QStringLiteral("\u2713\u2713 "));
    QCOMPARE(shownLinesWith(sender, text), QList<qint64>{line});
    QCOMPARE(sender->entryKind(line), ChatView::Kind::Own);
    // The receiver's window: the message on one entry, the peer's.
    QTRY_COMPARE(shownLinesWith(receiver, text).size(), 1);
    QTest::qWait(200);
    QCOMPARE(shownLinesWith(receiver, text).size(), 1);
    QCOMPARE(receiver->entryKind(shownLinesWith(receiver, text).first()), ChatView::Kind::Peer);
    QVERIFY(c.alice->ui.boxes.isEmpty());
    QVERIFY(c.bob->ui.boxes.isEmpty());
}

QTEST_MAIN(tst_ExactlyOnce)
#include "tst_exactlyonce.moc"
