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
    void silentBridgePacesByDrainedBuffer();
    void rateCapDelaysNextPiece_data();
    void rateCapDelaysNextPiece();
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

void tst_FileSend::silentBridgePacesByDrainedBuffer()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(4 * 1024 + 10);
    f.dir.writeFile("a.bin", content);
    cFileTransferSend* t = f.startSend(f.dir.file("a.bin"));
    QSignalSpy finished(t, &cFileTransferSend::event_FileTransferFinishedOK);
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    QCOMPARE(f.piecesOn(ID).size(), 1);

    // No reply ever: once the piece has left the buffer and the bounded wait is over, the
    // bridge is taken for a silent one and the next piece follows.
    emit f.bridge->SendBufferEmpty();
    QCOMPARE(f.piecesOn(ID).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(f.piecesOn(ID).size(), 2, cFileTransferSend::SilenceProbeMs * 5);

    for (int expected = 3; expected <= 5; ++expected) {
        QCOMPARE(f.piecesOn(ID).size(), expected - 1);
        emit f.bridge->SendBufferEmpty();
        QCOMPARE(f.piecesOn(ID).size(), expected);
    }
    QCOMPARE(finished.size(), 0);
    emit f.bridge->SendBufferEmpty();
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(ID));
    QByteArray all;
    for (const QByteArray& p : f.piecesOn(ID))
        all += p;
    QCOMPARE(all, content);
}

void tst_FileSend::rateCapDelaysNextPiece_data()
{
    QTest::addColumn<int>("capKiB");
    QTest::newRow("no cap") << 0;
    QTest::newRow("1 KiB/s") << 1;
}

void tst_FileSend::rateCapDelaysNextPiece()
{
    QFETCH(int, capKiB);
    Fixture f(capKiB);
    f.dir.writeFile("a.bin", Fixture::pattern(8 * 1024));
    f.startSend(f.dir.file("a.bin"));
    emit f.bridge->StreamStatusRecived(OK, ID, QString());
    emit f.bridge->StreamDataRecived(ID, "1", "0");
    emit f.bridge->SendBufferEmpty();
    QTRY_COMPARE_WITH_TIMEOUT(f.piecesOn(ID).size(), 2, cFileTransferSend::SilenceProbeMs * 5);

    emit f.bridge->SendBufferEmpty();
    if (capKiB == 0) {
        QCOMPARE(f.piecesOn(ID).size(), 3);
        return;
    }
    // At 1 KiB/s the next piece is due a second after the previous one.
    QTest::qWait(200);
    QCOMPARE(f.piecesOn(ID).size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(f.piecesOn(ID).size(), 3, 5000);
}

void tst_FileSend::knowledgeIsSharedAndLateReplySwitches()
{
    Fixture f;
    f.dir.writeFile("a.bin", Fixture::pattern(10 * 1024));
    f.dir.writeFile("b.bin", Fixture::pattern(10 * 1024));
    f.startSend(f.dir.file("a.bin"));
    emit f.bridge->StreamStatusRecived(OK, 1, QString());
    emit f.bridge->StreamDataRecived(1, "1", "0");
    emit f.bridge->SendBufferEmpty();
    QTRY_COMPARE_WITH_TIMEOUT(f.piecesOn(1).size(), 2, cFileTransferSend::SilenceProbeMs * 5);

    // A second send of the same core knows the bridge is silent: no waiting.
    f.startSend(f.dir.file("b.bin"));
    emit f.bridge->StreamStatusRecived(OK, 2, QString());
    emit f.bridge->StreamDataRecived(2, "1", "0");
    QCOMPARE(f.piecesOn(2).size(), 1);
    emit f.bridge->SendBufferEmpty();
    QCOMPARE(f.piecesOn(1).size(), 3);
    QCOMPARE(f.piecesOn(2).size(), 2);

    // Late replies prove an answering bridge: from now on a send waits until all its
    // pieces are answered, whatever the buffer does.
    emit f.bridge->StreamSendRecived(1, OK, READY);
    emit f.bridge->SendBufferEmpty();
    QCOMPARE(f.piecesOn(1).size(), 3);
    QCOMPARE(f.piecesOn(2).size(), 2);
    emit f.bridge->StreamSendRecived(1, OK, READY);
    QCOMPARE(f.piecesOn(1).size(), 3);
    emit f.bridge->StreamSendRecived(1, OK, READY);
    QCOMPARE(f.piecesOn(1).size(), 4);
    emit f.bridge->StreamSendRecived(2, OK, READY);
    QCOMPARE(f.piecesOn(2).size(), 2);
    emit f.bridge->StreamSendRecived(2, OK, READY);
    QCOMPARE(f.piecesOn(2).size(), 3);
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

QTEST_GUILESS_MAIN(tst_FileSend)
#include "tst_filesend.moc"
