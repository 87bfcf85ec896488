/*
 * Tests how the core's own online state follows the user's choice, the session and the bridge, and
 * what this does to contacts, their streams and the status text. No router is involved: a test
 * emits the bridge's signals as if one had answered, then reads the commands and the connect and
 * disconnect counters the bridge recorded. Most tests start with goOnline(), and those that check
 * the way into a session emit its replies themselves. Retries and the waiting text run on real
 * timers, so these tests wait for seconds and need the event loop.
 */
#include "CoreFixture.h"

#include "core/cUserConnectThread.h"

#include <QTest>

using namespace SAM_Message_Types;

// Lets the enum travel in a QVariant, which addColumn and QFETCH need for the state columns.
Q_DECLARE_METATYPE(ONLINESTATE)

class tst_OnlineState : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once per
    // row; the _data slots are not tests themselves.
    void announcement_data();
    void announcement();
    void sameStateDoesNothing();
    void goingOfflineTellsPeersThenClosesEverything();
    void tryToConnectOnlyFromOffline();
    void otherStateWhileOfflineIsOnlyStored();
    void unknownStateWarnsPerOnlineContact();
    void reconnectTickSkipRules();
    void reconnectRoundCapsPendingConnects_data();
    void reconnectRoundCapsPendingConnects();
    void reconnectPeriod_data();
    void reconnectPeriod();
    void sessionReply_data();
    void sessionReply();
    void namingReplyForOtherNameIgnored();
    void lostBridgeTakesEverythingOfflineAndIsRetried();
    void retriesBackOff_data();
    void retriesBackOff();
    void refusedSessionIsRetried();
    void offlineMeansNoRetries();
    void endedStreamTellsTheWindows_data();
    void endedStreamTellsTheWindows();
    void chosenStateComesBackWithTheSession_data();
    void chosenStateComesBackWithTheSession();
    void sessionUpTriesContactsAtOnce_data();
    void sessionUpTriesContactsAtOnce();
    void waitForTheSessionIsCounted_data();
    void waitForTheSessionIsCounted();
};

// Each announcement is eight bytes: four digits of framing, the same in every row, then the
// four-digit packet that names the state. Invisible goes out as 0005, the same packet that going
// offline sends, so contacts cannot tell the two apart.
void tst_OnlineState::announcement_data()
{
    QTest::addColumn<ONLINESTATE>("state");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("want to chat") << USERWANTTOCHAT << QByteArray("00040006");
    QTest::newRow("away") << USERAWAY << QByteArray("00040007");
    QTest::newRow("dont disturb") << USERDONT_DISTURB << QByteArray("00040008");
    QTest::newRow("invisible") << USERINVISIBLE << QByteArray("00040005");
}

void tst_OnlineState::announcement()
{
    QFETCH(ONLINESTATE, state);
    QFETCH(QByteArray, sent);

    CoreFixture f;
    f.goOnline();
    f.addContact(1);
    f.addContact(2, QStringLiteral("offline one"));
    f.connectIncoming(testDestination(1), -1);
    // Connecting has already sent packets on this stream; without the clear they would be counted
    // among the announcements below.
    f.bridge->clear();

    QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
    f.core->setOnlineStatus(state);
    QCOMPARE(f.core->getOnlineStatus(), state);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.bridge->sentOn(-1), sent);
    QCOMPARE(f.bridge->sent.size(), 1); // only ONLINE contacts hear it
    QVERIFY(!f.bridge->commands.contains("STREAM CLOSE ID=-1")); // streams stay open
    // Cleared again so that the way back to USERONLINE is seen alone: packet 0004 instead of the
    // one for the row's state.
    f.bridge->clear();
    f.core->setOnlineStatus(USERONLINE);
    QCOMPARE(f.bridge->sentOn(-1), QByteArray("00040004"));
}

void tst_OnlineState::sameStateDoesNothing()
{
    CoreFixture f;
    f.goOnline();
    f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    f.bridge->clear();
    QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
    f.core->setOnlineStatus(USERONLINE);
    QCOMPARE(changed.count(), 0);
    QVERIFY(f.bridge->commands.isEmpty());
}

