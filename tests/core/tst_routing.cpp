/*
 * Plays the router's side of a cCore by emitting the fixture bridge's signals by hand, then checks
 * which stream a contact holds, what was sent or closed, and what the user gets to see. A stream
 * is first listed as unidentified; its first data decides whether it is attached to a contact,
 * answered in another way or closed. Streams opened by the core have positive ids here, those
 * opened by peers negative ones. Tests build their own fixture and go online before any stream
 * signal. Several clear the bridge's record after the setup, so that the checks see only the step
 * under test.
 */
#include "CoreFixture.h"

#include "core/cUserConnectThread.h"
#include "sam/cDebugMessageManager.h"
#include "protocol/ProtocolConstants.h"

#include <QTest>

using namespace SAM_Message_Types;

// addColumn and QFETCH keep table cells as QVariant, so these types must be known to the meta-type
// system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(SAM_Message_Types::RESULT)
Q_DECLARE_METATYPE(CONNECTIONSTATUS)
Q_DECLARE_METATYPE(ONLINESTATE)

namespace {

// Serves both as what a peer sends and as what the core is expected to send. It is 15 bytes long
// (10 letters, a tab, 3 characters, a newline), which is the "15" some tests pass along with it.
const QByteArray Hello = "CHATSYSTEM\t0.2\n";
// Four packets of eight characters: 0004 1100, 0004 1002, 0004 1001, 0004 1003. The first four
// digits are the length of what follows, here just the four-digit tag. Tests compare the whole
// string, so the order of the requests counts too.
const QByteArray Requests = "00041100000410020004100100041003"; // feature probe, name, version, state

// Keeps the order of the core's list, so comparing the result with a literal list also catches an
// extra or repeated entry.
QList<qint32> unknownIDs(const cCore& core)
{
    QList<qint32> ids;
    for (const UnknownIDEntry& e : core.getUnknownIDs())
        ids << e.ID;
    return ids;
}

// An empty history gives an empty string, so a check that no "[System]" line was written also
// holds for a contact without any history.
QString lastHistoryLine(cUser* user)
{
    const QStringList& history = user->getChatHistory();
    return history.isEmpty() ? QString() : history.last();
}

} // namespace

// Qt Test runs the private slots in order. A slot with a matching _data slot runs once per row of
// that table, and since the fixture is a local variable, no row sees the streams or contacts of
// the one before.
class tst_Routing : public QObject
{
    Q_OBJECT

private slots:
    void statusOfOwnAttempt_data();
    void statusOfOwnAttempt();
    void openerSequence();
    void answererSequenceWithStranger();
    void identificationFollowedByPacketsInOneRun();
    void streamFromOwnDestinationAttachesNothing();
    void peerStreamMeetsPendingAttempt_data();
    void peerStreamMeetsPendingAttempt();
    void secondStreamFromOnlineContactIsClosed();
    void closedNotice_data();
    void closedNotice();
    void errorIsKeptForTheRun();
    void browserGetsPlaceholderPage();
    void unknownIdsAreDropped();
    void bufferFullQueuesUntilReady();
    void garbageClosesStreamOnce();
    void tooLongMessageIsRefused();
    void nonLatin1GoesAsReferences();
    void contactWhoseAttemptTheCoreClosedIsRetried_data();
    void contactWhoseAttemptTheCoreClosedIsRetried();
    void requestsAreNotAnsweredWhileTheBufferIsFull();
    void unidentifiedStreamsAreBounded();
    void blockingUnknownUsers_data();
    void blockingUnknownUsers();
    void waitingStreamsPerPeer();
    void namedContactsPassTheGlobalLimit_data();
    void namedContactsPassTheGlobalLimit();
    void unusableDestinationsAreClosedOnArrival_data();
    void unusableDestinationsAreClosedOnArrival();
    void silentStreamsTimeOut();
};

