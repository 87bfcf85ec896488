/*
 * Tests the contact list of cCore from the file users.config to memory and back: which entries
 * load, which can be added, renamed or deleted, and when and how the file is written. Most tests
 * construct a core on a temporary directory with a fake user interface and transport, change the
 * list, then compare the file's bytes with entry(). WriteCounter and inode() tell one kind of save
 * from another. Later tests fill the list with strangers up to cCore::MaxUnknownContacts to see
 * which are forgotten. Destroying a core can save as well, so several tests end its scope before
 * the last look at the file.
 */
#include "CoreFixture.h"

#include "core/UsersFileText.h"
#include "sam/cDebugMessageManager.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QStringDecoder>
#include <QTest>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace SAM_Message_Types;

namespace {

// Builds an entry byte for byte as the core saves it in UTF-8. An empty name still gives a line,
// the key followed by a tab and nothing else.
QByteArray entry(const QString& name, const QString& destination)
{
    return "Nick:\t" + name.toUtf8() + "\nI2PDest:\t" + destination.toLatin1() + "\n";
}

// Shortens the list to name=seed so that the expected rows stay readable. An unnamed contact with
// testDestination(2) becomes "=2"; a destination that is neither of the two shows as 0.
QStringList names(const cCore& core)
{
    QStringList result;
    for (const cUser* user : core.getUserList())
        result << user->getName() + QLatin1Char('=') + QString::number(user->getI2PDestination() == testDestination(1) ? 1 : user->getI2PDestination() == testDestination(2) ? 2 : 0);
    return result;
}

// Identifies the file object behind a path: a save through a temporary file changes it.
ino_t inode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

const QString UsersConfig = QStringLiteral("users.config");

// A stranger's destination, apart from those of the contacts above.
QString strangerAt(int i)
{
    return testDestination(1000 + i);
}

// Counts how often an existing users.config is written: replaced by a rename, or closed after
// writing in place. (A new file is linked into place, which this does not see.)
class WriteCounter
{
public:
    // Watches the directory and not the file, because a watch on the file would stay with the old
    // one after a rename. Without IN_NONBLOCK the read in writes() would hang once no events are
    // left.
    explicit WriteCounter(const QString& dir)
        : fd(inotify_init1(IN_NONBLOCK)), watch(inotify_add_watch(fd, QFile::encodeName(dir).constData(),
                                                                    IN_MOVED_TO | IN_CLOSE_WRITE))
    {
    }
    ~WriteCounter() { ::close(fd); }
    bool ok() const { return fd >= 0 && watch >= 0; }

    // Reads all pending events and returns the total since construction, not the number since the
    // last call. Tests therefore compare with a growing number, and calling it repeatedly does no
    // harm.
    int writes()
    {
        // Aligned because the bytes are read in place as inotify_event structures.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name have len 0 and carry no text to compare. A temporary file
                // is reported under its own name, so closing it does not add to the count.
                if (event->len > 0 && QByteArray(event->name) == "users.config")
                    ++count;
                // Events vary in size: len covers the name with its padding zeros. For
                // users.config the 12 letters and a zero are padded to 16 bytes, so the step is 16
                // + 16 = 32.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    // Has to stay declared before watch: members are initialised in this order, and the watch is
    // added to this descriptor.
    int fd;
    int watch;
    int count = 0;
};

// Gives 0 for a file that cannot be read, which equals none of the modes expected here.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

class tst_Contacts : public QObject
{
    Q_OBJECT

private slots:
    void loaderFieldRules_data();
    void loaderFieldRules();
    void acceptedEntriesRewriteTheFile();
    void fileWithoutAcceptedEntryIsLeftAlone();
    void destinationChecks_data();
    void destinationChecks();
    void ownDestinationRefusedOnceKnown();
    void saveWritesExactBytes();
    void renameIsOnDiskAtOnce();
    void addingAListedDestination_data();
    void addingAListedDestination();
    void deleteClosesOpenStreamFirst();
    void deletedContactStaysValid();
    void deletedDestinationCanBeAddedAgain();
    void failedSaveIsReportedOnce();
    void missingFileLoadsNothingAndCreatesNothing();
    void loadWritesBackOnlyWhatChanged_data();
    void loadWritesBackOnlyWhatChanged();
    void fileEncodings_data();
    void fileEncodings();
    void latin1FileSurvivesLoadAndSave();
    void saveFallsBackToDirectWrite();
    void namesStayOnOneLine_data();
    void namesStayOnOneLine();
    void strangersInUseAreKept_data();
    void strangersInUseAreKept();
    void newStrangerRefusedWhenAllAreInUse();
    void loadForgetsStrangersBeyondTheBound();
    void strangerSavesAreBatched();
    void contactListIsOwnerOnly_data();
    void contactListIsOwnerOnly();
};

// Each row is one rule of the file format. A Nick line is remembered until the next I2PDest line,
// which makes the contact and uses the name up; a destination without a name still counts, a name
// without a destination does not.
void tst_Contacts::loaderFieldRules_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected"); // name=destination seed, in order

