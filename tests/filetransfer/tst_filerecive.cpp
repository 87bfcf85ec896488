#include "TransferFixture.h"

#include <QFile>
#include <QSignalSpy>

#include <functional>

using namespace SAM_Message_Types;
using Fixture = TransferFixture<>;

namespace {
constexpr qint32 ID = -1; // a stream the peer opened
const QByteArray Accept("0");
const QByteArray Refuse("1");

// Lets a test connect to a receiver as soon as its window opens.
struct WatchingUserInterface : FakeUserInterface
{
    std::function<void(cFileTransferRecive*)> onWindow;
    QObject* openFileReciveWindow(cFileTransferRecive* t) override
    {
        if (onWindow)
            onWindow(t);
        return FakeUserInterface::openFileReciveWindow(t);
    }
};

cFileTransferRecive* onlyReceiver(const Fixture& f)
{
    return f.ui.reciveWindows.isEmpty() ? nullptr : f.ui.reciveWindows.last();
}
} // namespace

class tst_FileRecive : public QObject
{
    Q_OBJECT

private slots:
    void questionAndAnswer_data();
    void questionAndAnswer();
    void proposedName_data();
    void proposedName();
    void shownName_data();
    void shownName();
    void offersOfOnePeerAreAskedOneAtATime();
    void unreadableSizeIsShownOncePerPeer();
    void writesAndFinishesWithoutWaitingForClose();
    void moreThanAnnouncedIsCutAtTheSize();
    void dataBeforeAcceptanceIsDropped();
    void streamEndsWhileUserDecides_data();
    void streamEndsWhileUserDecides();
    void unwritableTargetIsRefused();
    void incompleteEndsDeleteThePartialFile_data();
    void incompleteEndsDeleteThePartialFile();
    void emptyFileIsKeptAndFinished();
    void existingFileIsReplaced();
    void lifetimeFollowsWindow();
    void releasedWhileAskingTakesItsQuestionAlong();
    void senderFloodingBeforeTheAnswerIsCutOff();
};

void tst_FileRecive::questionAndAnswer_data()
{
    QTest::addColumn<int>("boxAnswer");
    QTest::addColumn<bool>("chooseFile");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("yes, file chosen") << int(cUserInterface::Yes) << true << Accept;
    QTest::newRow("no") << int(cUserInterface::No) << false << Refuse;
    QTest::newRow("yes, dialog cancelled") << int(cUserInterface::Yes) << false << Refuse;
}

void tst_FileRecive::questionAndAnswer()
{
    QFETCH(int, boxAnswer);
    QFETCH(bool, chooseFile);
    QFETCH(QByteArray, answer);
    Fixture f;
    f.ui.boxAnswers.enqueue(cUserInterface::Button(boxAnswer));
    if (chooseFile)
        f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "../../x.exe", "2500");

    QCOMPARE(f.ui.boxes.size(), 1);
    const cUserInterface::MessageBox& box = f.ui.boxes.first();
    QCOMPARE(box.icon, cUserInterface::Icon::Question);
    QCOMPARE(box.text, QString("Incoming FileTransfer"));
    QCOMPARE(box.informativeText, QString("Do you want to accept it ?\nFileName: ../../x.exe\nFileSize: 2500  Bit"));
    QCOMPARE(box.buttons, cUserInterface::Buttons(cUserInterface::Yes | cUserInterface::No));
    QCOMPARE(box.defaultButton, cUserInterface::Yes);
    QVERIFY(box.modal);

    if (boxAnswer == cUserInterface::Yes) {
        QCOMPARE(f.ui.saveRequests.size(), 1);
        QCOMPARE(f.ui.saveRequests.first().caption, QString("File Save"));
        QCOMPARE(f.ui.saveRequests.first().proposedPath, QString("./x.exe"));
    } else {
        QVERIFY(f.ui.saveRequests.isEmpty());
    }
    QCOMPARE(f.bridge->sentOn(ID), answer);
    QCOMPARE(f.closed(ID), answer == Refuse);
    QCOMPARE(f.core->isFileTransferActive(), answer == Accept);
    QCOMPARE(f.ui.reciveWindows.size(), int(answer == Accept));
    QCOMPARE(QFile::exists(f.dir.file("out.bin")), answer == Accept);
}

