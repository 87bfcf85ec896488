// Interrupted file transfers between two real cores over the loopback bridge: the stream goes
// (reset, the bridge restarts, one side goes Offline or loses the bridge) and the transfer
// continues where it stopped once the contact is back.
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "filetransfer/PartialFiles.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"
#include "protocol/cUser.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;
Q_DECLARE_METATYPE(SamLoopbackBridge::Behaviour)

namespace {

QByteArray writeRandomFile(const QString& path, qint64 size, quint32 seed = 12345)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    quint32 x = seed;
    QByteArray block(64 * 1024, '\0');
    for (qint64 done = 0; done < size; done += block.size()) {
        for (char& c : block) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        const QByteArray part = block.left(int(qMin<qint64>(block.size(), size - done)));
        f.write(part);
        hash.addData(part);
    }
    return hash.result();
}

QByteArray sha256Of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result();
}

struct Peer
{
    TestAppDir dir;
    FakeUserInterface ui;
    std::unique_ptr<cCore> core;
};

// alice (sending) and bob (receiving), contacts of each other, on one loopback bridge whose
// keys file keeps their addresses when it restarts.
struct ResumePair
{
    QTemporaryDir keys;
    SamLoopbackBridge::Options options;
    std::unique_ptr<SamLoopbackBridge> bridge;
    Peer alice;
    Peer bob;
    QString samVersion;
    cUser* bobAtAlice = nullptr;
    cUser* aliceAtBob = nullptr;

    // Slow reads (readDelayMs per readSize bytes) keep the transfer midway long enough.
    ResumePair(Behaviour behaviour, const QString& samVersion, int readDelayMs = 2, int readSize = 16 * 1024)
        : samVersion(samVersion)
    {
        options.behaviour = behaviour;
        options.streamReadDelayMs = readDelayMs;
        options.streamReadSize = readSize;
        options.closeNoticeDelayMs = 300;
        options.unreachableDelayMs = 200;
        options.helloTimeoutMs = 0;
        options.commandTimeoutMs = 0;
        options.keysFile = keys.filePath(QStringLiteral("keys"));
        bridge = std::make_unique<SamLoopbackBridge>(options);
        QVERIFY2(bridge->start(), qPrintable(bridge->errorString()));
        options.port = bridge->port();
        start(alice, "alice");
        start(bob, "bob");
        QVERIFY(alice.core->addNewUser(QStringLiteral("Bob"), bob.core->getOwnDestination()));
        QVERIFY(bob.core->addNewUser(QStringLiteral("Alice"), alice.core->getOwnDestination()));
        bobAtAlice = alice.core->getUserByI2PDestination(bob.core->getOwnDestination());
        aliceAtBob = bob.core->getUserByI2PDestination(alice.core->getOwnDestination());
        alice.core->getUserConnectThread()->update();
        QVERIFY(waitUntilBack());
    }

    void start(Peer& p, const char* name)
    {
        p.dir.setValue("Network/SamPort", bridge->port());
        p.dir.setValue("Network/SamVersion", samVersion);
        p.dir.setValue("Network/Destination", name);
        p.dir.setValue("Network/FileSendRateLimit", 0);
        p.dir.setValue("General/Debug_Max_Message_count", 10);
        p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
        QTRY_VERIFY_WITH_TIMEOUT(!p.core->getOwnDestination().isEmpty(), 10000);
    }

    // Both chat streams are up and both sides know the other continues transfers.
    bool waitUntilBack()
    {
        return QTest::qWaitFor(
            [this] {
                return bobAtAlice->getConnectionStatus() == ONLINE && aliceAtBob->getConnectionStatus() == ONLINE &&
                       bobAtAlice->getPeerFeatures().has(cPeerFeatures::ResumeFiles) &&
                       aliceAtBob->getPeerFeatures().has(cPeerFeatures::ResumeFiles);
            },
            30000);
    }

    void restartBridge()
    {
        bridge.reset();
        bridge = std::make_unique<SamLoopbackBridge>(options);
        QVERIFY2(bridge->start(), qPrintable(bridge->errorString()));
    }

    QPointer<cFileTransferRecive> recive;
    std::unique_ptr<QSignalSpy> reciveFinished;
    std::unique_ptr<QSignalSpy> reciveInterrupted;

