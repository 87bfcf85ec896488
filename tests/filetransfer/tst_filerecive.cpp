/*
 * Checks the receiving side of a file transfer: the question, the save dialog, the partial file,
 * the replacement of an existing file and the ways a transfer can end. The tests play the bridge
 * by emitting its stream signals and then read what the core sent back, what is on disk and what
 * the user was shown. Answers are queued in the fake user interface before offer() runs, since
 * offer() already lets the user answer; tests that turn autoAnswer off answer by hand. Incoming
 * bytes go to a ".part" file, which takes the chosen name only when the announced size is reached.
 */
#include "TransferFixture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

#include <sys/resource.h>

using namespace SAM_Message_Types;
using Fixture = TransferFixture<>;

namespace {
constexpr qint32 ID = -1; // a stream the peer opened
// The tests compare these with everything sent on the stream, so one extra byte in the answer
// fails them too.
const QByteArray Accept("0");
const QByteArray Refuse("1");

// Lets a test connect to a receiver as soon as its window opens.
struct WatchingUserInterface : FakeUserInterface
{
    // Needed for an empty file, which finishes inside offer(), before a test could attach a
    // QSignalSpy to the receiver. Left unset, it is skipped.
    std::function<void(cFileTransferRecive*)> onWindow;
    QObject* openFileReciveWindow(cFileTransferRecive* t) override
    {
        if (onWindow)
            onWindow(t);
        return FakeUserInterface::openFileReciveWindow(t);
    }
};

// The receiver whose window opened last, or null when none did, as after a refusal.
cFileTransferRecive* onlyReceiver(const Fixture& f)
{
    return f.ui.reciveWindows.isEmpty() ? nullptr : f.ui.reciveWindows.last();
}

// HOME and the XDG config folder in a temporary folder while it lives: the save dialog's
// folder comes from them, and a test must never look into the real home.
class TemporaryHome
{
public:
    // `downloadDirLine` is written as it stands, so "$HOME/Dl" is left for the reader of the file
    // to expand. An empty value writes no user-dirs.dirs at all. The old environment is saved in
    // the initialisers, before the body replaces it.
    explicit TemporaryHome(const QByteArray& downloadDirLine)
        : oldHome(qgetenv("HOME")), oldConfig(qgetenv("XDG_CONFIG_HOME")), hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
    {
        QDir().mkpath(path("home"));
        QDir().mkpath(path("config"));
        qputenv("HOME", path("home").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", path("config").toLocal8Bit());
        if (!downloadDirLine.isEmpty()) {
            QFile dirs(path("config/user-dirs.dirs"));
            if (dirs.open(QIODevice::WriteOnly))
                dirs.write("XDG_DOWNLOAD_DIR=\"" + downloadDirLine + "\"\n");
        }
    }
    // Puts the environment back for the tests that follow, which run in the same process.
    ~TemporaryHome()
    {
        qputenv("HOME", oldHome);
        if (hadConfig)
            qputenv("XDG_CONFIG_HOME", oldConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    QString path(const QString& relative) const { return root.filePath(relative); }

private:
    QTemporaryDir root;
    QByteArray oldHome;
    QByteArray oldConfig;
    // qgetenv() returns an empty array both for an unset and for an empty variable; this flag
    // keeps the two apart, so that an unset one is unset again.
    bool hadConfig;
};
} // namespace

// A function ending in _data fills the table for the test of the same name, which QtTest then runs
// once per row. Tests with a core build a new fixture in each run, so no row sees files or answers
// of another.
class tst_FileRecive : public QObject
{
    Q_OBJECT

private slots:
    // The folder of the last save is shared by all receivers. Without this reset a test that saves
    // a file would change where the dialog starts in later tests.
    void init() { cFileTransferRecive::forgetSaveFolder(); }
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
    void unwritableTargetIsRefused_data();
    void unwritableTargetIsRefused();
    void incompleteEndsDeleteThePartialFile_data();
    void incompleteEndsDeleteThePartialFile();
    void emptyFileIsKeptAndFinished();
    void existingFileIsReplaced_data();
    void existingFileIsReplaced();
    void partialFileTakesNoOtherFilesPlace_data();
    void partialFileTakesNoOtherFilesPlace();
    void twoTransfersIntoOneFile_data();
    void twoTransfersIntoOneFile();
    void diskFullKeepsTheOriginal();
    void completeFileThatCannotTakeItsPlaceIsKept();
    void partialNameFitsAFileSystem_data();
    void partialNameFitsAFileSystem();
    void lifetimeFollowsWindow();
    void releasedWhileAskingTakesItsQuestionAlong();
    void senderFloodingBeforeTheAnswerIsCutOff();
    void saveDialogStartsInTheDownloadFolder_data();
    void saveDialogStartsInTheDownloadFolder();
    void chatTellsWhatHappened_data();
    void chatTellsWhatHappened();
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
    // The answers must be in the queue before offer(), which returns only after the user has
    // answered.
    f.ui.boxAnswers.enqueue(cUserInterface::Button(boxAnswer));
    if (chooseFile)
        f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "../../x.exe", "2500");

    QCOMPARE(f.ui.boxes.size(), 1);
    const cUserInterface::MessageBox& box = f.ui.boxes.first();
    QCOMPARE(box.icon, cUserInterface::Icon::Question);
    QCOMPARE(box.text, QString("Incoming FileTransfer"));
    // A peer who is no contact is named by the first eight characters of the address and an
    // ellipsis.
    QCOMPARE(box.title, "Incoming file from a peer not in your contacts (" + testDestination(2).left(8) + QChar(0x2026) + ")");
    // The question shows the path as the peer sent it, while the save dialog below gets only the
    // plain name. The size is 2500 / 1024 = 2.44, shown as 2.4 KiB, with the exact bytes beside
    // it.
    QCOMPARE(box.informativeText, QString("Do you want to accept it ?\nFileName: ../../x.exe\nFileSize: 2.4 KiB (2500 bytes)"));
    QCOMPARE(box.buttons, cUserInterface::Buttons(cUserInterface::Yes | cUserInterface::No));
    QCOMPARE(box.defaultButton, cUserInterface::Yes);
    QVERIFY(box.modal);

    if (boxAnswer == cUserInterface::Yes) {
        QCOMPARE(f.ui.saveRequests.size(), 1);
        QCOMPARE(f.ui.saveRequests.first().caption, QString("File Save"));
        // Where files are saved (see saveDialogStartsInTheDownloadFolder), under the plain name.
        const QString proposed = f.ui.saveRequests.first().proposedPath;
        QVERIFY2(QDir::isAbsolutePath(proposed), qPrintable(proposed));
        QCOMPARE(QFileInfo(proposed).fileName(), QString("x.exe"));
    } else {
        QVERIFY(f.ui.saveRequests.isEmpty());
    }
    QCOMPARE(f.bridge->sentOn(ID), answer);
    // A refusal also closes the stream; after an acceptance it stays open for the data.
    QCOMPARE(f.closed(ID), answer == Refuse);
    QCOMPARE(f.core->isFileTransferActive(), answer == Accept);
    QCOMPARE(f.ui.reciveWindows.size(), int(answer == Accept));
    // Accepted: the bytes are to go to a partial file beside the chosen one.
    QCOMPARE(QFile::exists(f.dir.file("out.bin.part")), answer == Accept);
    // Even after acceptance nothing has the chosen name yet, because no data has come.
    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
}

void tst_FileRecive::proposedName_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("plain") << "report.pdf" << "report.pdf";
    QTest::newRow("climbing") << "../../x.exe" << "x.exe";
    QTest::newRow("absolute") << "/etc/passwd" << "passwd";
    // A backslash separates folders too, so a Windows path is cut down to its last part.
    QTest::newRow("backslashes") << "C:\\Users\\a\\b.txt" << "b.txt";
    QTest::newRow("mixed") << "a/b\\c/d.txt" << "d.txt";
    // Leading dots are dropped, so a peer cannot propose a hidden file.
    QTest::newRow("hidden") << ".bashrc" << "bashrc";
    QTest::newRow("hidden in dir") << "x/..profile" << "profile";
    // When nothing usable is left of the name, a fixed one stands in; the next three rows get
    // there in other ways.
    QTest::newRow("empty") << "" << "received_file";
    QTest::newRow("ends in slash") << "dir/" << "received_file";
    QTest::newRow("dots only") << ".." << "received_file";
    QTest::newRow("blank") << "   " << "received_file";
    QTest::newRow("control characters") << QString("a\nb\rc\td\x01.txt") << "a_b_c_d_.txt";
    // Bidirectional overrides, embeddings, isolates and marks, zero-width and other invisible
    // characters: one "_" each, so the name saved reads as it is.
    QTest::newRow("right-to-left override") << QString("invoice\u202Efdp.sh") << "invoice_fdp.sh";
    QTest::newRow("embeddings and marks")
        << QString("a\u202Ab\u202Bc\u202Cd\u202De\u200Ef\u200Fg.txt") << "a_b_c_d_e_f_g.txt";
    QTest::newRow("isolates") << QString("\u2066x\u2067y\u2068z\u2069.txt") << "_x_y_z_.txt";
    QTest::newRow("zero width, byte order mark, soft hyphen")
        << QString("p\u200Bq\uFEFFr\u00ADs.txt") << "p_q_r_s.txt";
    QTest::newRow("line separator, delete, C1 control")
        << QString("m\u2028n\u2029o\x7Fp\u0085q") << "m_n_o_p_q";
    // This character takes two UTF-16 units, yet it gives one "_" and not two.
    QTest::newRow("tag character (outside the BMP): one _") << QString("t\U000E0041u.txt") << "t_u.txt";
    QTest::newRow("unpaired surrogate") << QString("s") + QChar(0xD800) + "t" << "s_t";
    // The override becomes "_" and so the dot is no longer the first character and stays.
    QTest::newRow("override before the leading dot") << QString("\u202E.bashrc") << "_.bashrc";
    QTest::newRow("letters of other scripts stay") << QString("\u0444\u0430\u0439\u043B.txt")
                                                   << QString("\u0444\u0430\u0439\u043B.txt");
    QTest::newRow("emoji stays") << QString("\U0001F600.png") << QString("\U0001F600.png");
    // At most 255 bytes in UTF-8, a file system's limit for one name, the extension kept.
    QTest::newRow("long, extension kept") << QString(300, 'x') + ".pdf" << QString(251, 'x') + ".pdf";
    // Without an extension all 255 bytes go to the name; in the row above, ".pdf" takes 4 and
    // leaves 251.
    QTest::newRow("long, no extension") << QString(300, 'y') << QString(255, 'y');
    // 125 letters of two bytes and ".pdf" make 254 bytes; one more letter would make 256.
    QTest::newRow("long, two bytes each") << QString(200, QChar(0xE9)) + ".pdf" << QString(125, QChar(0xE9)) + ".pdf";
    // 62 characters of four bytes and ".png" make 252 bytes; a 63rd would make 256. Cutting inside
    // a surrogate pair would leave half a character.
    QTest::newRow("long, four bytes each: no pair split")
        << QString("\U0001F600").repeated(100) + ".png" << QString("\U0001F600").repeated(62) + ".png";
    // The letter with its combining accent takes 1 + 2 = 3 bytes: 83 of them and ".txt" make 253,
    // while 84 would make 256. The cut falls between such groups, never between letter and accent.
    QTest::newRow("long, accents stay with their letter")
        << QString("e\u0301").repeated(100) + ".txt" << QString("e\u0301").repeated(83) + ".txt";
    // A 20-letter ending is too long to count as an extension, so the name is cut like one without
    // any.
    QTest::newRow("long extension is not kept") << QString(300, 'z') + "." + QString(20, 'e') << QString(255, 'z');
}

void tst_FileRecive::proposedName()
{
    QFETCH(QString, offered);
    QFETCH(QString, proposed);
    QCOMPARE(cFileTransferRecive::proposedSaveName(offered), proposed);
}

// The name as shown in the question. In contrast to the proposed save name, each character that
// could mislead becomes U+FFFD instead of "_", and the length is bounded by cutting out the
// middle.
void tst_FileRecive::shownName_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("shown");
    // The break would otherwise start a new line in the question that looks like the program's own
    // size line.
    QTest::newRow("plain") << "report.pdf" << "report.pdf";
    QTest::newRow("a line break cannot fake the size line")
        << QString("x.txt\nFileSize: 1  Bit") << QString("x.txt\uFFFDFileSize: 1  Bit");
    QTest::newRow("right-to-left override") << QString("invoice\u202Efdp.sh") << QString("invoice\uFFFDfdp.sh");
    QTest::newRow("isolates and zero width")
        << QString("\u2066a\u2069\u200Bb.txt") << QString("\uFFFDa\uFFFD\uFFFDb.txt");
    QTest::newRow("tag character: one mark") << QString("t\U000E0041u") << QString("t\uFFFDu");
    // Cut in the middle: the end with the extension stays.
    QTest::newRow("long") << QString(300, 'n') << QString(66, 'n') + QChar(0x2026) + QString(33, 'n');
    // 66 characters, the ellipsis and 33 more make 100; the last 33 are 29 letters and ".pdf".
    QTest::newRow("127 969 characters, extension kept")
        << QString(127965, 'a') + ".pdf" << QString(66, 'a') + QChar(0x2026) + QString(29, 'a') + ".pdf";
    // 33 emoji fill the 66 units at the front. The 33 units at the end would begin inside a pair,
    // so 16 emoji with 32 units are kept and the whole is 99 units long.
    QTest::newRow("long, no pair split")
        << QString("\U0001F600").repeated(100)
        << QString("\U0001F600").repeated(33) + QChar(0x2026) + QString("\U0001F600").repeated(16);
    // A name of exactly 100 units is left uncut.
    QTest::newRow("at the bound") << QString(100, 'b') << QString(100, 'b');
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
    // The first offer is asked, the next `waiting` ones queue and the last two find no room, hence
    // three more than the limit.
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
    // Written out by hand because offer() always speaks for the same peer.
    emit f.bridge->StreamDataRecived(-50, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n3\nother.bin");
    QTRY_COMPARE(f.ui.openQuestions(), 2);

    // Answering the first one puts the next of that peer on screen; a waiting offer whose
    // stream ends is skipped.
    emit f.bridge->StreamClosedRecived(OK, -2, QString());
    QVERIFY(f.ui.answer(cUserInterface::No));
    QCOMPARE(f.bridge->sentOn(-1), Refuse);
    // The boxes so far are the first offer, the other peer's and now f3.bin; the skipped offer was
    // never shown.
    QTRY_COMPARE(f.ui.boxes.size(), 3);
    QVERIFY(f.ui.boxes.last().informativeText.contains(QStringLiteral("f3.bin")));
    QCOMPARE(f.ui.openQuestions(), 2);
}

void tst_FileRecive::unreadableSizeIsShownOncePerPeer()
{
    Fixture f;
    // "x1" to "x5" are no numbers. Each offer is refused and closed on its own stream, but the
    // user sees one box and not five from the same peer.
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
    // The spies can be attached after offer(), because a file that is not empty sends no progress
    // before its first bytes.
    QSignalSpy progress(t, &cFileTransferRecive::event_allreadyRecivedSizeChanged);
    QSignalSpy finished(t, &cFileTransferRecive::event_FileRecivedFinishedOK);

    emit f.bridge->StreamDataRecived(ID, QString(), content.left(1000));
    // Written and flushed at once: on disk before the end, beside the chosen name.
    QCOMPARE(f.dir.readFile("out.bin.part"), content.left(1000));
    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    QVERIFY(!f.closed(ID));
    emit f.bridge->StreamDataRecived(ID, QString(), content.mid(1000));
    QCOMPARE(progress.size(), 2);
    // The signal carries the running total, not the size of the last piece: 1000 and then 2500.
    QCOMPARE(progress.at(1).first().toULongLong(), 2500u);
    // Reaching the announced size ends the transfer: no close came from the sender, and the
    // receiver closes the stream itself.
    QCOMPARE(finished.size(), 1);
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.dir.readFile("out.bin"), content);
    QVERIFY(!QFile::exists(f.dir.file("out.bin.part")));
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
    // 2000 bytes are in, so only 500 of these 1500 still fit. What comes after that must neither
    // grow the file nor finish the transfer a second time.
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
    // The hook runs while the question is on screen, the one below while the save dialog is open;
    // together they cover the whole time before the acceptance.
    f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) {
        emit f.bridge->StreamDataRecived(ID, QString(), "early bytes");
    };
    f.ui.whileSaveDialogOpen = [&] { emit f.bridge->StreamDataRecived(ID, QString(), "more early bytes"); };
    f.offer(ID, "a.bin", "2500");
    QVERIFY(QFile::exists(f.dir.file("out.bin.part")));
    // The partial file exists from the acceptance on, but the early bytes are neither in it nor
    // counted. Had they been counted, the real content would be cut short at the end.
    QCOMPARE(f.dir.readFile("out.bin.part"), QByteArray());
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
    // Shows that the hook ran while the transfer was still active; otherwise the checks below
    // could pass without the stream having ended under the question.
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
    // If the stream ends during the question, its Yes no longer opens a save dialog.
    QCOMPARE(f.ui.saveRequests.size(), int(duringSaveDialog));
    // No answer on the dead stream, no file, no window.
    QVERIFY(f.bridge->sentOn(ID).isEmpty());
    QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    QVERIFY(f.ui.reciveWindows.isEmpty());
    // A failed stream is closed from this side exactly once; one the peer has closed gets no close
    // in return.
    QCOMPARE(f.bridge->commands.count("STREAM CLOSE ID=-1"), int(failure));
}

