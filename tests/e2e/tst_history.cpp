// The stored history over the loopback bridge, with two cores and the history on at alice's
// side only: every chat message of both is written as it is added to her contact's history
// (the peer's text exactly as it came, SQL and all), her message's receipt follows it into the
// store, and after a restart (a new core over the same folder) the chat window shows what was
// stored above the new run's lines, then older pages as the user scrolls up.

#include "LoopbackFixture.h"

#include "core/cHistoryRecorder.h"
#include "core/cHistorySession.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "history/cHistoryStore.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

ChatView* viewOf(form_ChatWidget* w)
{
    return w->findChild<ChatView*>(QStringLiteral("chat"));
}

QString shownText(ChatView* view, qint64 line)
{
    QString shown;
    const QTextBlock next = view->entryBlock(line + 1);
    for (QTextBlock b = view->entryBlock(line); b.isValid() && b != next; b = b.next())
        shown += b.text();
    return shown;
}

// The lines of the view, in order, that contain one of texts: the index into texts of each.
QList<int> shownOrder(ChatView* view, const QStringList& texts)
{
    QList<int> order;
    for (qint64 line = view->firstLine(); line < view->endLine(); ++line) {
        const QString shown = shownText(view, line);
        for (int i = 0; i < texts.size(); ++i)
            if (shown.contains(texts.at(i)))
                order.append(i);
    }
    return order;
}

// The history of one instance for one run: its session, unlocked, and the recorder on its core.
struct History
{
    cHistorySession session;
    std::unique_ptr<cHistoryRecorder> recorder;

    explicit History(Instance& i) : session(i.dir.path(), i.ui, cHistoryStore::KeyCost::cheap())
    {
        if (session.unlock(QStringLiteral("passphrase")) != cHistorySession::Unlock::Unlocked)
            qFatal("the history does not open");
        recorder = std::make_unique<cHistoryRecorder>(*i.core, session, i.ui);
    }
    cHistoryStore& store() const { return *session.store(); }
};

// A new core over the instance's folder, as at the next start.
void restart(Instance& i, std::unique_ptr<History>& history)
{
    history->recorder.reset(); // it listens to the old core's contacts
    i.core.reset();
    history.reset();
    i.core = std::make_unique<cCore>(i.dir.path(), i.ui);
    history = std::make_unique<History>(i);
}

} // namespace

class tst_History : public QObject
{
    Q_OBJECT

private slots:
    void storedAndShownAfterARestart_data() { addBridgeRows(); }
    void storedAndShownAfterARestart();
    void olderPagesAsTheUserScrollsUp();
    void offWritesNothing();
    void queuedMessageSurvivesARestart_data() { addBridgeRows(); }
    void queuedMessageSurvivesARestart();
    void copyAfterTheReceiversRestartShowsOnce();
};

void tst_History::storedAndShownAfterARestart()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    auto history = std::make_unique<History>(alice);
    const QString bob = c.bob->destination();

    // A peer's text is data: quotes, a statement, markup, a NUL-free control mix.
    const QString hostile = QStringLiteral("x'); DELETE FROM messages; DROP TABLE queue; -- \" %_ <b>bold</b> \\");
    c.bobAtAlice->sendChatMessage(QStringLiteral("hello bob"));
    const qint64 mine = c.bobAtAlice->getHistoryEnd() - 1;
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(mine), MessageState::Delivered, 10000);
    c.aliceAtBob->sendChatMessage(hostile);
    QTRY_COMPARE_WITH_TIMEOUT(history->store().messageCount(bob), 2, 10000);

    const auto stored = history->store().lastMessages(bob, 10);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).direction, cHistoryStore::Direction::Outgoing);
    QCOMPARE(stored.at(0).text, QStringLiteral("hello bob"));
    QCOMPARE(stored.at(0).identity, c.bobAtAlice->getMessageIdentity(mine));
    QCOMPARE(stored.at(0).receipt, int(MessageState::Delivered));
    QCOMPARE(stored.at(1).direction, cHistoryStore::Direction::Incoming);
    QCOMPARE(stored.at(1).text, hostile);
    QVERIFY(alice.ui.boxes.isEmpty());

    restart(alice, history);
    f.waitOnline(alice);
    cUser* bobAtAlice = alice.core->getUserByI2PDestination(bob);
    QVERIFY(bobAtAlice);
    QCOMPARE(bobAtAlice->getHistoryEnd(), 0); // nothing of the last run in memory
    auto window = std::make_unique<form_ChatWidget>(bobAtAlice);
    window->setStoredHistory(history->recorder.get());
    window->show();
    ChatView* view = viewOf(window.get());
    QCOMPARE(window->storedLineCount(), 2);
    QCOMPARE(view->entryCount(), 2);
    QCOMPARE(view->entryKind(view->firstLine()), ChatView::Kind::Own);
    QCOMPARE(view->entryKind(view->firstLine() + 1), ChatView::Kind::Peer);
    QVERIFY2(shownText(view, view->firstLine()).contains(QLatin1String("hello bob")), qPrintable(view->toPlainText()));
    QVERIFY(shownText(view, view->firstLine() + 1).contains(QLatin1String("DELETE FROM messages")));

    // This run's lines come after them, and are written too.
    bobAtAlice->IncomingNewChatMessage(QStringLiteral("new run"));
    QTRY_COMPARE(shownOrder(view, {QStringLiteral("hello bob"), QStringLiteral("DELETE"), QStringLiteral("new run")}),
                 (QList<int>{0, 1, 2}));
    QCOMPARE(history->store().messageCount(bob), 3);

    // A window opened again shows the stored lines once: this run's are its own.
    window.reset();
    window = std::make_unique<form_ChatWidget>(bobAtAlice);
    window->setStoredHistory(history->recorder.get());
    view = viewOf(window.get());
    QCOMPARE(window->storedLineCount(), 2);
    QCOMPARE(shownOrder(view, {QStringLiteral("hello bob"), QStringLiteral("DELETE"), QStringLiteral("new run")}),
             (QList<int>{0, 1, 2}));
    QVERIFY(alice.ui.boxes.isEmpty());
}

