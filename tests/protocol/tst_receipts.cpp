// Delivery receipts between a contact and a scripted peer on a recording transport: what goes
// on the wire, which state each of my lines shows, and what a peer's bad input changes.

#include "MessageStateLetters.h"
#include "ProtocolFixture.h"
#include "protocol/cPeerFeatures.h"
#include "protocol/cProtocol.h"

#include "filetransfer/cFileTransferRecive.h"

#include <QTest>

namespace {

constexpr qint32 ID = -5;
constexpr int TimeoutMs = 150;
const QByteArray OwnFeatures = "1 receipts utf8names message-ids resume";
// A peer of an earlier build: receipts by number, no message identities.
const QByteArray NumberingPeer = "1 receipts utf8names";

// "1 receipts" and unknown names, exactly `length` bytes.
QByteArray listOfLength(int length)
{
    QByteArray list = "1 receipts";
    while (length - list.size() > 22)
        list += ' ' + QByteArray(20, 'x');
    return list + ' ' + QByteArray(length - list.size() - 1, 'y');
}

// A peer opened chat stream ID; it answered the probe (or not) and reported itself online.
struct Chat
{
    QStringList signalLog; // outlives the core, whose contacts write to it until the end
    CoreFixture f{QVariantMap{{QStringLiteral("General/Waittime_for_delivery_receipt"), TimeoutMs}}};
    cUser* contact = nullptr;

    explicit Chat(bool answers = true, const QByteArray& answer = NumberingPeer)
    {
        contact = f.openChat(ID, destinationOf('b'));
        if (!contact)
            return;
        if (answers)
            f.receive(ID, frame("0100" + answer));
        f.receive(ID, frame("0004"));
        QObject::connect(contact, &cUser::messageStateChanged, [this](qint64 line, MessageState) {
            signalLog << QStringLiteral("state %1").arg(line);
        });
        QObject::connect(contact, &cUser::newMessageRecived, [this] { signalLog << QStringLiteral("history"); });
        f.transport->clear();
    }

    void receipt(const QByteArray& number) { f.receive(ID, frame("0102" + number)); }
};

// A message with its identity, as a peer of this build sends it.
QByteArray identified(const QByteArray& identity, const QByteArray& text)
{
    return frame("0103" + identity) + frame("0003" + text);
}

// A peer of this build, with stream ID open, announced and online.
struct IdentityChat : Chat
{
    IdentityChat() : Chat(true, OwnFeatures) {}

    QByteArray identityOf(qint64 line) const { return contact->getMessageIdentity(line); }
    void identityReceipt(const QByteArray& identity, qint32 on = ID) { f.receive(on, frame("0104" + identity)); }

    // The stream ends in one of the ways streamEndsBeforeReceipt lists.
    void endStream(int how, qint32 on = ID)
    {
        switch (how) {
        case 0:
            emit f.transport->StreamClosedRecived(SAM_Message_Types::OK, on, QString());
            break;
        case 1:
            emit f.transport->StreamClosedRecived(SAM_Message_Types::I2P_ERROR, on, QString());
            break;
        case 2:
            f.core.setOnlineStatus(USEROFFLINE);
            f.core.setOnlineStatus(USERONLINE);
            break;
        case 3:
            f.receive(on, "zzzz0000");
            break;
        }
    }

    // The lines of my messages, and the state of each as letters.
    QList<qint64> mine()
    {
        QList<qint64> lines;
        for (qint64 line = contact->getFirstHistoryLine(); line < contact->getHistoryEnd(); ++line)
            if (contact->getHistoryLineKind(line) == cUser::LineKind::Mine)
                lines.append(line);
        return lines;
    }
    QString statesOfMine()
    {
        const QString all = statesOf(contact);
        QString letters;
        for (const qint64 line : mine())
            letters += all.at(line - contact->getFirstHistoryLine());
        return letters;
    }

    // The peer opens a new stream `id`, answers the probe and reports itself online; returns
    // what we sent on it after the opening requests.
    QByteArray reopen(qint32 id)
    {
        emit f.transport->StreamConnectedRecived(destinationOf('b'), id);
        f.receive(id, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures) + frame("0004"));
        const QByteArray opening = CHAT_IDENTIFICATION.toLatin1() + "00041100000410020004100100041003";
        const QByteArray sent = f.transport->sentOn(id);
        return sent.startsWith(opening) ? sent.mid(opening.size()) : "unexpected opening: " + sent;
    }
};

} // namespace

class tst_Receipts : public QObject
{
    Q_OBJECT

private slots:
    void featureList_data();
    void featureList();
    void probeIsAnsweredWithOwnList();
    void probeGoesFirstOncePerStream();
    void whatTheAnswerChanges_data();
    void whatTheAnswerChanges();
    void onlyTheFirstAnswerCounts();
    void receipts_data();
    void receipts();
    void noReceiptInTime();
    void streamEndsBeforeReceipt_data();
    void streamEndsBeforeReceipt();
    void numbersDoNotSurviveTheStream();
    void queuedMessageIsNumberedWhenSent();
    void resend_data();
    void resend();
    void resendFromTheSignal();
    void incomingNumberedMessages_data();
    void incomingNumberedMessages();
    void statesFollowTheirLinesWhenOlderOnesAreDropped();
    void peerFloodsKeepNothingBeyondTheBounds_data();
    void peerFloodsKeepNothingBeyondTheBounds();
    void identityGrammar_data();
    void identityGrammar();
    void identifiedMessageOnTheWire();
    void identityIsGivenWhenTyped();
    void identityReceipts_data();
    void identityReceipts();
    void streamEndSendsAgainInOrder_data();
    void streamEndSendsAgainInOrder();
    void secondCopyOnALiveStreamThenNotConfirmed();
    void copiesAcrossStreamsAreBounded();
    void lateReceiptTakesTheCopyOutOfTheQueue();
    void receiverShowsEachIdentityOnce_data();
    void receiverShowsEachIdentityOnce();
    void copyOnANewStreamIsNotShownAgain();
    void seenIdentitiesAreBounded();
    void windowHoldsBackMessages();
    void streamEndingInsideASendStopsTheQueue_data();
    void streamEndingInsideASendStopsTheQueue();
    void fileOfferHeader_data();
    void fileOfferHeader();
    void fileOfferNameIsRead_data();
    void fileOfferNameIsRead();
    void fileSendUsesUtf8OnlyWhenAnnounced_data();
    void fileSendUsesUtf8OnlyWhenAnnounced();
};

