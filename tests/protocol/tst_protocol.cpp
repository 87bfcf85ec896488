/*
 * Checks the chat protocol at the byte level, from single frames up to a whole conversation
 * between two cores. Most tests build a CoreFixture, open or announce a stream, clear the recorded
 * traffic, feed raw bytes with receive() and then compare what the transport recorded, which
 * message boxes came up and how the contact changed. A frame is four hex digits of length, four
 * digits of tag and an optional body, and the length counts the tag and the body but not itself. A
 * stream starts out unidentified; its first line makes it a chat stream, a file offer or a foreign
 * stream, and only after a chat line are frames read from it. Clearing the transport before the
 * step under test matters, because the comparisons cover all that was sent on the stream since
 * then.
 */
#include "ProtocolFixture.h"
#include "filetransfer/cFileTransferRecive.h"
#include "protocol/cProtocol.h"
#include "sam/cDebugMessageManager.h"

#include <QSignalSpy>
#include <QTest>

// QTest::addColumn and QFETCH store cells through Qt's metatype system, so an enum used as a
// column type has to be declared to it.
Q_DECLARE_METATYPE(MESSAGES_TAGS)
Q_DECLARE_METATYPE(COMMANDS_TAGS)
Q_DECLARE_METATYPE(ONLINESTATE)

namespace {
// Feature probe, then name, version, state.
const QByteArray ContactRequests = "00041100000410020004100100041003";
// The length 002b is 43: four tag digits plus the 39 characters from "1" to "resume".
const QByteArray FeatureAnswer = "002b01001 receipts utf8names message-ids resume";
// Ends with its line feed, so tests can append frames directly behind it and have them read as
// packets.
const QByteArray ChatIdentification = CHAT_IDENTIFICATION.toLatin1();
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name has a partner
// ending in _data runs once per row of that partner's table, so renaming one without the other
// cuts the test off from its rows. The test functions build their own fixtures, so no state passes
// from one row to the next.
class tst_Protocol : public QObject
{
    Q_OBJECT

private slots:
    void messageFrames_data();
    void messageFrames();
    void commandFrames_data();
    void commandFrames();
    void frameLimit_data();
    void frameLimit();
    void wireText_data();
    void wireText();
    void stateMessage_data();
    void stateMessage();

    void commandAnswers_data();
    void commandAnswers();
    void onlineStatusAnswer_data();
    void onlineStatusAnswer();
    void messageEffects_data();
    void messageEffects();
    void packetsWithoutContact();
    void brokenFramingClosesTheStream();
    void peerErrorBoxes_data();
    void peerErrorBoxes();

    void identification_data();
    void identification();
    void foreignStream_data();
    void foreignStream();
    void firstLineAcrossRuns_data();
    void firstLineAcrossRuns();
    void fileOfferNameAcrossRuns_data();
    void fileOfferNameAcrossRuns();
    void fileOffer();
    void fileOfferWithBadSize_data();
    void fileOfferWithBadSize();
    void openingSequence();
};

// Rows pair a tag and a text with the exact frame expected. For "hi" the length is 4 tag digits +
// 2 bytes = 0006, then tag 0003, then the text.
void tst_Protocol::messageFrames_data()
{
    QTest::addColumn<MESSAGES_TAGS>("tag");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("chat message") << CHATMESSAGE << "hi" << QByteArray("00060003hi");
    QTest::newRow("empty chat message") << CHATMESSAGE << "" << QByteArray("00040003");
    QTest::newRow("ping answer") << ANSWER_OF_PING << "" << QByteArray("00040000");
    QTest::newRow("version answer") << ANSWER_OF_GET_CLIENTVERSION << CLIENT_VERSION << QByteArray("000e00010.2.9 Beta");
    QTest::newRow("name answer") << ANSWER_OF_GET_CLIENTNAME << CLIENT_NAME << QByteArray("00140002Palaver-Kit (QT)");
    QTest::newRow("online") << USER_ONLINESTATUS_ONLINE << "" << QByteArray("00040004");
    QTest::newRow("offline") << USER_ONLINESTATUS_OFFLINE << "" << QByteArray("00040005");
    // Shares tag 0005 with the offline row, so a peer cannot tell an invisible user from an
    // offline one.
    QTest::newRow("invisible looks offline") << USER_ONLINESTATUS_INVISIBLE << "" << QByteArray("00040005");
    QTest::newRow("want to chat") << USER_ONLINESTATUS_WANTTOCHAT << "" << QByteArray("00040006");
    QTest::newRow("away") << USER_ONLINESTATUS_AWAY << "" << QByteArray("00040007");
    QTest::newRow("don't disturb") << USER_ONLINESTATUS_DONT_DISTURB << "" << QByteArray("00040008");
    // 27 characters + 4 = 31 = 0x1f. The lengths in the rows above contain the letter e at most
    // once or none at all, so this row pins down the lower case of the hex digits with a longer
    // text as well.
    QTest::newRow("length in lower case") << CHATMESSAGE << QString(27, QLatin1Char('x'))
                                          << "001f0003" + QByteArray(27, 'x');
    QTest::newRow("Latin-1 goes byte for byte") << CHATMESSAGE << QStringLiteral("\u00e4\u00ff")
                                                << QByteArray("00060003\xe4\xff");
    // The length counts the bytes of the reference, not the one character typed: "&#x42F;" is 7
    // bytes, and 7 + 4 = 11 = 000b.
    QTest::newRow("Cyrillic as a reference") << CHATMESSAGE << QStringLiteral("\u042f")
                                             << QByteArray("000b0003&#x42F;");
    QTest::newRow("emoji as one reference") << CHATMESSAGE << QString::fromUtf8("\xf0\x9f\x98\x80")
                                            << QByteArray("000d0003&#x1F600;");
}

// Sends through a cProtocol of its own that works on the fixture's core, then checks both the
// bytes and that they left in a single send, so a frame is not split between header and body.
void tst_Protocol::messageFrames()
{
    QFETCH(MESSAGES_TAGS, tag);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    CoreFixture f;
    cProtocol protocol(&f.core);
    // Drops whatever was sent while the core and the protocol object were being set up; otherwise
    // the count of one send below could fail.
    f.transport->clear();
    QVERIFY(protocol.send(tag, 3, text));
    QCOMPARE(f.transport->sentOn(3), bytes);
    QCOMPARE(f.transport->sent.size(), 1);
}

// Commands carry no body, so their length is always the bare tag: 0004.
void tst_Protocol::commandFrames_data()
{
    QTest::addColumn<COMMANDS_TAGS>("tag");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ping") << PING << QByteArray("00041000");
    QTest::newRow("client version") << GET_CLIENTVERSION << QByteArray("00041001");
    QTest::newRow("client name") << GET_CLIENTNAME << QByteArray("00041002");
    QTest::newRow("online status") << GET_USER_ONLINESTATUS << QByteArray("00041003");
}

// Uses a negative stream ID where messageFrames uses a positive one; frames go out on streams of
// either sign.
void tst_Protocol::commandFrames()
{
    QFETCH(COMMANDS_TAGS, tag);
    QFETCH(QByteArray, bytes);

    CoreFixture f;
    cProtocol protocol(&f.core);
    f.transport->clear();
    protocol.send(tag, -2);
    QCOMPARE(f.transport->sentOn(-2), bytes);
}

// Four hex digits hold at most ffff = 65535. The tag takes 4 of these, which leaves 65531 bytes
// for the body.
void tst_Protocol::frameLimit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("lengthField"); // empty: refused