void tst_Routing::statusOfOwnAttempt_data()
{
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<ONLINESTATE>("peerState"); // what the contact last reported
    QTest::addColumn<CONNECTIONSTATUS>("status");
    QTest::addColumn<QString>("systemLine");     // empty: none written
    QTest::addColumn<bool>("closeSent");
    QTest::addColumn<bool>("stillUnknown");

    // An opened stream is not yet a reachable contact: the status stays TRYTOCONNECT and the id
    // stays listed until the peer's first line arrives.
    QTest::newRow("ok") << OK << USEROFFLINE << TRYTOCONNECT << QString() << false << true;
    QTest::newRow("unreachable, routine retry") << CANT_REACH_PEER << USEROFFLINE << OFFLINE << QString() << false
                                                << false;
    QTest::newRow("timeout, routine retry") << TIMEOUT << USEROFFLINE << OFFLINE << QString() << false << false;
    // Same result as the routine retry above; only the state the contact last reported differs.
    // Losing a contact that was present is worth two lines in the history and a CLOSE, while a
    // failed retry of an offline one stays silent.
    QTest::newRow("unreachable while away")
        << CANT_REACH_PEER << USERAWAY << OFFLINE << QStringLiteral("The Connection is broken: no route\nConnection closed")
        << true << false;
    // The text ends in its own newline before the <br> that the test appends, and it leaves out
    // the bridge's message. The router error row below does carry that message, "no route".
    QTest::newRow("invalid key") << INVALID_KEY << USEROFFLINE << ERROR
                                 << QStringLiteral("Invalid User - Destination: please delete the user\n") << false
                                 << false;
    QTest::newRow("router error") << I2P_ERROR << USEROFFLINE << ERROR << QStringLiteral("I2P_Error: no route")
                                  << false << false;
    // What stays unchanged is the contact's status. The id still leaves the unidentified list, and
    // one eventUserChanged is still expected.
    QTest::newRow("other result changes nothing") << FAILED << USEROFFLINE << TRYTOCONNECT << QString() << false
                                                  << false;
}

void tst_Routing::statusOfOwnAttempt()
{
    QFETCH(RESULT, result);
    QFETCH(ONLINESTATE, peerState);
    QFETCH(CONNECTIONSTATUS, status);
    QFETCH(QString, systemLine);
    QFETCH(bool, closeSent);
    QFETCH(bool, stillUnknown);

    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    if (peerState != USEROFFLINE)
        user->setOnlineState(peerState);
    const qint32 id = f.startAttempt(user);
    // Forgets the STREAM CONNECT, so everything recorded from here on is a reaction to the status
    // report.
    f.bridge->clear();

    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    emit f.bridge->StreamStatusRecived(result, id, QStringLiteral("no route"));

    QCOMPARE(user->getConnectionStatus(), status);
    QCOMPARE(unknownIDs(*f.core).contains(id), stillUnknown);
    // Only the end of the line is compared, from the "): " that closes the bracket after the
    // sender to the final <br>; what stands inside the bracket is left open.
    if (systemLine.isEmpty())
        QVERIFY(!lastHistoryLine(user).contains(QStringLiteral("[System]")));
    else
        QVERIFY2(lastHistoryLine(user).endsWith(QStringLiteral("): ") + systemLine + QStringLiteral("<br>")),
                 qPrintable(lastHistoryLine(user)));
    QCOMPARE(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(id)), closeSent);
    if (result == OK) {
        QCOMPARE(f.bridge->sentOn(id), Hello); // the opener speaks first
        // An opened stream is no news for the user interface; the first announcement comes with
        // the peer's answer.
        QCOMPARE(changed.count(), 0);
    } else {
        QCOMPARE(changed.count(), 1);
        // The FAILED row keeps TRYTOCONNECT, so the stream id is left unchecked there. In the
        // other failure rows the contact must hold no stream, which is id 0.
        if (status != TRYTOCONNECT)
            QCOMPARE(user->getI2PStreamID(), 0);
    }
}

// The whole path of a stream opened here: CONNECT, status OK, our line out, the peer's line in,
// then the requests. The contact becomes ONLINE only at the fourth step.
void tst_Routing::openerSequence()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 id = f.startAttempt(user);
    // The first attempt of a fresh core gets id 1, which the literal command below relies on.
    QCOMPARE(id, 1);
    QCOMPARE(f.bridge->commands.last(), "STREAM CONNECT ID=1 DESTINATION=" + testDestination(1).toLatin1());

    emit f.bridge->StreamStatusRecived(OK, id, QString());
    // The bridge's OK leaves the stream unidentified; only the peer's line takes it off this list.
    QCOMPARE(unknownIDs(*f.core), QList<qint32>{id});
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    emit f.bridge->StreamDataRecived(id, QStringLiteral("15"), Hello);

    QCOMPARE(user->getConnectionStatus(), ONLINE);
    QCOMPARE(user->getI2PStreamID(), id);
    QCOMPARE(user->getProtocolVersion(), QStringLiteral("0.2"));
    QVERIFY(unknownIDs(*f.core).isEmpty());
    // sentOn gives all that went out on the stream. Hello was sent at the OK, so a second one in
    // answer to the peer's line would make this comparison fail.
    QCOMPARE(f.bridge->sentOn(id), Hello + Requests); // no second identification from the opener
    QVERIFY(changed.count() >= 1);
}

