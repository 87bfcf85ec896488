// The stored history when the file or the disk is not what it should be: a file that is not ours
// is kept aside and a new one made, a newer format is left alone, a folder that cannot be written
// and a full disk give a clear error and keep what was written.

#include "HistoryFixture.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using Direction = cHistoryStore::Direction;
using OpenResult = cHistoryStore::OpenResult;

namespace {

// The first three kinds write a file that was never a history; the last three make a real one with
// makeHistory() and then break one part of it.
enum class Damage { Garbage, TextFile, ForeignDatabase, HeaderSmashed, SchemaPageSmashed, KeyRecordDamaged };

// A history of ours with some messages, closed.
void makeHistory(const QString& dir, int messages)
{
    cHistoryStore store(testCost());
    // Created is demanded, so dir must not hold a history yet. The store closes when it goes out
    // of scope, which leaves the file free for the caller to change.
    QCOMPARE(store.open(dir, "pass"), OpenResult::Created);
    for (int i = 0; i < messages; ++i)
        QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime(), QString(200, 'x'), 0, {}) > 0);
}

void overwrite(const QString& path, qint64 at, const QByteArray& bytes)
{
    QFile f(path);
    // ReadWrite keeps the existing content; WriteOnly alone would truncate the file and leave
    // nothing around the overwritten bytes.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(at));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

QByteArray randomBytes(int size)
{
    // The buffer may start uninitialized because the loop sets every byte, each to a value from 0
    // to 255.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

// Each test works in a temporary folder of its own, so the tests do not depend on their order.
// Process-wide changes, such as the file-size limit, must be undone before a test returns.
class tst_HistoryFaults : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a _data slot first and then runs the slot of the same name once for each row.
    void fileNotOursIsKeptAside_data();
    void fileNotOursIsKeptAside();
    void damagedMessagePagesGiveClearErrors();
    void blankDatabaseIsTakenOver();
    void newerFormatIsLeftAlone();
    void unwritablePlace_data();
    void unwritablePlace();
    void fullDiskKeepsWhatWasWritten();
};

void tst_HistoryFaults::fileNotOursIsKeptAside_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::newRow("random bytes") << Damage::Garbage;
    QTest::newRow("a text file") << Damage::TextFile;
    QTest::newRow("another program's database") << Damage::ForeignDatabase;
    QTest::newRow("ours, header overwritten") << Damage::HeaderSmashed;
    QTest::newRow("ours, schema page overwritten") << Damage::SchemaPageSmashed;
    QTest::newRow("ours, key record damaged") << Damage::KeyRecordDamaged;
}

void tst_HistoryFaults::fileNotOursIsKeptAside()
{
    QFETCH(Damage, damage);
    QTemporaryDir dir;
    const QString path = historyPath(dir.path());
    switch (damage) {
    // The braces end the life of the QFile, which flushes and closes it before the bytes are read
    // back as the original.
    case Damage::Garbage: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(randomBytes(8192));
        break;
    }
    case Damage::TextFile: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[General]\nname=alice\n");
        break;
    }
    case Damage::ForeignDatabase:
        // This is a valid SQLite database, so only its content can show that it is not a history.
        withRawDatabase(path, [](QSqlDatabase& db) {
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TABLE notes(body TEXT)"));
            QVERIFY(q.exec("INSERT INTO notes VALUES('mine')"));
        });
        break;
    case Damage::HeaderSmashed:
        makeHistory(dir.path(), 20);
        // An SQLite file begins with a 16-byte signature; without it SQLite does not take the file
        // for a database.
        overwrite(path, 0, QByteArray(16, '\0'));
        break;
    case Damage::SchemaPageSmashed:
        makeHistory(dir.path(), 20);
        // The SQLite file header takes the first 100 bytes and stays whole here; the bytes after
        // it belong to the first page, where the schema table starts.
        overwrite(path, 100, randomBytes(3000));
        break;
    case Damage::KeyRecordDamaged:
        makeHistory(dir.path(), 20);
        withRawDatabase(path, [](QSqlDatabase& db) {
            QSqlQuery q(db);
            // The database stays sound and the passphrase is right; just the stored salt is cut to
            // a single byte.
            QVERIFY(q.exec("UPDATE meta SET value = x'00' WHERE name = 'salt'"));
        });
        break;
    }
    // Read after every connection is closed, so that it is the final state of the file that the
    // kept copy must match byte for byte.
    const QByteArray original = fileBytes(path);
    QVERIFY(!original.isEmpty());

    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    qInfo("%s", qPrintable(store.errorString()));
    QVERIFY(store.isOpen());
    const QString aside = store.keptAsidePath();
    QVERIFY(!aside.isEmpty());
    QCOMPARE(QFileInfo(aside).absolutePath(), QFileInfo(path).absolutePath());
    QCOMPARE(fileBytes(aside), original);
    // An open that succeeds can still leave an error text, here as the notice of where the old
    // file went. Callers must judge success by the result, not by an empty errorString().
    QVERIFY2(store.errorString().contains("kept as") && store.errorString().contains(aside),
             qPrintable(store.errorString()));
    // The new history works and survives a restart.
    QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime(), "fresh", 0, {}) > 0);
    store.close();
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    QCOMPARE(store.lastMessages("alice", 10).size(), 1);
    // The path belongs to the latest open: this one set nothing aside, although the earlier copy
    // still lies in the folder.
    QVERIFY(store.keptAsidePath().isEmpty());
    QCOMPARE(fileBytes(aside), original);
}

