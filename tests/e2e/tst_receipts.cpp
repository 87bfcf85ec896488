// Delivery receipts through the loopback bridge: between two cores on both transports, and
// against a scripted peer that speaks only the base protocol (or answers the probe and then
// misbehaves), whose every received byte is compared with the base protocol's exchanges.

#include "LoopbackFixture.h"
#include "MessageStateLetters.h"
#include "RawSamClient.h"

#include <QFile>

#include <functional>
#include <map>
#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

// Goes into the fixture's settings before an instance starts. Without it the receipt timeout is
// the 120000 ms that streamDiesBeforeReceiptSendsAgain checks.
const QString TimeoutKey = QStringLiteral("General/Waittime_for_delivery_receipt");
// Short enough to let the timeout run out within a test. Waits that must outlast it are written as
// multiples of it, so they follow when it changes.
constexpr int ShortTimeoutMs = 300;

// Puts the byte count of the body in front of it, as four hex digits that do not count themselves.
// frame("0003hi") has a body of 6 bytes and gives "00060003hi". Four digits hold bodies up to
// 65535 bytes; a longer one would get a fifth digit, because rightJustified() only pads.
QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// The history line of my newest message.
int lastLine(cUser* contact)
{
    // This index is what getMessageState() takes. It names the message only while nothing else has
    // been added to the history, so callers read it right after sending. An empty history gives
    // -1.
    return int(contact->getChatHistory().size() - 1);
}

// Returns the index of the first match, or -1. It searches the history as stored, with its markup,
// so a caller can tell similar lines apart by including a tag such as "<br>".
int lineContaining(cUser* contact, const QString& text)
{
    const QStringList history = contact->getChatHistory();
    for (int i = 0; i < history.size(); ++i)
        if (history.at(i).contains(text))
            return i;
    return -1;
}

// A peer on the bridge that speaks raw SAM, in the version the test runs. It opens one chat
// stream to a core and can accept one stream from it; it records every byte it gets.
struct ScriptedPeer
{
    quint16 port;
    bool v3;
    // Carries the session in both versions. In SAM 2.0 the payloads of all streams also come
    // through it, mixed with the replies, and pump() has to sort them.
    RawSamClient control;
    std::unique_ptr<RawSamClient> chatSocket;   // SAM 3.1
    std::unique_ptr<RawSamClient> acceptSocket; // SAM 3.1
    static constexpr qint32 ChatID = 1;
    // 0 means that no such stream has been announced yet; pump() sets it.
    qint32 incomingID = 0;                      // SAM 2.0: the stream the core opened to us
    std::map<qint32, QByteArray> received;      // SAM 2.0: payloads by stream

    // Only writes the commands; the replies are awaited in ready(), which must succeed before
    // openChat().
    ScriptedPeer(quint16 port, const QString& sam) : port(port), v3(sam != QLatin1String("2.0")), control(port)
    {
        if (v3) {
            control.write("HELLO VERSION MIN=3.1 MAX=3.1\n");
            control.write("SESSION CREATE STYLE=STREAM ID=mallory DESTINATION=TRANSIENT\n");
        } else {
            control.write("HELLO VERSION MIN=2.0 MAX=2.0\n");
            control.write("SESSION CREATE STYLE=STREAM DESTINATION=mallory DIRECTION=BOTH\n");
        }
    }

    bool ready()
    {
        // Looks for the text anywhere in the buffer, because the reply to HELLO arrives first and
        // stays there.
        return control.waitFor([&] { return control.buffer.contains("SESSION STATUS RESULT=OK"); }, 5000);
    }