    const QByteArray d1 = testDestination(1).toLatin1();
    const QByteArray d2 = testDestination(2).toLatin1();
    QTest::newRow("two entries") << "Nick:\talice\nI2PDest:\t" + d1 + "\nNick:\tbob\nI2PDest:\t" + d2 + "\n"
                                 << QStringList{"alice=1", "bob=2"};
    QTest::newRow("leading blank lines") << "\n\n  \nNick:\talice\nI2PDest:\t" + d1 + "\n" << QStringList{"alice=1"};
    QTest::newRow("crlf") << "Nick:\talice\r\nI2PDest:\t" + d1 + "\r\n" << QStringList{"alice=1"};
    // The first entry with a destination stays and the later one is dropped, along with its name.
    QTest::newRow("duplicate destination") << "Nick:\ta\nI2PDest:\t" + d1 + "\nNick:\tb\nI2PDest:\t" + d1 + "\n"
                                           << QStringList{"a=1"};
    QTest::newRow("second nick wins") << "Nick:\tfirst\nNick:\tsecond\nI2PDest:\t" + d1 + "\n"
                                      << QStringList{"second=1"};
    // The name is the field between the first and the second tab. Here that field is empty, and
    // the text after the second tab is ignored.
    QTest::newRow("two tabs give empty name") << "Nick:\t\tname\nI2PDest:\t" + d1 + "\n" << QStringList{"=1"};
    QTest::newRow("name cut at tab") << "Nick:\tan\tother\nI2PDest:\t" + d1 + "\n" << QStringList{"an=1"};
    QTest::newRow("dest without nick") << "I2PDest:\t" + d1 + "\n" << QStringList{"=1"};
    QTest::newRow("nick without dest dropped") << QByteArray("Nick:\tlonely\n") << QStringList{};
    QTest::newRow("nick only affects next dest")
        << "Nick:\ta\nI2PDest:\t" + d1 + "\nI2PDest:\t" + d2 + "\n" << QStringList{"a=1", "=2"};
    QTest::newRow("unknown lines ignored") << "hello\nNick:\ta\nfoo\tbar\nI2PDest:\t" + d1 + "\n"
                                           << QStringList{"a=1"};
    QTest::newRow("lines without tab ignored") << "Nick:\nNick:\ta\nI2PDest:\nI2PDest:\t" + d1 + "\n"
                                               << QStringList{"a=1"};
    // A destination has 516 characters, so cutting it to 515 makes it one too short.
    QTest::newRow("wrong length dropped") << "Nick:\ta\nI2PDest:\t" + d1.left(515) + "\nNick:\tb\nI2PDest:\t" + d2 + "\n"
                                          << QStringList{"b=2"};
    // The lower-case key is treated as an unknown line, so the destination loads without a name.
    QTest::newRow("key is case sensitive") << "nick:\ta\nI2PDest:\t" + d1 + "\n" << QStringList{"=1"};
}

void tst_Contacts::loaderFieldRules()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);

    // Declared before the core, and so destroyed after it: the core may still save into the
    // directory while it is being destroyed.
    TestAppDir dir;
    dir.writeFile(QStringLiteral("users.config"), file);
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    QCOMPARE(names(core), expected);
    // Status and stream ID are not part of the file, so a loaded contact has to start out offline
    // and without a stream.
    for (const cUser* user : core.getUserList()) {
        QCOMPARE(user->getConnectionStatus(), OFFLINE);
        QCOMPARE(user->getI2PStreamID(), 0);
    }
}

// The stray line and the duplicate are gone from the file while the core is still alive, so the
// clean-up happens on loading and does not wait for a change or for shutdown.
void tst_Contacts::acceptedEntriesRewriteTheFile()
{
    TestAppDir dir;
    const QByteArray d1 = testDestination(1).toLatin1();
    dir.writeFile(QStringLiteral("users.config"),
                  "garbage line\nNick:\ta\nI2PDest:\t" + d1 + "\nNick:\tdup\nI2PDest:\t" + d1 + "\n");
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    QCOMPARE(dir.readFile(QStringLiteral("users.config")), entry("a", testDestination(1)));
}

// When nothing in the file is accepted, the loader leaves it untouched and does not replace it
// with an empty list. A file the core cannot make sense of keeps its content for the user to
// repair.
void tst_Contacts::fileWithoutAcceptedEntryIsLeftAlone()
{
    TestAppDir dir;
    const QByteArray content = "Nick:\ta\nI2PDest:\ttooShort\n";
    dir.writeFile(QStringLiteral("users.config"), content);
    FakeUserInterface ui;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.getUserList().isEmpty());
        QCOMPARE(dir.readFile(QStringLiteral("users.config")), content);
    }
}

// A destination is accepted with exactly 516 characters of I2P's base64 alphabet and a last group
// of four A in either case. I2P uses - and ~ where standard base64 has + and /.
void tst_Contacts::destinationChecks_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("accepted");

    const QString d = testDestination(5);
    QTest::newRow("real shape") << d << true;
    QTest::newRow("lower-case ending") << d.left(512) + QStringLiteral("aaaa") << true;
    // 511 + 4 = 515 characters with the right ending, so only the length can be the reason for the
    // refusal. The next row has 513 + 4 = 517.
    QTest::newRow("515 chars") << d.left(511) + QStringLiteral("AAAA") << false;
    QTest::newRow("517 chars") << d.left(513) + QStringLiteral("AAAA") << false;
    QTest::newRow("wrong ending") << d.left(512) + QStringLiteral("AAAB") << false;
    // Replaces the character at index 100 and keeps the length at 516: 100 + 1 + 415. The rows
    // below work the same way, so each one tests a single character.
    QTest::newRow("space inside") << d.left(100) + QLatin1Char(' ') + d.mid(101) << false;
    QTest::newRow("newline inside") << d.left(100) + QLatin1Char('\n') + d.mid(101) << false;
    QTest::newRow("standard base64 plus") << d.left(100) + QLatin1Char('+') + d.mid(101) << false;
    QTest::newRow("equals sign") << d.left(100) + QLatin1Char('=') + d.mid(101) << false;
    QTest::newRow("non-ascii letter") << d.left(100) + QChar(0x00C4) + d.mid(101) << false;
}

void tst_Contacts::destinationChecks()
{
    QFETCH(QString, destination);
    QFETCH(bool, accepted);

    CoreFixture f;
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);
    QCOMPARE(f.core->addNewUser(QStringLiteral("x"), destination), accepted);
    QCOMPARE(changed.count(), accepted ? 1 : 0);
    QCOMPARE(f.core->getUserList().size(), accepted ? 1 : 0);
    // Refused in every row: an accepted destination is now a duplicate, and the others are as
    // unusable as before.
    QCOMPARE(f.core->addNewUser(QStringLiteral("again"), destination), false);
}