    QTest::newRow("largest body") << QString(65531, QLatin1Char('a')) << QByteArray("ffff");
    QTest::newRow("one byte too many") << QString(65532, QLatin1Char('a')) << QByteArray();
    QTest::newRow("far too long") << QString(200000, QLatin1Char('a')) << QByteArray();
    // Each of these characters becomes a 7-byte reference: 9361 * 7 + 4 = 65531 = fffb still fits,
    // while 9362 * 7 + 4 = 65538 does not. A check on the character count would let the second one
    // through.
    QTest::newRow("references fit") << QString(9361, QChar(0x42F)) << QByteArray("fffb");
    QTest::newRow("references counted, not characters") << QString(9362, QChar(0x42F)) << QByteArray();
}

// Holds send() and fitsIntoFrame() to the same verdict, so a caller can ask beforehand and rely on
// the answer. A refused text must leave no trace on the transport, not even a truncated frame.
void tst_Protocol::frameLimit()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, lengthField);

    CoreFixture f;
    cProtocol protocol(&f.core);
    f.transport->clear();
    QCOMPARE(protocol.send(CHATMESSAGE, 3, text), !lengthField.isEmpty());
    QCOMPARE(cProtocol::fitsIntoFrame(text), !lengthField.isEmpty());
    if (lengthField.isEmpty()) {
        QVERIFY(f.transport->commands.isEmpty());
    } else {
        const QByteArray sent = f.transport->sentOn(3);
        QCOMPARE(sent.left(8), lengthField + "0003");
        // The length field leaves out its own four digits, hence the subtraction.
        QCOMPARE(sent.size() - 4, lengthField.toInt(nullptr, 16));
    }
}

// Characters up to U+00FF stay as they are, since Latin-1 carries them in one byte; those above
// turn into hexadecimal character references with upper-case digits and no leading zeros.
void tst_Protocol::wireText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("wire");

    // Markup and references already in the text pass through unchanged; the ampersand is not
    // escaped a second time.
    QTest::newRow("ASCII") << "<b>hi</b> &amp;" << "<b>hi</b> &amp;";
    QTest::newRow("Latin-1 unchanged") << QStringLiteral("\u00e9\u00df\u00ff") << QStringLiteral("\u00e9\u00df\u00ff");
    QTest::newRow("first above Latin-1") << QStringLiteral("\u0100") << "&#x100;";
    QTest::newRow("Cyrillic") << QStringLiteral("a\u042fb") << "a&#x42F;b";
    QTest::newRow("euro sign") << QStringLiteral("\u20ac") << "&#x20AC;";
    // A QString holds this emoji as two UTF-16 units. They have to be joined into one code point
    // before the reference is written, or the peer would get two meaningless surrogate references.
    QTest::newRow("emoji is one code point") << QString::fromUtf8("x\xf0\x9f\x98\x80y") << "x&#x1F600;y";
    // Half a surrogate pair is no character, so it is replaced by U+FFFD, and the text after it is
    // kept.
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) + "a" << "&#xFFFD;a";
    QTest::newRow("lone low surrogate") << QString(QChar(0xDE00)) << "&#xFFFD;";
}

void tst_Protocol::wireText()
{
    QFETCH(QString, text);
    QFETCH(QString, wire);
    QCOMPARE(cProtocol::wireText(text), wire);
}

