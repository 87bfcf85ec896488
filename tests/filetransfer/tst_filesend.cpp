#include "TransferFixture.h"

#include <QDir>
#include <QSignalSpy>

using namespace SAM_Message_Types;
using Fixture = TransferFixture<>;

Q_DECLARE_METATYPE(SAM_Message_Types::RESULT)

namespace {
constexpr qint32 ID = 1; // the first stream the FakeTransport hands out
}

class tst_FileSend : public QObject
{
    Q_OBJECT

private slots:
    void headerCarriesSizeAndPlainName_data();
    void headerCarriesSizeAndPlainName();
    void answeringBridgePacesByReplies();
    void bufferFullWaitsForReadyToSend();
    void windowKeepsPathFull_data();
    void windowKeepsPathFull();
    void rateCapHoldsWindowBack_data();
    void rateCapHoldsWindowBack();
    void knowledgeIsSharedAndLateReplySwitches();
    void anythingButZeroRefuses_data();
    void anythingButZeroRefuses();
    void emptyFileFinishesWithoutData();
    void unreadableOrShrunkFileEndsWithError_data();
    void unreadableOrShrunkFileEndsWithError();
    void endings_data();
    void endings();
    void userAbortClosesStreamAndStops();
    void lifetimeFollowsWindow_data();
    void lifetimeFollowsWindow();
    void chatTellsWhatHappened_data();
    void chatTellsWhatHappened();
};

void tst_FileSend::headerCarriesSizeAndPlainName_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QByteArray>("offeredName");
    QTest::newRow("directory part") << "C:/data/report.pdf" << QByteArray("report.pdf");
    QTest::newRow("plain") << "a.txt" << QByteArray("a.txt");
    QTest::newRow("backslash is no separator here") << "x\\y.txt" << QByteArray("x\\y.txt");
}

void tst_FileSend::headerCarriesSizeAndPlainName()
{
    QFETCH(QString, relativePath);
    QFETCH(QByteArray, offeredName);
    Fixture f;
    const QString path = f.dir.file(relativePath);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    f.dir.writeFile(relativePath, Fixture::pattern(2048));

    cFileTransferSend* t = f.startSend(path);
    QVERIFY(t);
    QCOMPARE(t->getFileName(), QString::fromLatin1(offeredName));
    QCOMPARE(f.bridge->commands.first(), "STREAM CONNECT ID=1 DESTINATION=" + testDestination(1).toLatin1());
    QVERIFY(!f.core->isUnknownID(ID));
    QVERIFY(f.bridge->sent.isEmpty());

    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    QCOMPARE(f.bridge->sent.size(), 1);
    QCOMPARE(f.bridge->sent.first().Data, "CHATSYSTEMFILETRANSFER\t0.1\n2048\n" + offeredName);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    QCOMPARE(f.bridge->sent.size(), 1);
}

void tst_FileSend::answeringBridgePacesByReplies()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(2500);
    f.dir.writeFile("a.bin", content);
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy progress(t, &cFileTransferSend::event_allreadySendedSizeChanged);
    QSignalSpy accepted(t, &cFileTransferSend::event_FileTransferAccepted);
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);

    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamSendRecived(ID, OK, READY); // the reply to the header
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(accepted.first().first().toBool(), true);

    for (int reply = 0; reply < 3; ++reply) {
        QCOMPARE(f.piecesOn(ID).size(), reply + 1);
        // Without a reply nothing more leaves, whatever the buffer does.
        emit f.bridge->SendBufferEmpty();
        QCOMPARE(f.piecesOn(ID).size(), reply + 1);
        QCOMPARE(finished.size(), 0);
        emit f.bridge->StreamSendRecived(ID, OK, READY);
    }
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(ID));

    const QList<QByteArray> pieces = f.piecesOn(ID);
    QCOMPARE(pieces.size(), 3);
    QCOMPARE(pieces.at(0).size(), 1024);
    QCOMPARE(pieces.at(1).size(), 1024);
    QCOMPARE(pieces.at(2).size(), 452);
    QCOMPARE(pieces.at(0) + pieces.at(1) + pieces.at(2), content);
    QCOMPARE(progress.size(), 3);
    QCOMPARE(progress.at(0).first().toULongLong(), 1024u);
    QCOMPARE(progress.at(1).first().toULongLong(), 2048u);
    QCOMPARE(progress.at(2).first().toULongLong(), 2500u);
    QVERIFY(!f.core->isFileTransferActive());
}

