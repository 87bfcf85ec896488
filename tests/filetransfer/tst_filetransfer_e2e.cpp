/*
 * Runs whole file transfers between two real cores joined by a loopback SAM bridge, and checks
 * both the bytes on disk and what each side reports. A test builds a Pair, which starts the bridge
 * first and then one core per peer. It then offers a random file, with the receiver's answers
 * queued beforehand. Control passes through signals and the event loop, so outcomes are mostly
 * awaited with the QTRY macros rather than read at once. The tests then steer the bridge, or abort
 * or destroy one side, to cover refusal, back-pressure, stalls and early ends over SAM 2.0 and
 * 3.1.
 */
#include "Destinations.h"
#include "FakeUserInterface.h"
#include "RandomFile.h"
#include "TestAppDir.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"
#include "protocol/cUser.h"
#include "sam/cDebugMessageManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;
// Needed so that the enum can travel in a QVariant, which is how addColumn and QFETCH store test
// data.
Q_DECLARE_METATYPE(SamLoopbackBridge::Behaviour)

namespace {

// One end of a transfer. The core is built from the folder's path and the interface, so both are
// declared before it and outlive it.
struct Peer
{
    TestAppDir dir;
    FakeUserInterface ui;
    std::unique_ptr<cCore> core;
    // Filled from the core's debug messages by the lambda in Pair::start().
    QStringList replies;  // BUFFER_FULL / READY_TO_SEND lines this core saw
    QStringList refusals; // sends the bridge refused
};

// Two real cores, alice (sending) and bob (receiving), on one loopback bridge.
struct Pair
{
    // Declared before the peers, so it is destroyed after both cores. routerGoesAway() resets it
    // early on purpose.
    std::unique_ptr<SamLoopbackBridge> bridge;
    Peer alice;
    Peer bob;

    // samVersion picks the transport; the bridge's 2.0 behaviour matters only for "2.0".
    // readDelayMs > 0: the bridge reads a stream's socket (3.1) or the control connection (2.0)
    // only that often, readSize bytes at a time, as a real bridge does.
    Pair(Behaviour behaviour, qint64 sendWindow, const QString& samVersion, int readDelayMs = 0,
         int readSize = 65536)
        : samVersion(samVersion)
    {
        SamLoopbackBridge::Options options;
        options.behaviour = behaviour;
        options.sendWindow = sendWindow;
        options.streamReadDelayMs = readDelayMs;
        options.streamReadSize = readSize;
        options.closeNoticeDelayMs = 300;
        options.unreachableDelayMs = 200;
        options.helloTimeoutMs = 0;
        options.commandTimeoutMs = 0;
        bridge = std::make_unique<SamLoopbackBridge>(options);
        // The bridge must be started before the cores, because start() writes its port into each
        // peer's settings.
        QVERIFY2(bridge->start(), qPrintable(bridge->errorString()));
        start(alice, "alice");
        start(bob, "bob");
    }

    QString samVersion;

    // Writes the settings first, since the core is created on that folder, then spins the event
    // loop until the core has its own destination. Without that wait, offer() and addNewUser()
    // could be handed an empty address.
    void start(Peer& p, const char* name)
    {
        p.dir.setValue("Network/SamPort", bridge->port());
        p.dir.setValue("Network/SamVersion", samVersion);
        p.dir.setValue("Network/Destination", name);
        // No rate cap by default. Tests that want a slower sender overwrite this value before they
        // make the offer.
        p.dir.setValue("Network/FileSendRateLimit", 0);
        p.dir.setValue("General/Debug_Max_Message_count", 10);
        p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
        // Listens from right after construction, so the replies of a later transfer are caught as
        // they are announced, whatever the core keeps of its messages.
        QObject::connect(p.core->getDebugMessageManager(), &cDebugMessageManager::newDebugMessage,
                         [&p](const QString& line) {
                             if (line.contains("BUFFER_FULL") || line.contains("READY_TO_SEND"))
                                 p.replies.append(line);
                             // Both parts must be in the same line, so a failure of some other
                             // command does not count as a refused send.
                             if (line.contains("STREAM SEND") && line.contains("RESULT=FAILED"))
                                 p.refusals.append(line);
                         });
        // The destination arrives asynchronously through the bridge, hence a polled wait of up to
        // 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!p.core->getOwnDestination().isEmpty(), 10000);
    }