void tst_Receipts::featureList_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("receipts");
    QTest::addColumn<bool>("utf8Names");

    QTest::newRow("our own list") << cPeerFeatures::ownList().toLatin1() << true << true;
    QTest::newRow("one feature") << QByteArray("1 utf8names") << false << true;
    QTest::newRow("version only") << QByteArray("1") << false << false;
    QTest::newRow("unknown names are skipped") << QByteArray("1 emoji receipts x-2") << true << false;
    QTest::newRow("a later list version") << QByteArray("7 receipts") << true << false;
    QTest::newRow("empty") << QByteArray() << false << false;
    QTest::newRow("no version") << QByteArray("receipts utf8names") << false << false;
    QTest::newRow("version 0") << QByteArray("0 receipts") << false << false;
    QTest::newRow("version too long") << QByteArray("00001 receipts") << false << false;
    QTest::newRow("two spaces") << QByteArray("1  receipts") << false << false;
    QTest::newRow("trailing space") << QByteArray("1 receipts ") << false << false;
    QTest::newRow("upper case") << QByteArray("1 RECEIPTS") << false << false;
    QTest::newRow("binary") << QByteArray("1 rec\x01\xffipts") << false << false;
    QTest::newRow("name too long") << "1 receipts " + QByteArray(33, 'a') << false << false;
    QTest::newRow("at the size limit") << listOfLength(cPeerFeatures::MaxAnswerLength) << true << false;
    QTest::newRow("one byte over") << listOfLength(cPeerFeatures::MaxAnswerLength + 1) << false << false;
    QTest::newRow("huge") << "1 receipts" + QByteArray(60000, ' ') << false << false;
}

void tst_Receipts::featureList()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, receipts);
    QFETCH(bool, utf8Names);

    const cPeerFeatures features = cPeerFeatures::parse(answer);
    QCOMPARE(features.has(cPeerFeatures::Receipts), receipts);
    QCOMPARE(features.has(cPeerFeatures::Utf8FileNames), utf8Names);
}

void tst_Receipts::probeIsAnsweredWithOwnList()
{
    Chat c;
    c.f.receive(ID, "00041100");
    QCOMPARE(c.f.transport->sentOn(ID), frame("0100" + OwnFeatures));
}

void tst_Receipts::probeGoesFirstOncePerStream()
{
    CoreFixture f;
    cUser* contact = f.openChat(ID, destinationOf('b'));
    QVERIFY(contact);
    QCOMPARE(f.transport->sentOn(ID),
             CHAT_IDENTIFICATION.toLatin1() + "00041100" + "00041002" + "00041001" + "00041003");

    // Marked online again on the same stream: the base requests again, but no second probe.
    f.transport->clear();
    contact->setConnectionStatus(ONLINE);
    QCOMPARE(f.transport->sentOn(ID), QByteArray("000410020004100100041003"));
}

void tst_Receipts::whatTheAnswerChanges_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("wire");

    const QByteArray plain = "00060003hi";
    const QByteArray numbered = "000501011" + plain;
    QTest::newRow("no answer") << false << QByteArray() << plain;
    QTest::newRow("receipts") << true << NumberingPeer << numbered;
    QTest::newRow("other features only") << true << QByteArray("1 utf8names") << plain;
    QTest::newRow("garbage") << true << QByteArray("yes please") << plain;
    QTest::newRow("empty") << true << QByteArray() << plain;
    QTest::newRow("huge") << true << "1 receipts" + QByteArray(65000, 'x') << plain;
    QTest::newRow("ends at a zero byte") << true << QByteArray("1 receipts\0junk", 15) << numbered;
}

// A peer that does not announce receipts gets exactly the base protocol's bytes, and its
// messages stay "sent" for good: no timeout, no stream end turns them into anything else.
void tst_Receipts::whatTheAnswerChanges()
{
    QFETCH(bool, answers);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, wire);

    Chat c(answers, answer);
    QVERIFY(c.contact);
    c.contact->sendChatMessage(QStringLiteral("hi"));
    QCOMPARE(c.f.transport->sentOn(ID), wire);
    QVERIFY(isHistoryLine(c.contact->getChatHistory().value(0), "Me", "hi<br>"));
    QCOMPARE(statesOf(c.contact), QStringLiteral("S"));

    const bool numbered = wire.startsWith("0005");
    QTest::qWait(TimeoutMs * 2);
    QCOMPARE(statesOf(c.contact), numbered ? QStringLiteral("N") : QStringLiteral("S"));
    c.contact->setConnectionStatus(OFFLINE);
    QCOMPARE(statesOf(c.contact), numbered ? QStringLiteral("N") : QStringLiteral("S"));
    QVERIFY(c.f.ui.boxes.isEmpty());
}

void tst_Receipts::onlyTheFirstAnswerCounts()
{
    Chat c(true, "1 utf8names");
    c.f.receive(ID, frame("0100" + OwnFeatures));
    QVERIFY(!c.contact->getPeerFeatures().has(cPeerFeatures::Receipts));
    c.contact->sendChatMessage(QStringLiteral("hi"));
    QCOMPARE(c.f.transport->sentOn(ID), QByteArray("00060003hi"));
}

void tst_Receipts::receipts_data()
{
    QTest::addColumn<QByteArrayList>("receipts");
    QTest::addColumn<QString>("states");

    QTest::newRow("none yet") << QByteArrayList{} << "SSS";
    QTest::newRow("in order") << QByteArrayList{"1", "2", "3"} << "DDD";
    QTest::newRow("out of order") << QByteArrayList{"3", "1"} << "DSD";
    QTest::newRow("twice") << QByteArrayList{"2", "2"} << "SDS";
    QTest::newRow("never sent") << QByteArrayList{"4", "99", "4294967295"} << "SSS";
    QTest::newRow("not numbers") << QByteArrayList{"0", "-1", "+1", " 1", "1 ", "1x", "0x1", "", "one"} << "SSS";
    QTest::newRow("too big") << QByteArrayList{"4294967297", "00000000001", QByteArray(5000, '9')} << "SSS";
    QTest::newRow("leading zeros") << QByteArrayList{"002"} << "SDS";
}