    bool openChat(const QString& destination)
    {
        if (!v3) {
            // Drops the replies to the session's creation, so that the wait below sees only what
            // follows the CONNECT.
            control.buffer.clear();
            control.write("STREAM CONNECT ID=1 DESTINATION=" + destination.toLatin1() + '\n');
            const QByteArray ok = "STREAM STATUS RESULT=OK ID=1\n";
            if (!control.waitFor([&] { return control.buffer.contains(ok); }, 5000))
                return false;
            // Cuts just up to the end of the status line. Stream data may already have arrived
            // behind it, and pump() still needs that.
            control.buffer.remove(0, control.buffer.indexOf(ok) + ok.size());
            return true;
        }
        // In SAM 3.1 each stream has a socket of its own: once the status line is read, everything
        // on it is payload. That is why chatBytes() can return the buffer as it is.
        chatSocket = std::make_unique<RawSamClient>(port);
        chatSocket->write("HELLO VERSION MIN=3.1 MAX=3.1\n");
        if (!chatSocket->line().startsWith("HELLO REPLY RESULT=OK"))
            return false;
        chatSocket->write("STREAM CONNECT ID=mallory DESTINATION=" + destination.toLatin1() + " SILENT=false\n");
        return chatSocket->line().startsWith("STREAM STATUS RESULT=OK");
    }

    // SAM 3.1: streams opened to us need an ACCEPT waiting.
    bool acceptOne()
    {
        // A SAM 2.0 session made with DIRECTION=BOTH gets incoming streams announced on the
        // control connection, so there is nothing to prepare.
        if (!v3)
            return true;
        acceptSocket = std::make_unique<RawSamClient>(port);
        acceptSocket->write("HELLO VERSION MIN=3.1 MAX=3.1\n");
        if (!acceptSocket->line().startsWith("HELLO REPLY RESULT=OK"))
            return false;
        // The OK only says that the ACCEPT is waiting. The line that names the opener comes later,
        // when the core connects, and fileBytes() skips it.
        acceptSocket->write("STREAM ACCEPT ID=mallory SILENT=false\n");
        return acceptSocket->line().startsWith("STREAM STATUS RESULT=OK");
    }

    void sendChat(const QByteArray& data)
    {
        if (v3) {
            chatSocket->write(data);
            return;
        }
        // SAM 2.0 sends in pieces of at most 32768 bytes, cut without regard to frames. The huge
        // probe answer is a frame of 65008 bytes, so it is split in its middle and the core has to
        // join it again. The newline after each piece is not counted in SIZE.
        for (qsizetype at = 0; at < data.size(); at += 32768) {
            const QByteArray piece = data.mid(at, 32768);
            control.write("STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + '\n' + piece + '\n');
        }
    }

    // Needs the core's stream to be there already: an accepted socket in SAM 3.1, or an incomingID
    // that pump() has read in SAM 2.0.
    void answerFile(const QByteArray& answer)
    {
        if (v3)
            acceptSocket->write(answer);
        else
            control.write("STREAM SEND ID=" + QByteArray::number(incomingID) + " SIZE=" +
                          QByteArray::number(answer.size()) + '\n' + answer + '\n');
    }

    // Everything the core sent on the chat stream / on the stream it opened to us.
    QByteArray chatBytes()
    {
        if (v3)
            return chatSocket->buffer;
        // Payloads reach the map only through pump(), so a condition that polls this method also
        // moves the parsing along.
        pump();
        return received[ChatID];
    }

    QByteArray fileBytes()
    {
        if (v3) {
            if (!acceptSocket)
                return QByteArray();
            // The first line names the opener; the stream's bytes follow.
            const qsizetype end = acceptSocket->buffer.indexOf('\n');
            // Until the opener's line is complete nothing counts as file data, or part of a
            // destination would be compared with the expected bytes.
            return end < 0 ? QByteArray() : acceptSocket->buffer.mid(end + 1);
        }
        pump();
        // Without the check, a call before the stream exists would add an empty entry for stream 0
        // to the map.
        return incomingID ? received[incomingID] : QByteArray();
    }

    bool waitFor(const std::function<bool()>& done, int timeoutMs)
    {
        // In SAM 3.1 this dereferences chatSocket, so openChat() must have run before.
        RawSamClient& socket = v3 ? *chatSocket : control;
        if (v3 && acceptSocket) {
            // Either socket may bring the bytes; poll both.
            QElapsedTimer t;
            t.start();
            while (!done() && t.elapsed() < timeoutMs)
                QTest::qWait(10);
            // Asks once more after the time is up, so bytes that came during the last 10 ms still
            // count.
            return done();
        }
        return socket.waitFor(done, timeoutMs);
    }

    // SAM 2.0: cuts the control connection's replies; payloads go to their stream.
    void pump()
    {
        // A reference, so what is parsed is removed from the client's own buffer and what is
        // incomplete stays there for the next call.
        QByteArray& b = control.buffer;
        for (;;) {
            const qsizetype end = b.indexOf('\n');
            if (end < 0)
                return;
            const QByteArray line = b.left(end);
            static const QByteArray receivedPrefix = "STREAM RECEIVED ID=";
            if (line.startsWith(receivedPrefix)) {
                const QList<QByteArray> words = line.split(' ');
                // For "STREAM RECEIVED ID=1 SIZE=8" the words at 2 and 3 are "ID=1" and "SIZE=8";
                // cutting 3 and 5 characters leaves the numbers 1 and 8.
                const qint32 id = words.value(2).mid(3).toInt();
                const qsizetype size = words.value(3).mid(5).toLongLong();
                // The payload has not fully arrived. The header stays in the buffer too, and the
                // next call parses both again from the start.
                if (b.size() < end + 1 + size)
                    return;
                received[id] += b.mid(end + 1, size);
                // Removes the payload by its size and not up to a newline, since it may contain
                // newlines itself, as "CHATSYSTEM\t0.2\n" does.
                b.remove(0, end + 1 + size);
                continue;
            }
            // The core has opened a stream to this peer; its ID is what fileBytes() and
            // answerFile() use from here on.
            if (line.startsWith("STREAM CONNECTED "))
                incomingID = line.mid(line.indexOf(" ID=") + 4).toInt();
            // Other replies, such as the status of a SEND, are dropped unread.
            b.remove(0, end + 1);
        }
    }
};

} // namespace