// The order matters here: a notice can only go out while its stream is open, so the sends to all
// identified contacts come before the first close. Stream -3 belongs to no contact yet; it gets no
// notice but is closed like the others.
void tst_OnlineState::goingOfflineTellsPeersThenClosesEverything()
{
    CoreFixture f;
    f.goOnline();
    cUser* a = f.addContact(1, QStringLiteral("a"));
    cUser* b = f.addContact(2, QStringLiteral("b"));
    f.connectIncoming(testDestination(1), -1);
    f.connectIncoming(testDestination(2), -2);
    emit f.bridge->StreamConnectedRecived(testDestination(3), -3); // not identified yet
    f.bridge->clear();

    QSignalSpy users(f.core.get(), &cCore::eventUserChanged);
    f.core->setOnlineStatus(USEROFFLINE);

    // SIZE=8 is the length of "00040005", the notice checked below. Comparing the whole list fixes
    // the order and rules out further commands.
    const QList<QByteArray> expected{"STREAM SEND ID=-1 SIZE=8", "STREAM SEND ID=-2 SIZE=8", "STREAM CLOSE ID=-1",
                                     "STREAM CLOSE ID=-2", "STREAM CLOSE ID=-3"};
    QCOMPARE(f.bridge->commands, expected);
    QCOMPARE(f.bridge->sentOn(-1), QByteArray("00040005"));
    QCOMPARE(f.bridge->disconnects, 1);
    QCOMPARE(f.core->getOnlineStatus(), USEROFFLINE);
    for (cUser* u : {a, b}) {
        QCOMPARE(u->getConnectionStatus(), OFFLINE);
        QCOMPARE(u->getOnlineState(), USEROFFLINE);
    }
    QVERIFY(f.core->getUnknownIDs().isEmpty());
    QVERIFY(users.count() >= 1);
}

// USERTRYTOCONNECT is a request and not a state to pick at will: from USERAWAY it leaves the state
// as it is, from USEROFFLINE it opens the bridge once more.
void tst_OnlineState::tryToConnectOnlyFromOffline()
{
    CoreFixture f;
    f.goOnline();
    f.core->setOnlineStatus(USERAWAY);
    QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
    f.core->setOnlineStatus(USERTRYTOCONNECT);
    QCOMPARE(f.core->getOnlineStatus(), USERAWAY);
    QCOMPARE(changed.count(), 1); // emitted although nothing changed
    const int connectsBefore = f.bridge->connects;

    f.core->setOnlineStatus(USEROFFLINE);
    f.core->setOnlineStatus(USERTRYTOCONNECT);
    QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
    QCOMPARE(f.bridge->connects, connectsBefore + 1);

    // Back online: the new naming reply replaces the old own destination.
    const QString before = f.core->getOwnDestination();
    // A session reply alone leaves the own destination as it was; it changes when the lookup of ME
    // is answered.
    emit f.bridge->SessionStatusRecived(OK, QStringLiteral("test"), QString());
    QCOMPARE(f.core->getOwnDestination(), before);
    emit f.bridge->NamingReplyRecived(OK, QStringLiteral("ME"), testDestination(55));
    QCOMPARE(f.core->getOwnDestination(), testDestination(55));
}

// Choosing a state other than USERTRYTOCONNECT while offline does not open the bridge. This
// differs from a choice made while the core is retrying, which chosenStateComesBackWithTheSession
// covers.
void tst_OnlineState::otherStateWhileOfflineIsOnlyStored()
{
    CoreFixture f;
    f.goOnline();
    f.core->setOnlineStatus(USEROFFLINE);
    f.bridge->clear();
    const int connects = f.bridge->connects;
    f.core->setOnlineStatus(USERAWAY);
    QCOMPARE(f.core->getOnlineStatus(), USERAWAY);
    QCOMPARE(f.bridge->connects, connects);
    QVERIFY(f.bridge->commands.isEmpty());
}