void tst_Receipts::receipts()
{
    QFETCH(QByteArrayList, receipts);
    QFETCH(QString, states);

    Chat c;
    for (const char* text : {"one", "two", "three"})
        c.contact->sendChatMessage(QString::fromLatin1(text));
    QCOMPARE(c.f.transport->sentOn(ID), QByteArray("000501011" "00070003one" "000501012" "00070003two"
                                                   "000501013" "00090003three"));
    c.f.transport->clear();

    for (const QByteArray& number : receipts)
        c.receipt(number);

    QCOMPARE(statesOf(c.contact), states);
    QVERIFY(c.f.transport->sent.isEmpty());
    QVERIFY(c.f.ui.boxes.isEmpty());
}

void tst_Receipts::noReceiptInTime()
{
    Chat c;
    QCOMPARE(c.contact->getReceiptTimeout(), TimeoutMs);
    c.contact->sendChatMessage(QStringLiteral("first"));
    QTest::qWait(TimeoutMs / 2);
    c.contact->sendChatMessage(QStringLiteral("second"));
    QTRY_COMPARE_WITH_TIMEOUT(statesOf(c.contact), QStringLiteral("NS"), TimeoutMs * 3);
    QTRY_COMPARE_WITH_TIMEOUT(statesOf(c.contact), QStringLiteral("NN"), TimeoutMs * 3);

    // The peer has it after all: a late receipt on the same stream is the truth.
    c.receipt("2");
    QCOMPARE(statesOf(c.contact), QStringLiteral("ND"));
    QVERIFY(c.f.ui.boxes.isEmpty());
}

void tst_Receipts::streamEndsBeforeReceipt_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("stream closed") << 0;
    QTest::newRow("stream failed") << 1;
    QTest::newRow("user goes offline") << 2;
    QTest::newRow("peer breaks the framing") << 3;
}

void tst_Receipts::streamEndsBeforeReceipt()
{
    QFETCH(int, how);

    Chat c;
    c.contact->sendChatMessage(QStringLiteral("lost"));
    c.contact->sendChatMessage(QStringLiteral("arrived"));
    c.receipt("2");
    QCOMPARE(statesOf(c.contact), QStringLiteral("SD"));

    switch (how) {
    case 0:
        emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
        break;
    case 1:
        emit c.f.transport->StreamClosedRecived(SAM_Message_Types::I2P_ERROR, ID, QString());
        break;
    case 2:
        c.f.core.setOnlineStatus(USEROFFLINE);
        break;
    case 3:
        c.f.receive(ID, "zzzz0000");
        break;
    }
    QVERIFY(c.contact->getConnectionStatus() != ONLINE);
    QCOMPARE(statesOf(c.contact).left(2), QStringLiteral("ND"));
}

// Stream IDs come back (ours restart at 1 after a disconnect): a receipt on a new stream under
// the same ID must not confirm a message of the old one.
void tst_Receipts::numbersDoNotSurviveTheStream()
{
    Chat c;
    c.contact->sendChatMessage(QStringLiteral("old stream"));
    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QCOMPARE(c.contact->getMessageState(0), MessageState::NotConfirmed);

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), ID);
    c.f.receive(ID, CHAT_IDENTIFICATION.toLatin1());
    QCOMPARE(c.f.core.getUserByI2PStreamID(ID), c.contact);
    c.receipt("1");
    QCOMPARE(c.contact->getMessageState(0), MessageState::NotConfirmed);

    // Nor do the old stream's features: until this peer answers again, it gets base bytes.
    c.f.receive(ID, frame("0004"));
    c.f.transport->clear();
    c.contact->sendChatMessage(QStringLiteral("new stream"));
    QCOMPARE(c.f.transport->sentOn(ID), QByteArray("000e0003new stream"));
}

void tst_Receipts::queuedMessageIsNumberedWhenSent()
{
    Chat c;
    c.f.receive(ID, frame("0005")); // the peer goes offline
    c.contact->sendChatMessage(QStringLiteral("later"));
    c.contact->sendChatMessage(QStringLiteral("much later"));
    // The notice once, then each message on a line of its own with its state.
    QCOMPARE(statesOf(c.contact), QStringLiteral("-QQ"));
    QVERIFY(c.f.transport->sent.isEmpty());
    QCOMPARE(c.signalLog, (QStringList{"state 1", "history", "state 2", "history"}));

    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QCOMPARE(statesOf(c.contact), QStringLiteral("-QQ")); // a queued message lost nothing

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + NumberingPeer) + frame("0004"));
    QCOMPARE(c.f.transport->sentOn(-6), CHAT_IDENTIFICATION.toLatin1() + "00041100000410020004100100041003" +
                                            "000501011" "00090003later" "000501012" "000e0003much later");
    QCOMPARE(statesOf(c.contact), QStringLiteral("-SS-"));
    const QStringList history = c.contact->getChatHistory();
    QVERIFY(history.at(0).endsWith(QStringLiteral("Sending the Message when the user come online<br>When you close "
                                                  "the client the Message is lost<br>")));
    QVERIFY(history.at(1).startsWith(QStringLiteral("Me(")) && history.at(1).endsWith(QStringLiteral("later<br>")));
    QVERIFY(history.at(3).endsWith(QStringLiteral("All unsended Messages were sended<br><br>")));

    c.f.receive(-6, frame("01022") + frame("01021"));
    QCOMPARE(statesOf(c.contact), QStringLiteral("-DD-"));
}

void tst_Receipts::resend_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::newRow("contact back online") << true;
    QTest::newRow("contact still offline") << false;
}

void tst_Receipts::resend()
{
    QFETCH(bool, reachable);

    Chat c;
    c.contact->sendChatMessage(QStringLiteral("again"));
    QVERIFY(!c.contact->resendMessage(0)); // "sent": nothing to resend yet
    QVERIFY(!c.contact->resendMessage(5));
    QVERIFY(!c.contact->resendMessage(-1));
    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QCOMPARE(statesOf(c.contact), QStringLiteral("N"));
    const QStringList historyBefore = c.contact->getChatHistory();

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + NumberingPeer));
    if (reachable)
        c.f.receive(-6, frame("0004"));
    c.f.transport->clear();

    QVERIFY(c.contact->resendMessage(0));
    QCOMPARE(statesOf(c.contact), reachable ? QStringLiteral("S") : QStringLiteral("Q"));
    QCOMPARE(c.contact->getChatHistory(), historyBefore); // the line itself stays as it was
    QVERIFY(!c.contact->resendMessage(0));
    if (!reachable)
        c.f.receive(-6, frame("0004"));
    QVERIFY(c.f.transport->sentOn(-6).startsWith("000501011" "00090003again"));

    c.f.receive(-6, frame("01021"));
    QCOMPARE(c.contact->getMessageState(0), MessageState::Delivered);
    QVERIFY(!c.contact->resendMessage(0));
}

