/*
 * Runs two application cores against a loopback SAM bridge and checks what each side's contact
 * object and chat history show as they connect, talk and lose each other. Every test runs once per
 * bridge row, builds its own fixture and, except for the first, gets a ready conversation from
 * startChat(). One side is then driven directly and the other is polled with a timeout, because
 * its answer arrives through the event loop.
 */
#include "LoopbackFixture.h"

#include <QTextDocument>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

// Gives an empty string for an empty history, so a poll may start before the first message
// arrives. The const_cast is needed because getChatHistory() also changes the contact: reading it
// clears the unread flag.
QString lastLine(const cUser* contact)
{
    const QStringList history = const_cast<cUser*>(contact)->getChatHistory();
    return history.isEmpty() ? QString() : history.last();
}

// Matches a part of a line, since history lines also carry the sender prefix and a closing <br>.
bool historyContains(cUser* contact, const QString& text)
{
    for (const QString& line : contact->getChatHistory())
        if (line.contains(text))
            return true;
    return false;
}

} // namespace

// Qt Test runs each _data slot before the test of the same name, then the test once per row. The
// tests fetch "behaviour" and "samVersion", so addBridgeRows() has to supply columns with exactly
// those names.
class tst_Chat : public QObject
{
    Q_OBJECT


private slots:
    void openingSequenceAndStranger_data() { addBridgeRows(); }
    void openingSequenceAndStranger();
    void messageEachWay_data() { addBridgeRows(); }
    void messageEachWay();
    void queuedWhileOfflineFlushedOnReturn_data() { addBridgeRows(); }
    void queuedWhileOfflineFlushedOnReturn();
    void peerThatDisappears_data() { addBridgeRows(); }
    void peerThatDisappears();
    void routerGoesAway_data() { addBridgeRows(); }
    void routerGoesAway();
    void nonLatin1ArrivesIntact_data() { addBridgeRows(); }
    void nonLatin1ArrivesIntact();
};

void tst_Chat::openingSequenceAndStranger()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Instance& bob = f.startOnline(QStringLiteral("bob"));

    cUser* bobAtAlice = LoopbackFixture::befriend(alice, bob, QStringLiteral("Bob"));
    QVERIFY(bobAtAlice);
    // Checked once without polling: the attempt must still be under way when befriend() returns.
    QCOMPARE(bobAtAlice->getConnectionStatus(), TRYTOCONNECT);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bobAtAlice), 5000);
    QVERIFY(bobAtAlice->getI2PStreamID() > 0); // alice opened it

    // Bob did not know alice: she became "Unknown" on his side, on the bridge's negative ID.
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob);
    QCOMPARE(aliceAtBob->getName(), QStringLiteral("Unknown"));
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(aliceAtBob), 5000);
    QVERIFY(aliceAtBob->getI2PStreamID() < 0);

    for (cUser* c : {bobAtAlice, aliceAtBob}) {
        // Only the client name is polled; the two version fields are read straight after it, so
        // they must have arrived by then.
        QTRY_COMPARE_WITH_TIMEOUT(c->getClientName(), QStringLiteral("Palaver-Kit (QT)"), 3000);
        QCOMPARE(c->getClientVersion(), QStringLiteral("0.2.9 Beta"));
        QCOMPARE(c->getProtocolVersion(), QStringLiteral("0.2"));
    }
    QVERIFY(bob.dir.readFile(QStringLiteral("users.config")).contains("Nick:\tUnknown\n"));
    QVERIFY(alice.ui.boxes.isEmpty());
    QVERIFY(bob.ui.boxes.isEmpty());
}

void tst_Chat::messageEachWay()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    // A failed check inside startChat() returns only from that helper. Without this test the code
    // below would go on with contacts that may never have been set.
    if (QTest::currentTestFailed())
        return;
    cUser* bobAtAlice = c.bobAtAlice;
    cUser* aliceAtBob = c.aliceAtBob;

    bobAtAlice->sendChatMessage(QStringLiteral("<b>hello</b> bob"));
    QVERIFY(lastLine(bobAtAlice).startsWith(QStringLiteral("Me(")));
    // Wait on the flag before touching the history: a lastLine() call here would clear it and the
    // poll could never succeed.
    QTRY_VERIFY_WITH_TIMEOUT(aliceAtBob->getHaveNewUnreadMessages(), 3000);
    QVERIFY(lastLine(aliceAtBob).endsWith(QStringLiteral("): <b>hello</b> bob<br>")));
    QVERIFY(lastLine(aliceAtBob).startsWith(QStringLiteral("Unknown(")));
    QVERIFY(!aliceAtBob->getHaveNewUnreadMessages()); // reading the history cleared it

    aliceAtBob->sendChatMessage(QStringLiteral("hi alice"));
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(bobAtAlice).endsWith(QStringLiteral("): hi alice<br>")), 3000);
}

