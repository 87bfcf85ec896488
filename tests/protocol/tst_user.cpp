/*
 * Checks how one chat contact, a cUser, turns connection status, peer state and send-buffer room
 * into sent frames, queued messages, history lines and signals. The usual path is to build a
 * ContactFixture, bring it to a starting state, clear the traces, make a change and compare
 * transport, signal log and history. A message that fits a frame goes straight out when the stream
 * is online, the peer is neither offline nor invisible and the buffer has room. Otherwise it waits
 * in a queue until a later state report or ready notice finds the way open. History lines are
 * numbered from 0 and keep their number when older lines are dropped.
 */
#include "ProtocolFixture.h"
#include "protocol/cProtocol.h"

#include <QTest>

// The test tables store their cells as QVariant, so both enums need a metatype before addColumn
// and QFETCH can use them. The macro specialises a global template and therefore stands outside
// the namespace below.
Q_DECLARE_METATYPE(ONLINESTATE)
Q_DECLARE_METATYPE(CONNECTIONSTATUS)

namespace {
constexpr qint32 StreamID = 7;
const QString QueuedNotice =
    QStringLiteral("Sending the Message when the user come online<br>When you close the client the Message is lost<br>");
const QString FlushNotice = QStringLiteral("All unsended Messages were sended<br><br>");
// 65535 is the largest value that the four hex digits of a frame's length field can hold. The
// length counts the four-digit message type as well, which leaves 65531 bytes for the encoded
// text.
const QString TooLongNotice = QStringLiteral("The message is too long (more than 65535 bytes) and was not sent<br>");

// A contact on stream 7 of a real core, with every signal recorded in order.
struct ContactFixture
{
    // Declaration order matters here: the protocol is built on the core and the user on the
    // protocol, so each must exist before the next. Destruction then runs the other way round.
    CoreFixture f;
    cProtocol protocol{&f.core};
    cUser user{&protocol, QStringLiteral("Bob"), destinationOf('b'), StreamID};
    QStringList signalLog;
    // Snapshot of the bytes sent on the stream at the moment OnlineStateChanged fires. It lets a
    // test prove that queued messages left before the signal, which a look at the transport
    // afterwards could not show.
    QByteArray sentWhenStateChanged;

    ContactFixture()
    {
        QObject::connect(&user, &cUser::OnlineStateChanged, [this] {
            signalLog << "OnlineStateChanged";
            sentWhenStateChanged = f.transport->sentOn(StreamID);
        });
        QObject::connect(&user, &cUser::newMessageRecived, [this] { signalLog << "newMessageRecived"; });
        QObject::connect(&user, &cUser::newIncomingMessageRecived, [this] { signalLog << "newIncomingMessageRecived"; });
        QObject::connect(&user, &cUser::connectionOnline, [this] { signalLog << "connectionOnline"; });
        QObject::connect(&user, &cUser::connectionOffline, [this] { signalLog << "connectionOffline"; });
    }

    // Stream identified and the peer's state known, then forget what that caused.
    void reach(CONNECTIONSTATUS status, ONLINESTATE state)
    {
        // The status has to come first: OFFLINE and ERROR set the stream ID to 0 and the peer
        // state to USEROFFLINE, so they would undo the two calls below. This order also allows
        // mixed cases such as OFFLINE with USERONLINE.
        user.setConnectionStatus(status);
        user.setI2PStreamID(StreamID);
        user.setOnlineState(state);
        reset();
    }

    // Clears the traces but keeps the contact's state, its queue and its history.
    // sentWhenStateChanged also stays as it was, so it is only meaningful after a further
    // OnlineStateChanged has overwritten it.
    void reset()
    {
        signalLog.clear();
        f.transport->clear();
        // Called for its side effect: reading the history clears the unread flag. The lines
        // themselves remain and still count in later size checks.
        user.getChatHistory();
    }
};
} // namespace