// The core learns its own destination only on going online. Until then it cannot tell it from a
// stranger's and accepts it as a contact.
void tst_Contacts::ownDestinationRefusedOnceKnown()
{
    CoreFixture f;
    const QString own = testDestination(7);
    QVERIFY(f.core->addNewUser(QStringLiteral("me before lookup"), own));
    // Removed again so that the refusal below comes from the destination being our own and not
    // from a duplicate.
    QVERIFY(f.core->deleteUserByI2PDestination(own));
    f.goOnline(own);
    QCOMPARE(f.core->getOwnDestination(), own);
    QVERIFY(!f.core->addNewUser(QStringLiteral("me"), own));
    // True although no contact has it: the core's own destination counts as in use.
    QVERIFY(f.core->isDestinationInUse(own));
}

void tst_Contacts::saveWritesExactBytes()
{
    CoreFixture f;
    QVERIFY(f.core->addNewUser(QStringLiteral("alice"), testDestination(1)));
    QVERIFY(f.core->addNewUser(QString(), testDestination(2)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")),
             entry("alice", testDestination(1)) + entry(QString(), testDestination(2)));
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")), entry(QString(), testDestination(2)));
    // Deleting the last contact is saved too. An empty list reached by the user's action clears
    // the file, unlike a file whose entries could not be loaded.
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(2)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")), QByteArray());
}

// A session ended by a signal or a crash runs no destructor: the new name must already be on
// disk, written the safe way (a new file renamed over the old one).
void tst_Contacts::renameIsOnDiskAtOnce()
{
    CoreFixture f;
    QVERIFY(f.core->addNewUser(QStringLiteral("old"), testDestination(1)));
    const ino_t before = inode(f.dir.file(UsersConfig));
    // Created after the first contact was added, so it counts only what the rename writes.
    WriteCounter counter(f.dir.path());
    QVERIFY(counter.ok());
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);

    QVERIFY(f.core->renameuserByI2PDestination(testDestination(1), QStringLiteral("new")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.dir.readFile(UsersConfig), entry("new", testDestination(1)));
    // The old file still exists while the new one is being written, so the two have different
    // inode numbers. An unchanged number would mean the file was overwritten in place.
    QVERIFY(inode(f.dir.file(UsersConfig)) != before);
    QCOMPARE(counter.writes(), 1);

    // The same name again changes nothing, and nothing is written.
    QVERIFY(f.core->renameuserByI2PDestination(testDestination(1), QStringLiteral("new")));
    QCOMPARE(counter.writes(), 1);
    // An unknown destination is reported as a failure and causes no save either.
    QVERIFY(!f.core->renameuserByI2PDestination(testDestination(2), QStringLiteral("nobody")));
    QCOMPARE(counter.writes(), 1);
    QCOMPARE(f.core->getUserList().first()->getName(), QStringLiteral("new"));
}

// Lets the result type serve as a test data column and be fetched by QFETCH.
Q_DECLARE_METATYPE(cCore::AddResult)

void tst_Contacts::addingAListedDestination_data()
{
    using R = cCore::AddResult;
    QTest::addColumn<QString>("listedAs"); // "" (not listed), "stranger", "contact", "own"
    QTest::addColumn<QString>("destination");
    QTest::addColumn<R>("result");
    QTest::addColumn<QString>("nameAfter"); // of the entry with that destination, "" for none
    const QString d = testDestination(1);
    QTest::newRow("new") << QString() << d << R::Added << QStringLiteral("Carol");
    QTest::newRow("a stranger who wrote first") << QStringLiteral("stranger") << d << R::NamedStranger
                                                << QStringLiteral("Carol");
    QTest::newRow("a contact with a name") << QStringLiteral("contact") << d << R::AlreadyListed
                                           << QStringLiteral("bob");
    QTest::newRow("our own destination") << QStringLiteral("own") << d << R::OwnDestination << QString();
    QTest::newRow("no destination") << QString() << d.left(515) << R::Unusable << QString();
}

// Brings the destination into the state named by listedAs, adds it under the name Carol and checks
// the result, the list, the signal and the file. Only a new contact and a stranger given a name
// count as changes; in the other rows the file has to keep its bytes.
void tst_Contacts::addingAListedDestination()
{
    QFETCH(QString, listedAs);
    QFETCH(QString, destination);
    QFETCH(cCore::AddResult, result);
    QFETCH(QString, nameAfter);
    const bool changes = result == cCore::AddResult::Added || result == cCore::AddResult::NamedStranger;

    CoreFixture f;
    // In the "own" row the core goes online with the very destination that is added later. The
    // others use seed 999, which none of the rows adds.
    f.goOnline(listedAs == QLatin1String("own") ? destination : testDestination(999));
    cUser* listed = nullptr;
    if (listedAs == QLatin1String("stranger")) {
        f.connectIncoming(destination, -1);
        listed = f.core->getUserByI2PDestination(destination);
        QVERIFY(listed);
        QCOMPARE(listed->getName(), QStringLiteral("Unknown"));
        // Leaves a line in the stranger's chat, which must still be there once the stranger has
        // been given a name.
        emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0003hello"));
    } else if (listedAs == QLatin1String("contact")) {
        listed = f.addContact(1, QStringLiteral("bob"));
    }
    // Taken after the preparation, since a stranger or a contact added there may already have been
    // saved.
    const QByteArray fileBefore = f.dir.readFile(UsersConfig);
    QSignalSpy changed(f.core.get(), &cCore::eventUserChanged);

    QCOMPARE(f.core->addContact(QStringLiteral("Carol"), destination), result);
    QCOMPARE(f.core->addNewUser(QStringLiteral("Carol again"), destination), false); // listed by name now, or never

    QCOMPARE(changed.count(), changes ? 1 : 0);
    cUser* entryNow = f.core->getUserByI2PDestination(destination);
    QCOMPARE(entryNow ? entryNow->getName() : QString(), nameAfter);
    QCOMPARE(f.core->getUserList().size(), nameAfter.isEmpty() ? 0 : 1);
    // The entry has to be the same object, not a replacement with the same destination: whoever
    // holds a pointer to it keeps the chat and the open stream.
    if (listed) {
        // The same entry, with its chat and its stream.
        QCOMPARE(entryNow, listed);
        if (listedAs == QLatin1String("stranger")) {
            QCOMPARE(listed->getConnectionStatus(), ONLINE);
            QCOMPARE(listed->getI2PStreamID(), -1);
            QVERIFY(listed->getChatHistory().join(QString()).contains(QStringLiteral("hello")));
        }
    }
    if (changes)
        QCOMPARE(f.dir.readFile(UsersConfig), entry(nameAfter, destination));
    else
        QCOMPARE(f.dir.readFile(UsersConfig), fileBefore);
}

// Deleting a contact who is online must end the stream on the transport and remove its ID from the
// packet manager; otherwise the ID would stay known with no contact behind it.
void tst_Contacts::deleteClosesOpenStreamFirst()
{
    CoreFixture f;
    f.goOnline();
    cUser* user = f.addContact(1);
    const qint32 id = f.connectOutgoing(user);
    QCOMPARE(user->getConnectionStatus(), ONLINE);
    // Forgets the commands used for connecting, so that the closing of the stream has to be the
    // only one left.
    f.bridge->clear();

    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QCOMPARE(f.bridge->commands, QList<QByteArray>{"STREAM CLOSE ID=" + QByteArray::number(id)});
    QVERIFY(f.core->getUserList().isEmpty());
    QVERIFY(!f.core->get_connectionDump().contains(QStringLiteral("Known IDs(packetManager): >\n") +
                                                    QString::number(id)));
    QVERIFY(!f.core->deleteUserByI2PDestination(testDestination(1)));
}

// Deleting takes the contact off the list but does not destroy the object, because an open chat
// window may still point to it. Forgotten strangers, tested in strangersInUseAreKept(), are
// released instead.
void tst_Contacts::deletedContactStaysValid()
{
    CoreFixture f;
    cUser* user = f.addContact(1);
    QPointer<cUser> window(user); // what a chat window holds
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    // Carries out any deleteLater() that is pending. Without it the pointer would still be set
    // even if the object were about to be destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window.isNull());
    QCOMPARE(window->getName(), QStringLiteral("bob"));
    window->sendChatMessage(QStringLiteral("still usable")); // queued, no crash
    QCOMPARE(f.core->getUserByI2PDestination(testDestination(1)), nullptr);
}

void tst_Contacts::deletedDestinationCanBeAddedAgain()
{
    CoreFixture f;
    cUser* first = f.addContact(1, QStringLiteral("first"));
    QVERIFY(f.core->deleteUserByI2PDestination(testDestination(1)));
    QVERIFY(!f.core->isDestinationInUse(testDestination(1)));
    cUser* second = f.addContact(1, QStringLiteral("second"));
    // The first object is still alive after its deletion from the list, so its address cannot be
    // reused and the comparison really shows a new contact.
    QVERIFY(second && second != first);
    QCOMPARE(f.core->getUserByI2PDestination(testDestination(1))->getName(), QStringLiteral("second"));
    QVERIFY(!f.core->addNewUser(QStringLiteral("third"), testDestination(1)));
    QCOMPARE(f.dir.readFile(QStringLiteral("users.config")), entry("second", testDestination(1)));
}

// Both additions try to save and fail, but the user sees one message and not one for each attempt.
// The additions themselves succeed, since the list in memory does not depend on the file.
void tst_Contacts::failedSaveIsReportedOnce()
{
    FakeUserInterface ui;
    TestAppDir parent;
    // A directory that does not exist cannot hold the temporary file.
    cCore core(parent.file(QStringLiteral("missing")), ui, new FakeTransport);
    QVERIFY(core.addNewUser(QStringLiteral("a"), testDestination(1)));
    QVERIFY(core.addNewUser(QStringLiteral("b"), testDestination(2)));
    QCOMPARE(ui.boxes.size(), 1);
    QCOMPARE(ui.boxes.first().text, QStringLiteral("cCore(saveUserList)"));
    QCOMPARE(ui.boxes.first().modal, false);
    QCOMPARE(core.getUserList().size(), 2); // nothing lost in memory
}

void tst_Contacts::missingFileLoadsNothingAndCreatesNothing()
{
    TestAppDir dir;
    FakeUserInterface ui;
    auto* bridge = new FakeTransport;
    {
        cCore core(dir.path(), ui, bridge);
        QVERIFY(core.getUserList().isEmpty());
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("users.config"))));
        QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    }
    // Looked at again after the core is gone, because shutting down is another moment at which
    // files could be written.
    QVERIFY(!QFile::exists(dir.file(QStringLiteral("application.ini"))));
    QVERIFY(ui.boxes.isEmpty());
}