// The counterpart of openerSequence: here the peer speaks first, and the core answers with its own
// line and the requests together. A destination not in the list gets a contact made for it, named
// "Unknown".
void tst_Routing::answererSequenceWithStranger()
{
    CoreFixture f;
    f.goOnline();
    const QString stranger = testDestination(3);
    emit f.bridge->StreamConnectedRecived(stranger, -1);
    QCOMPARE(unknownIDs(*f.core), QList<qint32>{-1});
    QVERIFY(f.core->getUserList().isEmpty()); // nothing until the first data

    emit f.bridge->StreamDataRecived(-1, QStringLiteral("15"), Hello);
    cUser* user = f.core->getUserByI2PDestination(stranger);
    QVERIFY(user);
    QCOMPARE(user->getName(), QStringLiteral("Unknown"));
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    QCOMPARE(user->getI2PStreamID(), -1);
    QCOMPARE(f.bridge->sentOn(-1), Hello + Requests);
    // The new contact is in users.config as soon as the first line was handled, without waiting
    // for the core to shut down.
    QVERIFY(f.dir.readFile(QStringLiteral("users.config")).contains(stranger.toLatin1()));
}

// One delivery may hold the identification line and packets behind it. The bytes after the newline
// must reach the packet parser: the name request 00041002 is answered with tag 0002 and the
// client's name, after our own line and requests.
void tst_Routing::identificationFollowedByPacketsInOneRun()
{
    CoreFixture f;
    f.goOnline();
    emit f.bridge->StreamConnectedRecived(testDestination(3), -4);
    emit f.bridge->StreamDataRecived(-4, QString(), Hello + "00041002");
    QCOMPARE(f.bridge->sentOn(-4), Hello + Requests + CoreFixture::packet("0002" + CLIENT_NAME.toLatin1()));
}

// A stream from our own destination must not make a contact of ourselves. It is closed at its
// first line, and a request arriving on the same id afterwards gets no answer.
void tst_Routing::streamFromOwnDestinationAttachesNothing()
{
    CoreFixture f;
    const QString own = testDestination(9);
    f.goOnline(own);
    emit f.bridge->StreamConnectedRecived(own, -1);
    emit f.bridge->StreamDataRecived(-1, QString(), Hello);
    QVERIFY(f.core->getUserList().isEmpty());
    QVERIFY(unknownIDs(*f.core).isEmpty());
    // Attached to nothing, it would stay open for ever.
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=-1"));
    f.bridge->clear();
    emit f.bridge->StreamDataRecived(-1, QString(), "00041002");
    QVERIFY(f.bridge->sent.isEmpty()); // dropped
}

void tst_Routing::peerStreamMeetsPendingAttempt_data()
{
    QTest::addColumn<bool>("attemptOpen"); // the bridge opened it: our first line went out on it
    QTest::addColumn<bool>("ownIsLower");  // our destination sorts before the peer's
    QTest::addColumn<bool>("keepOwn");
    // Our destination is the lower one here and our attempt still loses: the order of destinations
    // decides only once both streams are open.
    QTest::newRow("attempt not answered yet") << false << true << false;
    QTest::newRow("both open, ours is the lower") << true << true << true;
    QTest::newRow("both open, the peer's is the lower") << true << false << false;
}

// The peer's stream and ours, opened at once: both sides must keep the same one.
void tst_Routing::peerStreamMeetsPendingAttempt()
{
    QFETCH(bool, attemptOpen);
    QFETCH(bool, ownIsLower);
    QFETCH(bool, keepOwn);
    const QString a = testDestination(1);
    const QString b = testDestination(2);
    // Sorting the two makes the rows independent of what testDestination returns. With ownIsLower
    // the core goes online as the smaller string and the peer is the larger; otherwise it is the
    // other way round.
    const QString lower = std::min(a, b);
    const QString higher = std::max(a, b);
    const QString peer = ownIsLower ? higher : lower;
    CoreFixture f;
    f.goOnline(ownIsLower ? lower : higher);
    f.core->addNewUser(QStringLiteral("bob"), peer);
    cUser* user = f.core->getUserByI2PDestination(peer);
    const qint32 ours = f.startAttempt(user);
    // The OK is what turns a pending attempt into an open stream; without it the peer's stream
    // wins outright.
    if (attemptOpen)
        emit f.bridge->StreamStatusRecived(OK, ours, QString());
    f.bridge->clear();

    f.connectIncoming(peer, -2);
    // Exactly one of the two streams is closed in each row. Closing both would leave the contact
    // without a stream, closing neither would leave one open that nobody uses.
    QCOMPARE(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(ours)), !keepOwn);
    QCOMPARE(f.bridge->commands.contains("STREAM CLOSE ID=-2"), keepOwn);
    // Keeping our stream does not make the contact reachable yet. The peer's line came on the
    // stream that was given up, so the contact waits until a line arrives on ours, which the last
    // steps play through.
    QCOMPARE(user->getConnectionStatus(), keepOwn ? TRYTOCONNECT : ONLINE);
    QCOMPARE(user->getI2PStreamID(), keepOwn ? ours : -2);
    if (!keepOwn)
        return;
    // The peer yields its own and answers on ours.
    emit f.bridge->StreamDataRecived(ours, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    QCOMPARE(user->getI2PStreamID(), ours);
}