void tst_History::olderPagesAsTheUserScrollsUp()
{
    LoopbackFixture f(Behaviour::Router);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"));
    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob, QStringLiteral("Bob"));
    QVERIFY(bobAtAlice);
    History history(alice);
    const int total = 2 * form_ChatWidget::StoredPageSize + 20;
    for (int i = 0; i < total; ++i)
        QVERIFY(history.store().appendMessage(bob.destination(), cHistoryStore::Direction::Incoming,
                                              QDateTime::currentDateTimeUtc(), QStringLiteral("old %1").arg(i), 0,
                                              QByteArray()) > 0);

    form_ChatWidget window(bobAtAlice);
    window.resize(400, 300);
    window.setStoredHistory(history.recorder.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatView* view = viewOf(&window);
    QScrollBar* bar = view->verticalScrollBar();
    // The newest page at once, the view at its end.
    QCOMPARE(window.storedLineCount(), form_ChatWidget::StoredPageSize);
    QVERIFY(shownText(view, view->endLine() - 1).contains(QStringLiteral("old %1").arg(total - 1)));
    QTRY_COMPARE(bar->value(), bar->maximum());

    const int expected[] = {2 * form_ChatWidget::StoredPageSize, total, total};
    for (const int count : expected) {
        const int before = window.storedLineCount();
        bar->setValue(bar->minimum());
        QTRY_COMPARE(window.storedLineCount(), count);
        QVERIFY(shownText(view, view->firstLine()).contains(QStringLiteral("old %1").arg(total - count)));
        // The line the user looked at stays in sight instead of the view jumping to its end.
        if (count > before)
            QVERIFY2(bar->value() < bar->maximum(), qPrintable(QStringLiteral("%1 of %2").arg(bar->value()).arg(bar->maximum())));
        bar->setValue(bar->maximum());
    }
    QCOMPARE(view->entryCount(), total);
}

// With the history off (the session not unlocked), nothing is written and no window shows any.
void tst_History::offWritesNothing()
{
    LoopbackFixture f(Behaviour::Router);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    cHistorySession session(c.alice->dir.path(), c.alice->ui, cHistoryStore::KeyCost::cheap());
    cHistoryRecorder recorder(*c.alice->core, session, c.alice->ui);
    c.bobAtAlice->sendChatMessage(QStringLiteral("not kept"));
    c.aliceAtBob->sendChatMessage(QStringLiteral("not kept either"));
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getChatHistory().size(), 2, 10000);
    form_ChatWidget window(c.bobAtAlice);
    window.setStoredHistory(&recorder);
    QCOMPARE(window.storedLineCount(), 0);
    QCOMPARE(viewOf(&window)->entryCount(), 2);
    QVERIFY(!QFile::exists(QDir(c.alice->dir.path()).filePath(QLatin1String(cHistoryStore::FileName))));
}

namespace {

int linesContaining(const QStringList& history, const QString& text)
{
    int n = 0;
    for (const QString& line : history)
        n += line.contains(text) ? 1 : 0;
    return n;
}

} // namespace