    cFileTransferSend* offer(const QString& path, const QString& target)
    {
        bob.ui.onReciveWindow = [this](cFileTransferRecive* transfer) {
            recive = transfer;
            reciveFinished = std::make_unique<QSignalSpy>(transfer, &cFileTransferRecive::event_FileRecivedFinishedOK);
            reciveInterrupted =
                std::make_unique<QSignalSpy>(transfer, &cFileTransferRecive::event_FileReciveInterrupted);
        };
        bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
        bob.ui.saveAnswers.enqueue(target);
        alice.core->addNewFileSend(path, bob.core->getOwnDestination());
        return alice.ui.sendWindows.last();
    }
};

} // namespace

class tst_FileResume : public QObject
{
    Q_OBJECT

private slots:
    void continuesAfterInterruption_data();
    void continuesAfterInterruption();
    void cancelWhileInterrupted_data();
    void cancelWhileInterrupted();
};

void tst_FileResume::continuesAfterInterruption_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<QString>("how");
    const struct
    {
        const char* name;
        Behaviour behaviour;
        const char* version;
    } transports[] = {{"3.1", Behaviour::Router, "3.1"},
                      {"2.0 router", Behaviour::Router, "2.0"},
                      {"2.0 documented", Behaviour::Documented, "2.0"}};
    for (const auto& t : transports)
        for (const char* how : {"streams reset", "bridge restarts", "sender goes offline", "receiver goes offline",
                                "receiver loses the bridge"})
            QTest::newRow(QByteArray(t.name) + ", " + how)
                << t.behaviour << QString::fromLatin1(t.version) << QString::fromLatin1(how);
}

// The file arrives whole and intact, the receiver is asked once, both sides said it was
// interrupted, and no more than the sender's window is sent twice.
void tst_FileResume::continuesAfterInterruption()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(QString, samVersion);
    QFETCH(QString, how);
    // A bridge that answers every send takes one piece per round trip: slow enough as it is.
    const bool answering = behaviour == Behaviour::Documented;
    ResumePair p(behaviour, samVersion, answering ? 0 : 2);
    if (QTest::currentTestFailed())
        return;
    const QString source = p.alice.dir.file(QStringLiteral("source.bin"));
    const QString target = p.bob.dir.file(QStringLiteral("received.bin"));
    const qint64 size = (answering ? 2 : 3) * 1024 * 1024 + 555;
    const QByteArray hash = writeRandomFile(source, size);

    QPointer<cFileTransferSend> send = p.offer(source, target);
    QSignalSpy sent(send.data(), &cFileTransferSend::event_FileTransferFinishedOK);
    QSignalSpy sendInterrupted(send.data(), &cFileTransferSend::event_FileTransferInterrupted);
    QSignalSpy sendAborted(send.data(), &cFileTransferSend::event_FileTransferAborted);
    QSignalSpy sendError(send.data(), &cFileTransferSend::event_FileTransferError);
    // The transfer goes once it has ended: its count is taken at the end.
    quint64 handedTotal = 0;
    connect(send.data(), &cFileTransferSend::event_FileTransferFinishedOK, this,
            [&] { handedTotal = send->getBytesHandedTotal(); });
    QTRY_VERIFY_WITH_TIMEOUT(p.recive && p.recive->getAllreadyRecivedSize() >= 512 * 1024, 60000);
    QVERIFY(p.recive->getAllreadyRecivedSize() < quint64(size));
    const QString partial = p.recive->partialPath();

    if (how == "streams reset") {
        QVERIFY(p.bridge->resetStreams(QStringLiteral("alice")) > 0);
        // The chat streams went too; the next reconnect round, not 30 s from now, brings them back.
        QTRY_VERIFY_WITH_TIMEOUT(p.bobAtAlice->getConnectionStatus() != ONLINE, 20000);
        p.alice.core->getUserConnectThread()->update();
    } else if (how == "bridge restarts") {
        p.restartBridge();
    } else if (how == "sender goes offline") {
        p.alice.core->setOnlineStatus(USEROFFLINE);
    } else if (how == "receiver goes offline") {
        p.bob.core->setOnlineStatus(USEROFFLINE);
    } else {
        QVERIFY(p.bridge->dropClient(QStringLiteral("bob")));
    }

    // Both wait, the partial file stays, and nothing keeps the program from ending.
    QTRY_VERIFY_WITH_TIMEOUT(sendInterrupted.size() == 1 && p.reciveInterrupted->size() == 1, 20000);
    QCOMPARE(sendInterrupted.first().first().toString(), QStringLiteral("Interrupted \u2014 continues when Bob is back"));
    QCOMPARE(p.reciveInterrupted->first().first().toString(),
             QStringLiteral("Interrupted \u2014 continues when Alice is back"));
    QVERIFY(QFile::exists(partial));
    QVERIFY(!QFile::exists(target));
    QVERIFY(send->isInterrupted() && p.recive->isInterrupted());
    QVERIFY(!p.alice.core->isFileTransferActive());
    QVERIFY(!p.bob.core->isFileTransferActive());

    if (how == "sender goes offline")
        p.alice.core->setOnlineStatus(USERTRYTOCONNECT);
    else if (how == "receiver goes offline")
        p.bob.core->setOnlineStatus(USERTRYTOCONNECT);

    QTRY_COMPARE_WITH_TIMEOUT(p.reciveFinished->size(), 1, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 20000);
    QCOMPARE(sendAborted.size() + sendError.size(), 0);
    QCOMPARE(sha256Of(target), hash);
    QVERIFY(!QFile::exists(partial));
    // Asked once: one question, one save dialog.
    QCOMPARE(p.bob.ui.boxes.size(), 1);
    QCOMPARE(p.bob.ui.saveRequests.size(), 1);
    const quint64 again = handedTotal - quint64(size);
    QVERIFY2(again <= quint64(cFileTransferSend::ResumeWindowBytes), qPrintable(QString::number(again)));
    QVERIFY(PartialFiles::recorded(p.bob.dir.path()).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!p.alice.core->isFileTransferActive() && !p.bob.core->isFileTransferActive(), 5000);
}

