// What happens while a box is on screen. Nothing waits for the user, so everything a peer,
// the bridge or the user does meanwhile runs normally; when the user finally answers, the
// answer must find the world as it is then: no answer on a dead stream, no file for a gone
// offer, tables that agree with the bridge, and chat that kept flowing all along.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include <QDir>
#include <QRegularExpression>


using Behaviour = SamLoopbackBridge::Behaviour;

enum class Box { ParseError, FileQuestion, SaveDialog, SizeError, NumberBox };
enum class Event { StreamCloses, BridgeLost, UserOffline, SecondOffer, ChatMessage };
Q_DECLARE_METATYPE(Box)
Q_DECLARE_METATYPE(Event)

namespace {

const QByteArray Offer = "CHATSYSTEMFILETRANSFER\t0.1\n5\nfile.txt";

bool hasBox(const FakeUserInterface& ui, const QString& text)
{
    return std::any_of(ui.boxes.cbegin(), ui.boxes.cend(),
                       [&](const cUserInterface::MessageBox& b) { return b.text.startsWith(text); });
}

int countBoxes(const FakeUserInterface& ui, const QString& text)
{
    return int(std::count_if(ui.boxes.cbegin(), ui.boxes.cend(),
                             [&](const cUserInterface::MessageBox& b) { return b.text.startsWith(text); }));
}

// Stream IDs of the file receives the core lists, read from its connection dump.
QList<qint32> reciveStreams(cCore& core)
{
    const QString dump = core.get_connectionDump();
    const qsizetype from = dump.indexOf(QLatin1String("< Active Filerecive: >"));
    const qsizetype to = dump.indexOf(QLatin1String("< USER-Infos: >"));
    QList<qint32> ids;
    static const QRegularExpression id(QStringLiteral("StreamID:\\t\\t(-?\\d+)"));
    for (auto it = id.globalMatch(dump.mid(from, to - from)); it.hasNext();)
        ids.append(it.next().captured(1).toInt());
    return ids;
}

// Lines that would have written to `id` although it is gone (2.0: a command; 3.1: a refusal).
bool wroteOn(const QStringList& logSince, qint32 id)
{
    const QString send = QStringLiteral("STREAM SEND ID=%1 ").arg(id);
    const QString refused = QStringLiteral("Stream %1: not open").arg(id);
    return std::any_of(logSince.cbegin(), logSince.cend(),
                       [&](const QString& line) { return line.startsWith(send) || line.contains(refused); });
}

} // namespace

class tst_Boxes : public QObject
{
    Q_OBJECT

private slots:
    void eventsWhileABoxIsOpen_data();
    void eventsWhileABoxIsOpen();
    void numberBoxOncePerBridgeConnection();
    void parseErrorBoxOncePerPeer_data() { addBridgeRows(); }
    void parseErrorBoxOncePerPeer();
};

void tst_Boxes::eventsWhileABoxIsOpen_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("sam");
    QTest::addColumn<Box>("box");
    QTest::addColumn<Event>("event");

    const struct
    {
        const char* name;
        Behaviour behaviour;
        const char* sam;
    } transports[] = {
        {"2.0 router", Behaviour::Router, "2.0"},
        {"2.0 documented", Behaviour::Documented, "2.0"},
        {"3.1", Behaviour::Router, "3.1"},
    };
    const struct
    {
        const char* name;
        Box box;
    } boxes[] = {
        {"parse error", Box::ParseError},   {"file question", Box::FileQuestion}, {"save dialog", Box::SaveDialog},
        {"size error", Box::SizeError},     {"number box", Box::NumberBox},
    };
    const struct
    {
        const char* name;
        Event event;
    } events[] = {
        {"stream closes", Event::StreamCloses}, {"bridge lost", Event::BridgeLost},
        {"user goes offline", Event::UserOffline}, {"second offer", Event::SecondOffer},
        {"chat message", Event::ChatMessage},
    };
    for (const auto& t : transports)
        for (const auto& b : boxes)
            for (const auto& e : events) {
                // The reply analyser reads the SAM 2.0 control connection only.
                if (b.box == Box::NumberBox && QByteArray(t.sam) == "3.1")
                    continue;
                QTest::addRow("%s, %s, %s", t.name, b.name, e.name)
                    << t.behaviour << QString::fromLatin1(t.sam) << b.box << e.event;
            }
}