// A view may send a line again the moment it shows "not confirmed", while the stream is
// still being torn down: the message waits in the queue and goes out on the next stream.
void tst_Receipts::resendFromTheSignal()
{
    Chat c;
    QObject view;
    QObject::connect(c.contact, &cUser::messageStateChanged, &view, [&](int line, MessageState state) {
        if (state == MessageState::NotConfirmed)
            QVERIFY(c.contact->resendMessage(line));
    });
    c.contact->sendChatMessage(QStringLiteral("persist"));
    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QCOMPARE(statesOf(c.contact), QStringLiteral("Q"));
    QCOMPARE(c.contact->getUnsendedMessages(), QStringList{QStringLiteral("persist")});

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.transport->clear();
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + NumberingPeer) + frame("0004"));
    QCOMPARE(c.f.transport->sentOn(-6), CHAT_IDENTIFICATION.toLatin1() + "00041100000410020004100100041003" +
                                            "000501011" "000b0003persist");
    c.f.receive(-6, frame("01021"));
    QCOMPARE(c.contact->getMessageState(0), MessageState::Delivered);
}

void tst_Receipts::incomingNumberedMessages_data()
{
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("sent");

    const QByteArray hello = frame("0003hello");
    QTest::newRow("numbered") << frame("01017") + hello << QStringList{"hello"} << frame("01027");
    QTest::newRow("numbers of two messages")
        << frame("010141") + hello + frame("010142") + frame("0003again") << QStringList{"hello", "again"}
        << frame("010241") + frame("010242");
    QTest::newRow("not numbered") << hello << QStringList{"hello"} << QByteArray();
    QTest::newRow("number alone") << frame("01017") << QStringList{} << QByteArray();
    QTest::newRow("number, then another packet") << frame("01017") + frame("0007") + hello << QStringList{"hello"}
                                                 << QByteArray();
    QTest::newRow("two numbers: the last counts") << frame("01017") + frame("01018") + hello << QStringList{"hello"}
                                                  << frame("01028");
    QTest::newRow("number that is no number") << frame("0101seven") + hello << QStringList{"hello"} << QByteArray();
    QTest::newRow("number 0") << frame("01010") + hello << QStringList{"hello"} << QByteArray();
    QTest::newRow("receipt for a message never sent") << frame("01023") << QStringList{} << QByteArray();
}

void tst_Receipts::incomingNumberedMessages()
{
    QFETCH(QByteArray, run);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, sent);

    Chat c;
    c.f.receive(ID, run);
    const QStringList history = c.contact->getChatHistory();
    QCOMPARE(history.size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i)
        QVERIFY(isHistoryLine(history.at(i), "Unknown", messages.at(i) + "<br>"));
    QCOMPARE(c.f.transport->sentOn(ID), sent);
    QVERIFY(c.f.ui.boxes.isEmpty());
}

// Line numbers survive the history dropping older lines: a receipt finds its line, a receipt
// for a dropped line finds nothing, and the end of the stream marks only lines still kept.
void tst_Receipts::statesFollowTheirLinesWhenOlderOnesAreDropped()
{
    Chat c;
    c.contact->setHistoryLimits(4, 0);
    c.contact->sendChatMessage(QStringLiteral("one")); // line 0, number 1
    c.f.receive(ID, frame("0003a") + frame("0003b"));  // lines 1, 2
    c.contact->sendChatMessage(QStringLiteral("two")); // line 3, number 2
    QCOMPARE(statesOf(c.contact), QStringLiteral("S--S"));

    c.f.receive(ID, frame("0003c") + frame("0003d")); // lines 4, 5: lines 0 and 1 go
    QCOMPARE(c.contact->getFirstHistoryLine(), qint64(2));
    QCOMPARE(statesOf(c.contact), QStringLiteral("-S--"));
    QCOMPARE(c.contact->getReceipts().trackedLines(), 1);
    QCOMPARE(c.contact->getReceipts().trackedNumbers(), 1);

    c.signalLog.clear();
    c.receipt("1"); // for the dropped line
    QCOMPARE(c.signalLog, QStringList());
    c.receipt("2");
    QCOMPARE(c.signalLog, QStringList{QStringLiteral("state 3")});
    QCOMPARE(c.contact->getMessageState(3), MessageState::Delivered);

    c.contact->sendChatMessage(QStringLiteral("three")); // line 6, number 3
    c.f.receive(ID, frame("0003e") + frame("0003f") + frame("0003g") + frame("0003h")); // line 6 goes
    QCOMPARE(c.contact->getReceipts().trackedLines(), 0);
    c.signalLog.clear();
    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QVERIFY(!c.signalLog.join(' ').contains(QLatin1String("state")));
    QVERIFY(!c.contact->resendMessage(6));
    QCOMPARE(c.contact->getHistoryEnd(), qint64(11));
}

void tst_Receipts::peerFloodsKeepNothingBeyondTheBounds_data()
{
    QTest::addColumn<QByteArray>("packets"); // one unit of the flood
    QTest::addColumn<int>("receipts");       // that we send back for it

    QTest::newRow("tiny messages") << frame("0003x") << 0;
    QTest::newRow("empty messages") << frame("0003") << 0;
    QTest::newRow("numbered messages") << frame("0101" "77") + frame("0003y") << 1;
    QTest::newRow("numbers alone") << frame("0101" "4294967295") << 0;
    QTest::newRow("receipts for nothing") << frame("0102" "5") << 0;
    QTest::newRow("long messages") << frame("0003" + QByteArray(3000, 'z')) << 0;
}

// Whatever a peer sends without end, a contact holds at most its bounded history: no number,
// receipt or state of the peer's is kept.
void tst_Receipts::peerFloodsKeepNothingBeyondTheBounds()
{
    QFETCH(QByteArray, packets);
    QFETCH(int, receipts);

    Chat c;
    c.contact->setHistoryLimits(100, 64 * 1024);
    const int units = 3000;
    QByteArray run;
    for (int i = 0; i < units; ++i)
        run += packets;
    c.f.receive(ID, run);

    const qint64 messages = packets.count("0003") ? units : 0;
    QCOMPARE(c.contact->getHistoryEnd(), messages);
    QVERIFY(c.contact->getChatHistory().size() <= 100);
    QVERIFY(c.contact->getHistoryBytes() <= 64 * 1024);
    QCOMPARE(c.contact->getReceipts().trackedLines(), 0);
    QCOMPARE(c.contact->getReceipts().trackedNumbers(), 0);
    QCOMPARE(c.contact->takeIncomingMessageNumber(), packets.startsWith(frame("0101" "4294967295")) ? 4294967295u : 0u);
    QCOMPARE(int(c.f.transport->sentOn(ID).count("0102")), receipts * units);
    QVERIFY(c.f.ui.boxes.isEmpty());
}