// Once a contact is ONLINE its stream is settled: a newcomer is closed whatever the order of
// destinations, and the contact does not notice.
void tst_Routing::secondStreamFromOnlineContactIsClosed()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    QCOMPARE(user->getI2PStreamID(), -1);
    f.bridge->clear();

    f.connectIncoming(testDestination(1), -2);
    QCOMPARE(f.bridge->commands.last(), QByteArray("STREAM CLOSE ID=-2"));
    QVERIFY(!f.bridge->commands.contains("STREAM CLOSE ID=-1"));
    QCOMPARE(user->getI2PStreamID(), -1);
    QCOMPARE(user->getConnectionStatus(), ONLINE);
}

// The first three results are ordinary ends after which the contact is merely OFFLINE; the last
// two leave it in ERROR, a state that errorIsKeptForTheRun shows is not retried.
void tst_Routing::closedNotice_data()
{
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<CONNECTIONSTATUS>("status");
    QTest::newRow("ok") << OK << OFFLINE;
    QTest::newRow("cant reach") << CANT_REACH_PEER << OFFLINE;
    QTest::newRow("timeout") << TIMEOUT << OFFLINE;
    QTest::newRow("i2p error") << I2P_ERROR << ERROR;
    QTest::newRow("peer not found") << PEER_NOT_FOUND << ERROR;
}

void tst_Routing::closedNotice()
{
    QFETCH(RESULT, result);
    QFETCH(CONNECTIONSTATUS, status);

    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    // Tag 0004 makes the contact USERONLINE first; otherwise the fall back to USEROFFLINE below
    // would prove nothing.
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0004"));
    QCOMPARE(user->getOnlineState(), USERONLINE);
    f.bridge->clear();

    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    emit f.bridge->StreamClosedRecived(result, -1, QString());
    QCOMPARE(user->getConnectionStatus(), status);
    QCOMPARE(user->getI2PStreamID(), 0);
    QCOMPARE(user->getOnlineState(), USEROFFLINE);
    QCOMPARE(changed.count(), 1);
    QVERIFY(f.bridge->commands.isEmpty()); // no CLOSE for a stream the bridge reported closed
    // The heading of the known ids is followed directly by the next section, so the packet manager
    // of the closed stream is gone from the core's list as well.
    QVERIFY(f.core->get_connectionDump().contains(
        QStringLiteral("< Current open Known IDs(packetManager): >\n\n\n< Active FileTransfer")));
}

// ERROR outlasts everything that would bring an OFFLINE contact back: a reconnect tick, a stream
// from the peer and our own going offline.
void tst_Routing::errorIsKeptForTheRun()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 id = f.startAttempt(user);
    emit f.bridge->StreamStatusRecived(INVALID_KEY, id, QString());
    QCOMPARE(user->getConnectionStatus(), ERROR);
    f.bridge->clear();

    // update() does the work of one tick at once, so the interval of 30000 never has to pass.
    cUserConnectThread timer(f.core.get(), 30000);
    timer.update();
    QVERIFY(f.bridge->commands.isEmpty()); // never retried

    f.connectIncoming(testDestination(1), -1); // the peer's stream is not attached either
    QCOMPARE(user->getConnectionStatus(), ERROR);
    QCOMPARE(user->getI2PStreamID(), 0);
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=-1")); // nor left open

    f.core->setOnlineStatus(USEROFFLINE);
    QCOMPARE(user->getConnectionStatus(), ERROR);
}

