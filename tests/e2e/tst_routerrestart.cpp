// The router goes away in the middle of a chat and comes back: both instances notice, say
// why in plain words, try again by themselves, and the chat resumes with nothing lost.

#include "LoopbackFixture.h"
#include "RawSamClient.h"

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

QString lastLine(cUser* contact)
{
    const QStringList& history = contact->getChatHistory();
    return history.isEmpty() ? QString() : history.last();
}

bool historyHas(cUser* contact, const QString& text)
{
    return contact->getChatHistory().join(QString()).contains(text);
}

} // namespace

class tst_RouterRestart : public QObject
{
    Q_OBJECT

private slots:
    void chatSurvivesARouterRestart_data();
    void chatSurvivesARouterRestart();
    void nameStillHeldIsRetriedUntilFree_data();
    void nameStillHeldIsRetriedUntilFree();
};

void tst_RouterRestart::chatSurvivesARouterRestart_data()
{
    QTest::addColumn<QString>("sam");
    QTest::newRow("SAM 2.0") << QStringLiteral("2.0");
    QTest::newRow("SAM 3.1") << QStringLiteral("3.1");
}

void tst_RouterRestart::chatSurvivesARouterRestart()
{
    QFETCH(QString, sam);
    LoopbackFixture net(Behaviour::Router, sam);
    // A period no test waits for: only the round started when the session is back can bring
    // the contacts back in time.
    net.settings.insert(QStringLiteral("General/Waittime_between_rechecking_offline_users"), 600000);
    LoopbackFixture::ChatPair chat;
    net.startChat(chat);
    if (QTest::currentTestFailed())
        return;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(net.bridge->port());
    // What the chat windows' titles show: they follow the contact's OnlineStateChanged.
    ONLINESTATE titleAtAlice = chat.bobAtAlice->getOnlineState();
    ONLINESTATE titleAtBob = chat.aliceAtBob->getOnlineState();
    connect(chat.bobAtAlice, &cUser::OnlineStateChanged, this, [&] { titleAtAlice = chat.bobAtAlice->getOnlineState(); });
    connect(chat.aliceAtBob, &cUser::OnlineStateChanged, this, [&] { titleAtBob = chat.aliceAtBob->getOnlineState(); });
    QCOMPARE(titleAtAlice, USERONLINE);

    net.stopBridge();
    for (const auto& i : net.instances) {
        QTRY_COMPARE_WITH_TIMEOUT(i->core->getOnlineStatus(), USERTRYTOCONNECT, 5000);
        QVERIFY2(i->core->getStatusText().contains(address), qPrintable(i->core->getStatusText()));
        QVERIFY(i->core->getStatusText().contains(QStringLiteral("trying again in")));
    }
    QCOMPARE(chat.bobAtAlice->getConnectionStatus(), OFFLINE);
    QCOMPARE(chat.aliceAtBob->getConnectionStatus(), OFFLINE);
    QCOMPARE(titleAtAlice, USEROFFLINE);
    QCOMPARE(titleAtBob, USEROFFLINE);
    // Typed while the router is away: queued, not lost.
    chat.bobAtAlice->sendChatMessage(QStringLiteral("are you still there?"));
    QCOMPARE(chat.bobAtAlice->getUnsendedMessages().size(), 1);
    // A few failed retries later the router is back.
    QTRY_VERIFY_WITH_TIMEOUT(chat.alice->core->getStatusText().startsWith(QStringLiteral("No I2P router answers at ") + address),
                             5000);

    // Still away after a few tries: the state stays what it is.
    for (const auto& i : net.instances)
        QCOMPARE(i->core->getOnlineStatus(), USERTRYTOCONNECT);

    // The router comes back and takes its time to build the session, as i2pd does.
    net.options.sessionCreateDelayMs = 2500;
    net.restartBridge();
    const QString waiting = QStringLiteral("Waiting for the router to create the session\u2026 (");
    QTRY_VERIFY_WITH_TIMEOUT(chat.alice->core->getStatusText().startsWith(waiting), 15000);
    QCOMPARE(chat.alice->core->getOnlineStatus(), USERTRYTOCONNECT);
    for (const auto& i : net.instances) {
        QTRY_COMPARE_WITH_TIMEOUT(i->core->getOnlineStatus(), USERONLINE, 15000);
        QCOMPARE(i->core->getStatusText(), QString());
    }
    QVERIFY(chat.alice->core->getUserConnectThread()->isActive());
    QCOMPARE(chat.alice->core->getReconnectPeriod(), 600000);
    // Back at once, not one reconnect period later.
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(chat.bobAtAlice), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(historyHas(chat.aliceAtBob, QStringLiteral("are you still there?")), 15000);
    QCOMPARE(titleAtAlice, USERONLINE);
    QVERIFY(chat.bobAtAlice->getUnsendedMessages().isEmpty());
    // And the chat goes on both ways.
    chat.aliceAtBob->sendChatMessage(QStringLiteral("yes"));
    QTRY_VERIFY_WITH_TIMEOUT(lastLine(chat.bobAtAlice).contains(QStringLiteral("yes")), 5000);
}

void tst_RouterRestart::nameStillHeldIsRetriedUntilFree_data()
{
    QTest::addColumn<QString>("sam");
    QTest::newRow("SAM 2.0") << QStringLiteral("2.0");
    QTest::newRow("SAM 3.1") << QStringLiteral("3.1");
}

// Right after a restart a real router still holds the old session's name for a while and
// refuses it ("duplicate destination"); that is worth another try, not a dead end.
void tst_RouterRestart::nameStillHeldIsRetriedUntilFree()
{
    QFETCH(QString, sam);
    LoopbackFixture net(Behaviour::Router, sam);
    auto squatter = std::make_unique<RawSamClient>(net.bridge->port());
    if (sam == QLatin1String("2.0")) {
        squatter->write("HELLO VERSION MIN=2.0 MAX=2.0\nSESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH\n");
    } else {
        squatter->write("HELLO VERSION MIN=3.1 MAX=3.1\nSESSION CREATE STYLE=STREAM ID=alice DESTINATION=TRANSIENT\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(squatter->buffer.contains("SESSION STATUS RESULT=OK"), 5000);

    Instance& alice = net.start(QStringLiteral("alice"));
    QTRY_VERIFY_WITH_TIMEOUT(alice.core->getStatusText().startsWith(QStringLiteral("The router refused the session: ")),
                             5000);
    QCOMPARE(alice.core->getOnlineStatus(), USERTRYTOCONNECT);
    QVERIFY(alice.ui.boxes.isEmpty());

    squatter.reset();
    LoopbackFixture::waitOnline(alice);
    QCOMPARE(alice.core->getStatusText(), QString());
}

QTEST_GUILESS_MAIN(tst_RouterRestart)
#include "tst_routerrestart.moc"