void tst_Boxes::eventsWhileABoxIsOpen()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, sam);
    QFETCH(Box, box);
    QFETCH(Event, event);

    LoopbackFixture net(behaviour, sam);
    Instance& me = net.start(QStringLiteral("me"));
    me.ui.autoAnswer = false;
    LoopbackFixture::waitOnline(me);
    Instance& pal = net.startOnline(QStringLiteral("pal"));
    cUser* meAtPal = LoopbackFixture::befriend(pal, me, QStringLiteral("me"));
    QVERIFY(meAtPal);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(meAtPal), 5000);
    cUser* palAtMe = me.core->getUserByI2PDestination(pal.destination());
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(palAtMe), 5000);

    Stranger mallory(net.bridge->port(), sam);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);

    // The box goes up.
    qint32 offerAtMe = 0;
    switch (box) {
    case Box::ParseError:
        QVERIFY(mallory.open(1, me.destination()));
        mallory.send(1, "CHATSYSTEM\t0.2\nzzzz0000");
        QTRY_VERIFY_WITH_TIMEOUT(hasBox(me.ui, QStringLiteral("cPacketManager")), 5000);
        break;
    case Box::FileQuestion:
    case Box::SaveDialog:
        QVERIFY(mallory.open(1, me.destination()));
        mallory.send(1, Offer);
        QTRY_COMPARE_WITH_TIMEOUT(me.ui.openQuestions(), 1, 5000);
        offerAtMe = reciveStreams(*me.core).value(0);
        QVERIFY(offerAtMe != 0);
        if (box == Box::SaveDialog) {
            QVERIFY(me.ui.answer(cUserInterface::Yes));
            QCOMPARE(me.ui.openSaveDialogs(), 1);
        }
        break;
    case Box::SizeError:
        QVERIFY(mallory.open(1, me.destination()));
        mallory.send(1, "CHATSYSTEMFILETRANSFER\t0.1\nabc\nfile.txt");
        QTRY_VERIFY_WITH_TIMEOUT(hasBox(me.ui, QStringLiteral("cCore(addNewFileRecive)")), 5000);
        break;
    case Box::NumberBox:
        QVERIFY(net.bridge->injectReply(QStringLiteral("me"), "STREAM CLOSED RESULT=OK ID=zz\n"));
        QTRY_VERIFY_WITH_TIMEOUT(hasBox(me.ui, QStringLiteral("I2PSamMessageAnalyser")), 5000);
        break;
    }
    const bool asking = box == Box::FileQuestion || box == Box::SaveDialog;
    const qsizetype logMark = me.core->getDebugMessageManager()->getAllMessages().size();

    // Something happens while it is open.
    switch (event) {
    case Event::StreamCloses:
        if (box == Box::NumberBox) {
            // No stream of its own: the chat stream to a contact ends instead.
            pal.core->setOnlineStatus(USEROFFLINE);
            QTRY_VERIFY_WITH_TIMEOUT(palAtMe->getConnectionStatus() != ONLINE, 5000);
        } else {
            mallory.close(1);
        }
        if (asking)
            QTRY_VERIFY_WITH_TIMEOUT(!me.core->isFileTransferActive(), 5000);
        break;
    case Event::BridgeLost:
        QVERIFY(net.bridge->dropClient(QStringLiteral("me")));
        QTRY_VERIFY_WITH_TIMEOUT(palAtMe->getConnectionStatus() != ONLINE, 5000);
        break;
    case Event::UserOffline:
        me.core->setOnlineStatus(USEROFFLINE);
        break;
    case Event::SecondOffer:
        QVERIFY(mallory.open(2, me.destination()));
        mallory.send(2, Offer);
        QTRY_COMPARE_WITH_TIMEOUT(reciveStreams(*me.core).size(), asking ? 2 : 1, 5000);
        // One question per peer on screen: the second offer waits behind the first.
        QCOMPARE(countBoxes(me.ui, QStringLiteral("Incoming FileTransfer")), 1);
        QCOMPARE(me.ui.openQuestions() + me.ui.openSaveDialogs(), 1);
        break;
    case Event::ChatMessage:
        meAtPal->sendChatMessage(QStringLiteral("while you think"));
        QTRY_VERIFY_WITH_TIMEOUT(palAtMe->getChatHistory().join(QString()).contains(QLatin1String("while you think")), 5000);
        // Shown while the question is still on screen.
        QCOMPARE(me.ui.openQuestions() + me.ui.openSaveDialogs(), asking ? 1 : 0);
        break;
    }
    const bool offerGone = asking && (event == Event::StreamCloses || event == Event::BridgeLost ||
                                      event == Event::UserOffline);
    if (offerGone) {
        // Nobody is left to answer: the question went with its offer.
        QTRY_COMPARE_WITH_TIMEOUT(me.ui.openQuestions() + me.ui.openSaveDialogs(), 0, 5000);
        QVERIFY(!me.core->isFileTransferActive());
    }

    // The user answers whatever is still open.
    int saved = 0;
    while (me.ui.openQuestions() + me.ui.openSaveDialogs() > 0) {
        if (!me.ui.answer(cUserInterface::Yes))
            me.ui.answerSave(me.dir.file(QStringLiteral("saved-%1.txt").arg(++saved)));
        QCoreApplication::processEvents();
    }
    QTest::qWait(100);

    const QStringList log = me.core->getDebugMessageManager()->getAllMessages();
    // Newest first: the lines since the event are the first ones.
    const QStringList since = log.mid(0, log.size() - logMark);
    if (offerGone) {
        QVERIFY2(!wroteOn(since, offerAtMe), qPrintable(since.join(QString())));
        QVERIFY(QDir(me.dir.path()).entryList({QStringLiteral("saved-*")}).isEmpty());
    }
    if (event == Event::SecondOffer) {
        // Each offer got its own question, in turn, and its own answer on its own stream.
        QCOMPARE(countBoxes(me.ui, QStringLiteral("Incoming FileTransfer")), asking ? 2 : 1);
        QCOMPARE(reciveStreams(*me.core).size(), asking ? 2 : 1);
        QCOMPARE(QDir(me.dir.path()).entryList({QStringLiteral("saved-*")}).size(), asking ? 2 : 1);
    }
    if (event == Event::BridgeLost || event == Event::UserOffline) {
        for (const cUser* user : me.core->getUserList())
            QVERIFY(user->getConnectionStatus() != ONLINE);
    }
    // Nothing the core lists as waiting for its first line is a stream that has ended.
    for (const UnknownIDEntry& entry : me.core->getUnknownIDs())
        QVERIFY(entry.ID != offerAtMe || offerAtMe == 0);
}