void tst_OnlineState::unknownStateWarnsPerOnlineContact()
{
    CoreFixture f;
    f.goOnline();
    f.addContact(1, QStringLiteral("a"));
    f.addContact(2, QStringLiteral("b"));
    f.connectIncoming(testDestination(1), -1);
    f.connectIncoming(testDestination(2), -2);
    f.bridge->clear();
    // Out of range, yet a valid value of the enum type.
    f.core->setOnlineStatus(static_cast<ONLINESTATE>(7));
    // Nothing goes out for a state without a packet; instead there is one box for each of the two
    // online contacts. The boxes are not modal, so they do not hold up the core.
    QVERIFY(f.bridge->sent.isEmpty());
    QCOMPARE(f.ui.boxes.size(), 2);
    QCOMPARE(f.ui.boxes.first().text, QStringLiteral("cCore(setOnlineStatus)"));
    QCOMPARE(f.ui.boxes.first().informativeText, QStringLiteral("Unknown USERSTATE"));
    QVERIFY(!f.ui.boxes.first().modal);
}

// A round connects just to contacts that are offline and have no stream under way. Of the three
// here, one is online, one has an incoming stream that is not identified yet, and one is left to
// be tried.
void tst_OnlineState::reconnectTickSkipRules()
{
    CoreFixture f;
    f.goOnline();
    cUser* offline = f.addContact(1, QStringLiteral("offline"));
    cUser* pendingIncoming = f.addContact(2, QStringLiteral("incoming pending"));
    cUser* online = f.addContact(3, QStringLiteral("online"));
    f.connectIncoming(testDestination(3), -1);
    // The stream comes from contact 2, but the contact stays OFFLINE until it is identified. The
    // round has to notice the stream by its destination, or it would open a second one to the same
    // peer.
    emit f.bridge->StreamConnectedRecived(testDestination(2), -2);
    f.bridge->clear();

    cUserConnectThread timer(f.core.get(), 30000);
    // Called directly, so the test does not wait for the period of 30000 ms.
    timer.update();
    QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CONNECT ID=1 DESTINATION=" + testDestination(1).toLatin1()});
    QCOMPARE(offline->getConnectionStatus(), TRYTOCONNECT);
    QCOMPARE(offline->getI2PStreamID(), 1);
    QCOMPARE(pendingIncoming->getConnectionStatus(), OFFLINE);
    QCOMPARE(online->getConnectionStatus(), ONLINE);

    timer.update(); // still trying: skipped
    QCOMPARE(f.bridge->commands.size(), 1);

    emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, 1, QString());
    QCOMPARE(offline->getConnectionStatus(), OFFLINE);
    timer.update(); // failed meanwhile: tried again
    // The failed attempt used up ID 1; the new one to the same destination gets ID 2.
    QCOMPARE(f.bridge->commands.last(), "STREAM CONNECT ID=2 DESTINATION=" + testDestination(1).toLatin1());
}

// The period is in milliseconds. Values that are no number, zero or too small give 30000, the same
// as no setting at all: 5000 is not taken over, 120000 is.
void tst_OnlineState::reconnectPeriod_data()
{
    QTest::addColumn<QString>("setting"); // empty: no file
    QTest::addColumn<int>("period");
    QTest::newRow("default") << QString() << 30000;
    QTest::newRow("saved") << QStringLiteral("120000") << 120000;
    QTest::newRow("not a number") << QStringLiteral("soon") << 30000;
    QTest::newRow("zero") << QStringLiteral("0") << 30000;
    QTest::newRow("below minimum") << QStringLiteral("5000") << 30000;
}

void tst_OnlineState::reconnectPeriod()
{
    QFETCH(QString, setting);
    QFETCH(int, period);
    // Built without CoreFixture: the period needs no session, and the setting has to be in the
    // file before the core is created.
    TestAppDir dir;
    if (!setting.isEmpty())
        dir.setValue(QStringLiteral("General/Waittime_between_rechecking_offline_users"), setting);
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    QCOMPARE(core.getReconnectPeriod(), period);
}