// The file is rewritten only if its bytes differ from what the core would write for the contacts
// it loaded. Line ends, blank or stray lines, duplicates and a missing last line end all count as
// differences.
void tst_Contacts::loadWritesBackOnlyWhatChanged_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("rewritten");

    const QByteArray a = entry("alice", testDestination(1));
    const QByteArray b = entry("bob", testDestination(2));
    QTest::newRow("as the core writes it") << a + b << false;
    QTest::newRow("utf-8 name") << entry(QStringLiteral("J\u00f6rg \u042f"), testDestination(1)) << false;
    QTest::newRow("crlf") << QByteArray(a + b).replace("\n", "\r\n") << true;
    QTest::newRow("leading blank line") << "\n" + a + b << true;
    QTest::newRow("stray line") << a + "# note\n" + b << true;
    QTest::newRow("duplicate") << a + b + a << true;
    // Drops only the final line feed. Both contacts still load, but the saved form ends with one.
    QTest::newRow("no line end at the end") << a + b.chopped(1) << true;
}

void tst_Contacts::loadWritesBackOnlyWhatChanged()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, rewritten);

    TestAppDir dir;
    dir.writeFile(UsersConfig, file);
    const ino_t before = inode(dir.file(UsersConfig));
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    // A rewrite replaces the file and so changes its inode, which tells a file that was left alone
    // from one written again with equal bytes.
    QCOMPARE(inode(dir.file(UsersConfig)) != before, rewritten);
    QByteArray expected;
    for (const cUser* user : core.getUserList())
        expected += entry(user->getName(), user->getI2PDestination());
    QCOMPARE(dir.readFile(UsersConfig), expected);
}