// In the rows with known set to false, the tag column holds the value the test puts in beforehand,
// not a result.
void tst_Protocol::stateMessage_data()
{
    QTest::addColumn<ONLINESTATE>("state");
    QTest::addColumn<bool>("known");
    QTest::addColumn<MESSAGES_TAGS>("tag");

    QTest::newRow("online") << USERONLINE << true << USER_ONLINESTATUS_ONLINE;
    QTest::newRow("offline") << USEROFFLINE << true << USER_ONLINESTATUS_OFFLINE;
    QTest::newRow("invisible") << USERINVISIBLE << true << USER_ONLINESTATUS_OFFLINE;
    QTest::newRow("want to chat") << USERWANTTOCHAT << true << USER_ONLINESTATUS_WANTTOCHAT;
    QTest::newRow("away") << USERAWAY << true << USER_ONLINESTATUS_AWAY;
    QTest::newRow("don't disturb") << USERDONT_DISTURB << true << USER_ONLINESTATUS_DONT_DISTURB;
    // Connecting is a local state with no message of its own, so there is no tag to report for it.
    QTest::newRow("connecting") << USERTRYTOCONNECT << false << CHATMESSAGE;
    QTest::newRow("above the range") << ONLINESTATE(7) << false << CHATMESSAGE;
}

void tst_Protocol::stateMessage()
{
    QFETCH(ONLINESTATE, state);
    QFETCH(bool, known);
    QFETCH(MESSAGES_TAGS, tag);

    // Preset to a value that is no state tag: when stateMessage() returns false, the comparison
    // below proves that it left the output alone.
    MESSAGES_TAGS result = CHATMESSAGE;
    QCOMPARE(cProtocol::stateMessage(state, &result), known);
    QCOMPARE(result, tag);
}

// Each run is fed to an open chat stream in one piece; the answer column holds all the bytes sent
// back, in order.
void tst_Protocol::commandAnswers_data()
{
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("ping") << QByteArray("00041000") << QByteArray("00040000");
    QTest::newRow("client version") << QByteArray("00041001") << QByteArray("000e00010.2.9 Beta");
    QTest::newRow("client name") << QByteArray("00041002") << QByteArray("00140002Palaver-Kit (QT)");
    QTest::newRow("text after a command is ignored") << QByteArray("00061001xx") << QByteArray("000e00010.2.9 Beta");
    // Three frames in one run are taken apart by their lengths and answered in the order they
    // came: ping, name, version.
    QTest::newRow("three at once") << QByteArray("000410000004100200041001")
                                   << QByteArray("0004000000140002Palaver-Kit (QT)000e00010.2.9 Beta");
    // Splits into 0003 + "100" and 0004 + "1000". Three characters cannot hold a tag, so the first
    // packet is dropped, but its length is still honoured and the ping behind it is found.
    QTest::newRow("short body, then a ping") << QByteArray("000310000041000") << QByteArray("00040000");
    // Answers must not be answered in turn, or two clients would keep each other busy without end.
    QTest::newRow("answers are swallowed") << QByteArray("000400000004000100040002") << QByteArray();
    QTest::newRow("unknown tags are ignored") << QByteArray("0004999900041004") << QByteArray();
}

// An unknown or too short packet is no reason to bother the user, so no row may raise a box.
void tst_Protocol::commandAnswers()
{
    QFETCH(QByteArray, run);
    QFETCH(QByteArray, answer);

    CoreFixture f;
    QVERIFY(f.openChat(-5, destinationOf('b')));
    f.transport->clear();
    f.receive(-5, run);
    QCOMPARE(f.transport->sentOn(-5), answer);
    QVERIFY(f.ui.boxes.isEmpty());
}

// Maps our own state to the frame a peer gets when it asks with 1003. The last two states have no
// message, so nothing is sent and the user is warned instead.
void tst_Protocol::onlineStatusAnswer_data()
{
    QTest::addColumn<ONLINESTATE>("localState");
    QTest::addColumn<QByteArray>("answer"); // empty: a warning instead

    QTest::newRow("online") << USERONLINE << QByteArray("00040004");
    QTest::newRow("offline") << USEROFFLINE << QByteArray("00040005");
    QTest::newRow("invisible") << USERINVISIBLE << QByteArray("00040005");
    QTest::newRow("want to chat") << USERWANTTOCHAT << QByteArray("00040006");
    QTest::newRow("away") << USERAWAY << QByteArray("00040007");
    QTest::newRow("don't disturb") << USERDONT_DISTURB << QByteArray("00040008");
    QTest::newRow("still connecting") << USERTRYTOCONNECT << QByteArray();
    QTest::newRow("out of range") << ONLINESTATE(7) << QByteArray();
}

void tst_Protocol::onlineStatusAnswer()
{
    QFETCH(ONLINESTATE, localState);
    QFETCH(QByteArray, answer);

    CoreFixture f;
    f.core.setOnlineStatus(localState);
    // Makes sure the core took the state over as given, even the one out of range; otherwise the
    // row would test a different state from the one it names.
    QCOMPARE(f.core.getOnlineStatus(), localState);
    QVERIFY(f.openChat(-5, destinationOf('b')));
    f.transport->clear();
    f.receive(-5, "00041003");

    QCOMPARE(f.transport->sentOn(-5), answer);
    if (answer.isEmpty()) {
        QCOMPARE(f.ui.boxes.size(), 1);
        const cUserInterface::MessageBox& box = f.ui.boxes.first();
        QCOMPARE(box.icon, cUserInterface::Icon::Warning);
        QCOMPARE(box.text, QStringLiteral("cProtocol(inputKnown)"));
        QCOMPARE(box.informativeText, QStringLiteral("Unknown USERSTATE"));
        QCOMPARE(box.defaultButton, cUserInterface::Ok);
        // The warning must not be modal, since it is set off by a peer's packet and not by
        // something the user did.
        QVERIFY(!box.modal);
    } else {
        QVERIFY(f.ui.boxes.isEmpty());
    }
}