void tst_OnlineState::sessionReply_data()
{
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<bool>("online");
    QTest::newRow("ok") << OK << true;
    QTest::newRow("duplicated") << DUPLICATED_DEST << false;
    QTest::newRow("router error") << I2P_ERROR << false;
}

// A new fixture already stands at USERTRYTOCONNECT. OK moves it to USERONLINE with one signal and
// asks the bridge for the own destination; a refusal changes neither state nor command log. There
// are no contacts, so the lookup is the one command expected.
void tst_OnlineState::sessionReply()
{
    QFETCH(RESULT, result);
    QFETCH(bool, online);
    CoreFixture f;
    QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
    QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
    emit f.bridge->SessionStatusRecived(result, QStringLiteral("test"), QStringLiteral("msg"));
    QCOMPARE(changed.count(), online ? 1 : 0);
    QCOMPARE(f.core->getOnlineStatus(), online ? USERONLINE : USERTRYTOCONNECT);
    QCOMPARE(f.bridge->commands, online ? QList<QByteArray>{"NAMING LOOKUP NAME=ME"} : QList<QByteArray>{});
}

// The own destination is taken from a reply that is OK and names exactly ME. The first three
// replies each miss one condition: another name, a failed result, and the wrong case.
void tst_OnlineState::namingReplyForOtherNameIgnored()
{
    CoreFixture f;
    emit f.bridge->NamingReplyRecived(OK, QStringLiteral("bob"), testDestination(1));
    QVERIFY(f.core->getOwnDestination().isEmpty());
    emit f.bridge->NamingReplyRecived(KEY_NOT_FOUND, QStringLiteral("ME"), testDestination(1));
    QVERIFY(f.core->getOwnDestination().isEmpty());
    emit f.bridge->NamingReplyRecived(OK, QStringLiteral("me"), testDestination(1));
    QVERIFY(f.core->getOwnDestination().isEmpty());
    emit f.bridge->NamingReplyRecived(OK, QStringLiteral("ME"), testDestination(1));
    QCOMPARE(f.core->getOwnDestination(), testDestination(1));
}

// Losing the bridge is not the same as going offline: contacts drop to offline, but the core
// itself goes to USERTRYTOCONNECT and keeps retrying.
void tst_OnlineState::lostBridgeTakesEverythingOfflineAndIsRetried()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.chattingContact(1, -1);
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    QSignalSpy text(f.core.get(), &cCore::eventStatusTextChanged);
    const int connectsBefore = f.bridge->connects;

    emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));

    QCOMPARE(user->getConnectionStatus(), OFFLINE);
    QCOMPARE(user->getOnlineState(), USEROFFLINE);
    QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
    QVERIFY(f.core->getUnknownIDs().isEmpty());
    // The text says "lost" because a session was up before. Without one, the same signal gives "No
    // I2P router answers", as retriesBackOff shows.
    QCOMPARE(f.core->getStatusText(),
             QStringLiteral("The connection to the I2P router at 127.0.0.1:7656 was lost \u2014 trying again in 1 s"));
    QVERIFY(!text.isEmpty());
    // A message typed meanwhile waits for the contact.
    user->sendChatMessage(QStringLiteral("later"));
    QCOMPARE(user->getUnsendedMessages().size(), 1);

    // The retry is due after 1 s; the limit of 3 s leaves room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(f.bridge->connects, connectsBefore + 1, 3000);
    // The session comes back: the status bar empties and the reconnect timer runs again.
    f.goOnline();
    QCOMPARE(f.core->getStatusText(), QString());
    QCOMPARE(f.core->getOnlineStatus(), USERONLINE);
    QVERIFY(f.core->getUserConnectThread()->isActive());
    // The message is still queued: the core has its session back, but the contact has not
    // connected yet.
    QCOMPARE(user->getUnsendedMessages().size(), 1);
}

// The wait doubles with each failure in a row, starting at 1 s, and stops growing at 60 s. The
// sixth failure gives 1, 2, 4, 8, 16, 32; the seventh would give 64 and is cut to 60.
void tst_OnlineState::retriesBackOff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("seconds");
    QTest::newRow("first") << 1 << 1;
    QTest::newRow("second") << 2 << 2;
    QTest::newRow("third") << 3 << 4;
    QTest::newRow("sixth") << 6 << 32;
    QTest::newRow("seventh, capped") << 7 << 60;
    QTest::newRow("tenth, capped") << 10 << 60;
}