    // bob's receiver, watched from the moment it accepts: a fast transfer may finish and
    // release it before the test looks again.
    QPointer<cFileTransferRecive> recive;
    // Null until bob's receive window opens, so tests wait for this pointer or for recive before
    // they dereference a spy. The spies keep their counts after the receiver is gone, while the
    // QPointer turns null.
    std::unique_ptr<QSignalSpy> reciveFinished;
    std::unique_ptr<QSignalSpy> reciveAborted;

    // alice offers `path` to bob; bob accepts and saves to `target` (empty: refuses).
    cFileTransferSend* offer(const QString& path, const QString& target)
    {
        // Set before the offer goes out, so that the spies are attached as soon as the receiver is
        // shown and no early signal is missed.
        bob.ui.onReciveWindow = [this](cFileTransferRecive* transfer) {
            recive = transfer;
            reciveFinished = std::make_unique<QSignalSpy>(transfer, &cFileTransferRecive::event_FileRecivedFinishedOK);
            reciveAborted = std::make_unique<QSignalSpy>(transfer, &cFileTransferRecive::event_FileReciveAbort);
        };
        // Answers are queued ahead, because bob's core asks while the event loop runs and the test
        // cannot step in then.
        bob.ui.boxAnswers.enqueue(target.isEmpty() ? cUserInterface::No : cUserInterface::Yes);
        // A refusal queues no save path, so none is left over in the queue.
        if (!target.isEmpty())
            bob.ui.saveAnswers.enqueue(target);
        // The new send is picked up straight after this call, which relies on the send window
        // being registered before addNewFileSend() returns.
        alice.core->addNewFileSend(path, bob.core->getOwnDestination());
        return alice.ui.sendWindows.last();
    }
};

} // namespace

// A slot with a _data partner runs once per row, with a fresh Pair each time, so no state carries
// over between rows.
class tst_FileTransferE2E : public QObject
{
    Q_OBJECT

    static void transports();

private slots:
    void arrivesIntact_data();
    void arrivesIntact();
    void refusedOffer_data() { transports(); }
    void refusedOffer();
    void windowOverSlowReads_data();
    void windowOverSlowReads();
    void stalledBridge_data();
    void stalledBridge();
    // Has no data rows: it runs over SAM 3.1, where the file and the chat have a socket each and
    // one can stall alone.
    void chatsGoOnWhileAFileStalls();
    void endedEarly_data();
    void endedEarly();
    void routerGoesAway_data() { transports(); }
    void routerGoesAway();
    void chatsTellTheTransfer_data();
    void chatsTellTheTransfer();
};

namespace {
// One row of the transport table. The name becomes the test row's tag, alone or as its first part.
struct Transport
{
    const char* name;
    Behaviour behaviour;
    const char* samVersion;
};
// SAM 2.0 against both bridge behaviours, and SAM 3.1 (a socket per stream).
const Transport Transports[] = {{"2.0 router", Behaviour::Router, "2.0"},
                                {"2.0 documented", Behaviour::Documented, "2.0"},
                                {"3.1", Behaviour::Router, "3.1"}};
} // namespace

// Shared by the tests that need nothing but the transport. Column names and types must match the
// QFETCH calls in those tests.
void tst_FileTransferE2E::transports()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    for (const Transport& t : Transports)
        QTest::newRow(t.name) << t.behaviour << QString::fromLatin1(t.samVersion);
}

void tst_FileTransferE2E::arrivesIntact_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    // A window of 1000 bytes is less than one piece, so the documented bridge has to report
    // BUFFER_FULL, which arrivesIntact() checks for.
    QTest::addColumn<qint64>("sendWindow");
    QTest::newRow("2.0 router, no send replies") << Behaviour::Router << QStringLiteral("2.0") << qint64(32768);
    QTest::newRow("2.0 documented, window smaller than a piece")
        << Behaviour::Documented << QStringLiteral("2.0") << qint64(1000);
    QTest::newRow("3.1, back-pressure through the stream socket")
        << Behaviour::Router << QStringLiteral("3.1") << qint64(32768);
}