// The expected columns describe the contact after the run. A new contact has empty version and
// name and counts as offline, so those values stand for "unchanged".
void tst_Protocol::messageEffects_data()
{
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QString>("clientVersion");
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<ONLINESTATE>("onlineState");
    QTest::addColumn<QString>("chatLine"); // the message of the new history line; null: none
    QTest::addColumn<bool>("userChanged");

    // A null QString means that no history line is expected. It differs from the "" of the empty
    // chat message row, which does expect a line with empty text; the test tells them apart with
    // isNull().
    const QString none;
    // Version and name are stored without a change signal, unlike chat messages and states.
    QTest::newRow("client version") << frame("00011.2 Beta") << "1.2 Beta" << "" << USEROFFLINE << none << false;
    QTest::newRow("client name") << frame("0002Other Client") << "" << "Other Client" << USEROFFLINE << none << false;
    // The explicit size of 10 keeps the bytes behind the zero in the test data; without it the
    // literal would end at "Oth" and the row would prove nothing.
    QTest::newRow("name ends at a zero byte") << frame(QByteArray("0002Oth\0er", 10)) << "" << "Oth" << USEROFFLINE
                                              << none << false;
    QTest::newRow("chat message") << frame("0003<b>hi</b>") << "" << "" << USEROFFLINE << "<b>hi</b>" << true;
    QTest::newRow("empty chat message") << frame("0003") << "" << "" << USEROFFLINE << "" << true;
    QTest::newRow("chat message read as Latin-1") << frame("0003\xe9") << "" << "" << USEROFFLINE
                                                  << QStringLiteral("\u00e9") << true;
    QTest::newRow("online") << frame("0004") << "" << "" << USERONLINE << none << true;
    QTest::newRow("offline") << frame("0005") << "" << "" << USEROFFLINE << none << true;
    QTest::newRow("want to chat") << frame("0006") << "" << "" << USERWANTTOCHAT << none << true;
    QTest::newRow("away") << frame("0007") << "" << "" << USERAWAY << none << true;
    QTest::newRow("don't disturb") << frame("0008") << "" << "" << USERDONT_DISTURB << none << true;
    QTest::newRow("state text is ignored") << frame("0007back soon") << "" << "" << USERAWAY << none << true;
    QTest::newRow("ping answer swallowed") << frame("0000") << "" << "" << USEROFFLINE << none << false;
    QTest::newRow("unknown message tag") << frame("0009x") << "" << "" << USEROFFLINE << none << false;
    // Splits into 0003 + "000" and 0004 + "1003": the first packet is too short for a tag and is
    // dropped, the second asks for our state.
    QTest::newRow("short body") << QByteArray("000300000041003") << "" << "" << USEROFFLINE << none << false;
}

// Our own state is set to online first, so that the state request at the end of the last row has
// an answer to give.
void tst_Protocol::messageEffects()
{
    QFETCH(QByteArray, run);
    QFETCH(QString, clientVersion);
    QFETCH(QString, clientName);
    QFETCH(ONLINESTATE, onlineState);
    QFETCH(QString, chatLine);
    QFETCH(bool, userChanged);

    CoreFixture f;
    f.core.setOnlineStatus(USERONLINE);
    cUser* user = f.openChat(-5, destinationOf('b'));
    QVERIFY(user);
    f.transport->clear();
    // Created after the chat is open, so signals raised while opening it are not counted.
    QSignalSpy changed(&f.core, &cCore::eventUserChanged);

    // The last packet of "short body" is a state request, answered but changing nothing.
    f.receive(-5, run);

    QCOMPARE(user->getClientVersion(), clientVersion);
    QCOMPARE(user->getClientName(), clientName);
    QCOMPARE(user->getOnlineState(), onlineState);
    const QStringList history = user->getChatHistory();
    if (chatLine.isNull()) {
        QVERIFY(history.isEmpty());
    } else {
        QCOMPARE(history.size(), 1);
        QVERIFY2(isHistoryLine(history.first(), "Unknown", chatLine + "<br>"), qPrintable(history.first()));
    }
    // Only whether a signal came is checked, not how many, so one packet may raise it more than
    // once.
    QCOMPARE(changed.size() > 0, userChanged);
    // Just one row ends in 1003, so the others must send nothing at all.
    QCOMPARE(f.transport->sentOn(-5), QByteArray(run.endsWith("1003") ? "00040004" : ""));
}

// Calls inputKnown() directly with tag and body; the length field has been removed by the time a
// packet gets there.
void tst_Protocol::packetsWithoutContact()
{
    CoreFixture f;
    QVERIFY(f.core.addNewUser("Bob", destinationOf('c')));
    cUser* bob = f.core.getUserByI2PDestination(destinationOf('c'));
    QVERIFY(bob);
    // The precondition for the calls with stream 0 further down: the contact really has that
    // value, so a plain lookup by stream ID would find it.
    QCOMPARE(bob->getI2PStreamID(), 0);
    cProtocol protocol(&f.core);
    QSignalSpy changed(&protocol, &cProtocol::eventUserChanged);
    f.transport->clear();

    protocol.inputKnown(99, "0003hello");
    protocol.inputKnown(99, "0004");
    // 0 means "no stream"; it must not reach the contact without one.
    protocol.inputKnown(0, "0003hello");
    protocol.inputKnown(0, "0002Name");
    protocol.inputKnown(0, "0004");

    QVERIFY(bob->getChatHistory().isEmpty());
    QCOMPARE(bob->getClientName(), QString());
    QCOMPARE(bob->getOnlineState(), USEROFFLINE);
    QCOMPARE(changed.size(), 0);
    QVERIFY(f.transport->commands.isEmpty());

    // Commands need no contact: they are answered on any chat stream.
    protocol.inputKnown(99, "1000");
    QCOMPARE(f.transport->sentOn(99), QByteArray("00040000"));
}

