// The stored history as the chat window and the queue use it: what goes in comes out verbatim
// after a restart, pages and searches stay within one contact, receipts and the queue follow
// identities, and nothing readable lies on disk.

#include "HistoryFixture.h"

#include <QTemporaryDir>
#include <QTest>

using Direction = cHistoryStore::Direction;
using OpenResult = cHistoryStore::OpenResult;

// A restart is played by letting one cHistoryStore go out of scope and opening a second one on the
// same directory: the first open of an empty directory must answer Created, a later one with the
// same passphrase Opened. The cases have a temporary directory of their own, except search(),
// whose data rows share one filled file.
class tst_HistoryStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot ending in _data with the slot of the same name and runs that test once
    // for each row.
    void storedVerbatimAcrossRestart_data();
    void storedVerbatimAcrossRestart();
    void wrongPassphraseChangesNothing();
    void wrongPassphraseLeavesACrashedFileAsItIs();
    void emptyPassphraseIsRefused();
    void pagesWalkBackWithinOneContact();
    void search_data();
    void search();
    void receiptFollowsIdentityOfOneContact();
    void queueSurvivesRestartInOrder();
    void removeContactAndRemoveAll();
    void nothingReadableOnDisk();
    void rowMovedToAnotherContactDoesNotOpen();
    void changePassphrase();
};

void tst_HistoryStore::storedVerbatimAcrossRestart_data()
{
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("identity");

    QTest::newRow("plain") << "alice" << "hello" << QByteArray("id-1");
    QTest::newRow("rich text") << "alice" << "<b>bold</b> &amp; <i>x</i><br>" << QByteArray("id-2");
    // The quote and bracket would end a value pasted into an INSERT, so this text does harm unless
    // it is bound as a parameter.
    QTest::newRow("sql in the text") << "alice" << "'); DROP TABLE messages; --" << QByteArray("id-3");
    QTest::newRow("sql in the contact") << "x'); DELETE FROM meta; --" << "hi" << QByteArray("id-4");
    QTest::newRow("sql in the identity") << "alice" << "hi" << QByteArray("' OR 1=1 --");
    QTest::newRow("like wildcards") << "alice" << "100% _sure_" << QByteArray("id-5");
    // The lengths are given because a zero byte would otherwise end the literal: the text is the
    // five characters a, NUL, b, 0x01 and 0x7f, the identity the two bytes 0x00 and 0xff, which
    // are not valid UTF-8.
    QTest::newRow("nul and control bytes") << "alice" << QString::fromUtf8("a\0b\x01\x7f", 5) << QByteArray("\0\xff", 2);
    QTest::newRow("unicode") << QString::fromUtf8("Zoë ✓") << QString::fromUtf8("Grüße 😀 שלום") << QByteArray("id-6");
    // Messages without an identity are allowed and must come back with an empty one.
    QTest::newRow("no identity") << "alice" << "untracked" << QByteArray();
    QTest::newRow("empty text") << "alice" << "" << QByteArray("id-7");
    QTest::newRow("256 KiB text") << "alice" << QString(256 * 1024, QLatin1Char('z')) << QByteArray("id-8");
}