// The rows fix an order of attempts: UTF-8 first, then the locale's character set, and ISO-8859-1
// if neither can read the bytes. The byte F6 followed by r is not valid UTF-8, so the Latin-1
// sample always gets past the first step.
void tst_Contacts::fileEncodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("locale"); // the locale's character set
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoding");

    const QByteArray latin1 = "Nick:\tJ\xf6rg\n";
    const QByteArray utf8 = "Nick:\tJ\xc3\xb6rg\n";
    const QString joerg = QStringLiteral("Nick:\tJ\u00f6rg\n");
    QTest::newRow("utf-8 under any locale") << utf8 << QByteArray("ISO-8859-1") << joerg << QByteArray("UTF-8");
    QTest::newRow("ascii is utf-8") << QByteArray("Nick:\ta\n") << QByteArray("KOI8-R") << QStringLiteral("Nick:\ta\n")
                                    << QByteArray("UTF-8");
    QTest::newRow("latin-1 under a utf-8 locale") << latin1 << QByteArray("UTF-8") << joerg << QByteArray("ISO-8859-1");
    QTest::newRow("latin-1 under the C locale") << latin1 << QByteArray("ANSI_X3.4-1968") << joerg
                                                << QByteArray("ISO-8859-1");
    QTest::newRow("latin-1 locale") << latin1 << QByteArray("ISO-8859-1") << joerg << QByteArray("ISO-8859-1");
    QTest::newRow("latin-9 locale") << QByteArray("Nick:\t\xa4\n") << QByteArray("ISO-8859-15")
                                    << QStringLiteral("Nick:\t\u20ac\n") << QByteArray("ISO-8859-15");
    // The same byte F6 is the letter U+0416 in KOI8-R. The locale's set can read it and is
    // therefore used before Latin-1 is tried.
    QTest::newRow("koi8-r locale reads its own way") << latin1 << QByteArray("KOI8-R")
                                                     << QStringLiteral("Nick:\tJ\u0416rg\n") << QByteArray("KOI8-R");
    // In EUC-JP the byte F6 opens a two-byte character and r cannot be its second byte, so
    // decoding fails and Latin-1 is used.
    QTest::newRow("locale that cannot read it") << latin1 << QByteArray("EUC-JP") << joerg << QByteArray("ISO-8859-1");
    QTest::newRow("unknown locale") << latin1 << QByteArray("no-such-set") << joerg << QByteArray("ISO-8859-1");
}

void tst_Contacts::fileEncodings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, locale);
    QFETCH(QString, text);
    QFETCH(QByteArray, encoding);

    if (locale == "KOI8-R" && !QStringDecoder("KOI8-R").isValid())
        QSKIP("this Qt is built without ICU and knows no KOI8-R");
    UsersFileText::Decoded decoded = UsersFileText::decode(bytes, locale);
    QCOMPARE(decoded.text, text);
    QCOMPARE(decoded.encoding, encoding);
    // Encoding has to give back the original bytes; otherwise a file would change merely by being
    // loaded and saved.
    QCOMPARE(UsersFileText::encode(decoded.text, decoded.encoding), bytes); // byte for byte
    QCOMPARE(decoded.encoding, encoding);
}

// Takes a Latin-1 file through loading, shutdown and a second session. The file keeps its encoding
// as long as every name fits into it, and becomes UTF-8 when a name does not.
void tst_Contacts::latin1FileSurvivesLoadAndSave()
{
    TestAppDir dir;
    const QByteArray latin1 = "Nick:\tJ\xf6rg\nI2PDest:\t" + testDestination(1).toLatin1() + "\n";
    dir.writeFile(UsersConfig, latin1);
    FakeUserInterface ui;
    QString name;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QCOMPARE(core.getUserList().size(), 1);
        name = core.getUserList().first()->getName();
        QVERIFY2(!name.contains(QChar::ReplacementCharacter), qPrintable(name));
        // Only a locale with an 8-bit set of its own reads the byte as another letter.
        const QByteArray locale = UsersFileText::localeEncoding();
        // The expected name depends on the machine's locale, so the test first finds out what that
        // locale makes of the byte. The exact name is required only where the locale reads the
        // same letter or cannot read the byte.
        QStringDecoder localeDecoder(locale.constData());
        // Decoding has to happen before hasError() is asked, which reports on what the decoder has
        // processed so far.
        const QString localeReads = localeDecoder.isValid() ? localeDecoder("\xf6") : QString();
        if (localeReads == QStringLiteral("\u00f6") || localeDecoder.hasError() || !localeDecoder.isValid() ||
            locale == "UTF-8")
            QCOMPARE(name, QStringLiteral("J\u00f6rg"));
        QCOMPARE(dir.readFile(UsersConfig), latin1); // read, not rewritten
    }
    QCOMPARE(dir.readFile(UsersConfig), latin1); // saved at shutdown, in the same encoding

    // A name the file's encoding cannot hold turns the whole file into UTF-8: nothing is lost.
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.addNewUser(QStringLiteral("\u042e\u0440\u0438\u0439"), testDestination(2)));
    }
    const QByteArray saved = dir.readFile(UsersConfig);
    // Checks the whole file and not only the new name: had the old name kept its Latin-1 byte, the
    // decoder would report an error.
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8(saved);
    QVERIFY(!utf8.hasError());
    QVERIFY2(text.contains(QStringLiteral("\u042e\u0440\u0438\u0439")), saved.constData());
    TestAppDir copy;
    copy.writeFile(UsersConfig, saved);
    cCore reread(copy.path(), ui, new FakeTransport);
    QCOMPARE(reread.getUserList().size(), 2);
    // The name that was in the file before the change of encoding reads the same afterwards.
    QCOMPARE(reread.getUserList().first()->getName(), name);
}