// A length that is no number leaves no way to find the next frame, so the stream is given up.
// Frames ahead of the broken spot are still handled, those behind it are not.
void tst_Protocol::brokenFramingClosesTheStream()
{
    CoreFixture f;
    f.core.setOnlineStatus(USERONLINE);
    cUser* user = f.openChat(-5, destinationOf('b'));
    QVERIFY(user);
    f.transport->clear();
    // The peer keeps sending while the box waits.
    f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) { f.receive(-5, "yyyy00041000"); };

    f.receive(-5, "00041000zzzz00041001");

    QCOMPARE(f.ui.boxes.size(), 1);
    QCOMPARE(f.ui.boxes.first().text, QStringLiteral("cPacketManager (-5)"));
    // One ping answer only: the version request behind "zzzz" and the ping sent during the box
    // both stay unanswered.
    QCOMPARE(f.transport->sentOn(-5), QByteArray("00040000"));
    QVERIFY(f.transport->commands.contains("STREAM CLOSE ID=-5"));
    QCOMPARE(user->getConnectionStatus(), OFFLINE);
    QCOMPARE(user->getI2PStreamID(), 0);
    QCOMPARE(user->getOnlineState(), USEROFFLINE);

    f.transport->clear();
    // A well-formed frame arriving after the close is dropped without an answer, a box or another
    // close command.
    f.receive(-5, "00041000");
    QCOMPARE(f.ui.boxes.size(), 1);
    QVERIFY(f.transport->commands.isEmpty());
}

// Multiplies peers by streams to separate the two limits: boxes go by peer, log lines by error.
void tst_Protocol::peerErrorBoxes_data()
{
    QTest::addColumn<int>("peers");
    QTest::addColumn<int>("streamsEach");
    QTest::addColumn<QByteArray>("run"); // what each stream sends after its identification
    QTest::addColumn<int>("boxes");

    const QByteArray broken = "zzzz0000";
    // Four state requests in one run, which is where the factor 4 in the test's error count comes
    // from.
    const QByteArray stateQuestions = "00041003000410030004100300041003";
    QTest::newRow("broken framing, one peer, many streams") << 1 << 12 << broken << 1;
    QTest::newRow("broken framing, peer after peer") << 3 << 4 << broken << 3;
    QTest::newRow("broken framing, more peers than get a box")
        << cCore::MaxPeersWithErrorBox + 4 << 1 << broken << cCore::MaxPeersWithErrorBox;
    // Asked while our own state is unknown (still connecting): nothing to answer with.
    QTest::newRow("state questions, one peer") << 1 << 3 << stateQuestions << 1;
    QTest::newRow("state questions, two peers") << 2 << 2 << stateQuestions << 2;
}

// A peer's errors bring one box for that peer, however many streams and packets it uses,
// and only a few peers get one at all; every error still gets its line in the log.
void tst_Protocol::peerErrorBoxes()
{
    QFETCH(int, peers);
    QFETCH(int, streamsEach);
    QFETCH(QByteArray, run);
    QFETCH(int, boxes);

    // Not online: our own state is still "connecting".
    CoreFixture f(QVariantMap{{QStringLiteral("General/Debug_Max_Message_count"), 1000}});
    // Counts down from -1, so each stream has its own ID; the destination is what marks several
    // streams as one peer.
    qint32 id = 0;
    for (int peer = 0; peer < peers; ++peer) {
        for (int i = 0; i < streamsEach; ++i) {
            QVERIFY(f.openChat(--id, destinationOf(char('b' + peer))));
            f.receive(id, run);
            // Ends the stream before the next one opens. The state questions do not break a
            // stream, so without this the peer's earlier streams would stay open.
            emit f.transport->StreamClosedRecived(SAM_Message_Types::OK, id, QString());
        }
    }
    QCOMPARE(int(f.ui.boxes.size()), boxes);
    const QStringList log = f.core.getDebugMessageManager()->getAllMessages();
    // Each error must match exactly one of the two texts, or it would be missed or counted twice.
    // For two peers with two streams each and four questions per run that makes 16 lines but two
    // boxes.
    const int errors = int(log.filter(QStringLiteral("is no number; closed")).size() +
                           log.filter(QStringLiteral("asked while our own state is unknown")).size());
    QCOMPARE(errors, peers * streamsEach * (run == "zzzz0000" ? 1 : 4));
}

// A negative ID is a stream the peer opened, a positive one a stream we opened. In both cases our
// requests go out once the peer's line is in.
void tst_Protocol::identification_data()
{
    QTest::addColumn<qint32>("ID");
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("version");

    QTest::newRow("peer's stream is answered, rest handled at once")
        << -5 << ChatIdentification + "00041002"
        << ChatIdentification + ContactRequests + "00140002Palaver-Kit (QT)" << "0.2";
    // We do not send our identification in reply on a stream of our own; repeating it would put a
    // stray text line among the frames.
    QTest::newRow("own stream is not answered") << 4 << ChatIdentification << ContactRequests << "0.2";
    QTest::newRow("any version is accepted") << -5 << QByteArray("CHATSYSTEM\t9.9\n")
                                             << ChatIdentification + ContactRequests << "9.9";
    // The second packet has length 0008: 4 tag digits + 4 for "hey!". It needs no answer, so it is
    // checked through the history.
    QTest::newRow("several packets after the line")
        << -5 << ChatIdentification + "0004100000080003hey!"
        << ChatIdentification + ContactRequests + "00040000" << "0.2";
}