void tst_Receipts::identityGrammar_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("ours") << cReceiptTracker::newIdentity() << true;
    QTest::newRow("one letter") << QByteArray("x") << true;
    QTest::newRow("letters, digits, - and _") << QByteArray("Ab-9_z") << true;
    QTest::newRow("64 characters") << QByteArray(64, 'a') << true;
    QTest::newRow("65 characters") << QByteArray(65, 'a') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("space") << QByteArray("ab cd") << false;
    QTest::newRow("trailing space") << QByteArray("abcd ") << false;
    QTest::newRow("markup") << QByteArray("<b>x</b>") << false;
    QTest::newRow("binary") << QByteArray("ab\x01\xff") << false;
    QTest::newRow("non-ASCII") << QStringLiteral("äb").toUtf8() << false;
}

void tst_Receipts::identityGrammar()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(cProtocol::messageIdentity(text), valid ? text : QByteArray());
}

// A peer of this build gets the identity before the message, in the same send, and no
// number; a fresh identity for every message, never one of an earlier one.
void tst_Receipts::identifiedMessageOnTheWire()
{
    IdentityChat c;
    QVERIFY(c.contact->getPeerFeatures().has(cPeerFeatures::MessageIdentities));
    c.contact->sendChatMessage(QStringLiteral("hi"));
    c.contact->sendChatMessage(QStringLiteral("hi"));
    const QByteArray first = c.identityOf(0);
    const QByteArray second = c.identityOf(1);
    QCOMPARE(first.size(), 32);
    QCOMPARE(cProtocol::messageIdentity(first), first);
    QVERIFY(first != second);
    QCOMPARE(c.f.transport->sent.size(), 2);
    QCOMPARE(c.f.transport->sent.at(0).Data, "00240103" + first + "00060003hi");
    QCOMPARE(c.f.transport->sent.at(1).Data, identified(second, "hi"));
    QCOMPARE(statesOf(c.contact), QStringLiteral("SS"));
}

// A message has its identity from the moment it is typed, whoever the peer is: a queued one
// keeps it until it goes out, and a peer of this build then gets that identity.
void tst_Receipts::identityIsGivenWhenTyped()
{
    Chat c; // a numbering peer
    c.contact->sendChatMessage(QStringLiteral("numbered"));
    const QByteArray numbered = c.contact->getMessageIdentity(0);
    QCOMPARE(cProtocol::messageIdentity(numbered).size(), 32);
    QVERIFY(!c.f.transport->sentOn(ID).contains(numbered));
    c.f.receive(ID, frame("0005"));
    c.contact->sendChatMessage(QStringLiteral("queued"));
    const QByteArray queued = c.contact->getMessageIdentity(2); // line 1: the queued notice
    QCOMPARE(queued.size(), 32);
    QVERIFY(queued != numbered);

    emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    QCOMPARE(c.contact->getMessageState(0), MessageState::NotConfirmed);
    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures) + frame("0004"));
    QVERIFY(c.f.transport->sentOn(-6).contains(identified(queued, "queued")));
    QVERIFY(c.contact->resendMessage(0));
    QVERIFY(c.f.transport->sentOn(-6).endsWith(identified(numbered, "numbered")));
    c.f.receive(-6, frame("0104" + numbered) + frame("0104" + queued));
    QCOMPARE(c.contact->getMessageState(0), MessageState::Delivered);
    QCOMPARE(c.contact->getMessageState(2), MessageState::Delivered);
}

void tst_Receipts::identityReceipts_data()
{
    // "#n" stands for the identity of my n-th message, and what follows it is kept.
    QTest::addColumn<QByteArrayList>("receipts");
    QTest::addColumn<QByteArrayList>("numbers"); // receipts by number
    QTest::addColumn<QString>("states");         // of the four messages

    const QByteArrayList none;
    QTest::newRow("none yet") << none << none << "SSSQ";
    QTest::newRow("in order") << QByteArrayList{"#0", "#1", "#2"} << none << "DDDQ";
    QTest::newRow("out of order") << QByteArrayList{"#2", "#0"} << none << "DSDQ";
    QTest::newRow("twice") << QByteArrayList{"#1", "#1"} << none << "SDSQ";
    QTest::newRow("never sent") << QByteArrayList{cReceiptTracker::newIdentity(), "x", QByteArray(64, 'f')} << none
                                << "SSSQ";
    QTest::newRow("queued, not sent yet") << QByteArrayList{"#3"} << none << "SSSQ";
    QTest::newRow("by number") << none << QByteArrayList{"1", "2", "3"} << "SSSQ";
    QTest::newRow("not identities") << QByteArrayList{"", " ", "#1 ", "#1x<", "<b>", QByteArray(65, 'a')} << none
                                    << "SSSQ";
    QTest::newRow("cut at a zero byte") << QByteArrayList{QByteArray("#1\0junk", 7)} << none << "SDSQ";
}

// A receipt by identity counts for a line that went out with it; nothing else a peer writes
// there changes a state. By number only for numbered lines: an identified line has none.
void tst_Receipts::identityReceipts()
{
    QFETCH(QByteArrayList, receipts);
    QFETCH(QByteArrayList, numbers);
    QFETCH(QString, states);

    IdentityChat c;
    for (const char* text : {"one", "two", "three"})
        c.contact->sendChatMessage(QString::fromLatin1(text));
    c.f.receive(ID, frame("0005")); // the peer goes away: the fourth waits
    c.contact->sendChatMessage(QStringLiteral("four"));
    const qint64 lines[] = {0, 1, 2, 4}; // line 3: the queued notice
    QCOMPARE(statesOf(c.contact), QStringLiteral("SSS-Q"));
    c.f.transport->clear();

    for (QByteArray receipt : receipts) {
        if (receipt.startsWith('#'))
            receipt = c.identityOf(lines[receipt.at(1) - '0']) + receipt.mid(2);
        c.identityReceipt(receipt);
    }
    for (const QByteArray& number : numbers)
        c.receipt(number);

    QString shown;
    for (const qint64 line : lines)
        shown += statesOf(c.contact).at(line);
    QCOMPARE(shown, states);
    QVERIFY(c.f.transport->sent.isEmpty());
    QVERIFY(c.f.ui.boxes.isEmpty());
}