namespace {

// Root passes every permission check, so the case runs again in a child process as nobody.
// Skips when that is not possible here.
void runAsNobody(const char* testFunction)
{
    // A copy of this program where nobody may run it: the build folder may be root's own.
    QTemporaryDir place;
    // The macros QSKIP and QVERIFY below return only from this helper. The caller has to return
    // right after it, or the test would go on as root.
    const QString copy = place.filePath(QStringLiteral("tst_contacts"));
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // QTemporaryDir makes its folder accessible to the owner alone, so the folder needs opening up
    // as well as the copied program.
    if (!place.isValid() || !QFile::copy(QCoreApplication::applicationFilePath(), copy) ||
        !QFile::setPermissions(place.path(), everyone) || !QFile::setPermissions(copy, everyone))
        QSKIP("running as root, and no copy of this program can be made for nobody to run");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR")); // root's, out of nobody's reach
    child.setProcessEnvironment(env);
    // Messages from runuser and the output of the test arrive in one stream, so the single
    // readAll() below sees both.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The test function's name is passed as an argument, which makes the child run that one test
    // and not the whole program.
    child.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                                            copy, QString::fromLatin1(testFunction)});
    if (!child.waitForStarted(10000))
        QSKIP("running as root, and runuser cannot be started to run this case as nobody");
    QVERIFY(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    // By shell convention 126 means that a command could not be executed and 127 that it was not
    // found. Either one says nothing about the code under test, so the case is skipped and not
    // failed.
    if (out.startsWith("runuser:") || child.exitCode() == 126 || child.exitCode() == 127)
        QSKIP(qPrintable(QStringLiteral("running as root, and this test cannot run as nobody: ") +
                         QString::fromLocal8Bit(out.trimmed())));
    // Qt Test exits with 0 when a test is skipped. Without this check a skip in the child would be
    // counted here as a pass.
    if (out.contains("SKIP   :"))
        QSKIP(qPrintable(QStringLiteral("skipped as nobody: ") + QString::fromLocal8Bit(out)));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, out.constData());
}

} // namespace

// If no temporary file can be created beside users.config, the core writes into the existing file.
// That counts as a successful save, so no message may appear.
void tst_Contacts::saveFallsBackToDirectWrite()
{
    if (::geteuid() == 0) {
        runAsNobody(QTest::currentTestFunction());
        return;
    }
    TestAppDir dir;
    const QByteArray alice = entry("alice", testDestination(1));
    // Written while the directory still accepts new files, since the fallback needs a file that is
    // already there.
    dir.writeFile(UsersConfig, alice);
    // A directory that takes no new file (so no temporary one), holding a writable file.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    // The files can only be removed while the directory is writable. The guard is declared after
    // the directory and so runs before its clean-up, also when a check fails.
    const auto restore = qScopeGuard(
        [&] { QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
    // Tries the restriction out. Where it has no effect the core would save in the usual way and
    // the test would pass without reaching the fallback.
    if (QFile probe(dir.file(QStringLiteral("probe"))); probe.open(QIODevice::WriteOnly))
        QSKIP("this user can create files in a read-only directory");

    FakeUserInterface ui;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.addNewUser(QStringLiteral("bob"), testDestination(2)));
        QCOMPARE(dir.readFile(UsersConfig), alice + entry("bob", testDestination(2)));
        QVERIFY(core.renameuserByI2PDestination(testDestination(1), QStringLiteral("alicia")));
    }
    QCOMPARE(dir.readFile(UsersConfig), entry("alicia", testDestination(1)) + entry("bob", testDestination(2)));
    QVERIFY(ui.boxes.isEmpty());
}

// Line feeds, carriage returns and tabs separate lines and fields in the file, so each becomes one
// space in a name. A CR LF pair therefore leaves two spaces.
void tst_Contacts::namesStayOnOneLine_data()
{
    QTest::addColumn<bool>("rename");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kept");
    // Written as it stands, this name would end its own line and start a second contact with
    // testDestination(2).
    const QString injected = QStringLiteral("x\nI2PDest:\t") + testDestination(2);
    for (const bool rename : {false, true}) {
        const char* how = rename ? "renamed" : "added";
        QTest::addRow("%s with a line feed", how) << rename << QStringLiteral("a\nb") << QStringLiteral("a b");
        QTest::addRow("%s with CR LF", how) << rename << QStringLiteral("a\r\nb") << QStringLiteral("a  b");
        QTest::addRow("%s with a TAB", how) << rename << QStringLiteral("a\tb") << QStringLiteral("a b");
        QTest::addRow("%s with an entry inside", how)
            << rename << injected << QStringLiteral("x I2PDest: ") + testDestination(2);
    }
}