void tst_FileRecive::unwritableTargetIsRefused_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::newRow("no such folder") << "no/such/dir/out.bin";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("in a folder that is a file") << "plain/out.bin";
}

void tst_FileRecive::unwritableTargetIsRefused()
{
    QFETCH(QString, chosen);
    Fixture f;
    // A folder and a plain file are laid out so that the chosen paths meet each obstacle; they
    // must come through untouched.
    QVERIFY(QDir().mkpath(f.dir.file("folder")));
    f.dir.writeFile("plain", "the user's");
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    const QString target = f.dir.file(chosen);
    f.ui.saveAnswers.enqueue(target);
    f.offer(ID, "a.bin", "2500");
    // The user agreed, but the partial file could not be made, so the peer is told no instead of
    // being left to send.
    QCOMPARE(f.bridge->sentOn(ID), Refuse);
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QVERIFY(f.ui.reciveWindows.isEmpty());
    // The question comes first, then a warning that names the chosen path. It is not modal, so
    // nothing waits for it.
    QCOMPARE(f.ui.boxes.size(), 2);
    const cUserInterface::MessageBox& why = f.ui.boxes.last();
    QCOMPARE(why.icon, cUserInterface::Icon::Warning);
    QVERIFY(!why.modal);
    QVERIFY(why.informativeText.contains(target));
    QVERIFY(why.informativeText.contains("refused"));
    QVERIFY(QFileInfo(f.dir.file("folder")).isDir());
    QCOMPARE(f.dir.readFile("plain"), QByteArray("the user's"));
    QVERIFY(QDir(f.dir.file("folder")).isEmpty());
}