void tst_Protocol::identification()
{
    QFETCH(qint32, ID);
    QFETCH(QByteArray, run);
    QFETCH(QByteArray, sent);
    QFETCH(QString, version);

    CoreFixture f;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), ID);
    // Cleared after the connect and before the line, so the expected bytes are purely the reaction
    // to the identification.
    f.transport->clear();
    f.receive(ID, run);

    QCOMPARE(f.transport->sentOn(ID), sent);
    QVERIFY(!f.core.isUnknownID(ID));
    // The contact was not added beforehand; identifying the stream creates it under the name
    // "Unknown" with the destination the stream came from.
    cUser* user = f.core.getUserByI2PStreamID(ID);
    QVERIFY(user);
    QCOMPARE(user->getName(), QStringLiteral("Unknown"));
    QCOMPARE(user->getI2PDestination(), destinationOf('b'));
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    QCOMPARE(user->getProtocolVersion(), version);
    if (run.endsWith("hey!"))
        QVERIFY(isHistoryLine(user->getChatHistory().value(0), "Unknown", "hey!<br>"));
}

void tst_Protocol::foreignStream_data()
{
    QTest::addColumn<QByteArray>("run");

    // The rows below subtract 11 for "CHATSYSTEM" and its tab, so the text before the line feed
    // fills the bound exactly.
    const int bound = cProtocol::MaxFirstLineLength;
    QTest::newRow("browser request") << QByteArray("GET / HTTP/1.1\r\nHost: example\r\n\r\n");
    // The tab belongs to the identification; the word alone is not enough, and the file transfer
    // word starts with the same letters.
    QTest::newRow("identification without a tab") << QByteArray("CHATSYSTEM 0.2\n00041000");
    QTest::newRow("binary noise") << QByteArray("\0\xff\x01\n\t", 5);
    // A first line is waited for only so long: past the bound it is no identification.
    QTest::newRow("no line feed within the bound") << "CHATSYSTEM\t" + QByteArray(bound - 11, '0');
    QTest::newRow("line feed past the bound") << "CHATSYSTEM\t" + QByteArray(bound - 11, '0') + "\n";
    // Only the very first line counts. A correct identification further down does not rescue the
    // stream.
    QTest::newRow("identification after another line") << QByteArray("hello\nCHATSYSTEM\t0.2\n");
    // The first line is correct here, but the size line never ends, so the header runs past its
    // own bound and the stream is treated like any other foreign one.
    QTest::newRow("file header without its size line")
        << "CHATSYSTEMFILETRANSFER\t0.1\n" + QByteArray(cProtocol::MaxFileOfferHeaderLength, '1');
}

// A foreign stream gets the placeholder page and is closed after it, in that order. It leaves no
// contact, no box and no entry among the unidentified streams.
void tst_Protocol::foreignStream()
{
    QFETCH(QByteArray, run);

    CoreFixture f;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -5);
    f.transport->clear();
    f.receive(-5, run);

    QCOMPARE(f.transport->sentOn(-5), PLACEHOLDER_PAGE.toLatin1());
    QCOMPARE(f.transport->commands.last(), QByteArray("STREAM CLOSE ID=-5"));
    QVERIFY(!f.core.isUnknownID(-5));
    QVERIFY(f.core.getUserList().isEmpty());
    QVERIFY(f.ui.boxes.isEmpty());

    // Whatever the stream sends afterwards is dropped.
    f.transport->clear();
    f.receive(-5, ChatIdentification);
    QVERIFY(f.transport->commands.isEmpty());
}

void tst_Protocol::firstLineAcrossRuns_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("answer"); // after our identification and the requests

    using L = QList<QByteArray>;
    QTest::newRow("split inside the word") << L{"CHATSYS", "TEM\t0.2\n"} << "0.2" << QByteArray();
    // The version is already complete in the first run, but only the line feed proves that nothing
    // more belongs to it.
    QTest::newRow("split before the line feed") << L{"CHATSYSTEM\t0.2", "\n"} << "0.2" << QByteArray();
    // What follows the line feed in a run is the start of a frame and must be kept: "0004" waits
    // until "1000" completes the ping.
    QTest::newRow("line and a packet split")
        << L{"CHATSYSTEM\t0.", "2\n0004", "1000"} << "0.2" << QByteArray("00040000");
    L bytes;
    for (const char c : QByteArray("CHATSYSTEM\t9.1\n00041000"))
        bytes.append(QByteArray(1, c));
    QTest::newRow("byte by byte") << bytes << "9.1" << QByteArray("00040000");
    // 11 + (bound - 12) = bound - 1 characters, and the line feed makes the bound exactly. The
    // bound therefore includes the line feed, and this is the longest line accepted.
    QTest::newRow("line ends exactly at the bound")
        << L{"CHATSYSTEM\t" + QByteArray(cProtocol::MaxFirstLineLength - 12, 'v'), "\n"}
        << QString(cProtocol::MaxFirstLineLength - 12, QLatin1Char('v')) << QByteArray();
}