void tst_HistoryFaults::damagedMessagePagesGiveClearErrors()
{
    // Damage deep inside the file is not looked for at open (that would read the whole file at
    // every start): it shows when those rows are read, as an error, without a crash, and the
    // rows that are whole still come.
    QTemporaryDir dir;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
        for (int i = 0; i < 400; ++i)
            QVERIFY(store.appendMessage(i % 2 ? "alice" : "bob", Direction::Incoming, QDateTime(), QString(300, 'x'),
                                        0, {}) > 0); // no identity: the middle of the file is message pages
    }
    const qint64 size = QFileInfo(historyPath(dir.path())).size();
    QVERIFY(size > 40 * 4096);
    // The integer division rounds the middle down to a 4096-byte boundary. With a size of 200704,
    // half is 100352, which gives 24 whole blocks and offset 98304; three blocks are overwritten
    // from there.
    overwrite(historyPath(dir.path()), size / 2 / 4096 * 4096, randomBytes(3 * 4096));
    // Proves that the overwrite hit something SQLite checks, before the store is asked to cope
    // with it.
    QVERIFY(integrity(historyPath(dir.path())) != "ok");

    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    const int read = int(store.lastMessages("alice", 1000).size() + store.lastMessages("bob", 1000).size());
    QVERIFY2(read < 400, "the damage was not met");
    QVERIFY2(!store.errorString().isEmpty(), "a damaged page read without an error");
    qInfo("%s", qPrintable(store.errorString()));
    QVERIFY(store.search("alice", "x", 10).size() <= 10);
    // The result is left unchecked on purpose: storing may work or fail on a damaged file, but it
    // must not crash.
    store.appendMessage("alice", Direction::Incoming, QDateTime(), "after", 0, {});
}

void tst_HistoryFaults::blankDatabaseIsTakenOver()
{
    // What a process killed while creating the file leaves: a database with nothing in it.
    QTemporaryDir dir;
    withRawDatabase(historyPath(dir.path()), [](QSqlDatabase& db) {
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA journal_mode=WAL"));
    });
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    // Created is also the result when a file is set aside, so the empty path and the folder
    // listing are what show that the blank file itself was used.
    QVERIFY(store.keptAsidePath().isEmpty());
    QCOMPARE(QDir(dir.path()).entryList({"*.broken-*"}, QDir::Files), QStringList());
}

void tst_HistoryFaults::newerFormatIsLeftAlone()
{
    QTemporaryDir dir;
    makeHistory(dir.path(), 3);
    withRawDatabase(historyPath(dir.path()), [](QSqlDatabase& db) {
        QSqlQuery q(db);
        // SQLite keeps user_version in the file for the application's own use, so the database
        // stays sound and only its format number is changed.
        QVERIFY(q.exec("PRAGMA user_version=99"));
    });
    const QByteArray before = fileBytes(historyPath(dir.path()));
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Failed);
    QVERIFY2(store.errorString().contains("newer"), qPrintable(store.errorString()));
    QVERIFY(store.keptAsidePath().isEmpty());
    // A refused open must not write to the file either, or the newer program might no longer read
    // it.
    QCOMPARE(fileBytes(historyPath(dir.path())), before);
}