// The first four tests run between two cores, once for each row of addBridgeRows(), which supplies
// the columns behaviour and samVersion. The last two put one core against a ScriptedPeer and bring
// their own rows.
class tst_Receipts : public QObject
{
    Q_OBJECT


private slots:
    void deliveredAfterRoundTrip_data() { addBridgeRows(); }
    void deliveredAfterRoundTrip();
    void queuedSentDeliveredAcrossOffline_data() { addBridgeRows(); }
    void queuedSentDeliveredAcrossOffline();
    void streamDiesBeforeReceiptSendsAgain_data() { addBridgeRows(); }
    void streamDiesBeforeReceiptSendsAgain();
    void utf8FileNameBetweenCores_data() { addBridgeRows(); }
    void utf8FileNameBetweenCores();

    void basePeerGetsTheBaseProtocol_data();
    void basePeerGetsTheBaseProtocol();
    void peerThatAnswersAndNeverAcknowledges_data();
    void peerThatAnswersAndNeverAcknowledges();
};

void tst_Receipts::deliveredAfterRoundTrip()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    // A failed check inside startChat() only leaves that function, so the test has to stop here
    // itself before it uses the pair.
    if (QTest::currentTestFailed())
        return;

    QString seen;
    QObject guard; // goes before `seen`
    // Connected before the message is sent, because the change to Sent comes during the send. With
    // the guard as context the connection ends before the string it writes to is destroyed, even
    // if the fixture's teardown changes states again.
    connect(c.bobAtAlice, &cUser::messageStateChanged, &guard,
            [&](int, MessageState state) { seen += QLatin1Char(letter(state)); });
    c.bobAtAlice->sendChatMessage(QStringLiteral("are you there?"));
    const int line = lastLine(c.bobAtAlice);
    QTRY_COMPARE_WITH_TIMEOUT(c.bobAtAlice->getMessageState(line), MessageState::Delivered, 5000);
    // Sent, then Delivered, each once: the message was never queued, since the chat was already
    // open.
    QCOMPARE(seen, QStringLiteral("SD"));
    QVERIFY(lineContaining(c.aliceAtBob, QStringLiteral("are you there?")) >= 0);

    // And the other way, on the same stream with its own numbers.
    c.aliceAtBob->sendChatMessage(QStringLiteral("yes"));
    QTRY_COMPARE_WITH_TIMEOUT(c.aliceAtBob->getMessageState(lastLine(c.aliceAtBob)), MessageState::Delivered, 5000);
    QVERIFY(c.alice->ui.boxes.isEmpty());
    QVERIFY(c.bob->ui.boxes.isEmpty());
}