void tst_HistoryStore::storedVerbatimAcrossRestart()
{
    QFETCH(QString, contact);
    QFETCH(QString, text);
    QFETCH(QByteArray, identity);
    QTemporaryDir dir;
    // The 123 milliseconds at the end matter: a store that kept whole seconds would fail the
    // comparison of times below.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1766000000123);
    {
        // The inner scope destroys this store before the next one opens the same file, so what is
        // read back comes from disk and not from memory.
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
        // A row of a second contact, written first, shows that reading filters by contact and that
        // no injected statement removed it.
        QVERIFY(store.appendMessage("other", Direction::Incoming, when, "before", 0, "o1") > 0);
        QVERIFY(store.appendMessage(contact, Direction::Outgoing, when, text, 2, identity) > 0);
        QVERIFY(store.appendMessage(contact, Direction::Incoming, when.addSecs(5), "reply", 0, "r1") > 0);
    }
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    // The limit of 10 is more than the two rows stored for this contact. They come oldest first,
    // so index 0 is the outgoing message and index 1 the reply.
    const auto messages = store.lastMessages(contact, 10);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].text, text);
    QCOMPARE(messages[0].identity, identity);
    QCOMPARE(messages[0].direction, Direction::Outgoing);
    QCOMPARE(messages[0].time, when);
    QCOMPARE(messages[0].receipt, 2);
    QCOMPARE(messages[0].contact, contact);
    QCOMPARE(messages[1].text, QStringLiteral("reply"));
    QCOMPARE(messages[1].direction, Direction::Incoming);
    // Nothing of it reached the SQL: the other contact and the tables are still there.
    QCOMPARE(store.lastMessages("other", 10).size(), 1);
    QString tables;
    // The file is looked at through a separate raw connection, so the store lets go of it first.
    store.close();
    withRawDatabase(historyPath(dir.path()), [&](QSqlDatabase& db) {
        tables = rawQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").join(',');
    });
    // The list is compared whole: a dropped table would be missing from it, and a new table in the
    // schema means this line has to change too.
    QCOMPARE(tables, QStringLiteral("messages,meta,queued"));
}

void tst_HistoryStore::wrongPassphraseChangesNothing()
{
    QTemporaryDir dir;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "right"), OpenResult::Created);
        QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime::currentDateTime(), "kept", 0, "1") > 0);
    }
    // Taken after the store has gone out of scope, so the bytes are those of a file at rest.
    const QByteArray before = fileBytes(historyPath(dir.path()));
    // The names are compared as well as the bytes, since a failed attempt could leave the history
    // alone and still drop a new file beside it.
    const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files);
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "wrong"), OpenResult::WrongPassphrase);
        QVERIFY(!store.isOpen());
        QVERIFY2(store.errorString().contains("passphrase"), qPrintable(store.errorString()));
        // A wrong passphrase must not be treated like a damaged file: nothing is set aside, and
        // the history stays under its own name.
        QVERIFY(store.keptAsidePath().isEmpty());
        // Without an open history appendMessage returns 0, the value that stands for no row; real
        // row ids are above 0.
        QCOMPARE(store.appendMessage("alice", Direction::Incoming, QDateTime(), "x", 0, {}), 0);
    }
    QCOMPARE(fileBytes(historyPath(dir.path())), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), filesBefore);
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "right"), OpenResult::Opened);
    // value(0) gives a default entry when the list is empty, so a lost message shows as a failed
    // comparison instead of an out-of-range access.
    QCOMPARE(store.lastMessages("alice", 5).value(0).text, QStringLiteral("kept"));
}

void tst_HistoryStore::wrongPassphraseLeavesACrashedFileAsItIs()
{
    // The file and its log as a killed process leaves them: the newest rows only in the log.
    QTemporaryDir running, crashed;
    // The writer stays open while its files are copied. SQLite folds the write-ahead log into the
    // main file when the last connection closes, and the state wanted here would be gone.
    cHistoryStore writer(testCost());
    QCOMPARE(writer.open(running.path(), "right"), OpenResult::Created);
    for (int i = 0; i < 20; ++i)
        QVERIFY(writer.appendMessage("alice", Direction::Incoming, QDateTime(), QString::number(i), 0, {}) > 0);
    // The empty suffix copies the main file, the other one its log. The shared-memory index is not
    // copied, as SQLite rebuilds it from the log.
    for (const QString& suffix : {QString(), QStringLiteral("-wal")})
        QVERIFY(QFile::copy(historyPath(running.path()) + suffix, historyPath(crashed.path()) + suffix));
    // Closing changes the files in the running directory; the copies in the crashed one are
    // separate and keep the log.
    writer.close();
    const QByteArray file = fileBytes(historyPath(crashed.path()));
    const QByteArray log = fileBytes(historyPath(crashed.path()) + "-wal");
    // With an empty log the comparisons below would hold without proving anything.
    QVERIFY(!log.isEmpty());

    {
        // The scope ends before the files are compared, so whatever the store does on destruction
        // is covered too. An ordinary SQLite connection could fold in the log at exactly that
        // point.
        cHistoryStore store(testCost());
        QCOMPARE(store.open(crashed.path(), "wrong"), OpenResult::WrongPassphrase);
    }
    // Not even the log was folded into the file.
    QCOMPARE(fileBytes(historyPath(crashed.path())), file);
    QCOMPARE(fileBytes(historyPath(crashed.path()) + "-wal"), log);
    cHistoryStore store(testCost());
    QCOMPARE(store.open(crashed.path(), "right"), OpenResult::Opened);
    // All 20 rows are back, so the refused attempt cost none of those that were still in the log.
    QCOMPARE(store.lastMessages("alice", 50).size(), 20);
}

