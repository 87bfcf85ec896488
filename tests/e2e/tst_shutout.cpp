// Peers that try to keep others out, end to end over the loopback bridge: streams that never
// speak, streams from destinations that can never be contacts, and first lines that come in
// pieces. A contact must always get through, and nothing may wait or stay open for ever.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include "protocol/cProtocol.h"

#include <QRandomGenerator>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

const QByteArray Hello = "CHATSYSTEM\t0.2\n";
// More streams than any limit of waiting streams lets through at once, from one destination.
constexpr int Flood = 1010;

int logLines(const Instance& i, const QString& text)
{
    return int(i.core->getDebugMessageManager()->getAllMessages().filter(text).size());
}

int incomingWaiting(const Instance& i)
{
    const QList<UnknownIDEntry> entries = i.core->getUnknownIDs();
    return int(std::count_if(entries.cbegin(), entries.cend(), [](const UnknownIDEntry& e) { return e.ID < 0; }));
}

// Opens `count` streams from the stranger and sends nothing on them.
bool openSilent(Stranger& s, const QString& sam, const QString& to, qint32 first, int count)
{
    if (sam == QLatin1String("2.0")) {
        for (qint32 id = first; id < first + count; ++id)
            s.connectOnly(id, to);
        for (qint32 id = first; id < first + count; ++id)
            if (!s.waitOpen(id, 20000))
                return false;
        return true;
    }
    for (qint32 id = first; id < first + count; ++id)
        if (!s.open(id, to))
            return false;
    return true;
}

// A private key as the loopback bridge takes it, whose destination carries a key certificate
// (as EdDSA ones do): 391 bytes, 524 characters of I2P's Base64.
QByteArray certifiedKey(QByteArray* destination)
{
    QByteArray raw(384, Qt::Uninitialized);
    for (char& c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    raw.append(QByteArray("\x05\x00\x04\x00\x07\x00\x00", 7)); // KEY certificate: EdDSA, ElGamal
    auto i2p = [](const QByteArray& bytes) { return bytes.toBase64().replace('+', '-').replace('/', '~'); };
    *destination = i2p(raw);
    QByteArray key = raw;
    for (int n = 0; n < 276; ++n)
        key.append(char(QRandomGenerator::global()->bounded(256)));
    return i2p(key);
}

} // namespace

class tst_Shutout : public QObject
{
    Q_OBJECT

private slots:
    void floodFromOneStranger_data();
    void floodFromOneStranger();
    void silentStreamsAreClosedInTime_data() { addBridgeRows(); }
    void silentStreamsAreClosedInTime();
    void destinationWithCertificate_data();
    void destinationWithCertificate();
    void firstLinesInPieces_data() { addBridgeRows(); }
    void firstLinesInPieces();
};

void tst_Shutout::floodFromOneStranger_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<bool>("block");
    QTest::newRow("sam 2.0, router") << Behaviour::Router << QStringLiteral("2.0") << false;
    QTest::newRow("sam 2.0, documented") << Behaviour::Documented << QStringLiteral("2.0") << false;
    QTest::newRow("sam 3.1") << Behaviour::Router << QStringLiteral("3.1") << false;
    QTest::newRow("sam 2.0, strangers blocked") << Behaviour::Router << QStringLiteral("2.0") << true;
    QTest::newRow("sam 3.1, strangers blocked") << Behaviour::Router << QStringLiteral("3.1") << true;
}