void tst_FileRecive::proposedName_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("plain") << "report.pdf" << "report.pdf";
    QTest::newRow("climbing") << "../../x.exe" << "x.exe";
    QTest::newRow("absolute") << "/etc/passwd" << "passwd";
    QTest::newRow("backslashes") << "C:\\Users\\a\\b.txt" << "b.txt";
    QTest::newRow("mixed") << "a/b\\c/d.txt" << "d.txt";
    QTest::newRow("hidden") << ".bashrc" << "bashrc";
    QTest::newRow("hidden in dir") << "x/..profile" << "profile";
    QTest::newRow("empty") << "" << "received_file";
    QTest::newRow("ends in slash") << "dir/" << "received_file";
    QTest::newRow("dots only") << ".." << "received_file";
    QTest::newRow("blank") << "   " << "received_file";
    QTest::newRow("control characters") << QString("a\nb\rc\td\x01.txt") << "a_b_c_d_.txt";
    QTest::newRow("long, extension kept") << QString(300, 'x') + ".pdf" << QString(196, 'x') + ".pdf";
    QTest::newRow("long, no extension") << QString(300, 'y') << QString(200, 'y');
}

void tst_FileRecive::proposedName()
{
    QFETCH(QString, offered);
    QFETCH(QString, proposed);
    QCOMPARE(cFileTransferRecive::proposedSaveName(offered), proposed);
}

void tst_FileRecive::shownName_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "report.pdf" << "report.pdf";
    QTest::newRow("a line break cannot fake the size line")
        << QString("x.txt\nFileSize: 1  Bit") << QString("x.txt\uFFFDFileSize: 1  Bit");
    QTest::newRow("long") << QString(300, 'n') << QString(255, 'n') + QChar(0x2026);
}

void tst_FileRecive::shownName()
{
    QFETCH(QString, offered);
    QFETCH(QString, shown);
    QCOMPARE(cFileTransferRecive::shownName(offered), shown);
}

// A peer that offers many files at once gets one question on screen at a time; a few more
// wait their turn, the rest are refused at once. Other peers are not held up.
void tst_FileRecive::offersOfOnePeerAreAskedOneAtATime()
{
    Fixture f;
    f.ui.autoAnswer = false;
    const int waiting = cCore::MaxWaitingOffersPerPeer;
    for (int i = 1; i <= waiting + 3; ++i)
        f.offer(-i, QStringLiteral("f%1.bin").arg(i), "3");
    QCOMPARE(f.ui.openQuestions(), 1);
    QCOMPARE(f.ui.boxes.size(), 1);
    // The ones beyond the waiting room: refused and closed.
    for (int i = waiting + 2; i <= waiting + 3; ++i) {
        QCOMPARE(f.bridge->sentOn(-i), Refuse);
        QVERIFY(f.closed(-i));
    }
    // Another peer is asked at once.
    emit f.bridge->StreamConnectedRecived(testDestination(3), -50);
    emit f.bridge->StreamDataRecived(-50, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n3\nother.bin");
    QTRY_COMPARE(f.ui.openQuestions(), 2);

    // Answering the first one puts the next of that peer on screen; a waiting offer whose
    // stream ends is skipped.
    emit f.bridge->StreamClosedRecived(OK, -2, QString());
    QVERIFY(f.ui.answer(cUserInterface::No));
    QCOMPARE(f.bridge->sentOn(-1), Refuse);
    QTRY_COMPARE(f.ui.boxes.size(), 3);
    QVERIFY(f.ui.boxes.last().informativeText.contains(QStringLiteral("f3.bin")));
    QCOMPARE(f.ui.openQuestions(), 2);
}

void tst_FileRecive::unreadableSizeIsShownOncePerPeer()
{
    Fixture f;
    for (int i = 1; i <= 5; ++i)
        f.offer(-i, "a.bin", "x" + QByteArray::number(i));
    QCOMPARE(f.ui.boxes.size(), 1);
    QCOMPARE(f.ui.boxes.first().text, QString("cCore(addNewFileRecive)"));
    for (int i = 1; i <= 5; ++i) {
        QCOMPARE(f.bridge->sentOn(-i), Refuse);
        QVERIFY(f.closed(-i));
    }
    QVERIFY(!f.core->isFileTransferActive());
}

void tst_FileRecive::writesAndFinishesWithoutWaitingForClose()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(2500);
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "2500");
    cFileTransferRecive* t = onlyReceiver(f);
    QVERIFY(t);
    QSignalSpy progress(t, &cFileTransferRecive::event_allreadyRecivedSizeChanged);
    QSignalSpy finished(t, &cFileTransferRecive::event_FileRecivedFinishedOK);

    emit f.bridge->StreamDataRecived(ID, QString(), content.left(1000));
    // Written and flushed at once: visible on disk before the end.
    QCOMPARE(f.dir.readFile("out.bin"), content.left(1000));
    QVERIFY(!f.closed(ID));
    emit f.bridge->StreamDataRecived(ID, QString(), content.mid(1000));
    QCOMPARE(progress.size(), 2);
    QCOMPARE(progress.at(1).first().toULongLong(), 2500u);
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.dir.readFile("out.bin"), content);
}