// Adds or renames a contact with the given name, then loads the saved file in a second core. The
// first core ends with its block, so anything it saves at shutdown is included.
void tst_Contacts::namesStayOnOneLine()
{
    QFETCH(bool, rename);
    QFETCH(QString, name);
    QFETCH(QString, kept);
    TestAppDir dir;
    FakeUserInterface ui;
    {
        cCore core(dir.path(), ui, new FakeTransport);
        QVERIFY(core.addNewUser(rename ? QStringLiteral("plain") : name, testDestination(1)));
        if (rename)
            QVERIFY(core.renameuserByI2PDestination(testDestination(1), name));
        QCOMPARE(core.getUserList().first()->getName(), kept);
    }
    // What was saved loads as the same one contact.
    cCore again(dir.path(), ui, new FakeTransport);
    QCOMPARE(again.getUserList().size(), 1);
    QCOMPARE(again.getUserList().first()->getName(), kept);
    QCOMPARE(again.getUserList().first()->getI2PDestination(), testDestination(1));
}

// The tests defined below are run too: Qt Test goes by the slots declared in the class, not by
// where their bodies stand.
QTEST_GUILESS_MAIN(tst_Contacts)
#include "tst_contacts.moc"

void tst_Contacts::strangersInUseAreKept_data()
{
    // Names what ties the core or the user to the oldest stranger. Only a pending attempt of our
    // own does not protect it, just like no use at all.
    QTest::addColumn<QString>("use");
    QTest::addColumn<bool>("kept");

    QTest::newRow("nothing") << "nothing" << false;
    QTest::newRow("our attempt pending") << "attempt" << false;
    QTest::newRow("unread message") << "unread" << true;
    QTest::newRow("chat window open") << "window" << true;
    QTest::newRow("message waiting to be sent") << "queued" << true;
    QTest::newRow("renamed") << "renamed" << true;
    QTest::newRow("still online") << "online" << true;
    QTest::newRow("file offer waiting") << "offer" << true;
    QTest::newRow("file being sent") << "send" << true;
}

// The oldest stranger gives way to a new one unless it is in use; then the next oldest does.
void tst_Contacts::strangersInUseAreKept()
{
    QFETCH(QString, use);
    QFETCH(bool, kept);

    CoreFixture f;
    // Leaves the question about the offered file open; an answer would end the state that the
    // "offer" row is about.
    f.ui.autoAnswer = false;
    f.goOnline();
    f.connectIncoming(strangerAt(0), -1);
    // Becomes null when the contact is destroyed, which the last check uses to see whether it was
    // released.
    QPointer<cUser> first = f.core->getUserByI2PDestination(strangerAt(0));
    QVERIFY(first);
    if (use == QLatin1String("unread"))
        emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0003hi"));
    // Being online is itself a reason to keep a stranger. The other rows close the stream so that
    // their own reason is the only one; the unread message has to arrive before that.
    if (use != QLatin1String("online"))
        emit f.bridge->StreamClosedRecived(OK, -1, QString());
    if (use == QLatin1String("attempt"))
        f.startAttempt(first);
    else if (use == QLatin1String("window"))
        first->setHaveAllreadyOneChatWindow(true);
    else if (use == QLatin1String("queued"))
        first->sendChatMessage(QStringLiteral("later"));
    else if (use == QLatin1String("renamed"))
        QVERIFY(f.core->renameuserByI2PDestination(strangerAt(0), QStringLiteral("Eve")));
    else if (use == QLatin1String("offer")) {
        // The offer comes in on a second stream from the same stranger, the first one being closed
        // by now.
        emit f.bridge->StreamConnectedRecived(strangerAt(0), -500);
        emit f.bridge->StreamDataRecived(-500, QString(), QByteArray("CHATSYSTEMFILETRANSFER\t0.1\n3\na.txt") + '\0');
        QCOMPARE(f.ui.openQuestions(), 1);
    } else if (use == QLatin1String("send")) {
        f.dir.writeFile(QStringLiteral("out.txt"), "xyz");
        f.core->addNewFileSend(f.dir.file(QStringLiteral("out.txt")), strangerAt(0));
    }
    // Read now, because the contact may be gone by the time the closing of its stream is checked.
    const qint32 attempt = first->getI2PStreamID();

    // Strangers up to the bound and one more, each chatting once.
    const int others = cCore::MaxUnknownContacts - (use == QLatin1String("renamed") ? 0 : 1) + 1;
    // With a bound of 10, say, the first stranger takes one place, so 10 - 1 + 1 = 10 newcomers go
    // one over. A renamed one no longer counts as a stranger, and it takes 10 - 0 + 1 = 11.
    for (int i = 1; i <= others; ++i) {
        // IDs run from -2 downwards, as -1 belonged to the first stranger. Each newcomer is closed
        // again at once, so nothing keeps it in use.
        f.connectIncoming(strangerAt(i), -1 - i);
        emit f.bridge->StreamClosedRecived(OK, -1 - i, QString());
    }
    QCOMPARE(int(f.core->getUserList().size()),
             cCore::MaxUnknownContacts + (use == QLatin1String("renamed") ? 1 : 0));
    QCOMPARE(bool(f.core->getUserByI2PDestination(strangerAt(0))), kept);
    // Exactly one stranger has to go. If the oldest is kept, it is the next one, strangerAt(1).
    QCOMPARE(bool(f.core->getUserByI2PDestination(strangerAt(1))), !kept);
    QVERIFY(f.core->getUserByI2PDestination(strangerAt(others)));
    // Forgetting a stranger during our own attempt to reach it also has to close that attempt's
    // stream.
    if (use == QLatin1String("attempt"))
        QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(attempt)));
    // A forgotten contact is destroyed only when deferred deletions are carried out, so they are
    // triggered before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(first.isNull(), !kept); // a forgotten one is released
}