void tst_FileRecive::incompleteEndsDeleteThePartialFile_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<bool>("replacing"); // the user chose a file that exists
    // Every kind of ending runs twice, with and without a file at the chosen name, because
    // deleting the partial file must not touch that file.
    for (bool replacing : {false, true}) {
        const char* what = replacing ? ", replacing a file" : "";
        QTest::addRow("sender closes after 1000 of 2500%s", what) << "closed" << "abort" << replacing;
        QTest::addRow("sender closes with error%s", what) << "closed error" << "abort" << replacing;
        QTest::addRow("stream fails%s", what) << "status" << "error" << replacing;
        QTest::addRow("user aborts%s", what) << "user" << "" << replacing;
        QTest::addRow("core goes away%s", what) << "core" << "" << replacing;
    }
}

void tst_FileRecive::incompleteEndsDeleteThePartialFile()
{
    QFETCH(QString, end);
    QFETCH(QString, signal);
    QFETCH(bool, replacing);
    Fixture f;
    const QByteArray original("the user's own bytes");
    if (replacing)
        f.dir.writeFile("out.bin", original);
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "2500");
    // The receiver is deleted within this test, so it is held by a QPointer, which turns null by
    // itself.
    QPointer<cFileTransferRecive> t = onlyReceiver(f);
    QSignalSpy aborted(t.data(), &cFileTransferRecive::event_FileReciveAbort);
    QSignalSpy error(t.data(), &cFileTransferRecive::event_FileReciveError);
    QSignalSpy finished(t.data(), &cFileTransferRecive::event_FileRecivedFinishedOK);
    emit f.bridge->StreamDataRecived(ID, QString(), Fixture::pattern(1000));
    QCOMPARE(f.dir.readFile("out.bin.part"), Fixture::pattern(1000));
    QCOMPARE(QFile::exists(f.dir.file("out.bin")), replacing);

    // A close, with or without an error, counts as the sender's abort, while a bad stream status
    // counts as an error. When the user aborts or the core goes away, neither signal is sent.
    if (end == "closed")
        emit f.bridge->StreamClosedRecived(OK, ID, QString());
    else if (end == "closed error")
        emit f.bridge->StreamClosedRecived(CANT_REACH_PEER, ID, QString());
    else if (end == "status")
        emit f.bridge->StreamStatusRecived(I2P_ERROR, ID, QString());
    else if (end == "user")
        t->abbortFileRecive();
    else
        f.core.reset();

    // Only the partial file goes; a file the user had keeps its bytes.
    QVERIFY(!QFile::exists(f.dir.file("out.bin.part")));
    if (replacing)
        QCOMPARE(f.dir.readFile("out.bin"), original);
    else
        QVERIFY(!QFile::exists(f.dir.file("out.bin")));
    QCOMPARE(aborted.size(), int(signal == "abort"));
    QCOMPARE(error.size(), int(signal == "error"));
    QCOMPARE(finished.size(), 0);
    // Without the core these checks cannot run: the core owns the fake bridge too, so closed()
    // would read a deleted object.
    if (end != "core") {
        QVERIFY(!f.core->isFileTransferActive());
        // This side sends a close when the user aborts or the stream fails, but not when the
        // sender has closed it already.
        QCOMPARE(f.closed(ID), end == "user" || end == "status");
    }
    // The receiver goes through the event loop, not within the call that ended the transfer, hence
    // the wait.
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
    // No data signal was sent: with an announced size of 0 the transfer is complete as soon as it
    // is accepted.
    QCOMPARE(finished, 1);
    QCOMPARE(f.bridge->sentOn(ID), Accept);
    // Nothing to wait for: finished and closed at once, the empty file stays.
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QVERIFY(QFile::exists(f.dir.file("empty")));
    QCOMPARE(QFileInfo(f.dir.file("empty")).size(), 0);
}