void tst_FileSend::bufferFullWaitsForReadyToSend()
{
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(5000));
    f.startSend(f.dir.file("a.bin"));
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    QCOMPARE(f.piecesOn(ID).size(), 1);

    emit f.bridge->StreamSendRecived(ID, OK, BUFFER_FULL);
    emit f.bridge->SendBufferEmpty();
    QTest::qWait(50);
    QCOMPARE(f.piecesOn(ID).size(), 1);

    emit f.bridge->StreamReadyToSendRecived(ID);
    QCOMPARE(f.piecesOn(ID).size(), 2);
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    QCOMPARE(f.piecesOn(ID).size(), 3);
}

namespace {

// Brings a send on a fresh fixture to the point where the window rule applies: accepted, and
// on 2.0 the first piece gone out and its reply waited for in vain.
void acceptAndLearnSilence(Fixture& f, qint32 id)
{
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    f.bridge->drain(id, 1 << 20); // the header
    emit f.bridge->StreamDataRecived(id, "1", "0");
    if (f.bridge->ownSockets)
        return;
    QCOMPARE(f.piecesOn(id).size(), 1);
    QCOMPARE(f.piecesOn(id).first().size(), int(cFileTransferSend::PieceSize));
    f.bridge->drain(id, cFileTransferSend::PieceSize);
    QTRY_VERIFY_WITH_TIMEOUT(f.piecesOn(id).size() > 1, cFileTransferSend::SilenceProbeMs * 5);
}

} // namespace

void tst_FileSend::windowKeepsPathFull_data()
{
    QTest::addColumn<bool>("ownSockets");
    QTest::newRow("2.0, bridge never answers a send") << false;
    QTest::newRow("3.1, a socket per stream") << true;
}

void tst_FileSend::windowKeepsPathFull()
{
    QFETCH(bool, ownSockets);
    Fixture f;
    f.bridge->ownSockets = ownSockets;
    f.bridge->holdWrites = true;
    const qint64 size = 1024 * 1024 + 123;
    const QByteArray content = Fixture::pattern(size);
    f.dir.writeFile("a.bin", content);
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy progress(t, &cFileTransferSend::event_allreadySendedSizeChanged);
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);
    acceptAndLearnSilence(f, ID);

    constexpr qint64 window = cFileTransferSend::WindowBytes;
    auto handed = [&] { return qint64(f.bridge->sentOn(ID).size()) - f.bridge->sent.first().Data.size(); };
    QCOMPARE(f.bridge->unsent.value(ID), window);
    for (const QByteArray& piece : f.piecesOn(ID))
        QVERIFY(piece.size() <= cFileTransferSend::WindowPieceSize);

    // More than half still unsent: nothing is added, however long we wait.
    f.bridge->drain(ID, window / 2 - 1);
    QTest::qWait(1200);
    QCOMPARE(f.bridge->unsent.value(ID), window / 2 + 1);
    // Progress counts what has left, not what was handed over.
    QCOMPARE(progress.last().first().toLongLong(), handed() - (window / 2 + 1));

    // Below half: topped up to the full window again.
    f.bridge->drain(ID, 2);
    QCOMPARE(f.bridge->unsent.value(ID), window);

    qint64 peak = 0;
    while (finished.isEmpty()) {
        f.bridge->drain(ID, 50000);
        peak = qMax(peak, f.bridge->unsent.value(ID));
        QVERIFY(handed() <= size);
    }
    QVERIFY(peak <= window);
    QCOMPARE(f.bridge->unsent.value(ID), 0);
    QVERIFY(f.closed(ID));
    QByteArray all;
    for (const QByteArray& p : f.piecesOn(ID))
        all += p;
    QCOMPARE(all, content);
    quint64 last = 0;
    for (const QList<QVariant>& signal : progress) {
        QVERIFY(signal.first().toULongLong() > last);
        last = signal.first().toULongLong();
    }
    QCOMPARE(last, quint64(size));
}