void tst_OnlineState::retriesBackOff()
{
    QFETCH(int, failures);
    QFETCH(int, seconds);
    CoreFixture f;
    // The losses follow each other without waiting for the retries between them, so even the row
    // with ten failures runs at once. The text read afterwards belongs to the last one.
    for (int i = 0; i < failures; ++i)
        emit f.bridge->BridgeLost(QStringLiteral("Connection refused"));
    QCOMPARE(f.core->getStatusText(),
             QStringLiteral("No I2P router answers at 127.0.0.1:7656 \u2014 trying again in %1 s").arg(seconds));
}

// On a refusal the bridge is still connected, so the core closes it itself, hence the one
// disconnect, and then retries with the same first wait of 1 s as after a loss. The router's own
// message is passed on in the status text.
void tst_OnlineState::refusedSessionIsRetried()
{
    CoreFixture f;
    const QString duplicate = QStringLiteral("Error creating I2PSocketManager: duplicate destination");
    emit f.bridge->SessionStatusRecived(I2P_ERROR, QString(), duplicate);
    QCOMPARE(f.bridge->disconnects, 1);
    QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
    QCOMPARE(f.core->getStatusText(),
             QStringLiteral("The router refused the session: ") + duplicate + QStringLiteral(" \u2014 trying again in 1 s"));
    const int connectsBefore = f.bridge->connects;
    QTRY_COMPARE_WITH_TIMEOUT(f.bridge->connects, connectsBefore + 1, 3000);
    f.goOnline();
    QCOMPARE(f.core->getStatusText(), QString());
}

void tst_OnlineState::offlineMeansNoRetries()
{
    CoreFixture f;
    f.goOnline();
    emit f.bridge->BridgeLost(QStringLiteral("gone"));
    QVERIFY(!f.core->getStatusText().isEmpty());
    // Going offline by choice has to cancel the retry that the loss above has just scheduled.
    f.core->setOnlineStatus(USEROFFLINE);
    QCOMPARE(f.core->getStatusText(), QString());
    const int connects = f.bridge->connects;
    // Signals that arrive late, after the user went offline, must not start the retries again.
    emit f.bridge->BridgeLost(QStringLiteral("gone again"));
    emit f.bridge->SessionStatusRecived(I2P_ERROR, QString(), QStringLiteral("late refusal"));
    // Longer than the first wait of 1 s, so a retry still pending would have connected by now.
    QTest::qWait(1300);
    QCOMPARE(f.bridge->connects, connects);
    QCOMPARE(f.core->getStatusText(), QString());
    QCOMPARE(f.core->getOnlineStatus(), USEROFFLINE);
}

void tst_OnlineState::reconnectRoundCapsPendingConnects_data()
{
    QTest::addColumn<bool>("ownSockets");
    QTest::addColumn<int>("atOnce");
    QTest::newRow("SAM 3.1: a socket per connect") << true << int(cUserConnectThread::MaxPendingConnects);
    QTest::newRow("SAM 2.0: one control connection") << false << 1000;
}