// QTest runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Every test builds its own fixture, so
// no state passes from one to the next.
class tst_User : public QObject
{
    Q_OBJECT

private slots:
    void freshContact();
    void onlineStateSignals_data();
    void onlineStateSignals();
    void connectionStatus_data();
    void connectionStatus();
    void sendChatMessage_data();
    void sendChatMessage();
    void wireEncoding_data();
    void wireEncoding();
    void queueIsFlushedInOrder();
    void fullSendBufferQueues();
    void incomingLines();
    void linesSayWhoWroteThem();
    void historyKeepsTheNewestLines_data();
    void historyKeepsTheNewestLines();
    void historyBoundsFromTheSettings_data();
    void historyBoundsFromTheSettings();
    void queuedMessageGoesOutAfterItsLineWasDropped();
};

void tst_User::freshContact()
{
    ContactFixture c;
    QCOMPARE(c.user.getConnectionStatus(), OFFLINE);
    QCOMPARE(c.user.getOnlineState(), USEROFFLINE);
    QVERIFY(c.user.getReadyToSend());
    QCOMPARE(c.user.getTextColor(), QColor(Qt::black));
    QCOMPARE(c.user.getTextFont().family(), QStringLiteral("Comic Sans MS"));
    QCOMPARE(c.user.getTextFont().pointSize(), 10);
    QVERIFY(!c.user.getTextFont().bold() && !c.user.getTextFont().italic());
    QVERIFY(!c.user.getHaveNewUnreadMessages());
    QVERIFY(!c.user.getHaveAllreadyOneChatWindow());
    QVERIFY(c.user.getClientName().isEmpty() && c.user.getClientVersion().isEmpty());
}

void tst_User::onlineStateSignals_data()
{
    QTest::addColumn<ONLINESTATE>("from");
    QTest::addColumn<ONLINESTATE>("to");
    QTest::addColumn<bool>("queued");
    QTest::addColumn<QStringList>("signalLog");

    // OnlineStateChanged fires on every report, even when the state is the same, and comes after
    // the other signals. connectionOnline is added when the peer moves from offline or invisible
    // to a reachable state, and connectionOffline when the state changes to offline or invisible.
    const QStringList changed{"OnlineStateChanged"};
    const QStringList wentOnline{"connectionOnline", "OnlineStateChanged"};
    const QStringList wentOffline{"connectionOffline", "OnlineStateChanged"};

    QTest::newRow("offline to online") << USEROFFLINE << USERONLINE << false << wentOnline;
    QTest::newRow("offline to away") << USEROFFLINE << USERAWAY << false << wentOnline;
    QTest::newRow("invisible to want to chat") << USERINVISIBLE << USERWANTTOCHAT << false << wentOnline;
    QTest::newRow("online twice") << USERONLINE << USERONLINE << false << changed;
    QTest::newRow("online to don't disturb") << USERONLINE << USERDONT_DISTURB << false << changed;
    QTest::newRow("online to offline") << USERONLINE << USEROFFLINE << false << wentOffline;
    QTest::newRow("away to invisible") << USERAWAY << USERINVISIBLE << false << wentOffline;
    QTest::newRow("offline twice") << USEROFFLINE << USEROFFLINE << false << changed;
    // Neither state is reachable, yet connectionOffline fires because the value changed. The row
    // above has the same value twice and gets OnlineStateChanged alone.
    QTest::newRow("offline to invisible") << USEROFFLINE << USERINVISIBLE << false << wentOffline;
    QTest::newRow("invisible to offline") << USERINVISIBLE << USEROFFLINE << false << wentOffline;
    // The newMessageRecived in the middle comes from the notice that the flush adds to the
    // history. Its place in the list fixes the order: the peer is announced online, the queue is
    // sent, and then the state change is reported.
    QTest::newRow("queue flushed before the change")
        << USEROFFLINE << USERONLINE << true
        << QStringList{"connectionOnline", "newMessageRecived", "OnlineStateChanged"};
    QTest::newRow("queue kept when still offline") << USEROFFLINE << USERINVISIBLE << true << wentOffline;
}