void tst_Receipts::queuedSentDeliveredAcrossOffline()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    Instance& bob = *c.bob;
    cUser* bobAtAlice = c.bobAtAlice;

    bob.core->setOnlineStatus(USEROFFLINE);
    // Waits only for the reported state, not for the stream's end. The message below must be
    // queued even if the stream is still open, and must stay queued once it has closed.
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getOnlineState(), USEROFFLINE, 3000);
    QString seen;
    QObject guard; // goes before `seen`
    connect(bobAtAlice, &cUser::messageStateChanged, &guard,
            [&](int, MessageState state) { seen += QLatin1Char(letter(state)); });
    bobAtAlice->sendChatMessage(QStringLiteral("while you were away"));
    const int line = lastLine(bobAtAlice);
    QCOMPARE(bobAtAlice->getMessageState(line), MessageState::Queued);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 3000);
    QCOMPARE(bobAtAlice->getMessageState(line), MessageState::Queued);

    bob.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bob.core->getOnlineStatus(), USERONLINE, 5000);
    // Has alice look for her contacts now, so that the wait below does not depend on when her
    // connect thread would next do so.
    alice.core->getUserConnectThread()->update();
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getMessageState(line), MessageState::Delivered, 5000);
    // The whole path of the message. A second send or a return to the queue would add letters
    // here.
    QCOMPARE(seen, QStringLiteral("QSD"));
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob && lineContaining(aliceAtBob, QStringLiteral("while you were away")) >= 0);
    QVERIFY(alice.ui.boxes.isEmpty());
}

// Between two cores a message has an identity: the stream's end puts it back in the queue,
// and the next stream carries it without a click.
void tst_Receipts::streamDiesBeforeReceiptSendsAgain()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    Instance& alice = *c.alice;
    Instance& bob = *c.bob;
    cUser* bobAtAlice = c.bobAtAlice;
    // All waits in this test end after 5 seconds or less, far below this timeout, so it cannot be
    // what changes a state.
    QCOMPARE(bobAtAlice->getReceiptTimeout(), 120000); // the verdict below comes from the stream

    // Bob's side goes away before the event loop has carried the message anywhere.
    bobAtAlice->sendChatMessage(QStringLiteral("into the void"));
    const int line = lastLine(bobAtAlice);
    QCOMPARE(bobAtAlice->getMessageState(line), MessageState::Sent);
    bob.core->setOnlineStatus(USEROFFLINE);
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 5000);
    // Back to Queued rather than NotConfirmed: the sender holds the message for the next stream,
    // which is why resendMessage() refuses it.
    QCOMPARE(bobAtAlice->getMessageState(line), MessageState::Queued);
    QVERIFY(!bobAtAlice->resendMessage(line)); // nothing for the user to do
    // The first attempt must not have reached bob, or the delivery checked at the end would prove
    // nothing about the second one.
    QVERIFY(lineContaining(c.aliceAtBob, QStringLiteral("into the void")) < 0);
    const QStringList historyBefore = bobAtAlice->getChatHistory();

    bob.core->setOnlineStatus(USERTRYTOCONNECT);
    QTRY_COMPARE_WITH_TIMEOUT(bob.core->getOnlineStatus(), USERONLINE, 5000);
    alice.core->getUserConnectThread()->update();
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getMessageState(line), MessageState::Delivered, 5000);
    // The second sending reuses the line of the first. A new line for the same message, or a
    // notice about it, would make the histories differ.
    QCOMPARE(bobAtAlice->getChatHistory(), historyBefore);
    cUser* aliceAtBob = bob.core->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob && lineContaining(aliceAtBob, QStringLiteral("into the void")) >= 0);
    QVERIFY(alice.ui.boxes.isEmpty());
}