// Compares size and hash at the target, then checks that the partial file is gone and both cores
// are idle again.
void tst_FileTransferE2E::arrivesIntact()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(qint64, sendWindow);
    Pair p(behaviour, sendWindow, samVersion);
    const QString source = p.alice.dir.file("source.bin");
    const QString target = p.bob.dir.file("received.bin");
    // 3146505 bytes, an odd number, so no even piece size divides it and the transfer must end on
    // a short piece.
    const qint64 size = 3 * 1024 * 1024 + 777;
    const QByteArray hash = writeRandomFile(source, size);

    cFileTransferSend* send = p.offer(source, target);
    QSignalSpy sent(send, &cFileTransferSend::event_FileTransferFinishedOK);
    // Waits for the spy to exist before the next line dereferences it; it is created when bob's
    // receive window opens.
    QTRY_VERIFY_WITH_TIMEOUT(p.reciveFinished, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(p.reciveFinished->size(), 1, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 10000);
    QCOMPARE(QFileInfo(target).size(), size);
    QCOMPARE(sha256Of(target), hash);
    QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
    // Polled, because a core may let go of its transfer slightly later than the finished signal.
    QTRY_VERIFY_WITH_TIMEOUT(!p.alice.core->isFileTransferActive() && !p.bob.core->isFileTransferActive(), 5000);
    if (behaviour == Behaviour::Documented && samVersion == QLatin1String("2.0"))
        QVERIFY2(!p.alice.replies.isEmpty(), "the small window should have filled at least once");
    // Comparing with an empty list rather than checking isEmpty() makes a failure print list
    // contents.
    QCOMPARE(p.alice.refusals, QStringList());
}

// An empty target makes offer() queue a No. The sender must hear of it through
// event_FileTransferAccepted carrying false, and neither core may keep a transfer.
void tst_FileTransferE2E::refusedOffer()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    Pair p(behaviour, 32768, samVersion);
    const QString source = p.alice.dir.file("source.bin");
    writeRandomFile(source, 5000);
    cFileTransferSend* send = p.offer(source, QString());
    QSignalSpy accepted(send, &cFileTransferSend::event_FileTransferAccepted);
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 10000);
    QCOMPARE(accepted.first().first().toBool(), false);
    QVERIFY(!p.alice.core->isFileTransferActive());
    QVERIFY(!p.bob.core->isFileTransferActive());
    // Bob was asked exactly once, and no further box followed his refusal.
    QCOMPARE(p.bob.ui.boxes.size(), 1);
}

namespace {
// The most a send keeps unsent, plus what a SAM 2.0 command line adds around it.
constexpr qint64 WindowLimit = cFileTransferSend::WindowBytes + cFileTransferSend::WindowPieceSize + 4096;
} // namespace

// The documented 2.0 behaviour is left out: its send replies set the pace there, so the window
// would not be what limits the sender.
void tst_FileTransferE2E::windowOverSlowReads_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::newRow("2.0 router, no send replies") << Behaviour::Router << QStringLiteral("2.0");
    QTest::newRow("3.1") << Behaviour::Router << QStringLiteral("3.1");
}

// Checks that a sender facing a slow bridge keeps a bounded amount unsent and reports progress as
// the bytes leave.
void tst_FileTransferE2E::windowOverSlowReads()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    // 16 KiB per millisecond at the most: the window, not the bridge, is what is tested.
    Pair p(behaviour, 32768, samVersion, 1, 16 * 1024);
    const QString source = p.alice.dir.file("source.bin");
    const QString target = p.bob.dir.file("received.bin");
    const qint64 size = 3 * 1024 * 1024 + 4321;
    const QByteArray hash = writeRandomFile(source, size);

    cFileTransferSend* send = p.offer(source, target);
    QSignalSpy sent(send, &cFileTransferSend::event_FileTransferFinishedOK);
    QList<quint64> progress;
    qint64 peakUnsent = 0;
    cCore* alice = p.alice.core.get();
    // Samples the unsent bytes at each progress step, the moment when the sender may just have
    // topped up its window.
    connect(send, &cFileTransferSend::event_allreadySendedSizeChanged, this, [&](quint64 value) {
        progress.append(value);
        peakUnsent = qMax(peakUnsent, alice->pendingSendBytes());
    });
    QTRY_VERIFY_WITH_TIMEOUT(p.reciveFinished, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(p.reciveFinished->size(), 1, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 10000);
    QCOMPARE(sha256Of(target), hash);
    // Equal neighbours pass; a count that goes backwards fails.
    QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
    QCOMPARE(progress.last(), quint64(size));
    QVERIFY2(peakUnsent <= WindowLimit, qPrintable(QString::number(peakUnsent)));
    // Progress came in many steps, as the bytes left, not in one jump at the end.
    QVERIFY(progress.size() > 10);
}

void tst_FileTransferE2E::stalledBridge_data()
{
    transports();
}