void tst_User::onlineStateSignals()
{
    QFETCH(ONLINESTATE, from);
    QFETCH(ONLINESTATE, to);
    QFETCH(bool, queued);
    QFETCH(QStringList, signalLog);

    ContactFixture c;
    c.reach(ONLINE, from);
    if (queued)
        c.user.sendChatMessage("queued");
    // Queueing emitted newMessageRecived itself, so the log must be emptied again or the expected
    // list would not match. The queued message survives this.
    c.reset();

    c.user.setOnlineState(to);

    QCOMPARE(c.signalLog, signalLog);
    QCOMPARE(c.user.getOnlineState(), to);
    const bool flushed = queued && to != USEROFFLINE && to != USERINVISIBLE;
    // The frame is length, type and text: "queued" has 6 bytes, plus 4 for the type 0003 makes 10,
    // written 000a. When nothing is flushed the snapshot must be empty, which also shows that it
    // was taken anew during this transition and not left over from reach().
    QCOMPARE(c.sentWhenStateChanged, flushed ? QByteArray("000a0003queued") : QByteArray());
    QCOMPARE(c.user.getUnsendedMessages().isEmpty(), !queued || flushed);
}

void tst_User::connectionStatus_data()
{
    QTest::addColumn<CONNECTIONSTATUS>("status");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<qint32>("streamID");
    QTest::addColumn<ONLINESTATE>("onlineState");

    // Three frames without a body, each with length 0004 for the type alone. They go out in the
    // order 1002, 1001, 1003, even though the contact was already online before the call.
    QTest::newRow("online asks name, version, state")
        << ONLINE << QByteArray("000410020004100100041003") << StreamID << USERAWAY;
    QTest::newRow("offline forgets the stream") << OFFLINE << QByteArray() << 0 << USEROFFLINE;
    QTest::newRow("error forgets the stream") << ERROR << QByteArray() << 0 << USEROFFLINE;
    QTest::newRow("trying keeps everything") << TRYTOCONNECT << QByteArray() << StreamID << USERAWAY;
}

void tst_User::connectionStatus()
{
    QFETCH(CONNECTIONSTATUS, status);
    QFETCH(QByteArray, sent);
    QFETCH(qint32, streamID);
    QFETCH(ONLINESTATE, onlineState);

    ContactFixture c;
    c.reach(ONLINE, USERAWAY);
    c.user.setConnectionStatus(status);

    QCOMPARE(c.user.getConnectionStatus(), status);
    QCOMPARE(c.f.transport->sentOn(StreamID), sent);
    // sentOn() joins the bytes of the stream, so the number of sends is checked separately: three
    // requests are three sends and not one combined block.
    QCOMPARE(c.f.transport->sent.size(), sent.isEmpty() ? 0 : 3);
    QCOMPARE(c.user.getI2PStreamID(), streamID);
    QCOMPARE(c.user.getOnlineState(), onlineState);
    // The log stays empty even in the rows where the peer state falls from USERAWAY to
    // USEROFFLINE. Losing the connection resets that state without OnlineStateChanged or
    // connectionOffline, so a listener cannot rely on those signals here.
    QCOMPARE(c.signalLog, QStringList());
}