void tst_FileRecive::moreThanAnnouncedIsCutAtTheSize()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(3500);
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "2500");
    QSignalSpy finished(onlyReceiver(f), &cFileTransferRecive::event_FileRecivedFinishedOK);
    emit f.bridge->StreamDataRecived(ID, QString(), content.left(2000));
    emit f.bridge->StreamDataRecived(ID, QString(), content.mid(2000));
    emit f.bridge->StreamDataRecived(ID, QString(), "more");
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(ID));
    QCOMPARE(f.dir.readFile("out.bin"), content.left(2500));
}

void tst_FileRecive::dataBeforeAcceptanceIsDropped()
{
    Fixture f;
    const QByteArray content = Fixture::pattern(2500);
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) {
        emit f.bridge->StreamDataRecived(ID, QString(), "early bytes");
    };
    f.ui.whileSaveDialogOpen = [&] { emit f.bridge->StreamDataRecived(ID, QString(), "more early bytes"); };
    f.offer(ID, "a.bin", "2500");
    QCOMPARE(f.dir.readFile("out.bin"), QByteArray());
    QCOMPARE(onlyReceiver(f)->getAllreadyRecivedSize(), 0u);
    emit f.bridge->StreamDataRecived(ID, QString(), content);
    QCOMPARE(f.dir.readFile("out.bin"), content);
}

void tst_FileRecive::streamEndsWhileUserDecides_data()
{
    QTest::addColumn<bool>("duringSaveDialog");
    QTest::addColumn<bool>("failure");
    QTest::newRow("closed during the question") << false << false;
    QTest::newRow("failed during the question") << false << true;
    QTest::newRow("closed during the save dialog") << true << false;
    QTest::newRow("failed during the save dialog") << true << true;
}

void tst_FileRecive::streamEndsWhileUserDecides()
{
    QFETCH(bool, duringSaveDialog);
    QFETCH(bool, failure);
    Fixture f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    bool seen = false;
    auto endStream = [&] {
        seen = f.core->isFileTransferActive();
        if (failure)
            emit f.bridge->StreamStatusRecived(I2P_ERROR, ID, QString());
        else
            emit f.bridge->StreamClosedRecived(OK, ID, QString());
    };
    if (duringSaveDialog)
        f.ui.whileSaveDialogOpen = endStream;
    else
        f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) { endStream(); };

    f.offer(ID, "a.bin", "2500");
    QVERIFY(seen);
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.ui.saveRequests.size(), int(duringSaveDialog));
    // No answer on the dead stream, no file, no window.
    QVERIFY(f.bridge->sentOn(ID).isEmpty());
    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    QVERIFY(f.ui.reciveWindows.isEmpty());
    QCOMPARE(f.bridge->commands.count("STREAM CLOSE ID=-1"), int(failure));
}

void tst_FileRecive::unwritableTargetIsRefused()
{
    Fixture f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    const QString target = f.dir.file("no/such/dir/out.bin");
    f.ui.saveAnswers.enqueue(target);
    f.offer(ID, "a.bin", "2500");
    QCOMPARE(f.bridge->sentOn(ID), Refuse);
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QVERIFY(f.ui.reciveWindows.isEmpty());
    QCOMPARE(f.ui.boxes.size(), 2);
    const cUserInterface::MessageBox& why = f.ui.boxes.last();
    QCOMPARE(why.icon, cUserInterface::Icon::Warning);
    QVERIFY(!why.modal);
    QVERIFY(why.informativeText.contains(target));
    QVERIFY(why.informativeText.contains("refused"));
}

void tst_FileRecive::incompleteEndsDeleteThePartialFile_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("signal");
    QTest::newRow("sender closes after 1000 of 2500") << "closed" << "abort";
    QTest::newRow("sender closes with error") << "closed error" << "abort";
    QTest::newRow("stream fails") << "status" << "error";
    QTest::newRow("user aborts") << "user" << "";
}