void tst_Chat::queuedWhileOfflineFlushedOnReturn()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    Instance& bob = *c.bob;
    cUser* bobAtAlice = c.bobAtAlice;

    // Bob goes offline: he tells alice first, so she queues instead of sending into a closed
    // stream (the far end hears of the close itself only later).
    bob.core->setOnlineStatus(USEROFFLINE);
    // The online state changes on bob's own notice, while the connection status follows later,
    // when the close arrives. The message is sent between the two, which is the case this test is
    // about.
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getOnlineState(), USEROFFLINE, 3000);
    bobAtAlice->sendChatMessage(QStringLiteral("while you were away"));
    QVERIFY(lastLine(bobAtAlice).contains(QStringLiteral("while you were away")));
    // getHistoryEnd() lies one past the newest entry, so subtracting 1 gives the message just
    // sent.
    QCOMPARE(bobAtAlice->getMessageState(bobAtAlice->getHistoryEnd() - 1), MessageState::Queued);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 3000);

    bob.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bob.core->getOnlineStatus(), USERONLINE, 5000);
    alice.core->getUserConnectThread()->update(); // alice's next retry
    cUser* aliceAtBob = nullptr;
    // Each poll looks the contact up again, and the && keeps historyContains() from being called
    // while it is still null.
    QTRY_VERIFY_WITH_TIMEOUT((aliceAtBob = bob.core->getUserByI2PDestination(alice.destination())) &&
                                 historyContains(aliceAtBob, QStringLiteral("while you were away")),
                             5000);
    QVERIFY(historyContains(bobAtAlice, QStringLiteral("All unsended Messages were sended")));
}

void tst_Chat::peerThatDisappears()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    cUser* bobAtAlice = c.bobAtAlice;

    // Unlike going offline through setOnlineStatus(), this cuts bob off at the bridge, so alice
    // has to learn it from the stream's end.
    QVERIFY(f.bridge->dropClient(QStringLiteral("bob")));
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 3000);
    QCOMPARE(bobAtAlice->getI2PStreamID(), 0);
    QCOMPARE(bobAtAlice->getOnlineState(), USEROFFLINE);
    QVERIFY(c.alice->ui.boxes.isEmpty());
}

void tst_Chat::routerGoesAway()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;

    f.bridge.reset(); // the router stops and takes every stream with it
    for (cUser* contact : {c.bobAtAlice, c.aliceAtBob}) {
        QTRY_COMPARE_WITH_TIMEOUT(contact->getConnectionStatus(), OFFLINE, 3000);
        QCOMPARE(contact->getI2PStreamID(), 0);
    }
    QVERIFY(c.alice->ui.boxes.isEmpty());
}

void tst_Chat::nonLatin1ArrivesIntact()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    cUser* bobAtAlice = c.bobAtAlice;
    cUser* aliceAtBob = c.aliceAtBob;

    const QString text = QStringLiteral("Привет, Ωμέγα, 漢字 \U0001F600 and Latin-1 äöü");
    bobAtAlice->sendChatMessage(text);
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(aliceAtBob).endsWith(QStringLiteral("<br>")) &&
                                 lastLine(aliceAtBob).startsWith(QStringLiteral("Unknown(")),
                             3000);
    // The history line is HTML and may hold characters in escaped form, so it is rendered first
    // and compared as plain text.
    QTextDocument rendered;
    rendered.setHtml(lastLine(aliceAtBob));
    QVERIFY2(rendered.toPlainText().contains(text), qPrintable(rendered.toPlainText()));
}

// QTextDocument needs a GUI application object for its fonts, so the guiless main would not do
// here.
QTEST_MAIN(tst_Chat)
#include "tst_chat.moc"