void tst_FileSend::rateCapHoldsWindowBack_data()
{
    QTest::addColumn<bool>("ownSockets");
    QTest::addColumn<int>("capKiB");
    QTest::addColumn<int>("windowPieces");
    QTest::newRow("2.0, no cap") << false << 0 << 8;
    QTest::newRow("2.0, 1 KiB/s") << false << 1 << 1;
    QTest::newRow("3.1 needs no cap") << true << 1 << 8;
}

void tst_FileSend::rateCapHoldsWindowBack()
{
    QFETCH(bool, ownSockets);
    QFETCH(int, capKiB);
    QFETCH(int, windowPieces);
    Fixture f(capKiB);
    f.bridge->ownSockets = ownSockets;
    f.bridge->holdWrites = true;
    f.dir.writeFile("a.bin", Fixture::pattern(1024 * 1024));
    f.startSend(f.dir.file("a.bin"));
    acceptAndLearnSilence(f, ID);
    const int probe = ownSockets ? 0 : 1;
    QTest::qWait(200);
    QCOMPARE(f.piecesOn(ID).size(), probe + windowPieces);
}

void tst_FileSend::knowledgeIsSharedAndLateReplySwitches()
{
    Fixture f;
    f.bridge->holdWrites = true;
    f.dir.writeFile("a.bin", Fixture::pattern(1024 * 1024));
    f.dir.writeFile("b.bin", Fixture::pattern(1024 * 1024));
    f.startSend(f.dir.file("a.bin"));
    acceptAndLearnSilence(f, 1);
    QCOMPARE(f.piecesOn(1).size(), 1 + 8);

    // A second send of the same core knows the bridge is silent: its window fills at once.
    f.startSend(f.dir.file("b.bin"));
    emit f.bridge->StreamStatusRecived(OK, 2, QString());
    f.bridge->drain(2, 1 << 20);
    emit f.bridge->StreamDataRecived(2, "1", "0");
    QCOMPARE(f.piecesOn(2).size(), 8);

    // Late replies prove an answering bridge: from now on a send waits until all its
    // pieces are answered, whatever its buffer does, and then goes one small piece per reply.
    emit f.bridge->StreamSendRecived(1, OK, READY);
    f.bridge->drain(1, 1 << 20);
    f.bridge->drain(2, 1 << 20);
    QCOMPARE(f.piecesOn(1).size(), 9);
    QCOMPARE(f.piecesOn(2).size(), 8);
    for (int i = 0; i < 7; ++i)
        emit f.bridge->StreamSendRecived(1, OK, READY);
    QCOMPARE(f.piecesOn(1).size(), 9);
    emit f.bridge->StreamSendRecived(1, OK, READY);
    QCOMPARE(f.piecesOn(1).size(), 10);
    QCOMPARE(f.piecesOn(1).last().size(), int(cFileTransferSend::PieceSize));
    for (int i = 0; i < 7; ++i)
        emit f.bridge->StreamSendRecived(2, OK, READY);
    QCOMPARE(f.piecesOn(2).size(), 8);
    emit f.bridge->StreamSendRecived(2, OK, READY);
    QCOMPARE(f.piecesOn(2).size(), 9);
}

void tst_FileSend::anythingButZeroRefuses_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("1") << QByteArray("1");
    QTest::newRow("01") << QByteArray("01");
    QTest::newRow("placeholder page") << QByteArray("<html><header></header><body>");
}

void tst_FileSend::anythingButZeroRefuses()
{
    QFETCH(QByteArray, answer);
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(3000));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy accepted(t.data(), &cFileTransferSend::event_FileTransferAccepted);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamDataRecived(ID, QString(), answer);
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(accepted.first().first().toBool(), false);
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    QVERIFY(f.piecesOn(ID).isEmpty());
    QTRY_VERIFY(t.isNull());
}