// First data that is an HTTP request gets the placeholder page and a CLOSE. No contact is made,
// and the stream must not stay among the unidentified ones.
void tst_Routing::browserGetsPlaceholderPage()
{
    CoreFixture f;
    f.goOnline();
    emit f.bridge->StreamConnectedRecived(testDestination(3), -1);
    emit f.bridge->StreamDataRecived(-1, QString(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(f.bridge->sentOn(-1), PLACEHOLDER_PAGE.toLatin1());
    QCOMPARE(f.bridge->commands.last(), QByteArray("STREAM CLOSE ID=-1"));
    QVERIFY(unknownIDs(*f.core).isEmpty());
    QVERIFY(f.core->getUserList().isEmpty());
}

void tst_Routing::unknownIdsAreDropped()
{
    CoreFixture f;
    f.goOnline();
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    emit f.bridge->StreamDataRecived(42, QString(), "00041002");
    emit f.bridge->StreamSendRecived(42, OK, BUFFER_FULL);
    emit f.bridge->StreamReadyToSendRecived(42);
    emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, 42, QString());
    QVERIFY(f.bridge->commands.isEmpty());
    QCOMPARE(changed.count(), 0);
    // Of the five reports for an id nobody holds, the closed notice alone announces a change; the
    // other four leave no trace.
    emit f.bridge->StreamClosedRecived(OK, 42, QString());
    QCOMPARE(changed.count(), 1);
}

void tst_Routing::bufferFullQueuesUntilReady()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.chattingContact(1, -1);

    // The result is OK, so the earlier data was taken; BUFFER_FULL means that further data has to
    // wait for the ready notice.
    emit f.bridge->StreamSendRecived(-1, OK, BUFFER_FULL);
    user->sendChatMessage(QStringLiteral("wait for me"));
    QVERIFY(f.bridge->sent.isEmpty());
    // Reachable, so no notice: the message's own line waits with its mark.
    QVERIFY(lastHistoryLine(user).startsWith(QStringLiteral("Me(")));
    QVERIFY(lastHistoryLine(user).contains(QStringLiteral("wait for me")));
    // getHistoryEnd() is one past the newest message, hence the minus one.
    QCOMPARE(user->getMessageState(user->getHistoryEnd() - 1), MessageState::Queued);

    emit f.bridge->StreamReadyToSendRecived(-1);
    // The waiting message goes out once, unchanged, with nothing else before or after it.
    QCOMPARE(f.bridge->sentOn(-1), CoreFixture::packet("0003wait for me"));
}

void tst_Routing::garbageClosesStreamOnce()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    f.bridge->clear();

    // 'z' is no hexadecimal digit, so no packet length can be read. The second delivery stands for
    // data still on its way when the stream was closed; it must cause neither another box nor
    // another CLOSE.
    emit f.bridge->StreamDataRecived(-1, QString(), QByteArray(64, 'z'));
    emit f.bridge->StreamDataRecived(-1, QString(), QByteArray(64, 'z'));
    QCOMPARE(f.ui.boxes.size(), 1);
    QCOMPARE(f.ui.boxes.first().text, QStringLiteral("cPacketManager (-1)"));
    QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CLOSE ID=-1"});
    QCOMPARE(user->getConnectionStatus(), OFFLINE);
    QCOMPARE(user->getI2PStreamID(), 0);
}

void tst_Routing::tooLongMessageIsRefused()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.chattingContact(1, -1);

    // The tag adds four bytes: 65532 + 4 = 65536, one more than four hexadecimal digits can
    // express. 65531 + 4 = 65535 is ffff, the length seen at the start of the packet below.
    user->sendChatMessage(QString(65532, QLatin1Char('x'))); // body 65536 bytes with its tag
    QVERIFY(f.bridge->sent.isEmpty());
    QVERIFY(lastHistoryLine(user).startsWith(QStringLiteral("[System](")));
    user->sendChatMessage(QString(65531, QLatin1Char('x'))); // exactly the largest body
    QCOMPARE(f.bridge->sentOn(-1).left(8), QByteArray("ffff0003"));
}

void tst_Routing::nonLatin1GoesAsReferences()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.chattingContact(1, -1);

    // U+00E4 exists in Latin-1 and goes as the single byte e4; U+042F does not and becomes a
    // numeric reference of seven characters. With the tag the body is 4 + 1 + 7 = 12 bytes. Either
    // case of the hexadecimal digits is accepted.
    user->sendChatMessage(QStringLiteral("\u00e4\u042F"));
    const QByteArray sent = f.bridge->sentOn(-1);
    QVERIFY2(sent == CoreFixture::packet("0003\xe4&#x42F;") || sent == CoreFixture::packet("0003\xe4&#x42f;"),
             sent.constData());
}

void tst_Routing::contactWhoseAttemptTheCoreClosedIsRetried_data()
{
    QTest::addColumn<bool>("deleteAndAddAgain");
    QTest::newRow("peer's stream arrived first") << false;
    QTest::newRow("deleted while connecting, added again") << true;
}