void tst_FileRecive::incompleteEndsDeleteThePartialFile()
{
    QFETCH(QString, end);
    QFETCH(QString, signal);
    Fixture f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "2500");
    QPointer<cFileTransferRecive> t = onlyReceiver(f);
    QSignalSpy aborted(t.data(), &cFileTransferRecive::event_FileReciveAbort);
    QSignalSpy error(t.data(), &cFileTransferRecive::event_FileReciveError);
    QSignalSpy finished(t.data(), &cFileTransferRecive::event_FileRecivedFinishedOK);
    emit f.bridge->StreamDataRecived(ID, QString(), Fixture::pattern(1000));
    QVERIFY(QFile::exists(f.dir.file("out.bin")));

    if (end == "closed")
        emit f.bridge->StreamClosedRecived(OK, ID, QString());
    else if (end == "closed error")
        emit f.bridge->StreamClosedRecived(CANT_REACH_PEER, ID, QString());
    else if (end == "status")
        emit f.bridge->StreamStatusRecived(I2P_ERROR, ID, QString());
    else
        t->abbortFileRecive();

    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    QCOMPARE(aborted.size(), int(signal == "abort"));
    QCOMPARE(error.size(), int(signal == "error"));
    QCOMPARE(finished.size(), 0);
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.closed(ID), end == "user" || end == "status");
    QTRY_VERIFY(t.isNull());
}

void tst_FileRecive::emptyFileIsKeptAndFinished()
{
    TransferFixture<WatchingUserInterface> f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("empty"));
    int finished = 0;
    f.ui.onWindow = [&](cFileTransferRecive* t) {
        QObject::connect(t, &cFileTransferRecive::event_FileRecivedFinishedOK, [&] { ++finished; });
    };
    f.offer(ID, "empty", "0");
    QCOMPARE(finished, 1);
    QCOMPARE(f.bridge->sentOn(ID), Accept);
    // Nothing to wait for: finished and closed at once, the empty file stays.
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QVERIFY(QFile::exists(f.dir.file("empty")));
    QCOMPARE(QFileInfo(f.dir.file("empty")).size(), 0);
}

void tst_FileRecive::existingFileIsReplaced()
{
    Fixture f;
    f.dir.writeFile("out.bin", QByteArray(5000, 'x'));
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "3");
    emit f.bridge->StreamDataRecived(ID, QString(), "abc");
    QCOMPARE(f.dir.readFile("out.bin"), QByteArray("abc"));
}

void tst_FileRecive::lifetimeFollowsWindow()
{
    TransferFixture<WindowedUserInterface> f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "4");
    QPointer<cFileTransferRecive> t = f.ui.reciveWindows.last();
    QCOMPARE(f.ui.windows.size(), 1);
    emit f.bridge->StreamDataRecived(ID, QString(), "abcd");
    QVERIFY(!f.core->isFileTransferActive());
    Fixture::runDeferredDeletes();
    QTest::qWait(20);
    QVERIFY(!t.isNull());
    delete f.ui.windows.first().data();
    QTRY_VERIFY(t.isNull());
    QCOMPARE(f.dir.readFile("out.bin"), QByteArray("abcd"));
}

void tst_FileRecive::releasedWhileAskingTakesItsQuestionAlong()
{
    // As the core does it when the stream closes under an open question: the receiver is
    // told, dropped and released; its question goes with it and nothing is answered.
    Fixture f;
    f.ui.autoAnswer = false;
    QPointer<cFileTransferRecive> t = new cFileTransferRecive(f.core.get(), ID, "a.bin", 10);
    t->askUserForAccept();
    QCOMPARE(f.ui.openQuestions(), 1);
    t->StreamClosedRecived(OK);
    t->detachFromCore();
    QTRY_VERIFY(t.isNull());
    QCOMPARE(f.ui.openQuestions(), 0);
    QVERIFY(!f.ui.answer(cUserInterface::Yes));
    QVERIFY(f.ui.saveRequests.isEmpty());
    QVERIFY(f.bridge->sent.isEmpty());
    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
}

void tst_FileRecive::senderFloodingBeforeTheAnswerIsCutOff()
{
    Fixture f;
    f.ui.autoAnswer = false;
    f.offer(ID, "a.bin", "2500");
    QCOMPARE(f.ui.openQuestions(), 1);
    const QByteArray chunk(64 * 1024, 'x');
    for (quint64 sent = 0; sent <= cFileTransferRecive::MaxBytesBeforeAnswer; sent += quint64(chunk.size()))
        emit f.bridge->StreamDataRecived(ID, QString(), chunk);

    // Closed as broken: the question is gone with it and nothing is answered or created.
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QTRY_COMPARE(f.ui.openQuestions(), 0);
    QVERIFY(f.bridge->sentOn(ID).isEmpty());
    QVERIFY(f.ui.reciveWindows.isEmpty());
}

QTEST_GUILESS_MAIN(tst_FileRecive)
#include "tst_filerecive.moc"