void tst_FileRecive::existingFileIsReplaced_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("by 3 bytes") << QByteArray("abc") << false;
    QTest::newRow("by an empty file") << QByteArray() << false;
    QTest::newRow("chosen by a link: where it points") << QByteArray("abc") << true;
}

// A complete transfer of the announced size takes the old file's place, with its permissions.
void tst_FileRecive::existingFileIsReplaced()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, throughLink);
    Fixture f;
    // The old file is longer than the new content, so writing over it in place would leave old
    // bytes at the end.
    f.dir.writeFile("out.bin", QByteArray(5000, 'x'));
    // Narrower than what a new file usually gets, so the check below shows that the permissions
    // were carried over.
    const QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    QVERIFY(QFile::setPermissions(f.dir.file("out.bin"), permissions));
    if (throughLink)
        QVERIFY(QFile::link(f.dir.file("out.bin"), f.dir.file("link.bin")));
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file(throughLink ? "link.bin" : "out.bin"));
    f.offer(ID, "a.bin", QByteArray::number(content.size()));
    // An empty file is finished at acceptance already, so there is nothing to send for that row.
    if (!content.isEmpty())
        emit f.bridge->StreamDataRecived(ID, QString(), content);
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.dir.readFile("out.bin"), content);
    const QFile::Permissions ownerGroupOther(0xF0FF);
    // Qt also reports flags for the current user (0x0F00); the mask drops them and compares only
    // owner, group and other.
    QCOMPARE(QFileInfo(f.dir.file("out.bin")).permissions() & ownerGroupOther, permissions);
    // The link itself must remain and still point to the file; replacing the link would leave the
    // real file with its old content.
    if (throughLink)
        QCOMPARE(QFileInfo(f.dir.file("link.bin")).symLinkTarget(), f.dir.file("out.bin"));
    QCOMPARE(QDir(f.dir.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());
}

