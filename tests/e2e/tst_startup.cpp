/*
 * Drives a chat core against a loopback SAM bridge and checks how its session starts, fails, ends
 * and returns. Each test builds its own instances, so no state passes from one test or data row to
 * the next. What happened is read from the core's debug log, its online status and the signals it
 * emits. Waiting is done with the QTRY macros, which keep the event loop turning so that core and
 * bridge can talk within one process. The last test moves a clock of its own instead of sitting
 * out a real retry wait.
 */
#include "LoopbackFixture.h"

#include <QSignalSpy>
#include <QTcpServer>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

// The SAM traffic as the debug log shows it, oldest first.
QStringList traffic(const Instance& i)
{
    // The manager hands out the newest message first. Turning the list round lets index 0 be the
    // first line of the connection, which the expected lists and the mid() offsets below rely on.
    QStringList lines = i.core->getDebugMessageManager()->getAllMessages();
    std::reverse(lines.begin(), lines.end());
    return lines;
}

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void sessionComesUp_data();
    void sessionComesUp();
    void sessionRefusedStaysConnecting_data() { addBridgeRows(); }
    void sessionRefusedStaysConnecting();
    void bridgeNotListening();
    void bridgeGoesAwayIsLogged_data() { samVersions(); }
    void bridgeGoesAwayIsLogged();
    void offlineAndBackGetsNewSession_data() { samVersions(); }
    void offlineAndBackGetsNewSession();
    void contactComingLaterIsFoundWithinItsWait();

private:
    // For tests that fix the behaviour to Router themselves and fetch only samVersion; the rows of
    // addBridgeRows() serve the tests that fetch a behaviour too.
    static void samVersions()
    {
        QTest::addColumn<QString>("samVersion");
        QTest::newRow("2.0") << QStringLiteral("2.0");
        QTest::newRow("3.1") << QStringLiteral("3.1");
    }
};

void tst_Startup::sessionComesUp_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("sessionLine");
    QTest::addColumn<QString>("samVersion");
    // On 2.0 the session's name travels in DESTINATION. On 3.1 it travels in ID, and DESTINATION
    // carries the key.
    QTest::newRow("router, no options") << Behaviour::Router << QString()
                                        << QStringLiteral("SESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH\n")
                                        << QStringLiteral("2.0");
    // Options follow the fixed part after exactly one space; the rows without options expect no
    // trailing space before the newline.
    const QString options = QStringLiteral("inbound.nickname=PalaverKit inbound.quantity=1 inbound.backupQuantity=1 "
                                           "inbound.length=1 outbound.quantity=1 outbound.backupQuantity=1 "
                                           "outbound.length=1");
    QTest::newRow("documented, options")
        << Behaviour::Documented << options
        << QStringLiteral("SESSION CREATE STYLE=STREAM DESTINATION=alice DIRECTION=BOTH ") + options + QStringLiteral("\n")
        << QStringLiteral("2.0");
    // The private key never shows: the log has [private key] in its place.
    QTest::newRow("sam 3.1, no options")
        << Behaviour::Router << QString()
        << QStringLiteral("SESSION CREATE STYLE=STREAM ID=alice DESTINATION=[private key] SIGNATURE_TYPE=DSA_SHA1\n")
        << QStringLiteral("3.1");
    QTest::newRow("sam 3.1, options")
        << Behaviour::Router << options
        << QStringLiteral("SESSION CREATE STYLE=STREAM ID=alice DESTINATION=[private key] SIGNATURE_TYPE=DSA_SHA1 ") +
               options + QStringLiteral("\n")
        << QStringLiteral("3.1");
}