// A round over 1000 offline contacts: where each connect is a socket, no more than the cap
// wait at once; the rest start as earlier ones end, and every contact is tried once.
void tst_OnlineState::reconnectRoundCapsPendingConnects()
{
    QFETCH(bool, ownSockets);
    QFETCH(int, atOnce);
    const int contacts = 1000;
    // The contacts are written to users.config before the core starts, so it loads all 1000 at
    // once and has them when the session comes up.
    CoreFixture f([&](const TestAppDir& dir) {
        QByteArray list;
        for (int i = 0; i < contacts; ++i)
            list += "Nick:\tc" + QByteArray::number(i) + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n";
        dir.writeFile(QStringLiteral("users.config"), list);
    });
    f.bridge->ownSockets = ownSockets;
    QCOMPARE(f.core->getUserList().size(), contacts);

    // Reads the stream IDs out of the command log in the order of the connects. "STREAM CONNECT
    // ID=" is 18 characters long, so in "STREAM CONNECT ID=12 DESTINATION=..." the next space is
    // at 20 and mid(18, 2) gives 12.
    auto connects = [&] {
        QList<qint32> ids;
        for (const QByteArray& c : std::as_const(f.bridge->commands))
            if (c.startsWith("STREAM CONNECT ID="))
                ids.append(c.mid(18, c.indexOf(' ', 18) - 18).toInt());
        return ids;
    };
    // The session's own round, started as soon as it is up.
    emit f.bridge->SessionStatusRecived(SAM_Message_Types::OK, QStringLiteral("test"), QString());
    QCOMPARE(connects().size(), atOnce);
    QCOMPARE(f.core->pendingConnects(), atOnce);

    // The bridge answers one connect after the other, as slowly as a router.
    QSet<qint32> answered;
    int mostPending = 0;
    // Each pass fails the first connect not yet answered, then lets the event loop run so that the
    // core can start the next contact. Answering one at a time keeps the round at its limit and
    // lets the pending count be sampled after every answer.
    while (answered.size() < contacts) {
        const QList<qint32> ids = connects();
        bool any = false;
        for (const qint32 id : ids) {
            if (answered.contains(id))
                continue;
            answered.insert(id);
            emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, id, QString());
            any = true;
            break;
        }
        QCoreApplication::processEvents();
        mostPending = std::max(mostPending, f.core->pendingConnects());
        // No connect is left to answer although contacts are still missing: the round no longer
        // moves on, and without this exit the loop would run forever.
        if (!any)
            QFAIL("the round stalled");
    }
    QVERIFY(mostPending <= atOnce);
    QCOMPARE(f.core->getUserConnectThread()->waitingInRound(), 0);
    // Every contact once: 1000 connects, to 1000 different destinations.
    QSet<QByteArray> destinations;
    // The number of connects alone would not notice one contact tried twice and another left out;
    // the set of destinations does.
    for (const QByteArray& c : std::as_const(f.bridge->commands))
        if (c.startsWith("STREAM CONNECT"))
            destinations.insert(c.mid(c.indexOf("DESTINATION=")));
    QCOMPARE(connects().size(), contacts);
    QCOMPARE(destinations.size(), contacts);
}


// Whatever ends the stream, the contact's online state becomes USEROFFLINE. The connection status
// is what differs: a router error leaves ERROR, the other endings OFFLINE.
void tst_OnlineState::endedStreamTellsTheWindows_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status"); // CONNECTIONSTATUS afterwards
    QTest::newRow("peer closed it") << QStringLiteral("closed OK") << int(OFFLINE);
    QTest::newRow("peer unreachable") << QStringLiteral("closed CANT_REACH_PEER") << int(OFFLINE);
    QTest::newRow("router error") << QStringLiteral("closed I2P_ERROR") << int(ERROR);
    // The transport reports every stream closed first, then the bridge lost.
    QTest::newRow("router gone") << QStringLiteral("bridge lost") << int(OFFLINE);
    QTest::newRow("broken framing") << QStringLiteral("broken") << int(OFFLINE);
}