// One destination opens more streams than may wait at once and never speaks on them: it keeps
// a few waiting, the rest are closed, and a contact, and any other stranger, still get in.
void tst_Shutout::floodFromOneStranger()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(bool, block);

    LoopbackFixture net(behaviour, samVersion);
    // Nobody is called back by the reconnect timer here: whoever chats, opened the stream.
    net.settings.insert(QStringLiteral("General/Waittime_between_rechecking_offline_users"), 3600000);
    net.settings.insert(QStringLiteral("General/Debug_Max_Message_count"), 5 * Flood);
    Instance& me = net.startOnline(QStringLiteral("me"), {{QStringLiteral("Security/BlockAllUnknownUsers"), block}});
    me.ui.autoAnswer = false;
    Instance& pal = net.startOnline(QStringLiteral("pal"));
    QVERIFY(me.core->addNewUser(QStringLiteral("Pal"), pal.destination()));

    Stranger mallory(net.bridge->port(), samVersion);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);
    QVERIFY(openSilent(mallory, samVersion, me.destination(), 1, Flood));

    // All but a few are closed as they come (with blocking: all of them).
    const int waiting = block ? 0 : cCore::MaxWaitingStreamsPerPeer;
    auto closedCount = [&] {
        int n = 0;
        for (qint32 id = 1; id <= Flood; ++id)
            n += mallory.closedByPeer(id);
        return n;
    };
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), Flood - waiting, 60000);
    QCOMPARE(incomingWaiting(me), waiting);
    QCOMPARE(logLines(me, QStringLiteral("; closed -->")), Flood - waiting);

    // The contact gets through at once.
    cUser* meAtPal = LoopbackFixture::befriend(pal, me, QStringLiteral("me"));
    QVERIFY(meAtPal);
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(meAtPal), 10000);
    QVERIFY(LoopbackFixture::reachable(me.core->getUserByI2PDestination(pal.destination())));

    // So does another stranger, unless strangers are blocked.
    if (!block) {
        Stranger trudy(net.bridge->port(), samVersion, "trudy");
        QTRY_VERIFY_WITH_TIMEOUT(trudy.ready(), 5000);
        QVERIFY(trudy.open(1, me.destination()));
        trudy.send(1, Hello);
        QTRY_VERIFY_WITH_TIMEOUT(trudy.received(1).startsWith(Hello), 10000);
    }
    QVERIFY(me.ui.boxes.isEmpty());
}

// A stream that sends no whole first line in time is closed, with one log line; one that
// identified itself in time stays.
void tst_Shutout::silentStreamsAreClosedInTime()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);

    LoopbackFixture net(behaviour, samVersion);
    const int limitMs = 1500;
    Instance& me = net.startOnline(QStringLiteral("me"), {{QStringLiteral("Security/FirstLineTimeout"), limitMs}});
    me.ui.autoAnswer = false;
    Stranger mallory(net.bridge->port(), samVersion);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);

    QVERIFY(openSilent(mallory, samVersion, me.destination(), 1, 3));
    QVERIFY(mallory.open(4, me.destination()));
    mallory.send(4, "CHATSYS"); // half a line
    QVERIFY(mallory.open(5, me.destination()));
    mallory.send(5, "CHATSYSTEMFILETRANSFER\t0.1\n"); // an offer that never says its size
    QVERIFY(mallory.open(6, me.destination()));
    mallory.send(6, Hello);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.received(6).startsWith(Hello), 5000);
    QCOMPARE(incomingWaiting(me), 5);

    for (qint32 id = 1; id <= 5; ++id)
        QTRY_VERIFY_WITH_TIMEOUT(mallory.closedByPeer(id), 5 * limitMs + 10000);
    QCOMPARE(incomingWaiting(me), 0);
    const QString line = QStringLiteral("no first line within %1 s; closed").arg(limitMs / 1000.0);
    QCOMPARE(logLines(me, line), 5);
    // The chat that identified itself in time is untouched.
    QVERIFY(!mallory.closedByPeer(6));
    QCOMPARE(me.core->getUserList().size(), 1);
    QCOMPARE(me.core->getUserList().first()->getConnectionStatus(), ONLINE);
    QVERIFY(me.ui.boxes.isEmpty());
}

void tst_Shutout::destinationWithCertificate_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<QByteArray>("firstData");
    const QByteArray offer = "CHATSYSTEMFILETRANSFER\t0.1\n5\nhello.txt";
    QTest::newRow("sam 2.0, router, chat") << Behaviour::Router << QStringLiteral("2.0") << Hello;
    QTest::newRow("sam 2.0, router, file offer") << Behaviour::Router << QStringLiteral("2.0") << offer;
    QTest::newRow("sam 2.0, documented, chat") << Behaviour::Documented << QStringLiteral("2.0") << Hello;
    QTest::newRow("sam 3.1, chat") << Behaviour::Router << QStringLiteral("3.1") << Hello;
    QTest::newRow("sam 3.1, file offer") << Behaviour::Router << QStringLiteral("3.1") << offer;
}