void tst_Startup::sessionComesUp()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, options);
    QFETCH(QString, sessionLine);
    QFETCH(QString, samVersion);

    LoopbackFixture f(behaviour, samVersion);
    Instance& alice = f.start(QStringLiteral("alice"), options);
    QCOMPARE(alice.core->getOnlineStatus(), USERTRYTOCONNECT);
    // start() returns before the session is up, so the spy is in place in time: the one signal
    // counted below is the step to online.
    QSignalSpy online(alice.core.get(), &cCore::eventOnlineStatusChanged);
    LoopbackFixture::waitOnline(alice);
    QCOMPARE(online.count(), 1);

    QCOMPARE(alice.destination(), QString::fromLatin1(f.bridge->destinationOf(QStringLiteral("alice"))));
    // 384 bytes of keys and a 3-byte empty certificate make 387 bytes, and 387 / 3 * 4 = 516
    // Base64 characters. The certificate's three zero bytes are the closing AAAA.
    QCOMPARE(alice.destination().size(), 516);
    QVERIFY(alice.destination().endsWith(QStringLiteral("AAAA")));

    const QStringList log = traffic(alice);
    // 3.1 has two lines more than 2.0, because the client asks the router for a key pair before it
    // creates the session.
    const QStringList expected =
        samVersion == QLatin1String("2.0")
            ? QStringList{QStringLiteral("<-- I2P Socket Connected -->\n"),
                          QStringLiteral("HELLO VERSION MIN=2.0 MAX=2.0\n"),
                          QStringLiteral("HELLO REPLY RESULT=OK VERSION=2.0\n"),
                          sessionLine,
                          QStringLiteral("SESSION STATUS RESULT=OK DESTINATION=alice\n"),
                          QStringLiteral("NAMING LOOKUP NAME=ME\n")}
            : QStringList{QStringLiteral("<-- I2P Socket Connected -->\n"),
                          QStringLiteral("HELLO VERSION MIN=3.1 MAX=3.1\n"),
                          QStringLiteral("HELLO REPLY RESULT=OK VERSION=3.1\n"),
                          QStringLiteral("DEST GENERATE SIGNATURE_TYPE=DSA_SHA1\n"),
                          QStringLiteral("DEST REPLY PUB=") + alice.destination() + QStringLiteral(" PRIV=[private key]\n"),
                          sessionLine,
                          QStringLiteral("SESSION STATUS RESULT=OK DESTINATION=[private key]\n"),
                          QStringLiteral("NAMING LOOKUP NAME=ME\n")};
    // Guards the at() below, which needs one line beyond the expected ones: with 6 expected lines
    // on 2.0 the naming reply sits at index 6, so 7 must be there; on 3.1 it is 8 and 9.
    QVERIFY2(log.size() >= expected.size() + 1, qPrintable(log.join(QLatin1Char('|'))));
    QCOMPARE(log.mid(0, expected.size()), expected);
    QVERIFY(log.at(expected.size()).startsWith(QStringLiteral("NAMING REPLY RESULT=OK NAME=ME VALUE=")));
    QVERIFY(alice.core->getUserConnectThread()->isActive());
    QVERIFY(alice.ui.boxes.isEmpty());
}

void tst_Startup::sessionRefusedStaysConnecting()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    f.startOnline(QStringLiteral("alice"));
    Instance& twin = f.start(QStringLiteral("alice")); // the name is taken by a live session
    QSignalSpy online(twin.core.get(), &cCore::eventOnlineStatusChanged);
    // Matches an answer with any result; the checks after it tell a refusal from a success.
    QTRY_VERIFY_WITH_TIMEOUT(traffic(twin).join(QString()).contains(QStringLiteral("SESSION STATUS RESULT=")), 5000);
    // Gives a late status change time to be delivered. Without this wait a count of 0 could merely
    // mean that the signal was not there yet.
    QTest::qWait(50);
    QCOMPARE(online.count(), 0);
    QCOMPARE(twin.core->getOnlineStatus(), USERTRYTOCONNECT);
    QVERIFY(twin.destination().isEmpty());
    QVERIFY(!twin.core->getUserConnectThread()->isActive());
}

