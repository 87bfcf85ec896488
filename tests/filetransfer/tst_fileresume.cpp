// Interrupted file transfers between two real cores over the loopback bridge: the stream goes
// (reset, the bridge restarts, one side goes Offline or loses the bridge) and the transfer
// continues where it stopped once the contact is back.
#include "TransferFixture.h"
#include "RandomFile.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "filetransfer/PartialFiles.h"
#include "filetransfer/cFileHasher.h"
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
    // One core, its bridge and peer played by the test.
    void basePeersSeeTheBaseOffer_data();
    void basePeersSeeTheBaseOffer();
    void offerCarriesIdentityAndWindowFollowsAcks();
    void continuesFromTheReceiversOffset();
    void senderEndsOnBadAnswers_data();
    void senderEndsOnBadAnswers();
    void changedFileIsNotOfferedAgain();
    void receiverAnswersOffsetWithoutAsking();
    void receiverRefusesWhatItDoesNotHold_data();
    void receiverRefusesWhatItDoesNotHold();
    void receiverEndsMismatchedResume_data();
    void receiverEndsMismatchedResume();
    void damagedFileIsAnError();
    void oldPartialFilesAreListedAtStart();
    void hasherReportsAWholeRead_data();
    void hasherReportsAWholeRead();

    // Two cores over the loopback bridge.
    void continuesAfterInterruption_data();
    void continuesAfterInterruption();
    void cancelWhileInterrupted_data();
    void cancelWhileInterrupted();
};


namespace {

using namespace SAM_Message_Types;
using Fixture = TransferFixture<>;

constexpr qint32 ChatID = -7;

// Contact 1 ("Bob") comes online on a chat stream and answers the feature probe with
// `features` (none: it never answers).
cUser* onlineContact(Fixture& f, const QByteArray& features)
{
    f.core->addNewUser(QStringLiteral("Bob"), testDestination(1));
    emit f.bridge->StreamConnectedRecived(testDestination(1), ChatID);
    emit f.bridge->StreamDataRecived(ChatID, QString(), "CHATSYSTEM\t0.2\n");
    cUser* bob = f.core->getUserByI2PDestination(testDestination(1));
    if (!features.isNull()) {
        const QByteArray body = "0100" + features;
        emit f.bridge->StreamDataRecived(ChatID, QString(),
                                         QByteArray::number(body.size(), 16).rightJustified(4, '0') + body);
    }
    f.bridge->clear();
    return bob;
}

QByteArray hexSha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray resumeWords(const QByteArray& id, const QByteArray& sha, const char* kind = nullptr)
{
    QByteArray words = "\tresume\tid=" + id + "\tsha256=" + sha;
    if (kind)
        words += QByteArray("\t") + kind;
    return words;
}

const QByteArray SomeID = "0123456789abcdef0123456789abcdef";

// A peer (destination 2, or `from`) offers a file with resume words on stream `id`.
void resumeOffer(Fixture& f, qint32 id, const QByteArray& words, qint64 size, const QString& from = testDestination(2))
{
    emit f.bridge->StreamConnectedRecived(from, id);
    emit f.bridge->StreamDataRecived(id, QString(),
                                     "CHATSYSTEMFILETRANSFER\t0.1" + words + "\n" + QByteArray::number(size) +
                                         "\nfile.bin");
    QTRY_VERIFY(!f.core->isUnknownID(id));
}

// The files in the fixture's folder, but the configuration's.
QStringList savedFiles(Fixture& f)
{
    QStringList files = QDir(f.dir.path()).entryList(QDir::Files);
    files.removeAll(QStringLiteral("application.ini"));
    files.removeAll(QStringLiteral("users.config"));
    files.removeAll(QLatin1String(PartialFiles::FileName));
    return files;
}

// The sender's offer on `id`, once its hash is ready.
QByteArray offerOn(Fixture& f, qint32 id)
{
    if (!QTest::qWaitFor([&] { return !f.bridge->sentOn(id).isEmpty(); }, 10000))
        return QByteArray();
    return f.bridge->sentOn(id);
}

} // namespace