// A peer whose identification arrives in pieces is a chat stream like any other; nothing is
// answered before its line is whole.
void tst_Protocol::firstLineAcrossRuns()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(QString, version);
    QFETCH(QByteArray, answer);

    CoreFixture f;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -5);
    f.transport->clear();
    for (const QByteArray& run : runs) {
        // Until its line feed has come, the stream waits unanswered.
        if (f.core.isUnknownID(-5))
            QVERIFY(f.transport->sent.isEmpty());
        f.receive(-5, run);
    }

    QVERIFY(!f.core.isUnknownID(-5));
    cUser* user = f.core.getUserByI2PStreamID(-5);
    QVERIFY(user);
    QCOMPARE(user->getProtocolVersion(), version);
    QCOMPARE(f.transport->sentOn(-5), ChatIdentification + ContactRequests + answer);
}

// Splits the offer at different places in its three parts: first line, size line and name.
void tst_Protocol::fileOfferNameAcrossRuns_data()
{
    QTest::addColumn<QList<QByteArray>>("runs");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("atOnce"); // the name cannot grow any more after the last run

    using L = QList<QByteArray>;
    const QByteArray header = "CHATSYSTEMFILETRANSFER\t0.1\n2048\n";
    QTest::newRow("name split") << L{header + "rep", "ort.pdf"} << "report.pdf" << false;
    QTest::newRow("header split in its first line")
        << L{"CHATSYSTEMFILE", "TRANSFER\t0.1\n2048\nnotes.txt"} << "notes.txt" << false;
    QTest::newRow("split after the size") << L{header, "notes.txt"} << "notes.txt" << false;
    QTest::newRow("split inside the size") << L{"CHATSYSTEMFILETRANSFER\t0.1\n20", "48\nn.txt"} << "n.txt" << false;
    QTest::newRow("name in three runs") << L{header + "a", "b", "c.txt"} << "abc.txt" << false;
    QTest::newRow("a zero byte ends the name")
        << L{header + "rep", QByteArray("ort.pdf\0junk", 12)} << "report.pdf" << true;
    // The space left for the name once the two header lines are counted. The first run fills all
    // but 10 bytes of it, so only 10 of the 50 m's get into the name.
    const int room = cProtocol::MaxFileOfferHeaderLength - int(header.size());
    QTest::newRow("name cut at the bound") << L{header + QByteArray(room - 10, 'n'), QByteArray(50, 'm')}
                                           << QString(room - 10, QLatin1Char('n')) + QString(10, QLatin1Char('m'))
                                           << true;
}

// The offer's name has no end mark: all the sender sends before our answer is the name, so
// the offer is asked about once the name cannot grow any more.
void tst_Protocol::fileOfferNameAcrossRuns()
{
    QFETCH(QList<QByteArray>, runs);
    QFETCH(QString, name);
    QFETCH(bool, atOnce);

    CoreFixture f;
    // Keeps the question open, so that it can be counted and its text read before an answer is
    // sent.
    f.ui.autoAnswer = false;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -5);
    f.transport->clear();
    for (const QByteArray& run : runs) {
        QVERIFY(f.core.isUnknownID(-5));
        // With no end mark, asking after the first piece would show a cut-off name such as "rep";
        // no question may appear while runs are still coming.
        QCOMPARE(f.ui.openQuestions(), 0);
        f.receive(-5, run);
    }
    // A zero byte or a full header settles the name, so the question is there as soon as receive()
    // returns. Otherwise the test has to let the event loop run until the wait for more name bytes
    // is over.
    if (atOnce)
        QCOMPARE(f.ui.openQuestions(), 1);
    else
        QTRY_COMPARE(f.ui.openQuestions(), 1);
    QVERIFY(!f.core.isUnknownID(-5));
    // The line break after the name is part of the comparison, so a name with extra characters at
    // its end fails too.
    QVERIFY2(f.ui.boxes.last().informativeText.contains("FileName: " + cFileTransferRecive::shownName(name) + "\n"),
             qPrintable(f.ui.boxes.last().informativeText));
    QVERIFY(f.transport->sent.isEmpty()); // not answered yet
}

// The name runs from the second line feed to the end of the run, ending at a zero byte.
void tst_Protocol::fileOffer()
{
    CoreFixture f;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -5);
    f.transport->clear();
    // The transfer may ask the user at once; look at the tables while it asks.
    QString dump;
    // Keeps the dump from the first box only; a later box might show the tables after the transfer
    // has already changed.
    f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) {
        if (dump.isEmpty())
            dump = f.core.get_connectionDump();
    };
    // The zero byte is added as a QByteArray of its own, because a plain string literal would be
    // cut off there.
    f.receive(-5, QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n2048\nnotes.txt") + QByteArray(1, '\0') + "junk");
    QTRY_VERIFY(!f.core.isUnknownID(-5));
    if (dump.isEmpty())
        dump = f.core.get_connectionDump();

    QVERIFY(!f.core.isUnknownID(-5));
    QVERIFY2(dump.contains("< Active Filerecive: >\nFileName:\t\tnotes.txt\nStreamID:\t\t-5\n"), qPrintable(dump));
    // An empty list here shows that the packet manager did not take the stream over; file data
    // must not be read as chat frames.
    QVERIFY2(dump.contains("< Current open Known IDs(packetManager): >\n\n\n"), qPrintable(dump));
    QVERIFY(!f.transport->sentOn(-5).contains("<html>"));
    QVERIFY(f.core.getUserList().isEmpty());
}