// A destination of 524 characters (a key certificate) cannot be a contact: its streams are
// closed as they arrive, each with one log line, and hold nothing.
void tst_Shutout::destinationWithCertificate()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(QByteArray, firstData);

    LoopbackFixture net(behaviour, samVersion);
    Instance& me = net.startOnline(QStringLiteral("me"));
    me.ui.autoAnswer = false;
    QByteArray destination;
    const QByteArray key = certifiedKey(&destination);
    QCOMPARE(destination.size(), 524);

    const int streams = 20;
    if (samVersion == QLatin1String("2.0")) {
        // The 2.0 side of the loopback bridge names its own destinations: the streams are
        // announced to us as a bridge would announce them.
        for (qint32 id = 1; id <= streams; ++id) {
            const QByteArray n = QByteArray::number(-id);
            QVERIFY(net.bridge->injectReply(QStringLiteral("me"), "STREAM CONNECTED DESTINATION=" + destination +
                                                                      " ID=" + n + "\nSTREAM RECEIVED ID=" + n +
                                                                      " SIZE=" + QByteArray::number(firstData.size()) +
                                                                      '\n' + firstData));
        }
        QTRY_COMPARE_WITH_TIMEOUT(
            int(me.core->getDebugMessageManager()->getAllMessages().filter(QRegularExpression("^STREAM CLOSE ID=-")).size()),
            streams, 10000);
    } else {
        RawSamClient control(net.bridge->port());
        control.write("HELLO VERSION MIN=3.1 MAX=3.1\n");
        QVERIFY(control.line().startsWith("HELLO REPLY RESULT=OK"));
        control.write("SESSION CREATE STYLE=STREAM ID=certified DESTINATION=" + key + '\n');
        QVERIFY(control.line().startsWith("SESSION STATUS RESULT=OK"));
        std::vector<std::unique_ptr<RawSamClient>> sockets;
        for (int i = 0; i < streams; ++i) {
            auto stream = std::make_unique<RawSamClient>(net.bridge->port());
            stream->write("HELLO VERSION MIN=3.1 MAX=3.1\n");
            QVERIFY(stream->line().startsWith("HELLO REPLY RESULT=OK"));
            stream->write("STREAM CONNECT ID=certified DESTINATION=" + me.destination().toLatin1() + " SILENT=false\n");
            QVERIFY(stream->line().startsWith("STREAM STATUS RESULT=OK"));
            stream->write(firstData);
            sockets.push_back(std::move(stream));
        }
        for (const auto& stream : sockets) {
            QVERIFY(stream->waitClosed(10000));
            QVERIFY2(stream->buffer.isEmpty(), stream->buffer.constData()); // nothing answered
        }
    }
    // (The 2.0 reply reader drops the "==" that ends such a destination: 522 there.)
    QCOMPARE(logLines(me, QStringLiteral(" characters) cannot be a contact")), streams);
    QVERIFY(me.core->getUnknownIDs().isEmpty());
    QVERIFY(me.core->getUserList().isEmpty());
    QVERIFY(!me.core->isFileTransferActive());
    QVERIFY(me.ui.boxes.isEmpty());
}

// A chat line and a file offer that arrive in pieces are read whole: on SAM 2.0 the bridge
// cuts every delivery into five-byte pieces, on 3.1 the stranger writes them one by one.
void tst_Shutout::firstLinesInPieces()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);

    LoopbackFixture net(behaviour, samVersion);
    net.options.receivedPieceSize = 5;
    net.stopBridge();
    net.restartBridge();
    Instance& me = net.startOnline(QStringLiteral("me"));
    me.ui.autoAnswer = false;
    Stranger mallory(net.bridge->port(), samVersion);
    QTRY_VERIFY_WITH_TIMEOUT(mallory.ready(), 5000);

    QVERIFY(mallory.open(1, me.destination()));
    for (const QByteArray& piece : {QByteArray("CHATSYS"), QByteArray("TEM\t0."), QByteArray("2\n0004")}) {
        mallory.send(1, piece);
        QTest::qWait(50); // so the pieces come as reads of their own
    }
    mallory.send(1, "0007"); // a state packet, cut after its length
    QTRY_VERIFY_WITH_TIMEOUT(mallory.received(1).startsWith(Hello), 5000);
    cUser* contact = me.core->getUserByI2PStreamID(-1) ? me.core->getUserByI2PStreamID(-1)
                                                       : me.core->getUserList().value(0);
    QVERIFY(contact);
    QTRY_COMPARE_WITH_TIMEOUT(contact->getOnlineState(), USERAWAY, 5000);
    QVERIFY(!mallory.received(1).contains("This is not a eepsite"));

    QVERIFY(mallory.open(2, me.destination()));
    const QByteArray name = "quarterly report for the board.pdf";
    mallory.send(2, "CHATSYSTEMFILETRANSFER\t0.1\n77\n" + name.left(9));
    mallory.send(2, name.mid(9));
    QTRY_COMPARE_WITH_TIMEOUT(me.ui.openQuestions(), 1, 5000);
    QVERIFY2(me.ui.boxes.last().informativeText.contains("FileName: " + name + "\n"),
             qPrintable(me.ui.boxes.last().informativeText));
}

QTEST_GUILESS_MAIN(tst_Shutout)
#include "tst_shutout.moc"
