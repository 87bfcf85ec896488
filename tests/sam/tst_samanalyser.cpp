/*
 * Checks how I2PSamMessageAnalyser turns one line of bridge text into a SAM_MESSAGE holding a
 * type, result, state, ID and text fields. Each data row is one line, parsed by a new analyser
 * with its own FakeUserInterface, which records message boxes. One table covers accepted and
 * rejected lines, one covers numbers that cannot be read and so raise a warning, and one covers
 * replies in the bridge's own wording. A rejected line shows only in the type; a box appears just
 * for an unreadable number.
 */
#include "FakeUserInterface.h"
#include "sam/I2PSamMessageAnalyser.h"

#include <QTest>

using namespace SAM_Message_Types;

class tst_SamAnalyser : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name: analyse_data() fills the table, then analyse() runs once
    // per row.
    void analyse_data();
    void analyse();
    void unparsableNumberAsksTheUser_data();
    void unparsableNumberAsksTheUser();
    void realBridgeReplies_data();
    void realBridgeReplies();
};

namespace {
// Contains ~ and -, which I2P's Base64 alphabet uses in place of / and +, so the "connected" row
// also shows that they pass through unchanged.
const QString B64Destination = QStringLiteral("04PCv8dLLpqISx6mAgcdi3T7Nxi9j0DpHninCS7blL~Tg8K~x0sumohLHq-AAAA");
}