void tst_FileRecive::partialFileTakesNoOtherFilesPlace_data()
{
    QTest::addColumn<QString>("blocker"); // what is at out.bin.part before the transfer
    QTest::newRow("a file of the user's") << "file";
    QTest::newRow("a link to a file of the user's") << "link";
    QTest::newRow("a link to nowhere") << "dangling link";
}

// The partial file is made new, under a name nothing has: never through a file or a link
// that is already there.
void tst_FileRecive::partialFileTakesNoOtherFilesPlace()
{
    QFETCH(QString, blocker);
    Fixture f;
    const QString part = f.dir.file("out.bin.part");
    // The file behind the link: opening the partial name through the link would overwrite it. With
    // the dangling link, such an open would create "nowhere".
    f.dir.writeFile("victim", "the user's");
    if (blocker == "file")
        f.dir.writeFile("out.bin.part", "the user's");
    else
        QVERIFY(QFile::link(blocker == "link" ? f.dir.file("victim") : f.dir.file("nowhere"), part));
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "3");
    QCOMPARE(f.bridge->sentOn(ID), Accept);
    emit f.bridge->StreamDataRecived(ID, QString(), "ab");
    // out.bin.part is taken, so the next name carries a number.
    QCOMPARE(f.dir.readFile("out.bin.1.part"), QByteArray("ab"));
    emit f.bridge->StreamDataRecived(ID, QString(), "c");

    QCOMPARE(f.dir.readFile("out.bin"), QByteArray("abc"));
    QVERIFY(!QFile::exists(f.dir.file("out.bin.1.part")));
    QCOMPARE(f.dir.readFile("victim"), QByteArray("the user's"));
    QVERIFY(!QFile::exists(f.dir.file("nowhere")));
    // QFile::exists() follows links and would say no for the dangling one, so the link rows test
    // for the link itself.
    if (blocker == "file")
        QCOMPARE(f.dir.readFile("out.bin.part"), QByteArray("the user's"));
    else
        QVERIFY(QFileInfo(part).isSymLink());
}