// The transport reports nothing for a stream the core closes itself; if the closed attempt
// stayed listed as unidentified, every reconnect tick would skip the contact for good.
void tst_Routing::contactWhoseAttemptTheCoreClosedIsRetried()
{
    QFETCH(bool, deleteAndAddAgain);
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 ours = f.startAttempt(user);
    if (deleteAndAddAgain) {
        // The attempt is still running when its contact goes. From here on user has to be the
        // newly added contact, as the old pointer belongs to the deleted one.
        QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
        user = f.addContact(1);
    } else {
        // The peer's stream replaces our attempt, and its end then puts the contact back to
        // OFFLINE, where the next tick should pick it up.
        f.connectIncoming(testDestination(1), -2);
        emit f.bridge->StreamClosedRecived(OK, -2, QString());
        QCOMPARE(user->getConnectionStatus(), OFFLINE);
    }
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(ours)));
    QVERIFY(!f.core->isUnknownID(ours));
    f.bridge->clear();

    // One tick, run directly. It must open exactly one stream, and to this contact.
    f.core->getUserConnectThread()->update();
    QCOMPARE(std::count_if(f.bridge->commands.cbegin(), f.bridge->commands.cend(),
                           [](const QByteArray& c) { return c.startsWith("STREAM CONNECT"); }),
             1);
    QVERIFY(f.bridge->commands.first().endsWith(testDestination(1).toLatin1()));
}

// A peer that keeps asking and reads nothing: once the bridge says the buffer is full, its
// requests go unanswered instead of piling up.
void tst_Routing::requestsAreNotAnsweredWhileTheBufferIsFull()
{
    CoreFixture f;
    f.goOnline();
    f.chattingContact(1, -1);
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("1002"));
    QCOMPARE(f.bridge->sent.size(), 1);

    emit f.bridge->StreamSendRecived(-1, OK, BUFFER_FULL);
    // 200 requests, two in each delivery, and the count of sent packets stays at one.
    for (int i = 0; i < 100; ++i)
        emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("1002") + CoreFixture::packet("1000"));
    QCOMPARE(f.bridge->sent.size(), 1);

    emit f.bridge->StreamReadyToSendRecived(-1);
    // Only this new request is answered, which brings the count to two. The 200 before it are
    // dropped for good, unlike a chat message, which waits for the ready notice.
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("1000"));
    QCOMPARE(f.bridge->sent.size(), 2);
}

void tst_Routing::unidentifiedStreamsAreBounded()
{
    CoreFixture f;
    f.goOnline();
    const int limit = cCore::MaxUnidentifiedStreams;
    // Each stream has its own destination, so the share per peer never comes into play. Ids run
    // from -1 to -(limit + 5); the first one refused is therefore -limit - 1.
    for (int i = 1; i <= limit + 5; ++i)
        emit f.bridge->StreamConnectedRecived(testDestination(i), -i);

    QCOMPARE(f.core->getUnknownIDs().size(), limit);
    QCOMPARE(std::count_if(f.bridge->commands.cbegin(), f.bridge->commands.cend(),
                           [](const QByteArray& c) { return c.startsWith("STREAM CLOSE"); }),
             5);
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(-limit - 1)));
    const QStringList log = f.core->getDebugMessageManager()->getAllMessages();
    QVERIFY(!log.filter(QStringLiteral("wait for their first line; closed")).isEmpty());
    // The ones kept are still served.
    emit f.bridge->StreamDataRecived(-1, QString(), "CHATSYSTEM\t0.2\n");
    QVERIFY(f.core->getUserByI2PDestination(testDestination(1)));
}

void tst_Routing::blockingUnknownUsers_data()
{
    QTest::addColumn<bool>("fromContact");
    QTest::addColumn<QByteArray>("firstData");
    // "dropped": closed unanswered, nothing shown or saved; "chat": attached; "question": the
    // file offer is asked about
    QTest::addColumn<QString>("outcome");

    // The name has no newline after it, so more of it could still follow. That is why the test
    // waits with QTRY_VERIFY instead of checking at once.
    const QByteArray offer = "CHATSYSTEMFILETRANSFER\t0.1\n5\nhello.txt";
    const QString dropped = QStringLiteral("dropped");
    QTest::newRow("chat from a stranger") << false << Hello << dropped;
    QTest::newRow("chat and packets from a stranger") << false << Hello + "0004100200041003" << dropped;
    QTest::newRow("file offer from a stranger") << false << offer << dropped;
    QTest::newRow("file offer without its name line") << false << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n") << dropped;
    // A stranger's stream is closed as it arrives, before anything it sends is read.
    QTest::newRow("browser from a stranger") << false << QByteArray("GET / HTTP/1.1\r\n\r\n") << dropped;
    QTest::newRow("chat from a contact") << true << Hello << QStringLiteral("chat");
    QTest::newRow("file offer from a contact") << true << offer << QStringLiteral("question");
}