// A bridge that stops reading must leave the send waiting, neither ended nor failed, until the
// user aborts it.
void tst_FileTransferE2E::stalledBridge()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    Pair p(behaviour, 32768, samVersion, 1, 16 * 1024);
    const QString source = p.alice.dir.file("source.bin");
    const QString target = p.bob.dir.file("received.bin");
    // At no more than 16 KiB per read, 32 MiB needs at least 2048 reads a millisecond apart, so
    // the send is still midway when the stall begins.
    writeRandomFile(source, 32 * 1024 * 1024);

    QPointer<cFileTransferSend> send = p.offer(source, target);
    // Waits for real data to have arrived, so the stall hits a running transfer and not its
    // opening. The null check covers a receiver that is already released.
    QTRY_VERIFY_WITH_TIMEOUT(p.recive && p.recive->getAllreadyRecivedSize() >= 64 * 1024, 30000);
    // From its next read on, the bridge reads once more, then not again within the test.
    p.bridge->setStreamReadDelay(600000);
    QSignalSpy finished(send.data(), &cFileTransferSend::event_FileTransferFinishedOK);
    QSignalSpy aborted(send.data(), &cFileTransferSend::event_FileTransferAborted);
    QSignalSpy error(send.data(), &cFileTransferSend::event_FileTransferError);
    qint64 peakUnsent = 0;
    // A stalled send gives no progress signals, so a timer samples the buffer instead. It fires
    // while qWait() below runs the event loop.
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] { peakUnsent = qMax(peakUnsent, p.alice.core->pendingSendBytes()); });
    sampler.start(5);
    QTest::qWait(2500);

    // It waits: nothing ended, memory stays bounded by the window.
    QVERIFY(p.alice.core->isFileTransferActive());
    QCOMPARE(finished.size() + aborted.size() + error.size(), 0);
    QVERIFY2(peakUnsent <= WindowLimit, qPrintable(QString::number(peakUnsent)));
    QVERIFY(send->getAllreadySendedSize() < quint64(32 * 1024 * 1024));

    // The user gives up: the send ends at once on this side.
    send->abbortFileSend();
    // Checked without waiting: the abort has to take effect inside the call, even though the
    // bridge is not reading.
    QVERIFY(!p.alice.core->isFileTransferActive());
    QCOMPARE(finished.size(), 0);
}

// A file stream that is stuck must not hold up chat messages between the same two peers.
void tst_FileTransferE2E::chatsGoOnWhileAFileStalls()
{
    Pair p(Behaviour::Router, 32768, QStringLiteral("3.1"));
    QVERIFY(p.alice.core->addNewUser(QStringLiteral("Bob"), p.bob.core->getOwnDestination()));
    cUser* bobAtAlice = p.alice.core->getUserByI2PDestination(p.bob.core->getOwnDestination());
    p.alice.core->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(bobAtAlice->getConnectionStatus() == ONLINE, 5000);
    // Bob never added alice by hand. Her entry on his side is expected to come with her
    // connection, so it is looked up after alice sees him online.
    cUser* aliceAtBob = p.bob.core->getUserByI2PDestination(p.alice.core->getOwnDestination());
    QTRY_VERIFY_WITH_TIMEOUT(aliceAtBob && aliceAtBob->getConnectionStatus() == ONLINE, 5000);

    // The router stops passing on any stream past its first MiB: the file's, not the chat's.
    p.bridge->setStreamStallAfter(1024 * 1024);
    const QString source = p.alice.dir.file("source.bin");
    writeRandomFile(source, 32 * 1024 * 1024);
    QPointer<cFileTransferSend> send = p.offer(source, p.bob.dir.file("received.bin"));
    // Half of the 1 MiB stall mark, so this point is reached before the stream stops.
    QTRY_VERIFY_WITH_TIMEOUT(p.recive && p.recive->getAllreadyRecivedSize() >= 512 * 1024, 10000);
    // Lets bytes already under way arrive. The count taken afterwards must then hold still for 300
    // ms, which shows that the stream has stalled.
    QTest::qWait(500);
    const quint64 before = p.recive->getAllreadyRecivedSize();
    QTest::qWait(300);
    QCOMPARE(p.recive->getAllreadyRecivedSize(), before);
    // Twice the stall mark leaves slack for what passes around it, yet is far below the 32 MiB
    // offered.
    QVERIFY(before < 2 * 1024 * 1024);
    QVERIFY(p.alice.core->pendingSendBytes() <= WindowLimit);

    bobAtAlice->sendChatMessage(QStringLiteral("still here"));
    QTRY_VERIFY_WITH_TIMEOUT(!aliceAtBob->getChatHistory().isEmpty() &&
                                 aliceAtBob->getChatHistory().last().endsWith(QStringLiteral("still here<br>")),
                             3000);
    // The file is still active and has not moved, so the message got through during the stall and
    // not after it.
    QVERIFY(p.alice.core->isFileTransferActive());
    QCOMPARE(p.recive->getAllreadyRecivedSize(), before);
    send->abbortFileSend();
}