void tst_HistoryFaults::unwritablePlace_data()
{
    QTest::addColumn<bool>("folderIsAFile");
    QTest::addColumn<bool>("historyExists");
    // There is no row with both flags set, since a plain file cannot hold a history.
    QTest::newRow("the folder is a file") << true << false;
    QTest::newRow("read-only folder, no history yet") << false << false;
    QTest::newRow("read-only folder with a history") << false << true;
}

void tst_HistoryFaults::unwritablePlace()
{
    QFETCH(bool, folderIsAFile);
    QFETCH(bool, historyExists);
    QTemporaryDir parent;
    QString dir = parent.filePath("app");
    if (folderIsAFile) {
        QFile f(dir);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(QDir().mkpath(dir));
        if (historyExists)
            makeHistory(dir, 3);
        // The history has to be made before this, because afterwards no file can be created in the
        // folder, including any log SQLite wants beside the database.
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
    }
    // Runs on every way out, skips and failed checks included, and before parent is destroyed,
    // which needs a writable folder to remove its content.
    auto restore = qScopeGuard([&] {
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    // Some users, such as root, are not bound by the permission bits, and the open would then
    // succeed.
    if (!folderIsAFile && access(qPrintable(dir), W_OK) == 0)
        QSKIP("this user can write into a read-only folder");
    const QByteArray before = historyExists ? fileBytes(historyPath(dir)) : QByteArray();

    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir, "pass"), OpenResult::Failed);
    qInfo("%s", qPrintable(store.errorString()));
    QVERIFY(!store.isOpen());
    QVERIFY(!store.errorString().isEmpty());
    // 0 is the id that stands for failure; a store that did not open must return it.
    QCOMPARE(store.appendMessage("alice", Direction::Incoming, QDateTime(), "x", 0, {}), 0);
    if (historyExists) {
        QCOMPARE(fileBytes(historyPath(dir)), before);
        QVERIFY(store.keptAsidePath().isEmpty());
    }
}

void tst_HistoryFaults::fullDiskKeepsWhatWasWritten()
{
    // A file-size limit stands for a full disk: the log cannot grow past it.
    QTemporaryDir dir;
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    // By default this signal ends the process when a write passes the limit; ignored, the write
    // fails with an error that the store can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit small = original;
    // Only the soft limit is lowered, to 262144 bytes, so the process may raise it again without
    // privileges. A thousand texts of over 2000 characters go far beyond it.
    small.rlim_cur = 256 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto restore = qScopeGuard([&] {
        setrlimit(RLIMIT_FSIZE, &original);
        std::signal(SIGXFSZ, previous);
    });

    QList<qint64> stored;
    qint64 id = 0;
    const QString text(2000, 'm');
    for (int i = 0; i < 1000; ++i) {
        id = store.appendMessage("alice", Direction::Incoming, QDateTime(), text + QString::number(i), 0, {});
        if (id == 0)
            break;
        stored << id;
    }
    // Holds only if the loop stopped at a failure; after a thousand successes id would still be
    // the last row's.
    QCOMPARE(id, qint64(0));
    qInfo("%s", qPrintable(store.errorString()));
    QVERIFY(!stored.isEmpty());
    QVERIFY2(store.errorString().startsWith("Cannot store the message: "), qPrintable(store.errorString()));
    // What was written can still be read, and with room again the same store goes on.
    QCOMPARE(store.lastMessages("alice", 2000).size(), stored.size());
    // The limit is lifted by hand because the rest of the test needs room, so the guard must not
    // run again. The signal is restored after the limit, as in the guard, so no write can meet the
    // limit with the default action back.
    restore.dismiss();
    setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previous);
    QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime(), "after", 0, {}) > 0);
    store.close();
    QCOMPARE(integrity(historyPath(dir.path())), QStringLiteral("ok"));
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    const auto all = store.lastMessages("alice", 2000);
    // The stored messages plus "after": the message that failed must not have left a row.
    QCOMPARE(all.size(), stored.size() + 1);
    QCOMPARE(all.last().text, QStringLiteral("after"));
}

QTEST_GUILESS_MAIN(tst_HistoryFaults)
#include "tst_historyfaults.moc"