void tst_User::sendChatMessage_data()
{
    QTest::addColumn<CONNECTIONSTATUS>("status");
    QTest::addColumn<ONLINESTATE>("state");
    QTest::addColumn<bool>("readyToSend");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("historyLine"); // the last line: prefix + "|" + rest, split below
    QTest::addColumn<bool>("queued");
    QTest::addColumn<bool>("notice"); // the queued notice stands before it

    const QString hi = QStringLiteral("<b>hi</b>");
    // Limits counted in encoded bytes: 65531 + 4 for the type is 65535, or ffff, and still fits,
    // while one more character gives 65536. The Cyrillic letter becomes the 7 bytes &#x42F; so
    // 9362 of them take 65534 bytes, and with the type 65538, although the text has far fewer
    // characters than the limit.
    const QString atLimit(65531, QLatin1Char('a'));
    const QString overLimit(65532, QLatin1Char('a'));
    const QString overLimitEncoded(9362, QChar(0x42F));

    QTest::newRow("reachable: sent") << ONLINE << USERONLINE << true << hi << QByteArray("000d0003<b>hi</b>")
                                     << "Me|" + hi + "<br>" << false << false;
    QTest::newRow("away is reachable") << ONLINE << USERAWAY << true << hi << QByteArray("000d0003<b>hi</b>")
                                       << "Me|" + hi + "<br>" << false << false;
    QTest::newRow("no stream: queued") << OFFLINE << USERONLINE << true << hi << QByteArray()
                                       << "Me|" + hi + "<br>" << true << true;
    QTest::newRow("stream pending: queued") << TRYTOCONNECT << USERONLINE << true << hi << QByteArray()
                                            << "Me|" + hi + "<br>" << true << true;
    QTest::newRow("peer reported offline: queued") << ONLINE << USEROFFLINE << true << hi << QByteArray()
                                                   << "Me|" + hi + "<br>" << true << true;
    QTest::newRow("peer invisible: queued") << ONLINE << USERINVISIBLE << true << hi << QByteArray()
                                            << "Me|" + hi + "<br>" << true << true;
    // Reachable: the wait is a moment, the mark says it.
    QTest::newRow("send buffer full: queued") << ONLINE << USERONLINE << false << hi << QByteArray()
                                              << "Me|" + hi + "<br>" << true << false;
    QTest::newRow("largest body is sent") << ONLINE << USERONLINE << true << atLimit
                                          << "ffff0003" + atLimit.toLatin1() << "Me|" + atLimit + "<br>" << false
                                          << false;
    QTest::newRow("too long: refused") << ONLINE << USERONLINE << true << overLimit << QByteArray()
                                       << "[System]|" + TooLongNotice << false << false;
    QTest::newRow("too long after encoding: refused") << ONLINE << USERONLINE << true << overLimitEncoded
                                                      << QByteArray() << "[System]|" + TooLongNotice << false << false;
    // The length is checked before the message can be queued. A text that could never be sent is
    // refused at once, with its own notice and without the queued notice.
    QTest::newRow("too long while offline: not queued") << OFFLINE << USEROFFLINE << true << overLimit
                                                        << QByteArray() << "[System]|" + TooLongNotice << false << false;
}

void tst_User::sendChatMessage()
{
    QFETCH(CONNECTIONSTATUS, status);
    QFETCH(ONLINESTATE, state);
    QFETCH(bool, readyToSend);
    QFETCH(QString, message);
    QFETCH(QByteArray, sent);
    QFETCH(QString, historyLine);
    QFETCH(bool, queued);
    QFETCH(bool, notice);

    ContactFixture c;
    c.reach(status, state);
    // reach() gave the contact a stream ID again after the status had cleared it. An offline
    // contact has none, so it is taken away here.
    if (status == OFFLINE)
        c.user.setI2PStreamID(0);
    c.user.setReadyToSend(readyToSend);
    c.reset();

    c.user.sendChatMessage(message);

    QCOMPARE(c.f.transport->commands.size(), sent.isEmpty() ? 0 : 1);
    QCOMPARE(c.f.transport->sentOn(StreamID), sent);
    QCOMPARE(c.signalLog, QStringList{"newMessageRecived"});
    // Must be asked before getChatHistory() below, which would clear the flag and make the check
    // pass regardless. The user's own message, and a notice caused by sending it, do not count as
    // unread.
    QVERIFY(!c.user.getHaveNewUnreadMessages());
    QCOMPARE(c.user.getUnsendedMessages(), queued ? QStringList{message} : QStringList());
    const QStringList history = c.user.getChatHistory();
    QCOMPARE(history.size(), notice ? 2 : 1);
    // The prefix is spelled [SYSTEM] on the queued and flushed notices but [System] on the refusal
    // and on messages from the system. The comparisons depend on that difference in case.
    if (notice)
        QVERIFY(isHistoryLine(history.first(), "[SYSTEM]", QueuedNotice));
    const qsizetype bar = historyLine.indexOf('|');
    QVERIFY2(isHistoryLine(history.last(), historyLine.left(bar), historyLine.mid(bar + 1)),
             qPrintable(history.last().left(200)));
    // getHistoryEnd() is the number after the newest line, so the message just typed is at end -
    // 1, whether or not a notice stands before it.
    if (queued)
        QCOMPARE(c.user.getMessageState(c.user.getHistoryEnd() - 1), MessageState::Queued);
}