// A chat window's title and the contact list follow OnlineStateChanged: a stream that ends
// must not leave them saying "online".
void tst_OnlineState::endedStreamTellsTheWindows()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    CoreFixture f;
    f.goOnline();
    cUser* user = f.chattingContact(1, -1);
    QCOMPARE(user->getOnlineState(), USERONLINE);
    // Changes only through the signal. If the signal were missing, or came before the contact's
    // state had changed, this would still say USERONLINE at the end.
    ONLINESTATE shown = USERONLINE; // what a window shows
    connect(user, &cUser::OnlineStateChanged, this, [&] { shown = user->getOnlineState(); });

    if (how == QLatin1String("closed OK")) {
        emit f.bridge->StreamClosedRecived(OK, -1, QString());
    } else if (how == QLatin1String("closed CANT_REACH_PEER")) {
        emit f.bridge->StreamClosedRecived(CANT_REACH_PEER, -1, QString());
    } else if (how == QLatin1String("closed I2P_ERROR")) {
        emit f.bridge->StreamClosedRecived(I2P_ERROR, -1, QString());
    } else if (how == QLatin1String("bridge lost")) {
        emit f.bridge->StreamClosedRecived(CANT_REACH_PEER, -1, QStringLiteral("SAM bridge connection lost"));
        emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
    } else {
        // "zzzz" stands where the four digits of framing belong, so the packet behind it cannot be
        // cut out and the contact is taken offline.
        emit f.bridge->StreamDataRecived(-1, QString(), QByteArray("zzzz0003ping"));
    }
    QCOMPARE(int(user->getConnectionStatus()), status);
    QCOMPARE(user->getOnlineState(), USEROFFLINE);
    QCOMPARE(shown, USEROFFLINE);
}

// A later choice wins over an earlier one: away before the loss and online during it comes back as
// online. Without a choice in between, the state from before the loss returns.
void tst_OnlineState::chosenStateComesBackWithTheSession_data()
{
    QTest::addColumn<ONLINESTATE>("before"); // chosen while online
    QTest::addColumn<ONLINESTATE>("meanwhile"); // chosen while the router is gone, USERTRYTOCONNECT: none
    QTest::addColumn<ONLINESTATE>("after");
    QTest::newRow("online") << USERONLINE << USERTRYTOCONNECT << USERONLINE;
    QTest::newRow("away before") << USERAWAY << USERTRYTOCONNECT << USERAWAY;
    QTest::newRow("invisible before") << USERINVISIBLE << USERTRYTOCONNECT << USERINVISIBLE;
    QTest::newRow("don't disturb meanwhile") << USERONLINE << USERDONT_DISTURB << USERDONT_DISTURB;
    QTest::newRow("online again meanwhile") << USERAWAY << USERONLINE << USERONLINE;
}

void tst_OnlineState::chosenStateComesBackWithTheSession()
{
    QFETCH(ONLINESTATE, before);
    QFETCH(ONLINESTATE, meanwhile);
    QFETCH(ONLINESTATE, after);
    CoreFixture f;
    f.goOnline();
    f.core->setOnlineStatus(before);
    emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
    QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
    if (meanwhile != USERTRYTOCONNECT) {
        QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
        f.core->setOnlineStatus(meanwhile);
        // Kept for the session; until then the state says we are trying to connect.
        QCOMPARE(f.core->getOnlineStatus(), USERTRYTOCONNECT);
        // The signal is emitted although getOnlineStatus() still returns the same value, so a
        // listener must not take it as proof of a new state.
        QCOMPARE(changed.count(), 1);
    }
    QSignalSpy changed(f.core.get(), &cCore::eventOnlineStatusChanged);
    f.goOnline();
    QCOMPARE(f.core->getOnlineStatus(), after);
    // One signal for the whole return: the core goes straight to the chosen state and does not
    // report USERONLINE first.
    QCOMPARE(changed.count(), 1);
}

void tst_OnlineState::sessionUpTriesContactsAtOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("first session") << QString();
    QTest::newRow("router restarted") << QStringLiteral("bridge lost");
    QTest::newRow("session refused, then up") << QStringLiteral("refused");
    QTest::newRow("offline, then back") << QStringLiteral("offline");
}