void tst_Receipts::streamEndSendsAgainInOrder_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("stream closed") << 0;
    QTest::newRow("user goes offline and back") << 2;
    QTest::newRow("peer breaks the framing") << 3;
}

// What has no receipt when its stream ends goes out again on the next one, by itself, with
// its identity, in the order typed and before what was typed meanwhile; each message keeps
// its one line, and the user is asked nothing.
void tst_Receipts::streamEndSendsAgainInOrder()
{
    QFETCH(int, how);

    IdentityChat c;
    for (const char* text : {"one", "two", "three"})
        c.contact->sendChatMessage(QString::fromLatin1(text));
    c.identityReceipt(c.identityOf(0));
    QCOMPARE(c.statesOfMine(), QStringLiteral("DSS"));

    c.endStream(how);
    QVERIFY(c.contact->getConnectionStatus() != ONLINE);
    QCOMPARE(c.statesOfMine(), QStringLiteral("DQQ"));
    QCOMPARE(c.contact->getUnsendedMessages(), (QStringList{"two", "three"}));
    QVERIFY(!c.contact->resendMessage(1));
    c.contact->sendChatMessage(QStringLiteral("four")); // typed while the contact is away
    const QList<qint64> lines = c.mine();
    QCOMPARE(lines.size(), 4);

    QCOMPARE(c.reopen(-6), identified(c.identityOf(lines[1]), "two") + identified(c.identityOf(lines[2]), "three") +
                               identified(c.identityOf(lines[3]), "four"));
    QCOMPARE(c.statesOfMine(), QStringLiteral("DSSS"));
    QCOMPARE(c.contact->getReceipts().copies(lines[1]), 2);
    QCOMPARE(c.contact->getReceipts().copies(lines[3]), 1);
    QCOMPARE(c.mine(), lines);
    QVERIFY(c.contact->getUnsendedMessages().isEmpty());
    // Only the message typed while away brings the queue's notice with it.
    const QStringList history = c.contact->getChatHistory();
    QCOMPARE(history.filter(QStringLiteral("All unsended Messages were sended")).size(), 1);
    QCOMPARE(history.filter(QStringLiteral("Sending the Message when the user come online")).size(), 1);

    for (const qint64 line : lines)
        c.identityReceipt(c.identityOf(line), -6);
    QCOMPARE(c.statesOfMine(), QStringLiteral("DDDD"));
    QCOMPARE(c.f.ui.boxes.size(), how == 3 ? 1 : 0); // the broken framing's own box
}

// The first copy's wait ends while the stream lives: one more copy there; "not confirmed"
// only when that one's wait ends too. A receipt that comes later still counts.
void tst_Receipts::secondCopyOnALiveStreamThenNotConfirmed()
{
    IdentityChat c;
    c.contact->sendChatMessage(QStringLiteral("slow"));
    const QByteArray copy = identified(c.identityOf(0), "slow");
    QCOMPARE(c.f.transport->sentOn(ID), copy);
    QTRY_COMPARE_WITH_TIMEOUT(c.f.transport->sentOn(ID), copy + copy, TimeoutMs * 10);
    QCOMPARE(statesOf(c.contact), QStringLiteral("S"));
    QTRY_COMPARE_WITH_TIMEOUT(statesOf(c.contact), QStringLiteral("N"), TimeoutMs * 10);
    QTest::qWait(TimeoutMs * 2);
    QCOMPARE(c.f.transport->sentOn(ID), copy + copy); // no third copy on the same stream

    c.identityReceipt(c.identityOf(0));
    QCOMPARE(statesOf(c.contact), QStringLiteral("D"));
    QCOMPARE(c.contact->getChatHistory().size(), 1);
}

// A message whose streams keep dying goes out at most MaxCopies times by itself; then it is
// "not confirmed" and waits for the user, who sends it again under the same identity.
void tst_Receipts::copiesAcrossStreamsAreBounded()
{
    IdentityChat c;
    c.contact->sendChatMessage(QStringLiteral("persist"));
    const QByteArray copy = identified(c.identityOf(0), "persist");
    qint32 id = ID;
    for (int copies = 2; copies <= cReceiptTracker::MaxCopies; ++copies) {
        c.endStream(0, id);
        QCOMPARE(statesOf(c.contact), QStringLiteral("Q"));
        --id;
        QCOMPARE(c.reopen(id), copy);
        QCOMPARE(c.contact->getReceipts().copies(0), copies);
        QCOMPARE(statesOf(c.contact), QStringLiteral("S"));
    }
    c.endStream(0, id);
    QCOMPARE(statesOf(c.contact), QStringLiteral("N"));
    --id;
    QCOMPARE(c.reopen(id), QByteArray());

    c.f.transport->clear();
    QVERIFY(c.contact->resendMessage(0));
    QCOMPARE(c.f.transport->sentOn(id), copy);
    QCOMPARE(c.contact->getReceipts().copies(0), 1);
    c.identityReceipt(c.identityOf(0), id);
    QCOMPARE(statesOf(c.contact), QStringLiteral("D"));
    QCOMPARE(c.contact->getChatHistory().size(), 1);
}

// The receipt of an earlier copy comes before the next stream sends it again: it is
// "delivered", and that copy stays home.
void tst_Receipts::lateReceiptTakesTheCopyOutOfTheQueue()
{
    IdentityChat c;
    c.contact->sendChatMessage(QStringLiteral("a"));
    c.contact->sendChatMessage(QStringLiteral("b"));
    c.endStream(0);
    QCOMPARE(statesOf(c.contact), QStringLiteral("QQ"));

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures) + frame("0104" + c.identityOf(0)) +
                        frame("0004"));
    QCOMPARE(statesOf(c.contact), QStringLiteral("DS"));
    QVERIFY(c.f.transport->sentOn(-6).endsWith("00041003" + identified(c.identityOf(1), "b")));
}