void tst_User::wireEncoding_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("sent");

    // Characters beyond Latin-1 travel as hexadecimal references, the others as one byte each. The
    // emoji is two UTF-16 units in the QString but must become a single reference: 9 bytes plus 4
    // for the type is 13, or 000d. In the mixed row 1 + 8 + 1 + 4 gives 14, or 000e.
    QTest::newRow("Cyrillic") << QStringLiteral("\u042f") << QByteArray("000b0003&#x42F;");
    QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x98\x80") << QByteArray("000d0003&#x1F600;");
    QTest::newRow("Latin-1 byte for byte") << QStringLiteral("gr\u00fc\u00df") << QByteArray("00080003gr\xfc\xdf");
    QTest::newRow("mixed") << QString::fromUtf8("a\xe2\x82\xac\xc3\xa9") << QByteArray("000e0003a&#x20AC;\xe9");
}

// The history keeps what the user typed; only the wire sees references.
void tst_User::wireEncoding()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, sent);

    ContactFixture c;
    c.reach(ONLINE, USERONLINE);
    c.user.sendChatMessage(message);
    QCOMPARE(c.f.transport->sentOn(StreamID), sent);
    QVERIFY(isHistoryLine(c.user.getChatHistory().value(0), "Me", message + "<br>"));
}

void tst_User::queueIsFlushedInOrder()
{
    ContactFixture c;
    c.user.sendChatMessage("one");
    c.user.sendChatMessage("two");
    c.user.sendChatMessage("three");
    QCOMPARE(c.user.getUnsendedMessages(), (QStringList{"one", "two", "three"}));
    // One notice, then each message on its own line.
    QStringList history = c.user.getChatHistory();
    QCOMPARE(history.size(), 4);
    QVERIFY(isHistoryLine(history.at(0), "[SYSTEM]", QueuedNotice));
    QVERIFY(isHistoryLine(history.at(1), "Me", "one<br>"));
    QVERIFY(isHistoryLine(history.at(2), "Me", "two<br>"));
    QVERIFY(isHistoryLine(history.at(3), "Me", "three<br>"));
    QVERIFY(c.f.transport->commands.isEmpty());

    // Being connected is not enough to flush, since the peer state is still offline. The reset
    // drops the requests sent on connecting, so that the snapshot below holds the three messages
    // alone.
    c.user.setConnectionStatus(ONLINE);
    c.reset();
    c.user.setOnlineState(USERWANTTOCHAT);

    QCOMPARE(c.sentWhenStateChanged, QByteArray("00070003one00070003two00090003three"));
    QVERIFY(c.user.getUnsendedMessages().isEmpty());
    // Unlike the queued notice, the flush notice marks the contact as unread. This check has to
    // precede the history read, which clears the flag again.
    QVERIFY(c.user.getHaveNewUnreadMessages());
    history = c.user.getChatHistory();
    QCOMPARE(history.size(), 5);
    QVERIFY(isHistoryLine(history.last(), "[SYSTEM]", FlushNotice));
    for (qint64 line = 1; line <= 3; ++line)
        QCOMPARE(c.user.getMessageState(line), MessageState::Sent);
    QVERIFY(!c.user.getHaveNewUnreadMessages());

    // Nothing left: a further report flushes nothing.
    c.reset();
    c.user.setOnlineState(USERONLINE);
    QVERIFY(c.f.transport->commands.isEmpty());
    QCOMPARE(c.user.getChatHistory().size(), 5);
}