void tst_FileResume::basePeersSeeTheBaseOffer_data()
{
    QTest::addColumn<bool>("contact");
    QTest::addColumn<QByteArray>("features");
    QTest::newRow("not a contact") << false << QByteArray();
    QTest::newRow("never answers the probe") << true << QByteArray();
    QTest::newRow("other features only") << true << QByteArray("1 receipts utf8names");
}

// A peer that did not announce "resume" gets the offer and the transfer of the base protocol,
// byte for byte, and a transfer that breaks ends as it always did.
void tst_FileResume::basePeersSeeTheBaseOffer()
{
    QFETCH(bool, contact);
    QFETCH(QByteArray, features);
    Fixture f;
    if (contact)
        onlineContact(f, features);
    f.dir.writeFile("a.bin", Fixture::pattern(5000));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy aborted(t.data(), &cFileTransferSend::event_FileTransferAborted);
    const qint32 id = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    QCOMPARE(f.bridge->sentOn(id), QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n5000\na.bin"));
    emit f.bridge->StreamDataRecived(id, QString(), "0");
    QCOMPARE(f.bridge->sentOn(id), "CHATSYSTEMFILETRANSFER\t0.1\n5000\na.bin" + Fixture::pattern(1024));
    emit f.bridge->StreamClosedRecived(OK, id, QString());
    QCOMPARE(aborted.size(), 1);
    QVERIFY(!t || !t->isInterrupted());
    QVERIFY(!f.core->isFileTransferActive());
}

// To a peer that announced it, the offer names the transfer and the file's SHA-256; on a
// socket of its own the stream is kept full only up to the receiver's acknowledgements.
void tst_FileResume::offerCarriesIdentityAndWindowFollowsAcks()
{
    Fixture f;
    f.bridge->ownSockets = true;
    onlineContact(f, "1 resume");
    const QByteArray content = Fixture::pattern(1024 * 1024 + 3);
    f.dir.writeFile("a.bin", content);
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    QVERIFY(t->isResumable());
    const qint32 id = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    const QByteArray offer = offerOn(f, id);
    const QByteArray expected = "CHATSYSTEMFILETRANSFER\t0.1" +
                                resumeWords(t->getResumeIdentity().id, hexSha256(content)) + "\n1048579\na.bin";
    QCOMPARE(offer, expected);
    QCOMPARE(t->getResumeIdentity().id.size(), 32);

    emit f.bridge->StreamDataRecived(id, QString(), "0");
    QCOMPARE(t->getBytesHandedTotal(), quint64(cFileTransferSend::ResumeWindowBytes));
    // An acknowledgement in two pieces moves the window on by what it confirms.
    emit f.bridge->StreamDataRecived(id, QString(), "+655");
    emit f.bridge->StreamDataRecived(id, QString(), "36\n");
    QCOMPARE(t->getBytesHandedTotal(), quint64(cFileTransferSend::ResumeWindowBytes + 65536));
    QCOMPARE(f.bridge->sentOn(id).mid(offer.size()), content.left(cFileTransferSend::ResumeWindowBytes + 65536));
    // All handed over: it ends on the receiver's word for the last byte, not before.
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);
    while (t->getBytesHandedTotal() < quint64(content.size())) {
        const quint64 acked = t->getBytesHandedTotal();
        emit f.bridge->StreamDataRecived(id, QString(), "+" + QByteArray::number(acked) + "\n");
        QVERIFY(t->getBytesHandedTotal() - acked <= quint64(cFileTransferSend::ResumeWindowBytes));
        QVERIFY(t->getBytesHandedTotal() > acked);
    }
    emit f.bridge->StreamDataRecived(id, QString(), "+1048576\n");
    QCOMPARE(f.bridge->sentOn(id).mid(offer.size()), content);
    QCOMPARE(finished.size(), 0);
    emit f.bridge->StreamDataRecived(id, QString(), "+1048579\n");
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(id));
}