// When every stranger is online none can give way, so the newcomer is turned away: it gets no
// entry, its stream is closed and one debug message tells why.
void tst_Contacts::newStrangerRefusedWhenAllAreInUse()
{
    CoreFixture f;
    f.goOnline();
    for (int i = 0; i < cCore::MaxUnknownContacts; ++i)
        f.connectIncoming(strangerAt(i), -1 - i); // all stay online
    // The loop used the IDs from -1 down to -MaxUnknownContacts; this is the next free one.
    const qint32 late = -1 - cCore::MaxUnknownContacts;
    f.connectIncoming(strangerAt(cCore::MaxUnknownContacts), late);

    QCOMPARE(int(f.core->getUserList().size()), cCore::MaxUnknownContacts);
    QVERIFY(!f.core->getUserByI2PDestination(strangerAt(cCore::MaxUnknownContacts)));
    QVERIFY(f.bridge->commands.contains("STREAM CLOSE ID=" + QByteArray::number(late)));
    QCOMPARE(int(f.core->getDebugMessageManager()->getAllMessages().filter(QStringLiteral("all are in use")).size()), 1);
    // A contact the user added still gets through.
    cUser* bob = f.addContact(1);
    // The bound applies to unknown contacts only, so one the user has added can connect while all
    // places for strangers are taken.
    f.connectIncoming(testDestination(1), late - 1);
    QCOMPARE(bob->getConnectionStatus(), ONLINE);
}

// A file written before strangers were bounded keeps the newest of them and every named one.
void tst_Contacts::loadForgetsStrangersBeyondTheBound()
{
    TestAppDir dir;
    // Five more than allowed, so strangerAt(0) to strangerAt(4) have to go: entries stand in the
    // file from oldest to newest.
    const int inFile = cCore::MaxUnknownContacts + 5;
    QByteArray file = entry("alice", testDestination(1));
    QByteArray expected = file;
    for (int i = 0; i < inFile; ++i) {
        file += entry("Unknown", strangerAt(i));
        if (i >= 5)
            expected += entry("Unknown", strangerAt(i));
    }
    file += entry("bob", testDestination(2));
    expected += entry("bob", testDestination(2));
    dir.writeFile(UsersConfig, file);

    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    // Alice and Bob have names and come on top of the bound. They also keep their places, first
    // and last, in the rewritten file.
    QCOMPARE(int(core.getUserList().size()), cCore::MaxUnknownContacts + 2);
    QCOMPARE(dir.readFile(UsersConfig), expected);
    QCOMPARE(core.getDebugMessageManager()->getAllMessages().filter(QStringLiteral("the 5 oldest were forgotten")).size(),
             1);
}

// Strangers arriving in a burst write the file once at once and once when the burst is over;
// the user's own changes and the shutdown write at once.
void tst_Contacts::strangerSavesAreBatched()
{
    // The file has to exist beforehand, even if empty, because WriteCounter does not see a new
    // file being created and would miss the first save.
    CoreFixture f([](const TestAppDir& dir) { dir.writeFile(UsersConfig, QByteArray()); });
    f.goOnline();
    WriteCounter counter(f.dir.path());
    QVERIFY(counter.ok());
    for (int i = 0; i < 50; ++i)
        f.connectIncoming(strangerAt(i), -1 - i);
    QCOMPARE(counter.writes(), 1);
    // The save made at once happens on the first stranger, so the other 49 are still only in
    // memory.
    QCOMPARE(int(f.dir.readFile(UsersConfig).count("Nick:\tUnknown\n")), 1);
    // Runs the event loop until the delayed save has happened, for up to three times the delay.
    // Asking repeatedly works because writes() returns a running total.
    QTRY_COMPARE_WITH_TIMEOUT(counter.writes(), 2, 3 * cCore::SaveCoalesceMs);
    QCOMPARE(int(f.dir.readFile(UsersConfig).count("Nick:\tUnknown\n")), 50);

    for (int i = 50; i < 60; ++i)
        f.connectIncoming(strangerAt(i), -1 - i);
    // The user's own change does not wait for the delay, and it writes the whole list.
    QVERIFY(f.core->addNewUser(QStringLiteral("carol"), testDestination(3)));
    QVERIFY(f.dir.readFile(UsersConfig).contains(entry("carol", testDestination(3))));
    for (int i = 60; i < 70; ++i)
        f.connectIncoming(strangerAt(i), -1 - i);
    // Taken as it stands, since only the shutdown's own write matters here and not how many the
    // last bursts have caused.
    const int beforeShutdown = counter.writes();
    // Destroying the core has to write the strangers that are still waiting for the delayed save,
    // and do so exactly once.
    f.core.reset();
    QCOMPARE(counter.writes(), beforeShutdown + 1);
    // 50 + 10 + 10 strangers, with Carol not counted because she has a name. All of them are
    // online, so the bound on strangers has to be at least 70 for this test to hold.
    QCOMPARE(int(f.dir.readFile(UsersConfig).count("Nick:\tUnknown\n")), 70);
}

void tst_Contacts::contactListIsOwnerOnly_data()
{
    QTest::addColumn<bool>("existing"); // left 0644 by an earlier version
    QTest::newRow("new file") << false;
    QTest::newRow("file readable by all") << true;
}

// A saved contact list may be read by its owner alone, whether the file is new or replaces one
// that was readable by all.
void tst_Contacts::contactListIsOwnerOnly()
{
    QFETCH(bool, existing);
    // Under this mask a new file would normally be 0644. The row with an existing file relies on
    // it to start from that mode.
    const mode_t oldMask = ::umask(022);
    const auto restore = qScopeGuard([&] { ::umask(oldMask); });
    TestAppDir dir;
    if (existing) {
        dir.writeFile(UsersConfig, entry("alice", testDestination(1)));
        QCOMPARE(modeOf(dir.file(UsersConfig)), mode_t(0644));
    }
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    // The existing file already has the form the core writes, so loading alone would not rewrite
    // it. The added contact forces the save whose result is checked.
    QVERIFY(core.addNewUser(QStringLiteral("bob"), testDestination(2)));
    QCOMPARE(modeOf(dir.file(UsersConfig)), mode_t(0600));
}