// Every way to a new session must start a round at once. The earlier session has already tried
// both contacts, and a round skips those at TRYTOCONNECT, so this also shows that losing the
// bridge or going offline set them back.
void tst_OnlineState::sessionUpTriesContactsAtOnce()
{
    QFETCH(QString, how);
    // A period no test waits for: only a round started at once can reach the contact.
    CoreFixture f([](const TestAppDir& dir) { dir.setValue(QStringLiteral("General/Waittime_between_rechecking_offline_users"), 600000); });
    cUser* bob = f.addContact(1);
    cUser* carol = f.addContact(2, QStringLiteral("carol"));
    if (!how.isEmpty()) {
        f.goOnline();
        if (how == QLatin1String("bridge lost")) {
            emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
        } else if (how == QLatin1String("refused")) {
            emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
            emit f.bridge->SessionStatusRecived(I2P_ERROR, QString(), QStringLiteral("duplicate destination"));
        } else {
            f.core->setOnlineStatus(USEROFFLINE);
            f.core->setOnlineStatus(USERTRYTOCONNECT);
        }
        // Drops the connects of the earlier session, so that the list below holds those of the new
        // one.
        f.bridge->clear();
    }
    emit f.bridge->SessionStatusRecived(OK, QStringLiteral("test"), QString());

    QList<QByteArray> tried; // the destinations, whatever stream IDs the earlier session used
    for (const QByteArray& c : f.bridge->commands)
        if (c.startsWith("STREAM CONNECT"))
            tried.append(c.mid(c.indexOf("DESTINATION=") + 12));
    // The contacts are tried in the order they were added, each once.
    QCOMPARE(tried, (QList<QByteArray>{testDestination(1).toLatin1(), testDestination(2).toLatin1()}));
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);
    QCOMPARE(carol->getConnectionStatus(), TRYTOCONNECT);
    QVERIFY(f.core->getUserConnectThread()->isActive());
}

// An empty textAfter means that the status text must be empty, not that it may be anything.
void tst_OnlineState::waitForTheSessionIsCounted_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("textAfter"); // its beginning
    QTest::newRow("session created") << QStringLiteral("session") << QString();
    QTest::newRow("session refused") << QStringLiteral("refused") << QStringLiteral("The router refused the session: ");
    QTest::newRow("router gone") << QStringLiteral("lost") << QStringLiteral("No I2P router answers at 127.0.0.1:7656");
    QTest::newRow("user went offline") << QStringLiteral("offline") << QString();
}

// While the router builds the session, the status text counts the seconds. The count has to stop
// however the wait ends, or a later tick would write over the text that belongs to the new state.
void tst_OnlineState::waitForTheSessionIsCounted()
{
    QFETCH(QString, end);
    QFETCH(QString, textAfter);
    const QString waiting = QStringLiteral("Waiting for the router to create the session\u2026");
    CoreFixture f;
    QSignalSpy text(f.core.get(), &cCore::eventStatusTextChanged);
    // The bridge greeted us; SESSION CREATE is on its way.
    emit f.bridge->HelloReplayRecived(OK);
    QCOMPARE(f.core->getStatusText(), waiting);
    // The text appears with the greeting itself, without a count; the seconds are added from the
    // first tick on.
    QCOMPARE(text.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(f.core->getStatusText(), waiting + QStringLiteral(" (1 s)"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(f.core->getStatusText(), waiting + QStringLiteral(" (2 s)"), 5000);

    if (end == QLatin1String("session"))
        emit f.bridge->SessionStatusRecived(OK, QStringLiteral("test"), QString());
    else if (end == QLatin1String("refused"))
        emit f.bridge->SessionStatusRecived(I2P_ERROR, QString(), QStringLiteral("duplicate destination"));
    else if (end == QLatin1String("lost"))
        emit f.bridge->BridgeLost(QStringLiteral("SAM bridge connection lost"));
    else
        f.core->setOnlineStatus(USEROFFLINE);
    // The empty case is checked on its own because startsWith() with an empty string is true for
    // every text.
    QVERIFY2(textAfter.isEmpty() ? f.core->getStatusText().isEmpty() : f.core->getStatusText().startsWith(textAfter),
             qPrintable(f.core->getStatusText()));
    // The count has stopped: no tick brings the waiting text back.
    QTest::qWait(1300);
    QVERIFY2(!f.core->getStatusText().startsWith(waiting), qPrintable(f.core->getStatusText()));
}

// Runs without a GUI but with an application object, which the timers and waits above need. The
// class is declared in a .cpp file, so the moc output has to be included at the end.
QTEST_GUILESS_MAIN(tst_OnlineState)
#include "tst_onlinestate.moc"