void tst_FileSend::emptyFileFinishesWithoutData()
{
    Fixture f;
    f.dir.writeFile("empty", QByteArray());
    cFileTransferSend* t = f.startSend(f.dir.file("empty"));
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    QCOMPARE(f.bridge->sent.first().Data, QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n0\nempty"));
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.piecesOn(ID).isEmpty());
    QVERIFY(f.closed(ID));
}

void tst_FileSend::unreadableOrShrunkFileEndsWithError_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("goodPieces");
    QTest::newRow("removed before acceptance") << "remove" << 0;
    QTest::newRow("shrank to 1500 of 2500") << "shrink" << 1;
    QTest::newRow("shrank to nothing") << "empty" << 0;
}

void tst_FileSend::unreadableOrShrunkFileEndsWithError()
{
    QFETCH(QString, fault);
    QFETCH(int, goodPieces);
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(2500));
    const QString path = f.dir.file("a.bin");
    cFileTransferSend* t = f.startSend(path);
    QSignalSpy error(t, &cFileTransferSend::event_FileTransferError);
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamSendRecived(ID, OK, READY);

    if (fault == "remove")
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(QFile::resize(path, fault == "shrink" ? 1500 : 0));

    emit f.bridge->StreamDataRecived(ID, "1", "0");
    for (int i = 0; i < 5; ++i)
        emit f.bridge->StreamSendRecived(ID, OK, READY);

    QCOMPARE(error.size(), 1);
    QCOMPARE(finished.size(), 0);
    QVERIFY(f.closed(ID));
    const QList<QByteArray> pieces = f.piecesOn(ID);
    QCOMPARE(pieces.size(), goodPieces);
    for (const QByteArray& p : pieces)
        QCOMPARE(p.size(), 1024);
}

void tst_FileSend::endings_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("expected");
    QTest::newRow("connect fails") << "status CANT_REACH_PEER" << "error";
    QTest::newRow("receiver closes after 1024 of 2500") << "closed OK after one piece" << "aborted";
    QTest::newRow("closed with error after all bytes") << "closed I2P_ERROR after all" << "aborted";
    QTest::newRow("closed OK after all bytes") << "closed OK after all" << "finished";
    QTest::newRow("closed before the answer") << "closed OK before answer" << "aborted";
}

void tst_FileSend::endings()
{
    QFETCH(QString, event);
    QFETCH(QString, expected);
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(2500));
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy error(t, &cFileTransferSend::event_FileTransferError);
    QSignalSpy aborted(t, &cFileTransferSend::event_FileTransferAborted);
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);

    if (event.startsWith("status")) {
        emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, ID, QString());
    } else {
        emit f.bridge->StreamStatusRecived(OK, ID, QString());
        emit f.bridge->StreamSendRecived(ID, OK, READY);
        if (!event.endsWith("before answer"))
            emit f.bridge->StreamDataRecived(ID, "1", "0");
        if (event.endsWith("after all")) {
            emit f.bridge->StreamSendRecived(ID, OK, READY);
            emit f.bridge->StreamSendRecived(ID, OK, READY);
            QCOMPARE(t->getAllreadySendedSize(), 2500u);
        }
        emit f.bridge->StreamClosedRecived(event.contains("I2P_ERROR") ? I2P_ERROR : OK, ID, QString());
    }
    QCOMPARE(error.size(), int(expected == "error"));
    QCOMPARE(aborted.size(), int(expected == "aborted"));
    QCOMPARE(finished.size(), int(expected == "finished"));
    QVERIFY(!f.core->isFileTransferActive());
    // Nothing moves after the end.
    const int pieces = f.piecesOn(ID).size();
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    emit f.bridge->SendBufferEmpty();
    QCOMPARE(f.piecesOn(ID).size(), pieces);
}

void tst_FileSend::userAbortClosesStreamAndStops()
{
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(5000));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy anyEnd(t.data(), &cFileTransferSend::event_FileTransferAborted);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    t->abbortFileSend();
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    QCOMPARE(f.piecesOn(ID).size(), 1);
    QCOMPARE(anyEnd.size(), 0);
    QTRY_VERIFY(t.isNull());
}