void tst_Routing::blockingUnknownUsers()
{
    QFETCH(bool, fromContact);
    QFETCH(QByteArray, firstData);
    QFETCH(QString, outcome);

    CoreFixture f([](const TestAppDir& dir) { dir.setValue(QStringLiteral("Security/BlockAllUnknownUsers"), true); });
    f.goOnline();
    const QString peer = testDestination(3);
    if (fromContact) {
        QVERIFY(f.core->addNewUser(QStringLiteral("carol"), peer));
        // Adding the contact may have written the file. Removing it lets the check below show that
        // the stream itself saved nothing.
        QFile::remove(f.dir.file(QStringLiteral("users.config")));
    }
    emit f.bridge->StreamConnectedRecived(peer, -1);
    emit f.bridge->StreamDataRecived(-1, QStringLiteral("15"), firstData);

    QTRY_VERIFY(unknownIDs(*f.core).isEmpty()); // an offer's name may grow for a moment
    QCOMPARE(f.core->getUserList().size(), fromContact ? 1 : 0);
    QCOMPARE(QFile::exists(f.dir.file(QStringLiteral("users.config"))), false);
    if (outcome == QLatin1String("dropped")) {
        QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CLOSE ID=-1"}); // and nothing sent
        QVERIFY(f.ui.boxes.isEmpty());
        QVERIFY(!f.core->isFileTransferActive());
        // A late closed notice for a stream that was turned away must not bring its sender into
        // the list either.
        emit f.bridge->StreamClosedRecived(OK, -1, QString());
        QVERIFY(f.core->getUserList().isEmpty());
    } else if (outcome == QLatin1String("chat")) {
        QCOMPARE(f.core->getUserByI2PDestination(peer)->getConnectionStatus(), ONLINE);
        QCOMPARE(f.bridge->sentOn(-1), Hello + Requests);
    } else {
        QCOMPARE(f.ui.boxes.size(), 1);
    }
}

// One destination may keep a few streams waiting for their first line; more are closed as
// they come, and nobody else is held up by them.
void tst_Routing::waitingStreamsPerPeer()
{
    CoreFixture f;
    f.goOnline();
    const int share = cCore::MaxWaitingStreamsPerPeer;
    // All from one destination: the first share streams are kept and the other 12 are closed, each
    // with its own log entry.
    for (int i = 1; i <= share + 12; ++i)
        emit f.bridge->StreamConnectedRecived(testDestination(3), -i);
    QCOMPARE(int(unknownIDs(*f.core).size()), share);
    QCOMPARE(int(f.bridge->commands.size()), 12);
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(-share - 1)));
    QCOMPARE(int(f.core->getDebugMessageManager()->getAllMessages().filter(QStringLiteral("already wait")).size()), 12);

    // Another peer is served; once one of the first peer's streams is identified, it may
    // open another.
    f.connectIncoming(testDestination(4), -100);
    QVERIFY(f.core->getUserByI2PDestination(testDestination(4)));
    // Identifying stream -1 takes it out of the waiting ones and frees one place, which -101 then
    // gets.
    emit f.bridge->StreamDataRecived(-1, QString(), Hello);
    emit f.bridge->StreamConnectedRecived(testDestination(3), -101);
    QVERIFY(f.core->isUnknownID(-101));
}

void tst_Routing::namedContactsPassTheGlobalLimit_data()
{
    QTest::addColumn<QString>("name"); // of the contact whose stream comes last; empty: none
    QTest::addColumn<bool>("passes");
    QTest::newRow("stranger") << QString() << false;
    QTest::newRow("contact named by the user") << QStringLiteral("bob") << true;
    // "Unknown" is the name the core gives to a contact it made for a stranger, so being in the
    // list under that name does not earn a place.
    QTest::newRow("contact a stranger's chat made") << QStringLiteral("Unknown") << false;
}