void tst_SamAnalyser::analyse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<TYPE>("type");
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<STATE>("state");
    QTest::addColumn<qint32>("id");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");

    // A null QString compares equal to an empty one, so these rows do not tell a missing field
    // from an empty one.
    const QString none;
    // Keeps the cells in the order of the addColumn calls above, which Qt Test requires. Where a
    // row expects ERROR_IN_ANALYSE, its result, state and id are fillers that analyse() does not
    // compare.
    auto row = [&](const char* tag, const char* line, TYPE type, RESULT result, STATE state, qint32 id,
                   const QString& destination, const QString& size, const QString& name, const QString& value,
                   const QString& message) {
        QTest::newRow(tag) << QString::fromLatin1(line) << type << result << state << id << destination << size << name
                           << value << message;
    };

    // HELLO REPLY compares result texts with case.
    row("hello ok", "HELLO REPLY RESULT=OK VERSION=2.0\n", HELLO_REPLY, OK, STATE_UNSET, 0, none, none, none, none, none);
    row("hello noversion", "HELLO REPLY RESULT=NOVERSION\n", HELLO_REPLY, NOVERSION, STATE_UNSET, 0, none, none, none,
        none, none);
    // An unrecognised result leaves the type at HELLO_REPLY with RESULT_UNSET, while the session,
    // stream status, closed and naming replies become ERROR_IN_ANALYSE.
    row("hello lowercase result", "HELLO REPLY result=ok VERSION=2.0\n", HELLO_REPLY, RESULT_UNSET, STATE_UNSET, 0, none,
        none, none, none, none);
    // I2P_ERROR is not among the results known for HELLO, though other replies accept it, and the
    // MESSAGE text is not stored.
    row("hello i2p_error", "HELLO REPLY RESULT=I2P_ERROR MESSAGE=\"Must start with HELLO VERSION\"\n", HELLO_REPLY,
        RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
    row("hello reply last token", "HELLO REPLY\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none,
        none, none);

    row("session ok", "SESSION STATUS RESULT=OK DESTINATION=abc\n", SESSION_STATUS, OK, STATE_UNSET, 0, "abc", none,
        none, none, none);
    // The type reports the error, but the destination and message read from the line survive, and
    // analyse() compares them.
    row("session unknown result keeps fields", "SESSION STATUS RESULT=WHATEVER DESTINATION=abc MESSAGE=x\n",
        ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, "abc", none, none, none, "x");
    row("session duplicated", "SESSION STATUS RESULT=DUPLICATED_DEST\n", SESSION_STATUS, DUPLICATED_DEST, STATE_UNSET,
        0, none, none, none, none, none);
    row("session result lowercase", "SESSION STATUS result=i2p_error DESTINATION=abc\n", SESSION_STATUS, I2P_ERROR,
        STATE_UNSET, 0, "abc", none, none, none, none);

    // MESSAGE takes the rest of the line, spaces included, without the newline.
    row("stream status cant reach", "STREAM STATUS RESULT=CANT_REACH_PEER ID=3 MESSAGE=no route to peer\n",
        STREAM_STATUS, CANT_REACH_PEER, STATE_UNSET, 3, none, none, none, none, "no route to peer");
    row("stream status result ignores case", "STREAM STATUS RESULT=ok ID=3\n", STREAM_STATUS, OK, STATE_UNSET, 3, none,
        none, none, none, none);
    row("stream status unknown result", "STREAM STATUS RESULT=INVALID_DIRECTION ID=1\n", ERROR_IN_ANALYSE,
        RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
    // Only the result ignores case; the leading words must match exactly.
    row("stream status keywords compare case", "stream status RESULT=OK ID=1\n", ERROR_IN_ANALYSE, RESULT_UNSET,
        STATE_UNSET, 0, none, none, none, none, none);
    // A missing ID gives 0 and no warning, and so does an ID without "=" in the next row.
    row("stream status without id", "STREAM STATUS RESULT=OK\n", STREAM_STATUS, OK, STATE_UNSET, 0, none, none, none,
        none, none);
    row("stream status id without =", "STREAM STATUS RESULT=OK ID\n", STREAM_STATUS, OK, STATE_UNSET, 0, none, none,
        none, none, none);
    // The text after the first "=" is kept whole, with its quotes and any further "=".
    row("message keeps = and quotes", "STREAM STATUS RESULT=I2P_ERROR ID=2 message=\"a=b c\"\n", STREAM_STATUS,
        I2P_ERROR, STATE_UNSET, 2, none, none, none, none, "\"a=b c\"");

    row("closed id first", "STREAM CLOSED ID=5 RESULT=PEER_NOT_FOUND\n", STREAM_CLOSED, PEER_NOT_FOUND, STATE_UNSET, 5,
        none, none, none, none, none);
    // STREAM CLOSED accepts ID and RESULT in either order, so both rows must give the same
    // message.
    row("closed result first", "STREAM CLOSED RESULT=PEER_NOT_FOUND ID=5\n", STREAM_CLOSED, PEER_NOT_FOUND,
        STATE_UNSET, 5, none, none, none, none, none);
    row("closed result first with message", "STREAM CLOSED RESULT=CANT_REACH_PEER ID=77 MESSAGE=\"Send of 3 bytes failed\"\n",
        STREAM_CLOSED, CANT_REACH_PEER, STATE_UNSET, 77, none, none, none, none, "\"Send of 3 bytes failed\"");
    // The sign must survive: SAM uses negative IDs for streams opened by the other side.
    row("closed negative id", "STREAM CLOSED ID=-1 RESULT=OK\n", STREAM_CLOSED, OK, STATE_UNSET, -1, none, none, none,
        none, none);
    row("closed unknown result", "STREAM CLOSED ID=5 RESULT=NOPE\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0,
        none, none, none, none, none);
    row("closed with nothing after", "STREAM CLOSED\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none,
        none, none, none);

    row("send failed buffer full", "STREAM SEND ID=4 RESULT=FAILED STATE=BUFFER_FULL\n", STREAM_SEND, FAILED,
        BUFFER_FULL, 4, none, none, none, none, none);
    row("send ok ready lowercase", "STREAM SEND ID=4 result=ok state=ready\n", STREAM_SEND, OK, READY, 4, none, none,
        none, none, none);
    // Missing fields are no error here; they just stay unset.
    row("send without result and state", "STREAM SEND ID=4\n", STREAM_SEND, RESULT_UNSET, STATE_UNSET, 4, none, none,
        none, none, none);
    row("ready to send is not send", "STREAM READY_TO_SEND ID=4\n", STREAM_READY_TO_SEND, RESULT_UNSET, STATE_UNSET, 4,
        none, none, none, none, none);

    row("received", "STREAM RECEIVED ID=2 SIZE=17\n", STREAM_RECEIVED, RESULT_UNSET, STATE_UNSET, 2, none, "17", none,
        none, none);
    // The size stays text, so "abc" passes without a warning, whereas an ID like that would raise
    // one.
    row("received size is text", "STREAM RECEIVED ID=-2 SIZE=abc\n", STREAM_RECEIVED, RESULT_UNSET, STATE_UNSET, -2,
        none, "abc", none, none, none);
    row("received without size", "STREAM RECEIVED ID=2\n", STREAM_RECEIVED, RESULT_UNSET, STATE_UNSET, 2, none, none,
        none, none, none);
    row("received last token", "STREAM RECEIVED\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none,
        none, none);

    // The joined QByteArray lives until the call ends, which is long enough because row() copies
    // the text into a QString.
    row("connected", "STREAM CONNECTED DESTINATION=" + B64Destination.toLatin1() + " ID=-1\n", STREAM_CONNECTED,
        RESULT_UNSET, STATE_UNSET, -1, B64Destination, none, none, none, none);

    row("naming ok", "NAMING REPLY RESULT=OK NAME=ME VALUE=xyz\n", NAMING_REPLY, OK, STATE_UNSET, 0, none, none, "ME",
        "xyz", none);
    row("naming not found", "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=foo\n", NAMING_REPLY, KEY_NOT_FOUND, STATE_UNSET, 0,
        none, none, "foo", none, none);
    // Unlike MESSAGE, VALUE ends at the next "=": "ab=cd" gives "ab".
    row("naming value with =", "NAMING REPLY RESULT=OK NAME=ME VALUE=ab=cd\n", NAMING_REPLY, OK, STATE_UNSET, 0, none,
        none, "ME", "ab", none);
    row("naming without name", "NAMING REPLY RESULT=OK\n", NAMING_REPLY, OK, STATE_UNSET, 0, none, none, none, none,
        none);
    // The name is dropped along with the unknown result, unlike the fields of SESSION STATUS.
    row("naming unknown result", "NAMING REPLY RESULT=WHAT NAME=foo\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0,
        none, none, none, none, none);

    // Repeated spaces and the one before the newline count as a single separator or none, so the
    // ID is still 3.
    row("runs of spaces", "STREAM   STATUS  RESULT=OK    ID=3  \n", STREAM_STATUS, OK, STATE_UNSET, 3, none, none,
        none, none, none);
    // Lines with fewer than two words must end in an error, not in reading a word that is not
    // there.
    row("only newline", "\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
    row("empty", "", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
    row("one token", "STREAM\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
    row("garbage", "%$&/ garbage ===\n", ERROR_IN_ANALYSE, RESULT_UNSET, STATE_UNSET, 0, none, none, none, none, none);
}

void tst_SamAnalyser::analyse()
{
    QFETCH(QString, line);
    // Declared before the analyser, which is given a reference to it, so it is destroyed after it.
    FakeUserInterface ui;
    I2PSamMessageAnalyser analyser(ui);

    const SAM_MESSAGE m = analyser.analyseMessage(line);

    QTEST(m.type, "type");
    QTEST(m.Message, "message");
    QTEST(m.Destination, "destination");
    QTEST(m.Size, "size");
    QTEST(m.Name, "name");
    QTEST(m.Value, "value");
    QFETCH(TYPE, type);
    if (type != ERROR_IN_ANALYSE) {
        QTEST(m.result, "result");
        QTEST(m.state, "state");
        QTEST(m.ID, "id");
    }
    // Holds for the error rows too: a malformed line alone does not bother the user.
    QVERIFY2(ui.boxes.isEmpty(), "no value in these lines needs the user");
}

void tst_SamAnalyser::unparsableNumberAsksTheUser_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<TYPE>("type");
    // The text expected after "cant parse value: " in the box.
    QTest::addColumn<QString>("shownValue");

    // Values are positional: here the destination sits where the ID is read.
    QTest::newRow("connected keys swapped") << "STREAM CONNECTED ID=4 DESTINATION=xyz\n" << STREAM_CONNECTED << "xyz";
    // The value is shown as handed in, newline and all, where it was not removed.
    QTest::newRow("send id last token") << "STREAM SEND ID=4x\n" << STREAM_SEND << "4x\n";
    QTest::newRow("received id") << "STREAM RECEIVED ID=seven SIZE=3\n" << STREAM_RECEIVED << "seven";
    // Above the qint32 maximum of 2147483647, so the conversion fails instead of wrapping to some
    // other ID.
    QTest::newRow("status id overflows") << "STREAM STATUS RESULT=OK ID=99999999999\n" << STREAM_STATUS
                                         << "99999999999";
}

void tst_SamAnalyser::unparsableNumberAsksTheUser()
{
    QFETCH(QString, line);
    QFETCH(QString, shownValue);
    FakeUserInterface ui;
    I2PSamMessageAnalyser analyser(ui);

    const SAM_MESSAGE m = analyser.analyseMessage(line);

    QTEST(m.type, "type");
    // The same 0 as for a missing ID; only the box tells the two cases apart.
    QCOMPARE(m.ID, 0);
    // Must come before first(), which needs an entry; a failure here leaves the function.
    QCOMPARE(ui.boxes.size(), 1);
    const cUserInterface::MessageBox& box = ui.boxes.first();
    QCOMPARE(box.icon, cUserInterface::Icon::Warning);
    QCOMPARE(box.text, QStringLiteral("I2PSamMessageAnalyser"));
    QCOMPARE(box.informativeText, QStringLiteral("cant parse value: ") + shownValue);
    QCOMPARE(box.buttons, cUserInterface::Buttons(cUserInterface::Ok));
    QCOMPARE(box.defaultButton, cUserInterface::Ok);
    QVERIFY(box.modal);
}

// Lines exactly as the router's bridge writes them.
void tst_SamAnalyser::realBridgeReplies_data()
{
    // No columns for the text fields: this table checks type, result and ID only.
    QTest::addColumn<QString>("line");
    QTest::addColumn<TYPE>("type");
    QTest::addColumn<RESULT>("result");
    QTest::addColumn<qint32>("id");

    QTest::newRow("session created") << "SESSION STATUS RESULT=OK DESTINATION=alice\n" << SESSION_STATUS << OK << 0;
    QTest::newRow("session exists")
        << "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Session already exists\"\n" << SESSION_STATUS << I2P_ERROR << 0;
    QTest::newRow("stream ok") << "STREAM STATUS RESULT=OK ID=1\n" << STREAM_STATUS << OK << 1;
    QTest::newRow("invalid key") << "STREAM STATUS RESULT=INVALID_KEY ID=2\n" << STREAM_STATUS << INVALID_KEY << 2;
    QTest::newRow("peer closed") << "STREAM CLOSED ID=-1 RESULT=OK\n" << STREAM_CLOSED << OK << -1;
    // The quoted empty name and the MESSAGE after it must not disturb the result.
    QTest::newRow("naming without name")
        << "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=\"\" MESSAGE=\"Must specify NAME\"\n" << NAMING_REPLY
        << KEY_NOT_FOUND << 0;
    // A RECEIVED line carries no result, hence RESULT_UNSET.
    QTest::newRow("received") << "STREAM RECEIVED ID=-1 SIZE=5\n" << STREAM_RECEIVED << RESULT_UNSET << -1;
}

void tst_SamAnalyser::realBridgeReplies()
{
    QFETCH(QString, line);
    FakeUserInterface ui;
    I2PSamMessageAnalyser analyser(ui);

    const SAM_MESSAGE m = analyser.analyseMessage(line);

    QTEST(m.type, "type");
    // Compared without a condition, unlike in analyse(), because no row here expects an error.
    QTEST(m.result, "result");
    QTEST(m.ID, "id");
    QVERIFY(ui.boxes.isEmpty());
}

QTEST_GUILESS_MAIN(tst_SamAnalyser)
#include "tst_samanalyser.moc"