void tst_Startup::bridgeNotListening()
{
    // Listening without a port number makes the system pick a free one; after close() a connection
    // to it is refused.
    QTcpServer probe; // find a port nobody listens on
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    Instance i;
    // Written before the core is constructed, so that its first connection already goes to the
    // dead port.
    i.dir.setValue(QStringLiteral("Network/SamPort"), port);
    i.core = std::make_unique<cCore>(i.dir.path(), i.ui);
    QTRY_VERIFY_WITH_TIMEOUT(
        traffic(i).contains(QStringLiteral("<-- I2P Socket Disconnected -->\n")), 3000);
    QCOMPARE(i.core->getOnlineStatus(), USERTRYTOCONNECT);
    QVERIFY(i.ui.boxes.isEmpty());
}

void tst_Startup::bridgeGoesAwayIsLogged()
{
    QFETCH(QString, samVersion);
    LoopbackFixture f(Behaviour::Router, samVersion);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    // The log is oldest first, so mid(before) holds just the lines added after this point, and an
    // earlier disconnect cannot satisfy the check.
    const int before = traffic(alice).size();
    f.bridge.reset(); // the router stops
    QTRY_VERIFY_WITH_TIMEOUT(traffic(alice).mid(before).join(QString()).contains(QStringLiteral("Disconnected")), 3000);
}

void tst_Startup::offlineAndBackGetsNewSession()
{
    QFETCH(QString, samVersion);
    LoopbackFixture f(Behaviour::Router, samVersion);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    const QString first = alice.destination();
    alice.core->setOnlineStatus(USEROFFLINE);
    QCOMPARE(alice.destination(), first); // kept while offline
    // The old session must be gone from the bridge first: a name still held by a live session is
    // refused, as sessionRefusedStaysConnecting shows.
    QTRY_VERIFY_WITH_TIMEOUT(f.bridge->liveSessions().isEmpty(), 3000);
    alice.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(alice.core->getOnlineStatus(), USERONLINE, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(alice.destination(), first, 3000); // named destinations keep their keys
}

// Bob comes online after alice tried him, and does not know her, so his own first round cannot
// find her: alice's next try, one back-off wait after her failed one, finds him.
void tst_Startup::contactComingLaterIsFoundWithinItsWait()
{
    LoopbackFixture f(Behaviour::Router, QStringLiteral("2.0")); // a name keeps its destination
    // Copied as a string, because the instance it comes from is destroyed on the next line.
    const QString bobDestination = f.startOnline(QStringLiteral("bob")).destination();
    f.instances.pop_back(); // bob quits
    QTRY_VERIFY_WITH_TIMEOUT(f.bridge->liveSessions().isEmpty(), 3000);

    Instance& alice = f.startOnline(QStringLiteral("alice"));
    cUserConnectThread* retries = alice.core->getUserConnectThread();
    qint64 now = 0; // alice's waits run on a clock the test moves
    retries->setClock([&now] { return now; });
    QVERIFY(alice.core->addNewUser(QStringLiteral("bob"), bobDestination));
    cUser* bob = alice.core->getUserByI2PDestination(bobDestination);
    retries->update(); // a round, as at her start: bob is not there
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bob->getConnectionStatus(), OFFLINE, 5000);
    const qint64 failedAt = now;
    const qint64 due = retries->nextAttemptAt(bobDestination);
    // The wait must lie within a fifth of 30 s either way. The clock still stands at 0, so due
    // itself is between 24000 and 36000.
    QVERIFY2(due - failedAt >= 24000 && due - failedAt <= 36000, qPrintable(QString::number(due - failedAt)));

    Instance& bobAgain = f.startOnline(QStringLiteral("bob"));
    QCOMPARE(bobAgain.destination(), bobDestination);
    QVERIFY(bobAgain.core->getUserList().isEmpty());
    // Real time passes here but the test's clock does not, so alice's wait cannot run out.
    QTest::qWait(300);
    QCOMPARE(bob->getConnectionStatus(), OFFLINE); // nobody tried yet

    now = due; // the wait is over
    // Called directly, as the moved clock alone wakes nobody; with now equal to due, bob's entry
    // counts as due.
    retries->runDue();
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(bob), 15000);
    // Bob started with an empty list, so alice can only be in it because her stream reached him.
    QTRY_VERIFY_WITH_TIMEOUT(bobAgain.core->getUserByI2PDestination(alice.destination()), 5000);
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