void tst_Receipts::receiverShowsEachIdentityOnce_data()
{
    QTest::addColumn<QByteArray>("run");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("sent");

    const QByteArray a = "Aa-1_", b = cReceiptTracker::newIdentity();
    const QByteArray receiptA = frame("0104" + a), receiptB = frame("0104" + b);
    QTest::newRow("one copy") << identified(a, "hello") << QStringList{"hello"} << receiptA;
    QTest::newRow("two copies") << identified(a, "hello") + identified(a, "hello") << QStringList{"hello"}
                                << receiptA + receiptA;
    QTest::newRow("a copy after another message")
        << identified(a, "one") + identified(b, "two") + identified(a, "one") << QStringList{"one", "two"}
        << receiptA + receiptB + receiptA;
    QTest::newRow("a copy with another text: the identity counts")
        << identified(a, "one") + identified(a, "changed") << QStringList{"one"} << receiptA + receiptA;
    QTest::newRow("not an identity") << frame("0103a b") + frame("0003hello") << QStringList{"hello"} << QByteArray();
    QTest::newRow("identity too long") << identified(QByteArray(65, 'a'), "hello") << QStringList{"hello"}
                                       << QByteArray();
    QTest::newRow("identity alone") << frame("0103" + a) << QStringList{} << QByteArray();
    QTest::newRow("identity, then another packet")
        << frame("0103" + a) + frame("0007") + frame("0003hello") + identified(a, "hello")
        << QStringList{"hello", "hello"} << receiptA;
    QTest::newRow("number, then identity: the identity answers")
        << frame("01017") + identified(a, "hello") << QStringList{"hello"} << receiptA;
    QTest::newRow("identity, then number: the number answers")
        << frame("0103" + a) + frame("01017") + frame("0003hello") << QStringList{"hello"} << frame("01027");
}

void tst_Receipts::receiverShowsEachIdentityOnce()
{
    QFETCH(QByteArray, run);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, sent);

    IdentityChat c;
    c.f.receive(ID, run);
    const QStringList history = c.contact->getChatHistory();
    QCOMPARE(history.size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i)
        QVERIFY(isHistoryLine(history.at(i), "Unknown", messages.at(i) + "<br>"));
    QCOMPARE(c.f.transport->sentOn(ID), sent);
    QVERIFY(c.f.ui.boxes.isEmpty());
}

// The copy a sender sends on its next stream (even one under the same stream ID) is
// acknowledged there and not shown again.
void tst_Receipts::copyOnANewStreamIsNotShownAgain()
{
    IdentityChat c;
    const QByteArray identity = cReceiptTracker::newIdentity();
    c.f.receive(ID, identified(identity, "only once"));
    QCOMPARE(c.contact->getChatHistory().size(), 1);

    for (const qint32 id : {-6, ID}) {
        c.endStream(0, c.contact->getI2PStreamID());
        c.reopen(id);
        c.f.transport->clear();
        c.f.receive(id, identified(identity, "only once"));
        QCOMPARE(c.f.transport->sentOn(id), frame("0104" + identity));
    }
    QCOMPARE(c.contact->getChatHistory().size(), 1);
    QCOMPARE(c.contact->getHistoryEnd(), qint64(1));
}

// A peer that sends new identities without end makes the contact keep MaxSeenIdentities of
// them, no more; the newest are those kept, and a copy of one of them is still found.
void tst_Receipts::seenIdentitiesAreBounded()
{
    IdentityChat c;
    c.contact->setHistoryLimits(100, 64 * 1024);
    const int flood = 3 * cUser::MaxSeenIdentities;
    auto identity = [](int i) { return "id" + QByteArray::number(i); };
    QByteArray run;
    for (int i = 0; i < flood; ++i)
        run += identified(identity(i), "x");
    c.f.receive(ID, run);
    QCOMPARE(c.contact->getHistoryEnd(), qint64(flood));
    QCOMPARE(c.contact->seenIdentityCount(), qsizetype(cUser::MaxSeenIdentities));

    const int oldestKept = flood - cUser::MaxSeenIdentities;
    c.f.receive(ID, identified(identity(flood - 1), "x") + identified(identity(oldestKept), "x"));
    QCOMPARE(c.contact->getHistoryEnd(), qint64(flood));
    // One forgotten shows again: a sender of this build never sends a copy this far back.
    c.f.receive(ID, identified(identity(oldestKept - 1), "x"));
    QCOMPARE(c.contact->getHistoryEnd(), qint64(flood + 1));
    QCOMPARE(c.contact->seenIdentityCount(), qsizetype(cUser::MaxSeenIdentities));
    QVERIFY(c.contact->getChatHistory().size() <= 100);
    QCOMPARE(int(c.f.transport->sentOn(ID).count("0104")), flood + 3);
}

// At most MaxUnconfirmed messages wait for receipts on a stream: the rest wait their turn,
// in order and without a notice, and a reset sends again no more than that.
void tst_Receipts::windowHoldsBackMessages()
{
    IdentityChat c;
    const int count = cUser::MaxUnconfirmed + 2;
    for (int i = 0; i < count; ++i)
        c.contact->sendChatMessage(QString::number(i));
    QCOMPARE(c.f.transport->sent.size(), cUser::MaxUnconfirmed);
    QCOMPARE(c.statesOfMine(), QString(cUser::MaxUnconfirmed, QLatin1Char('S')) + "QQ");
    QCOMPARE(c.contact->getChatHistory().size(), count); // no notice

    c.identityReceipt(c.identityOf(0));
    QCOMPARE(c.f.transport->sent.size(), cUser::MaxUnconfirmed + 1);
    QCOMPARE(c.f.transport->sent.last().Data,
             identified(c.identityOf(cUser::MaxUnconfirmed), QByteArray::number(cUser::MaxUnconfirmed)));

    c.endStream(0);
    QCOMPARE(c.contact->getUnsendedMessages().size(), count - 1);
    c.f.transport->clear();
    QByteArray expected;
    for (int i = 1; i <= cUser::MaxUnconfirmed; ++i)
        expected += identified(c.identityOf(i), QByteArray::number(i));
    QCOMPARE(c.reopen(-6), expected);
    QCOMPARE(c.contact->getUnsendedMessages(), QStringList{QString::number(count - 1)});

    for (int i = 1; i < count; ++i)
        c.identityReceipt(c.identityOf(i), -6);
    QCOMPARE(c.statesOfMine(), QString(count, QLatin1Char('D')));
    QCOMPARE(c.contact->getChatHistory().size(), count);
}