void tst_HistoryStore::emptyPassphraseIsRefused()
{
    QTemporaryDir dir;
    cHistoryStore store(testCost());
    // An empty passphrase is Failed and not WrongPassphrase, because there is no history yet that
    // it could be wrong for. The refusal has to come before the file is made, as the last check
    // shows.
    QCOMPARE(store.open(dir.path(), QString()), OpenResult::Failed);
    QVERIFY(!store.errorString().isEmpty());
    QVERIFY(!QFile::exists(historyPath(dir.path())));
}

// Pages are walked from the newest to the oldest, with the id of the oldest row seen as the bound
// for the next page.
void tst_HistoryStore::pagesWalkBackWithinOneContact()
{
    QTemporaryDir dir;
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    QStringList expected;
    for (int i = 0; i < 230; ++i) {
        const QString text = QStringLiteral("a%1").arg(i);
        expected << text;
        // Direction(i % 2) alternates the two directions, so a page that left one of them out
        // would break the sequence.
        QVERIFY(store.appendMessage("alice", Direction(i % 2), QDateTime::currentDateTime(), text, 0, {}) > 0);
        // Every third step adds a row for bob, 77 in all, so alice's rows are not stored back to
        // back. Paging that counted rows or ids across contacts would return short or mixed pages.
        if (i % 3 == 0)
            QVERIFY(store.appendMessage("bob", Direction::Incoming, QDateTime::currentDateTime(), "b", 0, {}) > 0);
    }
    auto page = store.lastMessages("alice", 50);
    QCOMPARE(page.size(), 50);
    QStringList seen;
    int pages = 0;
    while (!page.isEmpty()) {
        QStringList texts;
        for (const auto& m : page)
            texts << m.text;
        // A page is in reading order, oldest first, and each further page is older than the last,
        // so it goes in front of what was collected.
        seen = texts + seen;
        ++pages;
        // The bound is exclusive: the row with this id was on the page before. If it were
        // included, texts would appear twice in the result.
        page = store.messagesBefore("alice", page.first().id, 50);
    }
    QCOMPARE(seen, expected);
    // 230 messages in pages of 50 make four full pages and one of 30; the sixth request comes back
    // empty and ends the loop.
    QCOMPARE(pages, 5);
    QCOMPARE(store.messageCount("alice"), 230);
    QVERIFY(store.lastMessages("nobody", 50).isEmpty());
}