void tst_FileSend::lifetimeFollowsWindow_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("refused") << "refused";
    QTest::newRow("finished") << "finished";
    QTest::newRow("closed by peer") << "closed";
    QTest::newRow("core destroyed") << "core gone";
}

void tst_FileSend::lifetimeFollowsWindow()
{
    QFETCH(QString, ending);
    TransferFixture<WindowedUserInterface> f;
    f.dir.writeFile("a.bin", Fixture::pattern(100));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QCOMPARE(f.ui.windows.size(), 1);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamSendRecived(ID, OK, READY);
    if (ending == "refused") {
        emit f.bridge->StreamDataRecived(ID, "1", "1");
    } else if (ending == "finished") {
        emit f.bridge->StreamDataRecived(ID, "1", "0");
        emit f.bridge->StreamSendRecived(ID, OK, READY);
    } else if (ending == "closed") {
        emit f.bridge->StreamClosedRecived(OK, ID, QString());
    } else {
        f.core.reset();
    }
    Fixture::runDeferredDeletes();
    QTest::qWait(20);
    QVERIFY(!t.isNull()); // its window still refers to it

    delete f.ui.windows.first().data();
    QTRY_VERIFY(t.isNull());
}

void tst_FileSend::chatTellsWhatHappened_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("lines"); // after "Offering the file a.bin (2.4 KiB)"
    const QString file = QStringLiteral("the file a.bin (2.4 KiB)");
    const QString accepted = "The file a.bin (2.4 KiB) was accepted";
    QTest::newRow("peer not reached")
        << "connect fails"
        << QStringList{"Sending " + file + " failed: the peer could not be reached or the connection broke"};
    QTest::newRow("refused") << "refused" << QStringList{"The file a.bin (2.4 KiB) was refused"};
    QTest::newRow("sent") << "sent" << QStringList{accepted, "Sent " + file};
    QTest::newRow("receiver closes midway")
        << "closed midway"
        << QStringList{accepted,
                       "The file a.bin (2.4 KiB) was not sent whole: the receiver cancelled it or the connection broke"};
    QTest::newRow("cancelled by the user") << "user aborts" << QStringList{accepted, "You cancelled sending " + file};
    QTest::newRow("file gone when accepted")
        << "unreadable" << QStringList{accepted, "Sending " + file + " failed: it could not be read"};
}

// The receiver's chat says what became of the file, in words and with name and size.
void tst_FileSend::chatTellsWhatHappened()
{
    QFETCH(QString, how);
    QFETCH(QStringList, lines);
    Fixture f;
    QVERIFY(f.core->addNewUser("Bob", testDestination(1)));
    cUser* bob = f.core->getUserByI2PDestination(testDestination(1));
    QVERIFY(bob);
    f.dir.writeFile("a.bin", Fixture::pattern(2500));
    QPointer<cFileTransferSend> t = f.startSend(f.dir.file("a.bin"));
    QVERIFY(t);
    QCOMPARE(t->getPeerName(), QString("Bob"));
    const qint32 id = t->getStreamID();
    if (how == "connect fails") {
        emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, id, QString());
    } else {
        emit f.bridge->StreamStatusRecived(OK, id, QString());
        emit f.bridge->StreamSendRecived(id, OK, READY);
        if (how == "unreadable")
            QVERIFY(QFile::remove(f.dir.file("a.bin")));
        emit f.bridge->StreamDataRecived(id, "1", how == "refused" ? "1" : "0");
        if (how == "sent")
            for (int reply = 0; reply < 5 && f.core->isFileTransferActive(); ++reply)
                emit f.bridge->StreamSendRecived(id, OK, READY);
        else if (how == "closed midway")
            emit f.bridge->StreamClosedRecived(OK, id, QString());
        else if (how == "user aborts")
            t->abbortFileSend();
    }
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(noticeTexts(bob), QStringList{"Offering " + QStringLiteral("the file a.bin (2.4 KiB)")} + lines);
}

QTEST_GUILESS_MAIN(tst_FileSend)
#include "tst_filesend.moc"