// Interrupted, the send waits on no stream; the contact back, it offers again ("again") and
// sends from the offset the receiver holds.
void tst_FileResume::continuesFromTheReceiversOffset()
{
    Fixture f;
    f.bridge->ownSockets = true;
    cUser* bob = onlineContact(f, "1 resume");
    const QByteArray content = Fixture::pattern(600 * 1024);
    f.dir.writeFile("a.bin", content);
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy interrupted(t.data(), &cFileTransferSend::event_FileTransferInterrupted);
    QSignalSpy resumed(t.data(), &cFileTransferSend::event_FileTransferResumed);
    const qint32 first = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, first, QString());
    const QByteArray firstOffer = offerOn(f, first);
    emit f.bridge->StreamDataRecived(first, QString(), "0");

    // The chat stream goes with the file's; the send waits for the contact.
    emit f.bridge->StreamClosedRecived(OK, first, QString());
    emit f.bridge->StreamClosedRecived(OK, ChatID, QString());
    QCOMPARE(interrupted.size(), 1);
    QCOMPARE(interrupted.first().first().toString(), QStringLiteral("Interrupted \u2014 continues when Bob is back"));
    QVERIFY(t->isInterrupted());
    QCOMPARE(t->getStreamID(), 0);
    QVERIFY(!f.core->isFileTransferActive());
    QTest::qWait(cFileTransferSend::ResumeRetryFirstMs + 200);
    QVERIFY(!f.bridge->commands.contains("STREAM CONNECT ID=2 DESTINATION=" + testDestination(1).toLatin1()));

    emit f.bridge->StreamConnectedRecived(testDestination(1), ChatID - 1);
    emit f.bridge->StreamDataRecived(ChatID - 1, QString(), "CHATSYSTEM\t0.2\n");
    QCOMPARE(bob->getConnectionStatus(), ONLINE);
    QTRY_VERIFY_WITH_TIMEOUT(f.bridge->nextFreeStreamID - 1 != first, 5000);
    const qint32 second = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, second, QString());
    const QByteArray again = offerOn(f, second);
    QCOMPARE(again, QByteArray(firstOffer).replace("\n614400", "\tagain\n614400"));
    const quint64 before = t->getBytesHandedTotal();
    emit f.bridge->StreamDataRecived(second, QString(), "@200000\n");
    QCOMPARE(resumed.size(), 1);
    QCOMPARE(f.bridge->sentOn(second).mid(again.size()), content.mid(200000, cFileTransferSend::ResumeWindowBytes));
    QCOMPARE(t->getBytesHandedTotal() - before, quint64(cFileTransferSend::ResumeWindowBytes));
    QCOMPARE(t->getAllreadySendedSize(), quint64(200000 + cFileTransferSend::ResumeWindowBytes));
}

void tst_FileResume::senderEndsOnBadAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("an offset past the file") << QByteArray("@5001\n");
    QTest::newRow("an offset too long to be one") << QByteArray("@123456789012345678901234\n");
    QTest::newRow("a word nobody sends") << QByteArray("x");
    QTest::newRow("an acknowledgement before the answer") << QByteArray("+10\n");
    QTest::newRow("an acknowledgement of bytes never sent") << QByteArray("0+4000\n");
    QTest::newRow("two answers") << QByteArray("00");
}

// What the receiver says is read strictly: anything out of place ends the transfer with a
// line in the chat, its stream closed.
void tst_FileResume::senderEndsOnBadAnswers()
{
    QFETCH(QByteArray, answer);
    Fixture f;
    cUser* bob = onlineContact(f, "1 resume");
    f.dir.writeFile("a.bin", Fixture::pattern(5000));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy error(t.data(), &cFileTransferSend::event_FileTransferError);
    const qint32 id = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    QVERIFY(!offerOn(f, id).isEmpty());
    emit f.bridge->StreamDataRecived(id, QString(), answer);
    QCOMPARE(error.size(), 1);
    QVERIFY(f.closed(id));
    QVERIFY(!f.core->isFileTransferActive());
    QVERIFY(noticeTexts(bob).last().startsWith(QStringLiteral("Sending the file a.bin (4.9 KiB) ended: ")));
}