void tst_HistoryStore::search_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<int>("maxResults");
    QTest::addColumn<QList<int>>("expected"); // numbers of the matching messages, newest first

    // The trailing space belongs to the needle. Each text has a space after its number, so "number
    // 12 " in the next row matches 12 but not 120 or 1200.
    QTest::newRow("one match") << "number 4711 " << 10 << QList<int>{4711};
    QTest::newRow("case-insensitive") << "NUMBER 12 " << 10 << QList<int>{12};
    QTest::newRow("across pages, all") << "MARK" << 100 << QList<int>{6000, 4000, 2000, 0};
    // Four messages match, and the cap of 2 keeps the newest two. This is the one row whose result
    // fills its cap, which makes search() go on to the remaining two.
    QTest::newRow("capped, newest first") << "mark" << 2 << QList<int>{6000, 4000};
    // The stored word is in lower case, so the comparison has to fold case beyond ASCII, which the
    // built-in LIKE of SQLite does not do.
    QTest::newRow("unicode") << QString::fromUtf8("ÄRGER") << 10 << QList<int>{333};
    QTest::newRow("not there") << "absent" << 10 << QList<int>{};
    QTest::newRow("the other contact's word") << "bobsword" << 10 << QList<int>{};
    // No text of alice holds a percent sign; taken as a wildcard it would match every one of them.
    QTest::newRow("sql wildcard is a character") << "%" << 10 << QList<int>{};
    QTest::newRow("not in the markup") << "span" << 10 << QList<int>{};
    QTest::newRow("not in an attribute") << "font-weight" << 10 << QList<int>{};
    // In message 5555 a closing tag stands between the two words, so the search has to run over
    // the text as shown, without its tags.
    QTest::newRow("across markup") << "formatted words" << 10 << QList<int>{5555};
    // The stored form is "salt &amp; pepper"; the needle has the plain character, as a user would
    // type it.
    QTest::newRow("an entity reads as its character") << "salt & pepper" << 10 << QList<int>{5555};
    QTest::newRow("an entity, unicode needle") << QString::fromUtf8("ÄRGER & co") << 10 << QList<int>{333};
}

void tst_HistoryStore::search()
{
    QFETCH(QString, needle);
    QFETCH(int, maxResults);
    QFETCH(QList<int>, expected);
    // One file for all rows: more than one search page of rows, made once.
    static QTemporaryDir dir;
    // Set once all rows are written. Later data rows find the file filled, and their open answers
    // Opened rather than Created, which is why only Failed is ruled out above.
    static bool filled = false;
    cHistoryStore store(testCost());
    QVERIFY(store.open(dir.path(), "pass") != OpenResult::Failed);
    if (!filled) {
        for (int i = 0; i <= 6000; ++i) {
            QString text = QStringLiteral("number %1 ").arg(i);
            if (i % 2000 == 0)
                text += "mark";
            if (i == 333)
                text += QString::fromUtf8("ärger &amp; co");
            if (i == 5555)
                text += "<span style=\"font-weight:600\">formatted</span> words, salt &amp; pepper";
            // The identity carries the message number, so results can be compared with the
            // expected numbers without parsing the text.
            QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime(), text, 0, QByteArray::number(i)) > 0);
            // Bob's 61 rows also contain "mark". A search that ignored the contact would return
            // them, with an empty identity that reads as 0.
            if (i % 100 == 0)
                QVERIFY(store.appendMessage("bob", Direction::Incoming, QDateTime(), "bobsword mark", 0, {}) > 0);
        }
        filled = true;
    }
    QList<int> found;
    for (const auto& m : store.search("alice", needle, maxResults))
        found << m.identity.toInt();
    QCOMPARE(found, expected);
    // True when the cap may have cut the result off. For the capped row the first call ends at
    // message 4000, and searching on from that id must give 2000 and then 0.
    if (expected.size() == maxResults && !expected.isEmpty()) {
        // Going on from the last result finds the rest.
        const auto first = store.search("alice", needle, maxResults);
        const auto rest = store.search("alice", needle, 100, first.last().id);
        QCOMPARE(rest.size(), 2);
        QCOMPARE(rest.first().identity, QByteArray("2000"));
    }
}

// Identities are unique to a contact and not to the whole store, so each lookup takes both.
void tst_HistoryStore::receiptFollowsIdentityOfOneContact()
{
    QTemporaryDir dir;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
        store.appendMessage("alice", Direction::Outgoing, QDateTime(), "to alice", 0, "same-id");
        // The same identity as alice's message on purpose: an update by identity alone would
        // change this row as well.
        store.appendMessage("bob", Direction::Outgoing, QDateTime(), "to bob", 0, "same-id");
        QVERIFY(store.setReceiptState("alice", "same-id", 3));
        // False tells the caller that no row matched, be it an unknown identity or, as in the next
        // line, a contact without messages.
        QVERIFY(!store.setReceiptState("alice", "unknown-id", 3));
        QVERIFY(!store.setReceiptState("carol", "same-id", 3));
    }
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    QCOMPARE(store.lastMessages("alice", 1).value(0).receipt, 3);
    QCOMPARE(store.lastMessages("bob", 1).value(0).receipt, 0);
    // A message that comes again after a restart is recognised by its identity.
    QCOMPARE(store.messageWithIdentity("alice", "same-id"), store.lastMessages("alice", 1).value(0).id);
    // Zero stands for not found, in line with row ids starting above it.
    QCOMPARE(store.messageWithIdentity("alice", "other-id"), qint64(0));
    QCOMPARE(store.messageWithIdentity("carol", "same-id"), qint64(0));
}