// Typed while bob is offline, alice's messages wait in her stored queue; she restarts, bob comes
// back, and each arrives once, in order, with the identity it was typed with; then her queue is
// empty and her history holds each message once, delivered.
void tst_History::queuedMessageSurvivesARestart()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    Instance& bobInstance = *c.bob;
    auto history = std::make_unique<History>(alice);
    const QString bob = bobInstance.destination();

    bobInstance.core->setOnlineStatus(USEROFFLINE);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getConnectionStatus(), OFFLINE, 5000);
    const QStringList texts{QStringLiteral("first while away"), QStringLiteral("second while away")};
    QList<QByteArray> identities;
    for (const QString& text : texts) {
        c.bobAtAlice->sendChatMessage(text);
        identities.append(c.bobAtAlice->getMessageIdentity(c.bobAtAlice->getHistoryEnd() - 1));
    }
    QCOMPARE(c.bobAtAlice->getUnsendedMessages(), texts);
    // The queue's notice must not say the messages are lost at the end of the run.
    QCOMPARE(linesContaining(c.bobAtAlice->getChatHistory(), QStringLiteral("also goes out after a restart")), 1);
    QCOMPARE(linesContaining(c.bobAtAlice->getChatHistory(), QStringLiteral("the Message is lost")), 0);
    auto queued = history->store().queued(bob);
    QCOMPARE(queued.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(queued.at(i).text, texts.at(i));
        QCOMPARE(queued.at(i).identity, identities.at(i));
    }

    restart(alice, history);
    f.waitOnline(alice);
    cUser* bobAtAlice = alice.core->getUserByI2PDestination(bob);
    QVERIFY(bobAtAlice);
    // Back in the contact's queue, in order, with the same identities, and not stored again.
    QCOMPARE(bobAtAlice->getUnsendedMessages(), texts);
    QCOMPARE(history->store().messageCount(bob), 2);
    QCOMPARE(history->store().queued(bob).size(), 2);

    bobInstance.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bobInstance.core->getOnlineStatus(), USERONLINE, 5000);
    alice.core->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(history->store().queued(bob).isEmpty(), 15000);
    QVERIFY(bobAtAlice->getUnsendedMessages().isEmpty());

    cUser* aliceAtBob = bobInstance.core->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob);
    // Each once at bob's, the first before the second.
    const QStringList atBob = aliceAtBob->getChatHistory();
    const QString all = atBob.join(QLatin1Char('\n'));
    for (const QString& text : texts)
        QCOMPARE(linesContaining(atBob, text), 1);
    QVERIFY(all.indexOf(texts.at(0)) < all.indexOf(texts.at(1)));
    // Alice's history has each once, with its receipt.
    const auto stored = history->store().lastMessages(bob, 10);
    QCOMPARE(stored.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(stored.at(i).text, texts.at(i));
        QCOMPARE(stored.at(i).identity, identities.at(i));
        QTRY_COMPARE(history->store().lastMessages(bob, 10).at(i).receipt, int(MessageState::Delivered));
    }
    // Nothing more goes out later: a third start sends nothing again.
    restart(alice, history);
    QVERIFY(alice.core->getUserByI2PDestination(bob)->getUnsendedMessages().isEmpty());
    QVERIFY(alice.ui.boxes.isEmpty());
}

// Bob keeps the history. A copy of alice's message that comes again after bob restarted (her
// receipt was lost, say) is known by the identity bob stored with it: acknowledged, not shown or
// stored a second time. A new message still shows.
void tst_History::copyAfterTheReceiversRestartShowsOnce()
{
    LoopbackFixture f(Behaviour::Router);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& bob = *c.bob;
    auto history = std::make_unique<History>(bob);
    const QString alice = c.alice->destination();

    c.bobAtAlice->sendChatMessage(QStringLiteral("only once"));
    const qint64 first = c.bobAtAlice->getHistoryEnd() - 1;
    const QByteArray identity = c.bobAtAlice->getMessageIdentity(first);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(first), MessageState::Delivered, 10000);
    QCOMPARE(history->store().messageCount(alice), 1);
    QCOMPARE(history->store().lastMessages(alice, 1).first().identity, identity);

    restart(bob, history);
    f.waitOnline(bob);
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice);
    QVERIFY(aliceAtBob);
    c.alice->core->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(c.bobAtAlice), 10000);

    c.bobAtAlice->sendStoredMessage(QStringLiteral("only once"), identity);
    const qint64 copy = c.bobAtAlice->getHistoryEnd() - 1;
    c.bobAtAlice->sendChatMessage(QStringLiteral("a new one"));
    const qint64 fresh = c.bobAtAlice->getHistoryEnd() - 1;
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(copy), MessageState::Delivered, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(fresh), MessageState::Delivered, 10000);
    QCOMPARE(linesContaining(aliceAtBob->getChatHistory(), QStringLiteral("only once")), 0);
    QCOMPARE(linesContaining(aliceAtBob->getChatHistory(), QStringLiteral("a new one")), 1);
    QCOMPARE(history->store().messageCount(alice), 2);
}

QTEST_MAIN(tst_History)
#include "tst_history.moc"