void tst_User::fullSendBufferQueues()
{
    ContactFixture c;
    c.reach(ONLINE, USERONLINE);
    c.user.setReadyToSend(false);
    c.user.sendChatMessage("first");
    // A state report while the buffer is full keeps the queue for the ready notice.
    c.user.setOnlineState(USERAWAY);
    c.user.sendChatMessage("second");
    QVERIFY(c.f.transport->commands.isEmpty());
    QCOMPARE(c.user.getUnsendedMessages(), (QStringList{"first", "second"}));

    // Room in the buffer triggers the flush by itself, with no new state report, and keeps the
    // typing order. The flush notice appears although no queued notice was shown for these
    // messages.
    c.user.setReadyToSend(true);
    QCOMPARE(c.f.transport->sentOn(StreamID), QByteArray("00090003first000a0003second"));
    QVERIFY(c.user.getUnsendedMessages().isEmpty());
    QVERIFY(isHistoryLine(c.user.getChatHistory().last(), "[SYSTEM]", FlushNotice));

    // Room in the buffer does not reach a peer that reported itself offline.
    c.reset();
    c.user.setOnlineState(USEROFFLINE);
    c.user.sendChatMessage("later");
    c.user.setReadyToSend(true);
    QVERIFY(c.f.transport->commands.isEmpty());
    QCOMPARE(c.user.getUnsendedMessages(), QStringList{"later"});

    // A new stream starts with an empty send buffer.
    c.user.setReadyToSend(false);
    c.user.setConnectionStatus(OFFLINE);
    c.user.setI2PStreamID(StreamID);
    c.user.setConnectionStatus(ONLINE);
    QVERIFY(c.user.getReadyToSend());
}

void tst_User::incomingLines()
{
    ContactFixture c;
    // The fixture names the contact Bob, so finding Robert in the history proves that the line
    // takes the name current when the message arrives.
    c.user.setName("Robert");
    c.user.IncomingNewChatMessage("<i>hello</i>");
    QCOMPARE(c.signalLog, (QStringList{"newMessageRecived", "newIncomingMessageRecived"}));
    QVERIFY(c.user.getHaveNewUnreadMessages());

    c.signalLog.clear();
    c.user.IncomingMessageFromSystem("Connection closed");
    QCOMPARE(c.signalLog, (QStringList{"newMessageRecived", "newIncomingMessageRecived"}));

    const QStringList history = c.user.getChatHistory();
    QVERIFY(!c.user.getHaveNewUnreadMessages());
    QCOMPARE(history.size(), 2);
    QVERIFY2(isHistoryLine(history.at(0), "Robert", "<i>hello</i><br>"), qPrintable(history.at(0)));
    QVERIFY2(isHistoryLine(history.at(1), "[System]", "Connection closed<br>"), qPrintable(history.at(1)));
}