// Changed after it was hashed: never sent under the old hash, not offered again.
void tst_FileResume::changedFileIsNotOfferedAgain()
{
    Fixture f;
    f.bridge->ownSockets = true;
    onlineContact(f, "1 resume");
    f.dir.writeFile("a.bin", Fixture::pattern(400 * 1024));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy error(t.data(), &cFileTransferSend::event_FileTransferError);
    const qint32 id = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    QVERIFY(!offerOn(f, id).isEmpty());
    emit f.bridge->StreamDataRecived(id, QString(), "0");
    emit f.bridge->StreamClosedRecived(OK, id, QString());
    QVERIFY(t->isInterrupted());
    f.dir.writeFile("a.bin", Fixture::pattern(400 * 1024 + 1));
    // The contact is still online: the next offer is due after the first retry wait.
    QTRY_COMPARE_WITH_TIMEOUT(error.size(), 1, 5000);
    QCOMPARE(f.bridge->nextFreeStreamID - 1, id);
    QVERIFY(!t || !t->isInterrupted());
}

// A receiver that holds part of a transfer answers the sender's next offer with the offset,
// asks nothing, appends the rest and acknowledges what it wrote.
void tst_FileResume::receiverAnswersOffsetWithoutAsking()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(200 * 1024);
    const QByteArray words = resumeWords(SomeID, hexSha256(content));
    f.ui.saveAnswers.enqueue(f.dir.file("saved.bin"));
    resumeOffer(f, -20, words, content.size());
    QVERIFY(f.ui.settle());
    QCOMPARE(f.bridge->sentOn(-20), QByteArray("0"));
    QCOMPARE(f.ui.reciveWindows.size(), 1);
    QPointer<cFileTransferRecive> r = f.ui.reciveWindows.first();
    QSignalSpy interrupted(r.data(), &cFileTransferRecive::event_FileReciveInterrupted);
    QSignalSpy finished(r.data(), &cFileTransferRecive::event_FileRecivedFinishedOK);
    emit f.bridge->StreamDataRecived(-20, QString(), content.left(70000));
    QCOMPARE(f.bridge->sentOn(-20), QByteArray("0+70000\n"));
    emit f.bridge->StreamClosedRecived(OK, -20, QString());
    QCOMPARE(interrupted.size(), 1);
    QVERIFY(r->isInterrupted());
    QVERIFY(QFile::exists(f.dir.file("saved.bin.part")));
    QCOMPARE(PartialFiles::recorded(f.dir.path()), QStringList{QFileInfo(f.dir.file("saved.bin.part")).absoluteFilePath()});

    const int boxes = f.ui.boxes.size();
    resumeOffer(f, -21, words + "\tagain", content.size());
    QCOMPARE(f.bridge->sentOn(-21), QByteArray("@70000\n"));
    QCOMPARE(f.ui.boxes.size(), boxes);
    // One acknowledgement per run of at least AckStep, and the one for the last byte.
    emit f.bridge->StreamDataRecived(-21, QString(), content.mid(70000, 70000));
    QCOMPARE(f.bridge->sentOn(-21), QByteArray("@70000\n+140000\n"));
    emit f.bridge->StreamDataRecived(-21, QString(), content.mid(140000, 1000));
    QCOMPARE(f.bridge->sentOn(-21), QByteArray("@70000\n+140000\n"));
    emit f.bridge->StreamDataRecived(-21, QString(), content.mid(141000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(f.bridge->sentOn(-21), "@70000\n+140000\n+" + QByteArray::number(content.size()) + "\n");
    QCOMPARE(f.dir.readFile("saved.bin"), content);
    QCOMPARE(savedFiles(f), QStringList{QStringLiteral("saved.bin")});
    QVERIFY(PartialFiles::recorded(f.dir.path()).isEmpty());
}

void tst_FileResume::receiverRefusesWhatItDoesNotHold_data()
{
    QTest::addColumn<QByteArray>("words");
    const QByteArray sha = hexSha256("x");
    QTest::newRow("continue an unknown id") << resumeWords(SomeID, sha, "again");
    QTest::newRow("cancel an unknown id") << resumeWords(SomeID, sha, "cancel");
    QTest::newRow("an id that is no id") << resumeWords("0123", sha);
    QTest::newRow("a hash that is no hash") << resumeWords(SomeID, "abc");
    QTest::newRow("upper-case digits") << resumeWords(SomeID.toUpper(), sha);
    QTest::newRow("continue and cancel at once") << resumeWords(SomeID, sha, "again\tcancel");
}

// Nothing to continue, or words that cannot be read: refused at once, no question, no file.
void tst_FileResume::receiverRefusesWhatItDoesNotHold()
{
    QFETCH(QByteArray, words);
    Fixture f;
    resumeOffer(f, -30, words, 1000);
    QCOMPARE(f.bridge->sentOn(-30), QByteArray("1"));
    QVERIFY(f.closed(-30));
    QVERIFY(f.ui.boxes.isEmpty());
    QCOMPARE(savedFiles(f), QStringList());
    QVERIFY(!f.core->isFileTransferActive());
}

void tst_FileResume::receiverEndsMismatchedResume_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("ends");
    QTest::newRow("another hash") << "hash" << true;
    QTest::newRow("another size") << "size" << true;
    QTest::newRow("again and again without a byte more") << "forever" << true;
    QTest::newRow("the same id from another peer") << "peer" << false;
}