void tst_Receipts::utf8FileNameBetweenCores()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    LoopbackFixture f(behaviour, samVersion);
    LoopbackFixture::ChatPair c;
    f.startChat(c);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(c.bobAtAlice->getPeerFeatures().has(cPeerFeatures::Utf8FileNames), 3000);

    const QString path = c.alice->dir.file(QStringLiteral("Отчёт.pdf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();
    // Keeps the question about the file open, so that it can be counted and its text read before
    // the test answers it.
    c.bob->ui.autoAnswer = false;
    c.alice->core->addNewFileSend(path, c.bob->destination());
    QTRY_COMPARE_WITH_TIMEOUT(c.bob->ui.openQuestions(), 1, 5000);
    QVERIFY2(c.bob->ui.boxes.last().informativeText.contains(QStringLiteral("FileName: Отчёт.pdf\n")),
             qPrintable(c.bob->ui.boxes.last().informativeText));
    c.bob->ui.answer(cUserInterface::No);
}

void tst_Receipts::basePeerGetsTheBaseProtocol_data()
{
    QTest::addColumn<QString>("sam");
    QTest::addColumn<QByteArray>("probeAnswer"); // sent right after our probe; empty: none

    // The body has 65004 bytes, fdec in hex, which is close to the most that four digits can
    // express. It is a well-formed frame whose content is no usable feature list.
    const QByteArray huge = frame("0100" + QByteArray(65000, 'r'));
    for (const char* sam : {"2.0", "3.1"}) {
        QTest::addRow("sam %s, no answer", sam) << QString::fromLatin1(sam) << QByteArray();
        QTest::addRow("sam %s, garbage answer", sam) << QString::fromLatin1(sam) << frame("0100receipts please");
        QTest::addRow("sam %s, huge answer", sam) << QString::fromLatin1(sam) << huge;
    }
}

// A peer that never answers the probe with a usable list gets, after the probe, exactly the
// bytes of the base protocol, step by step; its messages stop at "sent"; nothing else shows.
void tst_Receipts::basePeerGetsTheBaseProtocol()
{
    QFETCH(QString, sam);
    QFETCH(QByteArray, probeAnswer);

    LoopbackFixture f(Behaviour::Router, sam);
    // Has to be set before startOnline(), as the instance is created there.
    f.settings.insert(TimeoutKey, ShortTimeoutMs);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    ScriptedPeer peer(f.bridge->port(), sam);
    QVERIFY(peer.ready());
    QVERIFY(peer.openChat(alice.destination()));

    // Null until the first step has made the contact. The steps capture it by reference, so they
    // see the value that the loop below assigns.
    cUser* mallory = nullptr;
    const QString report = QStringLiteral("Отчёт.pdf");
    const QString reportPath = alice.dir.file(report);
    {
        QFile file(reportPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("12345");
    }

    // One exchange: an action and the exact bytes it must cause. An empty expectation is a check
    // too, that the core stays silent.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        QByteArray onChat; // exactly what alice's core sends on the chat stream in answer
        QByteArray onFile; // ... and on a file stream it opens
    };
    // The order matters, since each step starts from the state the last one left: the message
    // typed while the peer is offline is the one that goes out when it comes back.
    std::vector<Step> exchanges = {
        {"peer identifies", [&] { peer.sendChat("CHATSYSTEM\t0.2\n"); },
         "CHATSYSTEM\t0.2\n"
         "00041100" // the one probe
         "00041002" "00041001" "00041003",
         {}},
        {"peer answers (or not) and reports online",
         [&] { peer.sendChat(probeAnswer + frame("0002Other client") + frame("00011.0") + frame("0004")); }, {}, {}},
        {"peer asks name, version, state", [&] { peer.sendChat("000410020004100100041003"); },
         "00140002Palaver-Kit (QT)" "000e00010.2.9 Beta" "00040004", {}},
        {"user sends a message", [&] { mallory->sendChatMessage(QStringLiteral("hello <b>you</b>")); },
         frame("0003hello <b>you</b>"), {}},
        {"peer pings", [&] { peer.sendChat("00041000"); }, "00040000", {}},
        {"peer sends a message: no receipt", [&] { peer.sendChat(frame("0003hi")); }, {}, {}},
        {"user is away", [&] { alice.core->setOnlineStatus(USERAWAY); }, "00040007", {}},
        {"peer goes offline, user types", [&] {
             peer.sendChat(frame("0005"));
             // The core must have taken in the "0005" before the message is typed, or it would be
             // sent instead of queued. A timeout here leaves only the lambda, so the loop checks
             // for a failed test after each action.
             QTRY_COMPARE_WITH_TIMEOUT(mallory->getOnlineState(), USEROFFLINE, 3000);
             mallory->sendChatMessage(QStringLiteral("queued"));
         },
         {}, {}},
        {"peer comes back: the queue goes out", [&] { peer.sendChat(frame("0006")); }, frame("0003queued"), {}},
        {"user offers a file named outside Latin-1", [&] {
             // The ACCEPT must be waiting before the file is offered, because in SAM 3.1 the
             // core's stream needs it. The expected header has the file's size, 5 bytes, and one
             // question mark for each of the five Cyrillic letters.
             QVERIFY(peer.acceptOne());
             alice.core->addNewFileSend(reportPath, mallory->getI2PDestination());
         },
         {}, "CHATSYSTEMFILETRANSFER\t0.1\n5\n?????.pdf"},
    };
    // Comes last because it ends the chat stream that the other steps use.
    exchanges.push_back({"user goes offline", [&] { alice.core->setOnlineStatus(USEROFFLINE); }, "00040005", {}});

    // Offsets of what earlier steps have already accounted for. The peer's records only grow, so
    // each step compares just the part behind them.
    qsizetype chatSeen = 0;
    qsizetype fileSeen = 0;
    for (const Step& step : exchanges) {
        step.act();
        if (QTest::currentTestFailed())
            return;
        if (!mallory) {
            QTRY_COMPARE_WITH_TIMEOUT(alice.core->getUserList().size(), 1, 3000);
            mallory = alice.core->getUserList().first();
        }
        const qsizetype chatWanted = chatSeen + step.onChat.size();
        const qsizetype fileWanted = fileSeen + step.onFile.size();
        // Reaching the wanted size is enough here. Surplus bytes do not hold up the wait but show
        // in the exact comparison after the pause.
        auto arrived = [&] { return peer.chatBytes().size() >= chatWanted && peer.fileBytes().size() >= fileWanted; };
        QVERIFY2(peer.waitFor(arrived, 5000),
                 qPrintable(QString::fromLatin1(step.what) + QStringLiteral(": chat ") +
                            QString::fromLatin1(peer.chatBytes().mid(chatSeen).toPercentEncoding()) +
                            QStringLiteral(" file ") + QString::fromLatin1(peer.fileBytes().mid(fileSeen))));
        QTest::qWait(150); // and nothing more
        QCOMPARE(peer.chatBytes().mid(chatSeen), step.onChat);
        QCOMPARE(peer.fileBytes().mid(fileSeen), step.onFile);
        chatSeen = chatWanted;
        fileSeen = fileWanted;
        // In SAM 2.0 this relies on the wait above, whose calls of fileBytes() have set
        // incomingID.
        if (step.onFile.size() > 0)
            peer.answerFile("1");
    }

    // Well past the receipt timeout, and after the stream's end: still "sent", no box.
    QTest::qWait(ShortTimeoutMs * 2);
    const int sentLine = lineContaining(mallory, QStringLiteral("hello <b>you</b>"));
    QVERIFY(sentLine >= 0);
    QCOMPARE(mallory->getMessageState(sentLine), MessageState::Sent);
    // The text around the word ties the match to the message line itself, as other history lines
    // could mention "queued" as well.
    const int queuedLine = lineContaining(mallory, QStringLiteral("): queued<br>"));
    QCOMPARE(mallory->getMessageState(queuedLine), MessageState::Sent);
    // A message that stopped at Sent is not offered for resending: this peer never promised
    // receipts, so their absence says nothing.
    QVERIFY(!mallory->resendMessage(sentLine));
    QVERIFY(mallory->getPeerFeatures().isEmpty());
    QVERIFY(alice.ui.boxes.isEmpty());
}

void tst_Receipts::peerThatAnswersAndNeverAcknowledges_data()
{
    QTest::addColumn<QString>("sam");
    QTest::newRow("sam 2.0") << QStringLiteral("2.0");
    QTest::newRow("sam 3.1") << QStringLiteral("3.1");
}

// The peer announces receipts, then acknowledges nothing, or only what was never sent, or the
// same number twice: lines go "not confirmed" in time, never "delivered" by mistake.
void tst_Receipts::peerThatAnswersAndNeverAcknowledges()
{
    QFETCH(QString, sam);

    LoopbackFixture f(Behaviour::Router, sam);
    f.settings.insert(TimeoutKey, ShortTimeoutMs);
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    ScriptedPeer peer(f.bridge->port(), sam);
    QVERIFY(peer.ready());
    QVERIFY(peer.openChat(alice.destination()));
    // All in one write, with the feature list ahead of the "0004" that reports the peer online.
    // The features are therefore known by the time the contact is reachable, and can be checked
    // without a wait of their own.
    peer.sendChat("CHATSYSTEM\t0.2\n" + frame("01001 receipts") + frame("0004"));
    QTRY_COMPARE_WITH_TIMEOUT(alice.core->getUserList().size(), 1, 3000);
    cUser* mallory = alice.core->getUserList().first();
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackFixture::reachable(mallory), 3000);
    QVERIFY(mallory->getPeerFeatures().has(cPeerFeatures::Receipts));
    const QByteArray opening = "CHATSYSTEM\t0.2\n00041100000410020004100100041003";
    // The core's whole opening must be in before its size is taken, or its remaining bytes would
    // be counted as part of the messages.
    QVERIFY(peer.waitFor([&] { return peer.chatBytes().startsWith(opening); }, 3000));
    const qsizetype before = peer.chatBytes().size();

    mallory->sendChatMessage(QStringLiteral("one"));
    const int first = lastLine(mallory);
    mallory->sendChatMessage(QStringLiteral("two"));
    const int second = lastLine(mallory);
    // With a peer that announced receipts, each message is preceded by a frame with its number,
    // and numbering starts at 1. "000501011" is length 5, code 0101 and number 1.
    const QByteArray numbered = "000501011" + frame("0003one") + "000501012" + frame("0003two");
    QVERIFY(peer.waitFor([&] { return peer.chatBytes().size() >= before + numbered.size(); }, 3000));
    QCOMPARE(peer.chatBytes().mid(before), numbered);

    // Receipts for numbers never sent, garbage, and "2" twice before the timeout ends.
    peer.sendChat(frame("01027") + frame("01020") + frame("0102x") + frame("01022") + frame("01022"));
    // Only the receipt "01022" matches a message that was sent. The one for 7, the one for 0 and
    // the unreadable one change nothing.
    QTRY_COMPARE_WITH_TIMEOUT(mallory->getMessageState(second), MessageState::Delivered, 3000);
    // A receipt covers just its own number: confirming 2 does not confirm 1, which runs into the
    // timeout after 300 ms. The wait allows five times that.
    QTRY_COMPARE_WITH_TIMEOUT(mallory->getMessageState(first), MessageState::NotConfirmed, ShortTimeoutMs * 5);
    // Checked again once the first message has timed out: neither the repeated receipt nor the
    // timeout has moved the second one from Delivered.
    QCOMPARE(mallory->getMessageState(second), MessageState::Delivered);
    QVERIFY(alice.ui.boxes.isEmpty());
}

QTEST_MAIN(tst_Receipts)
#include "tst_receipts.moc"