// A peer can write "Me(...)" or "[System]" into its message: only the kind tells the lines apart.
void tst_User::linesSayWhoWroteThem()
{
    ContactFixture c;
    c.reach(ONLINE, USERONLINE);
    c.user.IncomingNewChatMessage(QStringLiteral("Me(02:10:05): not me"));
    c.user.sendChatMessage(QStringLiteral("mine"));
    c.user.IncomingMessageFromSystem(QStringLiteral("Connection closed"));
    // Too long to send, so this leaves a refusal notice and no line of the user's own.
    c.user.sendChatMessage(QString(70000, QLatin1Char('a')));
    c.user.setOnlineState(USEROFFLINE);
    c.user.sendChatMessage(QStringLiteral("later"));
    c.user.setOnlineState(USERONLINE);

    using Kind = cUser::LineKind;
    // In order: Bob's message, the user's message, the system message, the refusal, the queued
    // notice, the message "later" and the flush notice. The forged "Me(" text at the start is
    // still Received.
    const QList<Kind> kinds{Kind::Received, Kind::Mine,   Kind::Notice, Kind::Notice,
                            Kind::Notice,   Kind::Mine,   Kind::Notice};
    QCOMPARE(c.user.getHistoryEnd(), qint64(kinds.size()));
    for (int line = 0; line < kinds.size(); ++line)
        QCOMPARE(c.user.getHistoryLineKind(line), kinds.at(line));
    QVERIFY(isHistoryLine(c.user.getChatHistory().at(0), "Bob", "Me(02:10:05): not me<br>"));
}

void tst_User::historyKeepsTheNewestLines_data()
{
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("length"); // of each message; its line has 19 characters more
    QTest::addColumn<int>("kept");

    // The 19 extra characters are the name Bob, a time such as (02:10:05), a colon and a space,
    // and the closing <br>. A message of 31 thus gives a line of 50 characters, and at two bytes
    // per character three lines need 300 bytes: a bound of 250 keeps two, while exactly 300 keeps
    // three.
    QTest::newRow("lines") << 3 << qint64(1 << 20) << 5 << 10 << 3;
    // Lines of 50 characters take 100 bytes.
    QTest::newRow("bytes") << 100 << qint64(250) << 5 << 31 << 2;
    QTest::newRow("bytes, just enough") << 100 << qint64(300) << 5 << 31 << 3;
    QTest::newRow("the newest line stays, however long") << 100 << qint64(50) << 5 << 31 << 1;
    QTest::newRow("nothing to drop") << 10 << qint64(1 << 20) << 4 << 10 << 4;
    // Zero or negative limits select the defaults of 5000 lines and 4 MiB. Here the line bound
    // decides, as 5000 lines of 29 characters take just 290000 bytes; in the next row the byte
    // bound is reached first.
    QTest::newRow("default lines") << 0 << qint64(0) << 5003 << 10 << 5000;
    // 4 MiB of lines of 1019 characters (2038 bytes) is 2058 of them.
    QTest::newRow("default bytes") << -1 << qint64(-1) << 2100 << 1000 << 2058;
}

void tst_User::historyKeepsTheNewestLines()
{
    QFETCH(int, maxLines);
    QFETCH(qint64, maxBytes);
    QFETCH(int, messages);
    QFETCH(int, length);
    QFETCH(int, kept);

    ContactFixture c;
    c.user.setHistoryLimits(maxLines, maxBytes);
    // Each text is its own index padded with zeros, so it equals the line's number. The loop below
    // can then tell that the oldest lines were dropped and that the numbers of the rest did not
    // shift.
    for (int i = 0; i < messages; ++i)
        c.user.IncomingNewChatMessage(QStringLiteral("%1").arg(i, length, 10, QLatin1Char('0')));

    const QStringList history = c.user.getChatHistory();
    QCOMPARE(history.size(), kept);
    QCOMPARE(c.user.getFirstHistoryLine(), qint64(messages - kept));
    QCOMPARE(c.user.getHistoryEnd(), qint64(messages));
    qint64 bytes = 0;
    for (qsizetype i = 0; i < history.size(); ++i) {
        const qint64 line = c.user.getFirstHistoryLine() + i;
        QVERIFY(isHistoryLine(history.at(i), "Bob", QStringLiteral("%1<br>").arg(line, length, 10, QLatin1Char('0'))));
        QCOMPARE(c.user.getHistoryLineKind(line), cUser::LineKind::Received);
        bytes += history.at(i).size() * 2;
    }
    QCOMPARE(c.user.getHistoryBytes(), bytes);
    // The newest line is kept even when it alone exceeds the bound, as with a 100-byte line under
    // a bound of 50, so the total may be over when one line is left.
    QVERIFY(bytes <= c.user.getMaxHistoryBytes() || kept == 1);
    // A line no longer kept is nobody's.
    QCOMPARE(c.user.getHistoryLineKind(c.user.getFirstHistoryLine() - 1), cUser::LineKind::Notice);
}