// An offer that does not match what is held ends the transfer: the partial file goes, one
// box, one line in the log. Another peer cannot take a transfer over.
void tst_FileResume::receiverEndsMismatchedResume()
{
    QFETCH(QString, how);
    QFETCH(bool, ends);
    Fixture f;
    const QByteArray content = Fixture::pattern(10000);
    const QByteArray words = resumeWords(SomeID, hexSha256(content));
    f.ui.saveAnswers.enqueue(f.dir.file("saved.bin"));
    resumeOffer(f, -40, words, content.size());
    QVERIFY(f.ui.settle());
    QPointer<cFileTransferRecive> r = f.ui.reciveWindows.first();
    emit f.bridge->StreamDataRecived(-40, QString(), content.left(3000));
    emit f.bridge->StreamClosedRecived(OK, -40, QString());
    QVERIFY(r->isInterrupted());
    const int boxes = f.ui.boxes.size();

    qint32 id = -41;
    if (how == "hash") {
        resumeOffer(f, id, resumeWords(SomeID, hexSha256("other"), "again"), content.size());
    } else if (how == "size") {
        resumeOffer(f, id, words + "\tagain", content.size() + 1);
    } else if (how == "peer") {
        resumeOffer(f, id, words + "\tagain", content.size(), testDestination(3));
    } else {
        // The first brings the 3000 bytes since the answer; then none brings anything.
        for (int i = 0; i <= cFileTransferRecive::MaxResumesWithoutProgress; ++i, --id) {
            resumeOffer(f, id, words + "\tagain", content.size());
            if (i < cFileTransferRecive::MaxResumesWithoutProgress) {
                QCOMPARE(f.bridge->sentOn(id), QByteArray("@3000\n"));
                emit f.bridge->StreamClosedRecived(OK, id, QString());
            }
        }
        ++id;
    }
    QCOMPARE(f.bridge->sentOn(id), QByteArray("1"));
    QVERIFY(f.closed(id));
    QCOMPARE(QFile::exists(f.dir.file("saved.bin.part")), !ends);
    QVERIFY(!QFile::exists(f.dir.file("saved.bin")));
    QCOMPARE(f.ui.boxes.size(), boxes + (ends ? 1 : 0));
    QCOMPARE(bool(r && r->isInterrupted()), !ends);
}