void tst_FileRecive::twoTransfersIntoOneFile_data()
{
    QTest::addColumn<bool>("firstEndsWhileAsking");
    QTest::newRow("the first ends while the second is asked") << true;
    QTest::newRow("both run at once") << false;
}

// Two offers saved under one name: each writes its own partial file; the one that ends last
// is what the file holds, whole, and nothing else is left.
void tst_FileRecive::twoTransfersIntoOneFile()
{
    QFETCH(bool, firstEndsWhileAsking);
    Fixture f;
    // The questions must stay open so that data can be sent between one answer and the next.
    f.ui.autoAnswer = false;
    f.dir.writeFile("out.bin", "the user's");
    const QString target = f.dir.file("out.bin");
    f.offer(-1, "a.bin", "4");
    QVERIFY(f.ui.answer(cUserInterface::Yes));
    QVERIFY(f.ui.answerSave(target));
    emit f.bridge->StreamDataRecived(-1, QString(), "11");

    // The second offer comes from another peer, written out by hand because offer() uses one fixed
    // peer.
    emit f.bridge->StreamConnectedRecived(testDestination(3), -2);
    emit f.bridge->StreamDataRecived(-2, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n4\nb.bin");
    QTRY_COMPARE(f.ui.openQuestions(), 1);
    if (firstEndsWhileAsking) {
        // The first transfer reaches its 4 bytes here and replaces the user's file while the
        // second question is still on screen.
        emit f.bridge->StreamDataRecived(-1, QString(), "11");
        QCOMPARE(f.dir.readFile("out.bin"), QByteArray("1111"));
    }
    QVERIFY(f.ui.answer(cUserInterface::Yes));
    QVERIFY(f.ui.answerSave(target));
    QCOMPARE(f.bridge->sentOn(-2), Accept);
    emit f.bridge->StreamDataRecived(-2, QString(), "22");
    // With both running, out.bin.part belongs to the first, so the second writes to
    // out.bin.1.part. The first then finishes without disturbing those bytes.
    if (!firstEndsWhileAsking) {
        QCOMPARE(f.dir.readFile("out.bin.1.part"), QByteArray("22"));
        emit f.bridge->StreamDataRecived(-1, QString(), "11");
        QCOMPARE(f.dir.readFile("out.bin"), QByteArray("1111"));
    }
    // The second transfer is the last to finish in both rows, so its content is what remains.
    emit f.bridge->StreamDataRecived(-2, QString(), "22");

    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.dir.readFile("out.bin"), QByteArray("2222"));
    QCOMPARE(QDir(f.dir.path()).entryList({"out.bin*"}, QDir::Files | QDir::Hidden), QStringList{"out.bin"});
}

namespace {
// Writes past `bytes` fail as on a full disk, for the life of the object.
struct FileSizeLimit
{
    // The limit holds for the whole process, so an object of this kind should live only around the
    // write it is meant for.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error
        // that the code under test can handle.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard one stays, so the old value can be set again
        // without special rights.
        limit.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit goes first and the handler second, so the default action is not back in force
        // while the low limit still holds.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
    // False if the system refused the limit; the test checks it, since otherwise the write would
    // simply succeed.
    bool active = false;
};
} // namespace

void tst_FileRecive::diskFullKeepsTheOriginal()
{
    Fixture f;
    const QByteArray original = "the user's own bytes";
    f.dir.writeFile("out.bin", original);
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "200000");
    QPointer<cFileTransferRecive> t = onlyReceiver(f);
    QSignalSpy saveFailed(t.data(), &cFileTransferRecive::event_FileReciveSaveFailed);
    QSignalSpy error(t.data(), &cFileTransferRecive::event_FileReciveError);
    const int boxesBefore = int(f.ui.boxes.size());
    {
        // 64 KiB are 65,536 bytes, so the 100,000 bytes below cannot all be written. The announced
        // 200,000 keep the transfer from being complete before that. The block ends the limit
        // before the checks.
        FileSizeLimit full(64 * 1024);
        QVERIFY(full.active);
        emit f.bridge->StreamDataRecived(ID, QString(), Fixture::pattern(100000));
    }

    // One box that says what happened; the stream ends, the partial file goes, the old file stays.
    QCOMPARE(saveFailed.size(), 1);
    // A file that cannot be written has its own signal, apart from the one for a broken stream.
    QCOMPARE(error.size(), 0);
    QCOMPARE(f.ui.boxes.size(), boxesBefore + 1);
    const cUserInterface::MessageBox& why = f.ui.boxes.last();
    QCOMPARE(why.icon, cUserInterface::Icon::Warning);
    QVERIFY(why.informativeText.contains(f.dir.file("out.bin")));
    QVERIFY(why.informativeText.contains("nothing else was changed"));
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QCOMPARE(f.dir.readFile("out.bin"), original);
    QVERIFY(!QFile::exists(f.dir.file("out.bin.part")));
}

