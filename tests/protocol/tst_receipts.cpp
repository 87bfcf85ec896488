// Delivery receipts between a contact and a scripted peer on a recording transport: what goes
// on the wire, which state each of my lines shows, and what a peer's bad input changes.

#include "ProtocolFixture.h"
#include "protocol/cPeerFeatures.h"
#include "protocol/cProtocol.h"

#include "filetransfer/cFileTransferRecive.h"

#include <QTest>

namespace {

constexpr qint32 ID = -5;
constexpr int TimeoutMs = 150;
const QByteArray OwnFeatures = "1 receipts utf8names resume";

// One letter per history line kept: Q queued, S sent, D delivered, N not confirmed, - no state.
QString statesOf(cUser* contact)
{
    QString letters;
    for (qint64 line = contact->getFirstHistoryLine(); line < contact->getHistoryEnd(); ++line) {
        switch (contact->getMessageState(line)) {
        case MessageState::None:
            letters += QLatin1Char('-');
            break;
        case MessageState::Queued:
            letters += QLatin1Char('Q');
            break;
        case MessageState::Sent:
            letters += QLatin1Char('S');
            break;
        case MessageState::Delivered:
            letters += QLatin1Char('D');
            break;
        case MessageState::NotConfirmed:
            letters += QLatin1Char('N');
            break;
        }
    }
    return letters;
}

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

    explicit Chat(bool answers = true, const QByteArray& answer = OwnFeatures)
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
    QTest::newRow("receipts") << true << OwnFeatures << numbered;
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
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures) + frame("0004"));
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
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures));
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
    c.f.receive(-6, CHAT_IDENTIFICATION.toLatin1() + frame("0100" + OwnFeatures) + frame("0004"));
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