void tst_User::historyBoundsFromTheSettings_data()
{
    QTest::addColumn<QVariant>("lines");
    QTest::addColumn<QVariant>("bytes");
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<qint64>("maxBytes");

    // An invalid QVariant stands for a key that is absent from the settings. Zero, negative and
    // non-numeric values all fall back to the same defaults as a missing key.
    QTest::newRow("none") << QVariant() << QVariant() << 5000 << qint64(4 * 1024 * 1024);
    QTest::newRow("set") << QVariant(300) << QVariant(65536) << 300 << qint64(65536);
    QTest::newRow("zero") << QVariant(0) << QVariant(0) << 5000 << qint64(4 * 1024 * 1024);
    QTest::newRow("negative") << QVariant(-4) << QVariant(-1) << 5000 << qint64(4 * 1024 * 1024);
    QTest::newRow("not numbers") << QVariant("many") << QVariant("4 MiB") << 5000 << qint64(4 * 1024 * 1024);
}

void tst_User::historyBoundsFromTheSettings()
{
    QFETCH(QVariant, lines);
    QFETCH(QVariant, bytes);
    QFETCH(int, maxLines);
    QFETCH(qint64, maxBytes);

    QVariantMap settings;
    if (lines.isValid())
        settings.insert(QStringLiteral("General/History_Max_Lines"), lines);
    if (bytes.isValid())
        settings.insert(QStringLiteral("General/History_Max_Bytes"), bytes);
    CoreFixture f(settings);
    cUser* contact = f.openChat(-3, destinationOf('c'));
    QVERIFY(contact);
    QCOMPARE(contact->getMaxHistoryLines(), maxLines);
    QCOMPARE(contact->getMaxHistoryBytes(), maxBytes);
    // Goes two past the bound, so 300 lines are kept out of 302 messages. The cap of 400 spares
    // the default rows from receiving over 5000 messages; there all 400 must remain.
    for (int i = 0; i < maxLines + 2 && i < 400; ++i)
        f.receive(-3, frame("0003x"));
    QCOMPARE(contact->getChatHistory().size(), qMin(maxLines, 400));
}

// What the user typed goes out even when a chatty peer pushed its line out of the history.
void tst_User::queuedMessageGoesOutAfterItsLineWasDropped()
{
    ContactFixture c;
    c.reach(ONLINE, USERINVISIBLE);
    // Three lines at most; the 0 selects the default byte bound, so only the line count can push
    // lines out.
    c.user.setHistoryLimits(3, 0);
    c.user.sendChatMessage(QStringLiteral("typed"));
    QCOMPARE(c.user.getMessageState(1), MessageState::Queued); // after the notice
    for (int i = 0; i < 5; ++i)
        c.user.IncomingNewChatMessage(QStringLiteral("chatter"));
    QCOMPARE(c.user.getFirstHistoryLine(), qint64(4));
    QCOMPARE(c.user.getReceipts().trackedLines(), 0);

    c.user.setOnlineState(USERONLINE);
    QCOMPARE(c.f.transport->sentOn(StreamID), QByteArray("00090003typed"));
    QVERIFY(c.user.getUnsendedMessages().isEmpty());
    // Sending the message must not create a state for a line that has been dropped, or entries
    // would pile up for lines nobody can see.
    QCOMPARE(c.user.getMessageState(1), MessageState::None);
    QCOMPARE(c.user.getReceipts().trackedLines(), 0);
    QVERIFY(isHistoryLine(c.user.getChatHistory().last(), "[SYSTEM]", FlushNotice));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included after
// it because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(tst_User)
#include "tst_user.moc"