// The whole file's SHA-256 is checked at the end: a file that is not the one offered is
// never saved.
void tst_FileResume::damagedFileIsAnError()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(5000);
    f.ui.saveAnswers.enqueue(f.dir.file("saved.bin"));
    resumeOffer(f, -50, resumeWords(SomeID, hexSha256(content)), content.size());
    QVERIFY(f.ui.settle());
    QPointer<cFileTransferRecive> r = f.ui.reciveWindows.first();
    QSignalSpy finished(r.data(), &cFileTransferRecive::event_FileRecivedFinishedOK);
    QByteArray damaged = content;
    damaged[4000] = char(damaged[4000] ^ 1);
    const int boxes = f.ui.boxes.size();
    emit f.bridge->StreamDataRecived(-50, QString(), damaged);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(f.ui.boxes.size(), boxes + 1);
    QCOMPARE(f.ui.boxes.last().text, QStringLiteral("cFileTransferRecive(Check)"));
    QCOMPARE(savedFiles(f), QStringList());
    // No word for the last byte: the sender does not take it for delivered.
    QCOMPARE(f.bridge->sentOn(-50), QByteArray("0"));
}

// Partial files of an earlier run are listed once they are old, in one message; none is
// deleted, a young one is not listed, a gone one is forgotten.
void tst_FileResume::oldPartialFilesAreListedAtStart()
{
    TestAppDir dir;
    FakeUserInterface ui;
    const QString old1 = dir.file("a.bin.part");
    const QString old2 = dir.file("b.bin.part");
    const QString young = dir.file("c.bin.part");
    for (const QString& path : {old1, old2, young}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("partial");
        PartialFiles::add(dir.path(), path);
    }
    PartialFiles::add(dir.path(), dir.file("gone.part"));
    for (const QString& path : {old1, old2}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-PartialFiles::MaxAgeDays - 1),
                                 QFileDevice::FileModificationTime));
    }
    {
        cCore core(dir.path(), ui, new FakeTransport);
    }
    QCOMPARE(ui.boxes.size(), 1);
    QVERIFY(ui.boxes.first().informativeText.contains(old1 + QStringLiteral(" (7 bytes)")));
    QVERIFY(ui.boxes.first().informativeText.contains(old2));
    QVERIFY(!ui.boxes.first().informativeText.contains(young));
    QVERIFY(QFile::exists(old1) && QFile::exists(old2) && QFile::exists(young));
    QCOMPARE(PartialFiles::recorded(dir.path()).size(), 3);
}

void tst_FileResume::hasherReportsAWholeRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("ok");
    QTest::newRow("a file of several blocks") << "a.bin" << false << true;
    QTest::newRow("an empty file") << "empty.bin" << false << true;
    QTest::newRow("no file") << "missing.bin" << false << false;
    QTest::newRow("cancelled") << "a.bin" << true << false;
}

// The hash of what was read, on a thread of its own while the event loop runs; nothing when
// the file cannot be read or the work was stopped.
void tst_FileResume::hasherReportsAWholeRead()
{
    QFETCH(QString, file);
    QFETCH(bool, cancelled);
    QFETCH(bool, ok);
    TestAppDir dir;
    const QByteArray content = Fixture::pattern(3 * 1024 * 1024 + 17);
    dir.writeFile("a.bin", content);
    dir.writeFile("empty.bin", QByteArray());
    const QByteArray expected = hexSha256(file == QLatin1String("a.bin") ? content : QByteArray());

    const std::atomic_bool stop(cancelled);
    const cFileHasher::Result direct = cFileHasher::hash(dir.file(file), stop);
    QCOMPARE(direct.ok, ok);
    if (ok) {
        QCOMPARE(direct.sha256Hex, expected);
        QCOMPARE(direct.size, QFileInfo(dir.file(file)).size());
        QCOMPARE(direct.modified, QFileInfo(dir.file(file)).lastModified());
    }
    if (cancelled)
        return;
    cFileHasher hasher(dir.file(file));
    QSignalSpy finished(&hasher, &cFileHasher::finished);
    QTRY_COMPARE(finished.size(), 1);
    const auto result = finished.first().first().value<cFileHasher::Result>();
    QCOMPARE(result.ok, ok);
    QCOMPARE(result.sha256Hex, ok ? expected : QByteArray());
}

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