// The size column is the text as it should appear in the error box, which shows what was cut out
// of the header.
void tst_Protocol::fileOfferWithBadSize_data()
{
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QString>("sizeText");

    QTest::newRow("letters in the size") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n12x\na.txt") << "12x";
    QTest::newRow("empty size") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n\na.txt") << "";
    // The zero byte is added separately because "\0" directly followed by "5" in one literal would
    // be read as a single octal escape.
    QTest::newRow("size ends at a zero byte")
        << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n-1") + QByteArray(1, '\0') + "5\na.txt" << "-1";
}

// The size text reaches the core exactly as the second header line; the core refuses it.
void tst_Protocol::fileOfferWithBadSize()
{
    QFETCH(QByteArray, run);
    QFETCH(QString, sizeText);

    CoreFixture f;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -5);
    f.transport->clear();
    f.receive(-5, run);

    // Waits with the event loop running, since the name may still grow after receive() returns and
    // the offer is passed on only afterwards.
    QTRY_COMPARE(f.ui.boxes.size(), 1);
    QCOMPARE(f.ui.boxes.first().informativeText,
             "Error convert QString to Quint64\nValue: " + sizeText + "\nFilerecive aborted");
    // The sender gets a bare "1" without a frame around it, as file streams do not use the chat
    // framing.
    QCOMPARE(f.transport->sentOn(-5), QByteArray("1"));
    QVERIFY(!f.core.isUnknownID(-5));
    QVERIFY(f.core.getUserList().isEmpty());
}

// Two cores whose transports deliver each other's sends: A opens a chat stream to B.
void tst_Protocol::openingSequence()
{
    CoreFixture a;
    CoreFixture b;
    a.core.setOnlineStatus(USERONLINE);
    b.core.setOnlineStatus(USERAWAY);
    QVERIFY(a.core.addNewUser("B", destinationOf('b')));
    cUser* contactB = a.core.getUserByI2PDestination(destinationOf('b'));
    contactB->sendChatMessage("typed while offline");

    // What the reconnect timer does for an offline contact.
    contactB->setConnectionStatus(TRYTOCONNECT);
    const qint32 idAtA = a.core.doStreamConnect(destinationOf('b'));
    // Has to be set before the status arrives, so that the core can find the contact belonging to
    // this stream.
    contactB->setI2PStreamID(idAtA);
    // The same stream is positive at the side that opened it and negative at the other, so the two
    // IDs differ only in sign.
    const qint32 idAtB = -idAtA;
    emit b.transport->StreamConnectedRecived(destinationOf('a'), idAtB);
    emit a.transport->StreamStatusRecived(SAM_Message_Types::OK, idAtA, QString());

    qsizetype deliveredByA = 0;
    qsizetype deliveredByB = 0;
    // Hands over one send from each side per round. Delivering may add new sends to the other
    // list, so both sizes are read again each time, and the loop ends when neither side has
    // anything left to say.
    while (deliveredByA < a.transport->sent.size() || deliveredByB < b.transport->sent.size()) {
        if (deliveredByA < a.transport->sent.size())
            b.receive(idAtB, a.transport->sent.at(deliveredByA++).Data);
        if (deliveredByB < b.transport->sent.size())
            a.receive(idAtA, b.transport->sent.at(deliveredByB++).Data);
    }

    // Both announce message identities, so the queued message goes out with the identity it
    // got when it was typed, and is acknowledged by it.
    const QByteArray identity = contactB->getMessageIdentity(1);
    QCOMPARE(identity.size(), 32);
    const QByteArray answers = FeatureAnswer + "00140002Palaver-Kit (QT)000e00010.2.9 Beta";
    // The answers follow the order of the peer's requests: features, name, version, then state.
    // The queued message comes last, its identity in a frame of its own before the text: 4 + 32 =
    // 36 = 0024 and 4 + 19 = 23 = 0017.
    QCOMPARE(a.transport->sentOn(idAtA), ChatIdentification + ContactRequests + answers + "00040004" +
                                            "00240103" + identity + "00170003typed while offline");
    // Differs from A's side in the state, 0007 for away, and in the last frame, where tag 0104
    // returns the identity it received.
    QCOMPARE(b.transport->sentOn(idAtB), ChatIdentification + ContactRequests + answers + "00040007" + "00240104" +
                                            identity);
    QCOMPARE(contactB->getMessageState(1), MessageState::Delivered); // line 0 is the queued notice

    QCOMPARE(contactB->getConnectionStatus(), ONLINE);
    QCOMPARE(contactB->getI2PStreamID(), idAtA);
    QCOMPARE(contactB->getClientName(), CLIENT_NAME);
    QCOMPARE(contactB->getClientVersion(), CLIENT_VERSION);
    QCOMPARE(contactB->getOnlineState(), USERAWAY);
    // The message has to leave the queue once it is sent, or the next connect would send it again.
    QVERIFY(contactB->getUnsendedMessages().isEmpty());

    cUser* contactA = b.core.getUserByI2PDestination(destinationOf('a'));
    QVERIFY(contactA);
    // B never added A, so this contact comes from the identification alone and has the default
    // name.
    QCOMPARE(contactA->getName(), QStringLiteral("Unknown"));
    QCOMPARE(contactA->getConnectionStatus(), ONLINE);
    QCOMPARE(contactA->getI2PStreamID(), idAtB);
    QCOMPARE(contactA->getOnlineState(), USERONLINE);
    QVERIFY(isHistoryLine(contactA->getChatHistory().value(0), "Unknown", "typed while offline<br>"));
}

// Boxes are recorded by the fixture and not drawn, so an application object without a GUI is
// enough; it still provides the event loop the QTRY macros need. The moc file is included at the
// end because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_Protocol)
#include "tst_protocol.moc"