void tst_FileResume::cancelWhileInterrupted_data()
{
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<bool>("senderCancels");
    for (const char* version : {"3.1", "2.0"}) {
        QTest::newRow(QByteArray(version) + ", the sender cancels") << QString::fromLatin1(version) << true;
        QTest::newRow(QByteArray(version) + ", the receiver cancels") << QString::fromLatin1(version) << false;
    }
}

// Cancelled from either window while interrupted: the partial file goes, on both sides the
// transfer ends once the contact is back, and nothing is sent again.
void tst_FileResume::cancelWhileInterrupted()
{
    QFETCH(QString, samVersion);
    QFETCH(bool, senderCancels);
    ResumePair p(Behaviour::Router, samVersion);
    if (QTest::currentTestFailed())
        return;
    const QString source = p.alice.dir.file(QStringLiteral("source.bin"));
    const QString target = p.bob.dir.file(QStringLiteral("received.bin"));
    writeRandomFile(source, 8 * 1024 * 1024);

    QPointer<cFileTransferSend> send = p.offer(source, target);
    QSignalSpy sendAborted(send.data(), &cFileTransferSend::event_FileTransferAborted);
    QTRY_VERIFY_WITH_TIMEOUT(p.recive && p.recive->getAllreadyRecivedSize() >= 512 * 1024, 60000);
    QPointer<cFileTransferRecive> recive = p.recive;
    QSignalSpy reciveAborted(recive.data(), &cFileTransferRecive::event_FileReciveAbort);
    const QString partial = recive->partialPath();
    p.restartBridge();
    QTRY_VERIFY_WITH_TIMEOUT(send && send->isInterrupted() && recive && recive->isInterrupted(), 20000);

    if (senderCancels)
        send->abbortFileSend();
    else
        recive->abbortFileRecive();
    if (!senderCancels)
        QVERIFY(!QFile::exists(partial));

    QVERIFY(p.waitUntilBack());
    // The other side hears of it when the contact is back.
    if (senderCancels)
        QTRY_COMPARE_WITH_TIMEOUT(reciveAborted.size(), 1, 20000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(sendAborted.size(), 1, 20000);
    QVERIFY(!QFile::exists(partial));
    QVERIFY(!QFile::exists(target));
    QTRY_VERIFY_WITH_TIMEOUT(!send && !recive, 10000);
}

QTEST_GUILESS_MAIN(tst_FileResume)
#include "tst_fileresume.moc"