void tst_FileTransferE2E::endedEarly_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    // Compared literally in endedEarly(), where anything other than the two abort texts takes the
    // branch that destroys alice's core.
    QTest::addColumn<QString>("how");
    // Three transports times three endings give nine rows, such as "3.1, sender quits".
    for (const Transport& t : Transports)
        for (const char* how : {"sender aborts", "receiver aborts", "sender quits"})
            QTest::newRow(QByteArray(t.name) + ", " + how)
                << t.behaviour << QString::fromLatin1(t.samVersion) << QString::fromLatin1(how);
}

// Ends a transfer midway in one of three ways and checks that the other side notices and that bob
// keeps neither the target nor the partial file.
void tst_FileTransferE2E::endedEarly()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(QString, how);
    // Slow reads keep an uncapped window midway long enough to end it there.
    Pair p(behaviour, 32768, samVersion, 1, 16 * 1024);
    const QString source = p.alice.dir.file("source.bin");
    const QString target = p.bob.dir.file("received.bin");
    // Large enough that an uncapped sender is still midway when the test ends it.
    const qint64 size = (samVersion == QLatin1String("2.0") ? 8 : 48) * 1024 * 1024;
    writeRandomFile(source, size);
    // Slow the sender down so there is time to end it midway (only a silent bridge is capped).
    p.alice.dir.setValue("Network/FileSendRateLimit", 512);

    QPointer<cFileTransferSend> send = p.offer(source, target);
    QSignalSpy senderAborted(send.data(), &cFileTransferSend::event_FileTransferAborted);
    QTRY_VERIFY_WITH_TIMEOUT(p.recive, 10000);
    QPointer<cFileTransferRecive> recive = p.recive;
    QTRY_VERIFY_WITH_TIMEOUT(recive && recive->getAllreadyRecivedSize() >= 64 * 1024, 30000);
    // The bytes so far wait in a partial file beside the target.
    QVERIFY(QFile::exists(target + QStringLiteral(".part")));
    // The final name must not appear before the transfer is complete.
    QVERIFY(!QFile::exists(target));

    if (how == "sender aborts") {
        send->abbortFileSend();
    } else if (how == "receiver aborts") {
        recive->abbortFileRecive();
    } else {
        // Destroys the whole sending core with no abort call, so bob has to learn of it from the
        // connection ending. alice.core is null from here on.
        p.alice.core.reset();
    }

    // Watches the side that did not act, since the news has to cross the bridge to reach it.
    if (how == "receiver aborts") {
        QTRY_COMPARE_WITH_TIMEOUT(senderAborted.size(), 1, 10000);
        QVERIFY(!p.alice.core->isFileTransferActive());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(p.reciveAborted->size(), 1, 10000);
    }
    QCOMPARE(p.reciveFinished->size(), 0);
    QVERIFY(!QFile::exists(target));
    QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
    // Asks bob alone, because alice's core no longer exists in the "sender quits" rows.
    QTRY_VERIFY_WITH_TIMEOUT(!p.bob.core->isFileTransferActive(), 5000);
}