// Strangers from many destinations fill the waiting room: more strangers wait outside, but
// a contact the user named does not.
void tst_Routing::namedContactsPassTheGlobalLimit()
{
    QFETCH(QString, name);
    QFETCH(bool, passes);

    CoreFixture f;
    f.goOnline();
    if (!name.isEmpty())
        QVERIFY(f.core->addNewUser(name, testDestination(1)));
    const int share = cCore::MaxWaitingStreamsPerPeer;
    qint32 id = 0;
    // Each peer opens no more than its share, so only the global limit can be reached. With a
    // limit of 10 and a share of 4, say, three peers would open 12 streams and the last two would
    // be refused. Numbers from 100 on keep these peers apart from testDestination(1).
    for (int peer = 0; peer * share < cCore::MaxUnidentifiedStreams; ++peer)
        for (int i = 0; i < share; ++i)
            emit f.bridge->StreamConnectedRecived(testDestination(100 + peer), --id);
    QCOMPARE(int(unknownIDs(*f.core).size()), cCore::MaxUnidentifiedStreams);
    f.bridge->clear();

    f.connectIncoming(testDestination(1), --id);
    QCOMPARE(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(id)), !passes);
    cUser* user = f.core->getUserByI2PDestination(testDestination(1));
    // For a refused stranger there is no contact at all, so the pointer has to be tested first.
    QCOMPARE(user && user->getConnectionStatus() == ONLINE, passes);
}

void tst_Routing::unusableDestinationsAreClosedOnArrival_data()
{
    QTest::addColumn<QString>("destination");
    // The usable form is 516 characters, 387 bytes in Base64, with AAAA at the end. The first 512
    // characters are 384 bytes; the 12 characters added in the first row hold 7 more, which makes
    // 391. The other rows each break one condition: length, ending or alphabet.
    const QString good = testDestination(3);
    // Base64 of 391 bytes: 387 as usual and a key certificate of 4 (EdDSA).
    QTest::newRow("key certificate, 524") << good.left(512) + QStringLiteral("BQAEAAcAAA==");
    QTest::newRow("key certificate, padding dropped") << good.left(512) + QStringLiteral("BQAEAAcAAA");
    QTest::newRow("515 characters") << good.left(515);
    QTest::newRow("517 characters") << good + QLatin1Char('A');
    QTest::newRow("not ending in AAAA") << good.left(512) + QStringLiteral("AAAB");
    // The length stays 516. I2P's Base64 uses - and ~ where the common one has + and /, so the
    // plus sign is not allowed.
    QTest::newRow("outside the alphabet") << QLatin1Char('+') + good.mid(1);
    QTest::newRow("empty") << QString();
}

// A stream from a destination that can never be a contact is closed before it is listed:
// it would otherwise be answered and then left open, holding a descriptor for good.
void tst_Routing::unusableDestinationsAreClosedOnArrival()
{
    QFETCH(QString, destination);

    CoreFixture f;
    f.goOnline();
    emit f.bridge->StreamConnectedRecived(destination, -1);
    QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CLOSE ID=-1"});
    QVERIFY(!f.core->isUnknownID(-1));
    // Data may still arrive on the closed id. Neither a chat line nor a file offer may revive it,
    // and the single log entry below shows that the refusal is reported at arrival only.
    emit f.bridge->StreamDataRecived(-1, QString(), Hello);
    emit f.bridge->StreamDataRecived(-1, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n5\nx.txt");
    QVERIFY(f.bridge->sent.isEmpty());
    QVERIFY(f.core->getUserList().isEmpty());
    QVERIFY(f.ui.boxes.isEmpty());
    QCOMPARE(int(f.core->getDebugMessageManager()->getAllMessages().filter(QStringLiteral("cannot be a contact")).size()),
             1);
}

// Peers' streams that do not identify themselves in time are closed; our own connects, which
// the reconnect timer looks after, are not.
void tst_Routing::silentStreamsTimeOut()
{
    // The small value lets the timeout run out well within the five seconds that QTRY_COMPARE
    // waits by default.
    CoreFixture f([](const TestAppDir& dir) { dir.setValue(QStringLiteral("Security/FirstLineTimeout"), 300); });
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 ours = f.startAttempt(user);
    emit f.bridge->StreamStatusRecived(OK, ours, QString()); // waits for the peer's line now
    emit f.bridge->StreamConnectedRecived(testDestination(3), -1);
    emit f.bridge->StreamConnectedRecived(testDestination(4), -2);
    // Part of the identification line does not count as one: the stream is closed like the silent
    // one.
    emit f.bridge->StreamDataRecived(-2, QString(), "CHATSYS");
    f.bridge->clear();

    QTRY_COMPARE(unknownIDs(*f.core), QList<qint32>{ours});
    // The list has to match in full, so our own stream was not closed. The extra parentheses keep
    // the macro from splitting its argument at the comma inside the braces.
    QCOMPARE(f.bridge->commands, (QList<QByteArray>{"STREAM CLOSE ID=-1", "STREAM CLOSE ID=-2"}));
    QCOMPARE(user->getConnectionStatus(), TRYTOCONNECT);
    QVERIFY(f.bridge->sent.isEmpty());
}

// Creates a QCoreApplication without any GUI, which the timers and the waiting QTRY macros need.
// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(tst_Routing)
#include "tst_routing.moc"