void tst_HistoryStore::queueSurvivesRestartInOrder()
{
    QTemporaryDir dir;
    qint64 second = 0;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
        QVERIFY(store.enqueue("alice", "first", "q1") > 0);
        // The id is kept past the restart, because dequeue() below uses it on a new store: queue
        // ids have to stay valid across sessions. The text doubles as an injection attempt against
        // the queue table.
        second = store.enqueue("alice", "second'); DELETE FROM queued; --", "q2");
        QVERIFY(second > 0);
        QVERIFY(store.enqueue("bob", "for bob", "qb") > 0);
        QVERIFY(store.enqueue("alice", "third", "q3") > 0);
    }
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    // The order is that of enqueueing, and bob's entry, queued between alice's second and third,
    // is left out.
    auto queue = store.queued("alice");
    QCOMPARE(queue.size(), 3);
    QCOMPARE(queue[0].text, QStringLiteral("first"));
    QCOMPARE(queue[1].text, QStringLiteral("second'); DELETE FROM queued; --"));
    QCOMPARE(queue[1].identity, QByteArray("q2"));
    QCOMPARE(queue[2].text, QStringLiteral("third"));
    QVERIFY(store.dequeue(second));
    // Removing an entry a second time reports false, so a caller can tell that it was already
    // gone.
    QVERIFY(!store.dequeue(second));
    queue = store.queued("alice");
    QCOMPARE(queue.size(), 2);
    QCOMPARE(queue[0].identity, QByteArray("q1"));
    QCOMPARE(queue[1].identity, QByteArray("q3"));
    // Queued texts are not history lines.
    QVERIFY(store.lastMessages("alice", 10).isEmpty());
    QCOMPARE(store.queued("bob").size(), 1);
}

void tst_HistoryStore::removeContactAndRemoveAll()
{
    QTemporaryDir dir;
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    for (const char* contact : {"alice", "bob", "carol"}) {
        // All three contacts get the same identity and text, so a delete that matched on anything
        // but the contact would show in the counts for bob and carol.
        store.appendMessage(contact, Direction::Incoming, QDateTime(), "line", 0, "i");
        store.enqueue(contact, "queued", "q");
    }
    // One call clears both the history lines and the queued texts of the contact.
    QVERIFY(store.removeContact("alice"));
    QVERIFY(store.lastMessages("alice", 10).isEmpty());
    QVERIFY(store.queued("alice").isEmpty());
    QCOMPARE(store.lastMessages("bob", 10).size(), 1);
    QCOMPARE(store.queued("carol").size(), 1);
    // A new message after the delete starts the contact afresh.
    QVERIFY(store.appendMessage("alice", Direction::Incoming, QDateTime(), "new", 0, {}) > 0);
    // Exactly one line: the deleted one does not come back when the contact is used again.
    QCOMPARE(store.lastMessages("alice", 10).size(), 1);

    QVERIFY(store.removeAll());
    for (const char* contact : {"alice", "bob", "carol"}) {
        QVERIFY(store.lastMessages(contact, 10).isEmpty());
        QVERIFY(store.queued(contact).isEmpty());
    }
    store.close();
    // The raw check of the file runs after close() and shows that the deletes left a sound
    // database.
    QCOMPARE(integrity(historyPath(dir.path())), QStringLiteral("ok"));
}