// The chosen name became a folder while the bytes came: the complete file cannot take its
// place, so it is kept under its partial name and the user is told where.
void tst_FileRecive::completeFileThatCannotTakeItsPlaceIsKept()
{
    Fixture f;
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file("out.bin"));
    f.offer(ID, "a.bin", "3");
    QPointer<cFileTransferRecive> t = onlyReceiver(f);
    QSignalSpy saveFailed(t.data(), &cFileTransferRecive::event_FileReciveSaveFailed);
    QSignalSpy finished(t.data(), &cFileTransferRecive::event_FileRecivedFinishedOK);
    emit f.bridge->StreamDataRecived(ID, QString(), "ab");
    // The folder is not empty, so a rename cannot put the file in its place. It appears after the
    // acceptance, when the choice of the name was already accepted.
    QVERIFY(QDir().mkpath(f.dir.file("out.bin")));
    f.dir.writeFile("out.bin/inside", "the user's");
    emit f.bridge->StreamDataRecived(ID, QString(), "c");

    QCOMPARE(saveFailed.size(), 1);
    QCOMPARE(finished.size(), 0);
    QVERIFY(!f.core->isFileTransferActive());
    // All three bytes came, so this partial file is whole and is kept, unlike after an incomplete
    // transfer.
    QCOMPARE(f.dir.readFile("out.bin.part"), QByteArray("abc"));
    QCOMPARE(f.dir.readFile("out.bin/inside"), QByteArray("the user's"));
    const cUserInterface::MessageBox& why = f.ui.boxes.last();
    QCOMPARE(why.icon, cUserInterface::Icon::Warning);
    QVERIFY(why.informativeText.contains(f.dir.file("out.bin.part")));
}

void tst_FileRecive::partialNameFitsAFileSystem_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("partial");
    QTest::newRow("plain") << "out.bin" << 0 << "out.bin.part";
    // The first attempt has no number; later ones put it before ".part".
    QTest::newRow("next try") << "out.bin" << 7 << "out.bin.7.part";
    // ".part" takes 5 bytes, which leaves 250 for the name.
    QTest::newRow("255 bytes") << QString(255, 'x') << 0 << QString(250, 'x') + ".part";
    // ".12.part" takes 8 bytes, which leaves 247.
    QTest::newRow("255 bytes, next try") << QString(255, 'x') << 12 << QString(247, 'x') + ".12.part";
    // 127 letters of two bytes are 254 bytes. 125 of them and ".part" make exactly 255, and no
    // letter is cut in half.
    QTest::newRow("two bytes each") << QString(127, QChar(0xE9)) << 0 << QString(125, QChar(0xE9)) + ".part";
}

void tst_FileRecive::partialNameFitsAFileSystem()
{
    QFETCH(QString, target);
    QFETCH(int, attempt);
    QFETCH(QString, partial);
    const QString name = cFileTransferRecive::partialName(target, attempt);
    QCOMPARE(name, partial);
    // Counted in UTF-8 bytes, not in characters, because that is what a file system limits.
    QVERIFY(name.toUtf8().size() <= cFileTransferRecive::MaxProposedNameLength);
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
    // Had the finished receiver already asked to be deleted, it would go here. It must live on,
    // because its window is still open.
    Fixture::runDeferredDeletes();
    QTest::qWait(20);
    QVERIFY(!t.isNull());
    // Closing the window is what releases a finished receiver; the saved file is not affected.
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
    // Made directly and not through the core, so that the test can take each step itself. It is
    // not deleted here: detachFromCore() sees to that.
    QPointer<cFileTransferRecive> t = new cFileTransferRecive(f.core.get(), ID, "a.bin", 10);
    t->askUserForAccept();
    QCOMPARE(f.ui.openQuestions(), 1);
    // The order matters: the receiver first learns that its stream is gone and is then let go, so
    // it sends nothing on that stream.
    t->StreamClosedRecived(OK);
    t->detachFromCore();
    QTRY_VERIFY(t.isNull());
    QCOMPARE(f.ui.openQuestions(), 0);
    // False means that there was no question left to answer.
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
    // The last pass starts with `sent` at or below the limit, so its chunk takes the total above
    // it, whatever the limit is.
    for (quint64 sent = 0; sent <= cFileTransferRecive::MaxBytesBeforeAnswer; sent += quint64(chunk.size()))
        emit f.bridge->StreamDataRecived(ID, QString(), chunk);

    // Closed as broken: the question is gone with it and nothing is answered or created.
    QVERIFY(f.closed(ID));
    QVERIFY(!f.core->isFileTransferActive());
    QTRY_COMPARE(f.ui.openQuestions(), 0);
    QVERIFY(f.bridge->sentOn(ID).isEmpty());
    QVERIFY(f.ui.reciveWindows.isEmpty());
}

void tst_FileRecive::saveDialogStartsInTheDownloadFolder_data()
{
    QTest::addColumn<QByteArray>("userDirs"); // the XDG_DOWNLOAD_DIR of user-dirs.dirs; empty: no file
    QTest::addColumn<QStringList>("folders"); // made under the temporary root
    QTest::addColumn<QString>("savedBefore"); // a file saved earlier in this run; empty: none
    QTest::addColumn<bool>("removeSavedFolder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the user's download folder")
        << QByteArray("$HOME/Dl") << QStringList{"home/Dl"} << QString() << false << "home/Dl";
    QTest::newRow("Downloads without user-dirs.dirs")
        << QByteArray() << QStringList{"home/Downloads"} << QString() << false << "home/Downloads";
    // The configured folder is named but was not made, so the dialog falls back to the home
    // folder.
    QTest::newRow("no download folder: home") << QByteArray("$HOME/Dl") << QStringList() << QString() << false
                                              << "home";
    QTest::newRow("where the user saved before in this run")
        << QByteArray("$HOME/Dl") << QStringList{"home/Dl", "elsewhere"} << "elsewhere/first.bin" << false
        << "elsewhere";
    // The remembered folder no longer exists, so the download folder is used again and not the
    // home folder.
    QTest::newRow("saved before into a folder since removed")
        << QByteArray("$HOME/Dl") << QStringList{"home/Dl", "elsewhere"} << "elsewhere/first.bin" << true
        << "home/Dl";
}