void tst_Boxes::numberBoxOncePerBridgeConnection()
{
    LoopbackFixture net(Behaviour::Router, QStringLiteral("2.0"));
    Instance& me = net.startOnline(QStringLiteral("me"));
    for (int i = 0; i < 30; ++i)
        QVERIFY(net.bridge->injectReply(QStringLiteral("me"), "STREAM CLOSED RESULT=OK ID=x" + QByteArray::number(i) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(
        int(me.core->getDebugMessageManager()->getAllMessages().filter(QStringLiteral("cant parse value: x29")).size()), 1,
        5000);
    QCOMPARE(countBoxes(me.ui, QStringLiteral("I2PSamMessageAnalyser")), 1);

    // A new connection may show it again, once.
    me.core->setOnlineStatus(USEROFFLINE);
    me.core->setOnlineStatus(USERTRYTOCONNECT);
    LoopbackFixture::waitOnline(me);
    for (int i = 0; i < 5; ++i)
        QVERIFY(net.bridge->injectReply(QStringLiteral("me"), "STREAM CLOSED RESULT=OK ID=y\n"));
    QTRY_COMPARE_WITH_TIMEOUT(countBoxes(me.ui, QStringLiteral("I2PSamMessageAnalyser")), 2, 5000);
    QTest::qWait(100);
    QCOMPARE(countBoxes(me.ui, QStringLiteral("I2PSamMessageAnalyser")), 2);
}

// A peer that breaks the framing on stream after stream brings one box, not one per stream;
// every broken stream still gets its log line, and another peer its own box.
void tst_Boxes::parseErrorBoxOncePerPeer()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);

    LoopbackFixture net(behaviour, samVersion);
    Instance& me = net.start(QStringLiteral("me"));
    me.ui.autoAnswer = false;
    LoopbackFixture::waitOnline(me);
    Stranger mallory(net.bridge->port(), samVersion);
    Stranger trudy(net.bridge->port(), samVersion, "trudy");
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready() && trudy.ready(), 5000);

    const QByteArray broken = "CHATSYSTEM\t0.2\nZZZZ0000";
    const int streams = 30;
    for (qint32 id = 1; id <= streams; ++id) {
        QVERIFY(mallory.open(id, me.destination()));
        mallory.send(id, broken);
    }
    for (qint32 id = 1; id <= 3; ++id) {
        QVERIFY(trudy.open(id, me.destination()));
        trudy.send(id, broken);
    }
    auto closedAll = [&] {
        for (qint32 id = 1; id <= streams; ++id)
            if (!mallory.closedByPeer(id))
                return false;
        for (qint32 id = 1; id <= 3; ++id)
            if (!trudy.closedByPeer(id))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(closedAll(), 20000);

    // Each stream that got as far as a packet broke it and was told to the log.
    int attached = 0;
    for (qint32 id = 1; id <= streams; ++id)
        attached += mallory.received(id).startsWith("CHATSYSTEM\t0.2\n");
    for (qint32 id = 1; id <= 3; ++id)
        attached += trudy.received(id).startsWith("CHATSYSTEM\t0.2\n");
    QVERIFY2(attached > 4, qPrintable(QString::number(attached)));
    QCOMPARE(countBoxes(me.ui, QStringLiteral("cPacketManager")), 2);
    QCOMPARE(me.ui.boxes.size(), 2);
    const QStringList log = me.core->getDebugMessageManager()->getAllMessages();
    QCOMPARE(int(log.filter(QStringLiteral("the length field 5a5a5a5a (hex) is no number; closed")).size()), attached);
}

QTEST_GUILESS_MAIN(tst_Boxes)
#include "tst_boxes.moc"