void tst_HistoryStore::nothingReadableOnDisk()
{
    QTemporaryDir dir;
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
    // The markers are long, distinctive words, so finding one in the raw bytes cannot be chance.
    const QString contact = "ContactNameMarker";
    store.appendMessage(contact, Direction::Incoming, QDateTime(), "SecretTextMarker", 0, "IdentityMarker");
    store.enqueue(contact, "QueuedTextMarker", "QueuedIdentityMarker");
    // Read while the store is open (the rows are in the log) and after it closed (in the file).
    for (int round = 0; round < 2; ++round) {
        const QByteArray raw = rawBytes(dir.path());
        // An empty read would pass every check below without having looked at anything.
        QVERIFY(!raw.isEmpty());
        for (const char* marker : {"ContactNameMarker", "SecretTextMarker", "IdentityMarker", "QueuedTextMarker",
                                   "QueuedIdentityMarker"}) {
            QVERIFY2(!raw.contains(marker), marker);
            // Base64 would hide the word from a plain search although anyone can decode it, so
            // that form is looked for too.
            QVERIFY2(!raw.contains(QString(marker).toUtf8().toBase64()), marker);
        }
        // Closing at the end of the first round makes the second round read the file at rest.
        store.close();
    }
}

// Holds the rule that a stored row is tied to its contact: edited under another one, it is left
// out and reported, and the other rows stay readable.
void tst_HistoryStore::rowMovedToAnotherContactDoesNotOpen()
{
    QTemporaryDir dir;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Created);
        store.appendMessage("alice", Direction::Incoming, QDateTime(), "from alice", 0, {});
        store.appendMessage("alice", Direction::Incoming, QDateTime(), "from alice too", 0, {});
        store.appendMessage("bob", Direction::Incoming, QDateTime(), "from bob", 0, {});
    }
    // Someone with the file but not the key relabels alice's second row as bob's.
    withRawDatabase(historyPath(dir.path()), [](QSqlDatabase& db) {
        QSqlQuery q(db);
        // Contact names are not readable in the file, so the statement finds bob's stored value by
        // count: he has one row, alice two. Row 2 is alice's second message, as ids in a new file
        // start at 1.
        QVERIFY(q.exec("UPDATE messages SET contact = (SELECT contact FROM messages GROUP BY contact "
                       "HAVING count(*) = 1) WHERE id = 2"));
        QCOMPARE(q.numRowsAffected(), 1);
    });
    cHistoryStore store(testCost());
    QCOMPARE(store.open(dir.path(), "pass"), OpenResult::Opened);
    const auto bob = store.lastMessages("bob", 10);
    // The moved row is skipped, and bob's own message is still returned.
    QCOMPARE(bob.size(), 1);
    QCOMPARE(bob[0].text, QStringLiteral("from bob"));
    // Opening succeeded, so the error text comes from reading the messages; it is the sign that a
    // row was left out.
    QVERIFY2(store.errorString().contains("does not open"), qPrintable(store.errorString()));
}

void tst_HistoryStore::changePassphrase()
{
    QTemporaryDir dir;
    {
        cHistoryStore store(testCost());
        QCOMPARE(store.open(dir.path(), "old"), OpenResult::Created);
        store.appendMessage("alice", Direction::Incoming, QDateTime(), "still here", 0, {});
        // Both refused calls must leave the old passphrase in force, which the third call proves
        // by succeeding with it.
        QVERIFY(!store.changePassphrase("not the old one", "new"));
        QVERIFY(!store.changePassphrase("old", QString()));
        QVERIFY(store.changePassphrase("old", "new"));
    }
    cHistoryStore store(testCost());
    // The same store object is used for both attempts: after a wrong passphrase it can be opened
    // again with the right one.
    QCOMPARE(store.open(dir.path(), "old"), OpenResult::WrongPassphrase);
    QCOMPARE(store.open(dir.path(), "new"), OpenResult::Opened);
    QCOMPARE(store.lastMessages("alice", 1).value(0).text, QStringLiteral("still here"));
}

// Runs on QCoreApplication, so no display is needed. The moc file is included below because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_HistoryStore)
#include "tst_historystore.moc"