void tst_FileRecive::saveDialogStartsInTheDownloadFolder()
{
    QFETCH(QByteArray, userDirs);
    QFETCH(QStringList, folders);
    QFETCH(QString, savedBefore);
    QFETCH(bool, removeSavedFolder);
    QFETCH(QString, expected);
    // Declared before the fixture, so the environment is changed before the core starts and put
    // back only after it is gone.
    TemporaryHome home(userDirs);
    for (const QString& folder : folders)
        QVERIFY(QDir().mkpath(home.path(folder)));
    Fixture f;
    if (!savedBefore.isEmpty()) {
        f.ui.boxAnswers.enqueue(cUserInterface::Yes);
        f.ui.saveAnswers.enqueue(home.path(savedBefore));
        // A first transfer on another stream, received in full, so that a save folder is
        // remembered.
        f.offer(-5, "first.bin", "3");
        emit f.bridge->StreamDataRecived(-5, QString(), "abc");
        QVERIFY(QFile::exists(home.path(savedBefore)));
        if (removeSavedFolder)
            QVERIFY(QDir(QFileInfo(home.path(savedBefore)).absolutePath()).removeRecursively());
    }
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    // No save answer is queued, so the dialog counts as cancelled; the path it proposed is
    // recorded all the same.
    f.offer(ID, "../x.exe", "3");
    QCOMPARE(f.ui.saveRequests.last().proposedPath, QDir(home.path(expected)).filePath("x.exe"));
}

void tst_FileRecive::chatTellsWhatHappened_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("lines"); // after "Incoming file: <name> (2.4 KiB)"; %1 = the saved path
    const QString file = QStringLiteral("the file a.bin (2.4 KiB)");
    QTest::newRow("refused") << "a.bin" << "refused" << QStringList{"You refused " + file};
    QTest::newRow("save dialog cancelled") << "a.bin" << "cancelled dialog" << QStringList{"You refused " + file};
    QTest::newRow("received") << "a.bin" << "received" << QStringList{"Received " + file + ", saved as %1"};
    QTest::newRow("sender cancelled")
        << "a.bin" << "sender closes"
        << QStringList{"The sender cancelled " + file + "; the incomplete file was deleted"};
    QTest::newRow("connection broke")
        << "a.bin" << "stream fails"
        << QStringList{"Receiving " + file + " failed: the connection broke; the incomplete file was deleted"};
    QTest::newRow("cancelled by the user") << "a.bin" << "user aborts"
                                           << QStringList{"You cancelled receiving " + file};
    QTest::newRow("withdrawn while the question is open")
        << "a.bin" << "closed while asking" << QStringList{"The offer of " + file + " was withdrawn"};
    // The peer's name is text in the history, never markup.
    QTest::newRow("markup in the name")
        << "<b>x</b>.txt" << "refused" << QStringList{"You refused the file &lt;b&gt;x&lt;/b&gt;.txt (2.4 KiB)"};
}

// The sender's chat says what became of each offer, in words and with name and size.
void tst_FileRecive::chatTellsWhatHappened()
{
    QFETCH(QString, name);
    QFETCH(QString, how);
    QFETCH(QStringList, lines);
    Fixture f;
    // The offers come from this address. Being a contact, the peer has a chat for the notices, and
    // the question names him instead of his address.
    QVERIFY(f.core->addNewUser("Bob", testDestination(2)));
    cUser* bob = f.core->getUserByI2PDestination(testDestination(2));
    QVERIFY(bob);
    const QString target = f.dir.file("out.bin");
    // Where the stream closes during the question a Yes is still queued; it must have no effect.
    f.ui.boxAnswers.enqueue(how == "refused" ? cUserInterface::No : cUserInterface::Yes);
    if (how != "cancelled dialog")
        f.ui.saveAnswers.enqueue(target);
    if (how == "closed while asking")
        f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) {
            emit f.bridge->StreamClosedRecived(OK, ID, QString());
        };
    f.offer(ID, name, "2500");
    const QByteArray content = Fixture::pattern(2500);
    if (how == "received") {
        emit f.bridge->StreamDataRecived(ID, QString(), content);
    } else if (how == "sender closes") {
        emit f.bridge->StreamDataRecived(ID, QString(), content.left(1000));
        emit f.bridge->StreamClosedRecived(OK, ID, QString());
    } else if (how == "stream fails") {
        emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, ID, QString());
    } else if (how == "user aborts") {
        QVERIFY(onlyReceiver(f));
        onlyReceiver(f)->abbortFileRecive();
    }
    QCOMPARE(f.ui.boxes.first().title, QString("Incoming file from Bob"));
    const QString offered = QStringLiteral("Incoming file: ") + name.toHtmlEscaped() + QStringLiteral(" (2.4 KiB)");
    QStringList expected{offered};
    // Only lines with a "%1" take the path, since arg() on a text without a place marker prints a
    // warning.
    for (const QString& line : std::as_const(lines))
        expected.append(line.contains("%1") ? line.arg(target) : line);
    // Compares the complete list of notices, so a missing, doubled or additional line fails as
    // well.
    QCOMPARE(noticeTexts(bob), expected);
}

// Needs no display: the user interface is a fake, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_FileRecive)
#include "tst_filerecive.moc"