void tst_Receipts::streamEndingInsideASendStopsTheQueue_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: none
    QTest::addColumn<QString>("statesAfter"); // of the three messages once the next stream took them

    QTest::newRow("peer of this build") << OwnFeatures << "SSS";
    QTest::newRow("numbering peer") << NumberingPeer << "NSS";
    QTest::newRow("base peer") << QByteArray() << "SSS";
}

// The bridge may report a stream's end from inside a send (its socket failed under it): the
// queue stops there, and what is left goes on the next stream, not to a stream that is gone.
void tst_Receipts::streamEndingInsideASendStopsTheQueue()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, statesAfter);

    Chat c(!answer.isEmpty(), answer);
    c.f.receive(ID, frame("0005")); // the peer is away: the messages wait
    for (const char* text : {"one", "two", "three"})
        c.contact->sendChatMessage(QString::fromLatin1(text));
    bool closed = false;
    QObject hook;
    QObject::connect(c.contact, &cUser::messageStateChanged, &hook, [&](qint64, MessageState state) {
        if (state == MessageState::Sent && !std::exchange(closed, true))
            emit c.f.transport->StreamClosedRecived(SAM_Message_Types::OK, ID, QString());
    });
    c.f.transport->clear();
    c.f.receive(ID, frame("0004"));
    QVERIFY(closed);
    QCOMPARE(c.f.transport->sent.size(), 1); // "one", and nothing after it on a stream that is gone
    QCOMPARE(c.contact->getUnsendedMessages().mid(answer == OwnFeatures ? 1 : 0), (QStringList{"two", "three"}));

    emit c.f.transport->StreamConnectedRecived(destinationOf('b'), -6);
    c.f.transport->clear();
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + (answer.isEmpty() ? QByteArray() : frame("0100" + answer)) +
                        frame("0004"));
    const QByteArray sent = c.f.transport->sentOn(-6);
    // In the order typed, each once; "one" again only to a peer that drops a copy it has.
    QCOMPARE(sent.count("00070003two"), 1);
    QCOMPARE(sent.count("00090003three"), 1);
    QVERIFY(sent.indexOf("00070003two") < sent.indexOf("00090003three"));
    QCOMPARE(sent.count("00070003one"), answer == OwnFeatures ? 1 : 0);
    QVERIFY(sent.indexOf("00070003one") < sent.indexOf("00070003two"));
    QString states;
    for (const qint64 line : {1, 2, 3})
        states += statesOf(c.contact).at(line);
    QCOMPARE(states, statesAfter);
}

void tst_Receipts::fileOfferHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QByteArray>("header");

    const QString report = QStringLiteral("Отчёт.pdf");
    QTest::newRow("base peer: one byte per character")
        << report << false << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n42\n?????.pdf");
    QTest::newRow("base peer: Latin-1") << QStringLiteral("Übung.txt") << false
                                        << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n42\n\xdc" "bung.txt");
    QTest::newRow("utf8 peer") << report << true
                               << "CHATSYSTEMFILETRANSFER\t0.1\tutf8\n42\n" + report.toUtf8();
    QTest::newRow("utf8 peer, Latin-1 name") << QStringLiteral("Übung.txt") << true
                                             << "CHATSYSTEMFILETRANSFER\t0.1\tutf8\n42\n" +
                                                    QStringLiteral("Übung.txt").toUtf8();
    QTest::newRow("utf8 peer, plain name: the base header")
        << QStringLiteral("a.txt") << true << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n42\na.txt");
}

void tst_Receipts::fileOfferHeader()
{
    QFETCH(QString, name);
    QFETCH(bool, utf8);
    QFETCH(QByteArray, header);
    QCOMPARE(cProtocol::fileOfferHeader(42, name, utf8), header);
}

void tst_Receipts::fileOfferNameIsRead_data()
{
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("offered");

    const QString report = QStringLiteral("Отчёт.pdf");
    QTest::newRow("flagged utf8") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\tutf8") << report.toUtf8() << report;
    QTest::newRow("not flagged: Latin-1") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1") << report.toUtf8()
                                          << QString::fromLatin1(report.toUtf8());
    QTest::newRow("unknown flag: Latin-1") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\tutf16") << QByteArray("\xe4.txt")
                                           << QStringLiteral("ä.txt");
    QTest::newRow("flagged, bad utf8") << QByteArray("CHATSYSTEMFILETRANSFER\t0.1\tutf8") << QByteArray("\xff.txt")
                                       << QStringLiteral("\uFFFD.txt");
}

void tst_Receipts::fileOfferNameIsRead()
{
    QFETCH(QByteArray, firstLine);
    QFETCH(QByteArray, name);
    QFETCH(QString, offered);

    CoreFixture f;
    f.ui.autoAnswer = false;
    emit f.transport->StreamConnectedRecived(destinationOf('b'), -7);
    f.receive(-7, firstLine + "\n5\n" + name);
    QTRY_COMPARE(f.ui.openQuestions(), 1);
    // As the question shows a name (control characters there made visible).
    QVERIFY2(f.ui.boxes.last().informativeText.contains("FileName: " + cFileTransferRecive::shownName(offered) + "\n"),
             qPrintable(f.ui.boxes.last().informativeText));
}

void tst_Receipts::fileSendUsesUtf8OnlyWhenAnnounced_data()
{
    QTest::addColumn<bool>("answers");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("utf8");

    QTest::newRow("announced") << true << QByteArray("1 receipts utf8names") << true;
    QTest::newRow("receipts only") << true << QByteArray("1 receipts") << false;
    QTest::newRow("base peer") << false << QByteArray() << false;
}

void tst_Receipts::fileSendUsesUtf8OnlyWhenAnnounced()
{
    QFETCH(bool, answers);
    QFETCH(QByteArray, answer);
    QFETCH(bool, utf8);

    Chat c(answers, answer);
    const QString path = c.f.dir.file(QStringLiteral("Отчёт.pdf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();

    c.f.core.addNewFileSend(path, destinationOf('b'));
    const qint32 streamID = c.f.transport->nextFreeStreamID - 1;
    emit c.f.transport->StreamStatusRecived(SAM_Message_Types::OK, streamID, QString());
    QCOMPARE(c.f.transport->sentOn(streamID), cProtocol::fileOfferHeader(5, QStringLiteral("Отчёт.pdf"), utf8));
}

QTEST_GUILESS_MAIN(tst_Receipts)
#include "tst_receipts.moc"