// When the bridge vanishes midway, both sides must report exactly one abort and no success, and
// bob's disk must be left without the file.
void tst_FileTransferE2E::routerGoesAway()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    Pair p(behaviour, 32768, samVersion, 1, 16 * 1024);
    const QString source = p.alice.dir.file("source.bin");
    const QString target = p.bob.dir.file("received.bin");
    writeRandomFile(source, 48 * 1024 * 1024);
    p.alice.dir.setValue("Network/FileSendRateLimit", 512);

    QPointer<cFileTransferSend> send = p.offer(source, target);
    QSignalSpy senderFinished(send.data(), &cFileTransferSend::event_FileTransferFinishedOK);
    QSignalSpy senderAborted(send.data(), &cFileTransferSend::event_FileTransferAborted);
    QTRY_VERIFY_WITH_TIMEOUT(p.recive, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(p.recive && p.recive->getAllreadyRecivedSize() >= 64 * 1024, 30000);

    p.bridge.reset(); // the router stops: every stream ends with it

    // Once both cores are idle the signals have been counted, so the checks below need no further
    // waiting.
    QTRY_VERIFY_WITH_TIMEOUT(!p.alice.core->isFileTransferActive() && !p.bob.core->isFileTransferActive(), 5000);
    QCOMPARE(senderAborted.size(), 1);
    QCOMPARE(senderFinished.size(), 0);
    QCOMPARE(p.reciveFinished->size(), 0);
    QCOMPARE(p.reciveAborted->size(), 1);
    QVERIFY(!QFile::exists(target));
    QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
}

// Each transport appears twice, once accepted and once refused, which gives six rows.
void tst_FileTransferE2E::chatsTellTheTransfer_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<bool>("accept");
    for (const Transport& t : Transports) {
        QTest::newRow(QByteArray(t.name) + ", received") << t.behaviour << QString::fromLatin1(t.samVersion) << true;
        QTest::newRow(QByteArray(t.name) + ", refused") << t.behaviour << QString::fromLatin1(t.samVersion) << false;
    }
}

namespace {
// The notice lines of a history that are about files, without time and markup.
QStringList fileLines(cUser* user)
{
    // Turns "[System](12:34:56): Sent the file report.pdf (5.0 MiB)<br>" into "Sent the file
    // report.pdf (5.0 MiB)": the prefix is removed here and the four characters of the line break
    // are chopped off below.
    static const QRegularExpression prefix(QStringLiteral("^\\[System\\]\\(\\d\\d:\\d\\d:\\d\\d\\): "));
    QStringList lines;
    for (QString line : user->getChatHistory())
        if (line.contains(prefix) && line.contains(QLatin1String("file")))
            lines.append(line.remove(prefix).chopped(4));
    return lines;
}
} // namespace

// Both chats say what became of the file, with its name and size, as the contacts see it.
void tst_FileTransferE2E::chatsTellTheTransfer()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(bool, accept);
    Pair p(behaviour, 32768, samVersion);
    // Both sides add each other before the offer, so each has a chat history in which the first
    // notice can land.
    QVERIFY(p.alice.core->addNewUser("Bob", p.bob.core->getOwnDestination()));
    QVERIFY(p.bob.core->addNewUser("Alice", p.alice.core->getOwnDestination()));
    cUser* bobAtAlice = p.alice.core->getUserByI2PDestination(p.bob.core->getOwnDestination());
    cUser* aliceAtBob = p.bob.core->getUserByI2PDestination(p.alice.core->getOwnDestination());
    QVERIFY(bobAtAlice && aliceAtBob);
    const QString source = p.alice.dir.file("report.pdf");
    const QString target = p.bob.dir.file("saved.pdf");
    // Exactly 5 * 1024 * 1024 bytes, which the notices must show as 5.0 MiB.
    writeRandomFile(source, 5242880);

    p.offer(source, accept ? target : QString());
    const QString file = QStringLiteral("the file report.pdf (5.0 MiB)");
    // The whole lists are compared in order, so a missing, doubled or misplaced notice fails the
    // test.
    QStringList atAlice{"Offering " + file};
    QStringList atBob{QStringLiteral("Incoming file: report.pdf (5.0 MiB)")};
    if (accept) {
        atAlice << "The file report.pdf (5.0 MiB) was accepted"
                << "Sent " + file;
        atBob << "Received " + file + ", saved as " + target;
    } else {
        atAlice << "The file report.pdf (5.0 MiB) was refused";
        atBob << "You refused " + file;
    }
    // The history is read and filtered again on each try, until the last notice has arrived or a
    // minute has passed.
    QTRY_COMPARE_WITH_TIMEOUT(fileLines(aliceAtBob), atBob, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(fileLines(bobAtAlice), atAlice, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!p.alice.core->isFileTransferActive() && !p.bob.core->isFileTransferActive(), 5000);
    // The target exists exactly when the offer was accepted.
    QCOMPARE(QFile::exists(target), accept);
}

// Gives the tests an event loop without a GUI; the interface is a fake one.
QTEST_GUILESS_MAIN(tst_FileTransferE2E)
#include "tst_filetransfer_e2e.moc"
