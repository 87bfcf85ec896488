/*
 * Keeps chat messages and queued messages in an SQLite file whose texts are sealed with
 * XChaCha20-Poly1305. A passphrase derives a master key, which opens a random data key stored in
 * the file; two subkeys of it seal the rows and hash contacts and identities, so rows are found by
 * hash and not by name. Opening first looks at the file read-only and then unlocks it, creates a
 * new one or moves a foreign one aside. The other calls need that open state, return an empty
 * result or false without it, and leave the reason for a failed statement in a shared error text.
 */
#include "cHistoryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string.h> // memmem
#include <limits>
#include <thread>
#include <vector>

namespace {

// 'PKH1' in the header's application_id: tells our file from any other SQLite database.
constexpr int ApplicationId = 0x504B4831;
// Written to user_version by create. classify refuses a higher number and leaves that file
// untouched; raise it when the tables change in a way this code could not read.
constexpr int SchemaVersion = 1;

// One length serves the master key, the data key and both subkeys, so the key block in memory is
// three times this.
constexpr std::size_t KeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// With the nonce this is what sealing adds: 24 + 16 = 40 bytes on top of the plain bytes.
constexpr std::size_t TagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Keyed hashes of contacts and identities: 128 bits tell any two apart.
constexpr std::size_t HashBytes = 16;
// libsodium wants exactly eight bytes here; the ninth is the terminating zero. Another context or
// another subkey number gives other keys, and existing rows would neither be found nor open.
constexpr char KdfContext[crypto_kdf_CONTEXTBYTES + 1] = "pkhist01";
constexpr std::uint64_t TextSubkey = 1;
constexpr std::uint64_t HashSubkey = 2;
// The associated data of the sealed data key: a sealed key of another file format never opens.
constexpr char KeyAssociatedData[] = "palaverkit history key 1";

// The first byte of each plain record. Both decodeRecord and scanRows refuse any other value, so a
// new layout needs both changed.
constexpr int RecordVersion = 1;
// 14 bytes: version at 0, direction at 1, time at 2, identity length at 10. The identity starts at
// 14 and the text right after it. scanRows reads the length at offset 10 on its own, so the layout
// cannot be changed in encodeRecord alone.
constexpr int RecordHeaderBytes = 1 + 1 + 8 + 4;
// Stands for "no time given". Zero would not do, as it is a real moment, the start of 1970.
constexpr qint64 NoTime = std::numeric_limits<qint64>::min();
// Rows read at once while searching: bounds the memory of a search, not its reach.
constexpr int SearchPage = 4096;

// Qt keeps connections by name for the whole process, so each connect takes a new number; two
// stores, or the look and the real opening of one file, must not share a name.
std::atomic<int> connectionCounter{0};

// sodium_init gives 0 the first time and 1 when it has run before, both fine; a negative value
// means failure. The static runs it once and keeps the answer.
bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// SQLite's primary result code of a failed statement (the driver reports the extended one).
int sqliteCode(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Extended codes carry the primary one in the low byte: 778, a failed write, is 3 * 256 + 10
    // and gives 10, SqliteIoError. A code that is no number gives -1, which matches none of the
    // constants below.
    return ok ? (code & 0xff) : -1;
}

constexpr int SqliteCorrupt = 11;
constexpr int SqliteFull = 13;
constexpr int SqliteIoError = 10;
constexpr int SqliteNotADatabase = 26;
constexpr int SqliteReadOnly = 8;
constexpr int SqliteCantOpen = 14;
constexpr int SqliteBusy = 5;
constexpr int SqliteLocked = 6;

// Turns the codes a user can do something about into plain words. The rest fall back to the text
// of the database, then of the driver, so the result is never empty.
QString describe(const QSqlError& error)
{
    switch (sqliteCode(error)) {
    case SqliteFull:
        return QStringLiteral("the disk is full");
    case SqliteReadOnly:
    case SqliteCantOpen:
        return QStringLiteral("the folder or the file cannot be written");
    case SqliteBusy:
    case SqliteLocked:
        return QStringLiteral("another program holds the file");
    case SqliteCorrupt:
    case SqliteNotADatabase:
        return QStringLiteral("it is damaged");
    case SqliteIoError:
        return QStringLiteral("the disk refused to write or read (is it full?)");
    default:
        break;
    }
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

// Lowest byte first, whatever the machine's own order, so a file can be moved between machines:
// 300 in four bytes is 44, 1, 0, 0.
void putLe(QByteArray& out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// The caller must have checked that this many bytes are there; decodeRecord and scanRows do so by
// their size tests.
quint64 getLe(const unsigned char* in, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint64(in[i]) << (8 * i);
    return value;
}

QByteArray toBytes(const QString& s)
{
    return s.toUtf8();
}

// Overwrites this array's own buffer. data() detaches an array that shares its bytes with another,
// and the other copy then keeps them, so wipe an array that has not been copied.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// What a sealed row holds besides its text.
struct Record
{
    int direction = 0;
    qint64 timeMs = NoTime;
    QByteArray identity;
    QByteArray text;
};

// An identity of 3 bytes and a text of 2 give 14 + 3 + 2 = 19 bytes, with the text at 17. The text
// needs no length of its own, since it runs to the end.
QByteArray encodeRecord(const Record& r)
{
    QByteArray out;
    out.reserve(RecordHeaderBytes + r.identity.size() + r.text.size());
    out.append(char(RecordVersion));
    out.append(char(r.direction));
    putLe(out, quint64(r.timeMs), 8);
    putLe(out, quint64(r.identity.size()), 4);
    out.append(r.identity);
    out.append(r.text);
    return out;
}

// Checks everything before using it and returns false for a short record, another version, a
// direction above 1 or an identity longer than what is left. After false, r may be partly filled.
bool decodeRecord(const unsigned char* in, std::size_t size, Record* r)
{
    if (size < std::size_t(RecordHeaderBytes) || in[0] != RecordVersion || in[1] > 1)
        return false;
    r->direction = in[1];
    r->timeMs = qint64(getLe(in + 2, 8));
    const quint64 identityBytes = getLe(in + 10, 4);
    // The subtraction cannot wrap, because size was found to be at least the header above.
    if (identityBytes > size - RecordHeaderBytes)
        return false;
    r->identity = QByteArray(reinterpret_cast<const char*>(in + RecordHeaderBytes), int(identityBytes));
    const std::size_t textAt = RecordHeaderBytes + std::size_t(identityBytes);
    r->text = QByteArray(reinterpret_cast<const char*>(in + textAt), int(size - textAt));
    return true;
}

// Adds the UTC time to the name, and -2, -3 and so on while that name or its log is taken, so that
// a file kept aside earlier is not overwritten.
QString keepAsideName(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString candidate = path + QStringLiteral(".broken-") + stamp;
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo::exists(candidate + QStringLiteral("-wal")); ++n)
        candidate = path + QStringLiteral(".broken-") + stamp + QLatin1Char('-') + QString::number(n);
    return candidate;
}

} // namespace

// The cost counts when a key record is written, in create and changePassphrase. Opening takes the
// cost stored in the file, so changing these numbers does not lock out existing histories.
cHistoryStore::KeyCost cHistoryStore::KeyCost::interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

cHistoryStore::KeyCost cHistoryStore::KeyCost::cheap()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

// Holds the connection, the keys and the statements of one opening. The connection can be replaced
// while the keys stay (closeConnection), which open and unlock rely on; disconnect drops both.
struct cHistoryStore::Private
{
    // Sets the cost alone; keys are allocated in open, and no connection is made until then.
    explicit Private(KeyCost c) : cost(c) {}

    KeyCost cost;
    QString connection;
    QSqlDatabase db;
    bool open = false;
    // The last thing that went wrong. Only open clears it, so after a successful call it may still
    // hold an older message; go by the return value first.
    QString error;
    QString keptAside;
    // dataKey | textKey | hashKey, in guarded, locked memory.
    unsigned char* keys = nullptr;

    // Prepared once per open: the statements of every message.
    std::unique_ptr<QSqlQuery> insertMessage, lastId, lastPage, pageBefore, searchPage, updateReceipt, insertQueued;

    // The next id of each contact's history, read once from the file.
    QHash<QByteArray, qint64> nextId;

    // Three keys of 32 bytes side by side, at offsets 0, 32 and 64 of the block that open
    // allocates. None of these pointers is valid before that or after disconnect.
    unsigned char* dataKey() const { return keys; }
    unsigned char* textKey() const { return keys + KeyBytes; }
    unsigned char* hashKey() const { return keys + 2 * KeyBytes; }

    // Blank: a database with nothing in it yet, as a process killed while creating it leaves one.
    enum class Verdict { Ours, Blank, NotOurs, NewerFormat, CannotRead };

    // Returns false so that a caller can record the reason and leave in one statement.
    bool fail(const QString& what)
    {
        error = what;
        return false;
    }
    bool failSql(const QString& what, const QSqlError& e) { return fail(what + QStringLiteral(": ") + describe(e)); }
    // Ends a transaction in which `error` went wrong: rolled back, the fault told as `what`.
    bool abandon(const QString& what, const QSqlError& error)
    {
        db.rollback();
        return failSql(what, error);
    }
    // Commits the transaction, or abandons it with what the commit said.
    bool commitOr(const QString& what)
    {
        return db.commit() || abandon(what, db.lastError());
    }

    // readOnly: for looking at a file before the passphrase opened it. Such a connection never
    // writes, not even the log of a killed process into the file when it closes.
    bool connect(const QString& path, bool readOnly = false);
    void closeConnection();
    void disconnect();
    bool exec(const QString& sql);
    Verdict classify(QString* why, QByteArray* salt, quint64* ops, quint64* mem, QByteArray* sealedKey);
    bool deriveMaster(const QString& passphrase, const QByteArray& salt, quint64 ops, quint64 mem,
                      unsigned char* master);
    QByteArray sealKey(const unsigned char* master) const;
    bool openKey(const unsigned char* master, const QByteArray& sealed);
    bool create(const QString& passphrase);
    OpenResult unlock(const QString& path, const QString& passphrase, const QByteArray& salt, quint64 ops,
                      quint64 mem, const QByteArray& sealedKey);
    bool configure();
    bool prepareStatements();
    void deriveSubkeys();

    QByteArray hash(char domain, const QByteArray& value) const;
    QByteArray contactHash(const QString& contact) const { return hash('c', toBytes(contact)); }
    QByteArray identityHash(const QByteArray& identity) const
    {
        return identity.isEmpty() ? QByteArray() : hash('i', identity);
    }
    QByteArray seal(char table, const QByteArray& contactTag, const QByteArray& plain) const;
    bool unseal(char table, const QByteArray& contactTag, const QByteArray& sealed, QByteArray* plain) const;
    static QByteArray associated(char table, const QByteArray& contactTag);

    bool readMessage(QSqlQuery& q, const QString& contact, const QByteArray& tag, Message* m, QByteArray* scratch);
    QVector<Message> readPage(QSqlQuery& q, const QString& contact, const QByteArray& tag);
    bool checkpoint();
};

// The name is stored before anything can fail, so closeConnection can remove the connection after
// a failed attempt too.
bool cHistoryStore::Private::connect(const QString& path, bool readOnly)
{
    connection = QStringLiteral("pk_history_%1").arg(connectionCounter.fetch_add(1));
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    if (!db.isValid())
        return fail(QStringLiteral("Qt's SQLite driver is missing"));
    db.setDatabaseName(path);
    // Waits up to two seconds for another holder of the file before a statement fails as busy.
    db.setConnectOptions(readOnly ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000;QSQLITE_OPEN_READONLY")
                                  : QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open())
        return failSql(QStringLiteral("Cannot open %1").arg(QDir::toNativeSeparators(path)), db.lastError());
    return true;
}

// The order is what Qt asks for: first the statements, then the handle, then removeDatabase, which
// must find no user of the connection left. The cached ids go too, since the next file may hold
// others. The keys stay for the connection that follows.
void cHistoryStore::Private::closeConnection()
{
    insertMessage.reset();
    lastId.reset();
    lastPage.reset();
    nextId.clear();
    pageBefore.reset();
    searchPage.reset();
    updateReceipt.reset();
    insertQueued.reset();
    if (db.isValid())
        db.close();
    db = QSqlDatabase();
    if (!connection.isEmpty())
        QSqlDatabase::removeDatabase(connection);
    connection.clear();
    open = false;
}

void cHistoryStore::Private::disconnect()
{
    closeConnection();
    if (keys) {
        // sodium_free overwrites the block before it gives it back, so no separate wipe is needed.
        sodium_free(keys);
        keys = nullptr;
    }
}

// For statements without values. Its message always speaks of writing, so use a query of your own
// where reading fails.
bool cHistoryStore::Private::exec(const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        return failSql(QStringLiteral("Cannot write the history"), q.lastError());
    return true;
}

// Decides what open does with a file it has not unlocked yet. NotOurs gets the file renamed away,
// so that verdict must not be given for a file that is merely busy; CannotRead and NewerFormat
// leave it where it is. The four output values are usable after Ours alone.
cHistoryStore::Private::Verdict cHistoryStore::Private::classify(QString* why, QByteArray* salt, quint64* ops,
                                                                 quint64* mem, QByteArray* sealedKey)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The first statement that really reads the file, so damage or a lock shows here and not when
    // connecting.
    if (!q.exec(QStringLiteral("PRAGMA application_id")) || !q.next()) {
        const QSqlError e = q.lastError();
        const int code = sqliteCode(e);
        *why = describe(e);
        return code == SqliteCorrupt || code == SqliteNotADatabase ? Verdict::NotOurs : Verdict::CannotRead;
    }
    if (q.value(0).toInt() != ApplicationId) {
        q.finish();
        // Another application_id with no table at all is an unfinished creation and may be filled.
        // With even one table it is someone else's data.
        if (q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && q.next() && q.value(0).toInt() == 0)
            return Verdict::Blank;
        *why = QStringLiteral("it belongs to another program");
        return Verdict::NotOurs;
    }
    q.finish();
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        *why = describe(q.lastError());
        return Verdict::NotOurs;
    }
    // Lower and equal numbers go on; a newer format is refused without being moved, so the program
    // that wrote it can still use it.
    if (q.value(0).toInt() > SchemaVersion) {
        *why = QStringLiteral("it was written by a newer PalaverKit");
        return Verdict::NewerFormat;
    }
    q.finish();
    if (!q.exec(QStringLiteral("SELECT name, value FROM meta"))) {
        const QSqlError e = q.lastError();
        *why = describe(e);
        const int code = sqliteCode(e);
        // A lock or a file that cannot be opened says nothing about whose file it is, so it is not
        // taken for a foreign one.
        return code == SqliteBusy || code == SqliteLocked || code == SqliteCantOpen ? Verdict::CannotRead
                                                                                   : Verdict::NotOurs;
    }
    bool haveOps = false, haveMem = false;
    while (q.next()) {
        const QString name = q.value(0).toString();
        const QByteArray value = q.value(1).toByteArray();
        // Unknown names are skipped. A missing salt or key stays empty and fails the length check
        // below, and a missing or unreadable cost leaves its flag false.
        if (name == QLatin1String("salt"))
            *salt = value;
        else if (name == QLatin1String("sealedkey"))
            *sealedKey = value;
        else if (name == QLatin1String("opslimit"))
            *ops = value.toULongLong(&haveOps);
        else if (name == QLatin1String("memlimit"))
            *mem = value.toULongLong(&haveMem);
    }
    // next() returns false both at the end and on an error, so an error in the middle of the table
    // is told apart here.
    if (q.lastError().isValid()) {
        *why = describe(q.lastError());
        return Verdict::NotOurs;
    }
    // A cost outside libsodium's range would make the derivation fail or take the machine.
    const bool costSane = haveOps && haveMem && *ops >= crypto_pwhash_OPSLIMIT_MIN &&
                          *ops <= crypto_pwhash_OPSLIMIT_SENSITIVE * 4 && *mem >= crypto_pwhash_MEMLIMIT_MIN &&
                          *mem <= crypto_pwhash_MEMLIMIT_SENSITIVE;
    // The exact lengths matter, as openKey and deriveMaster read fixed sizes from these arrays
    // without looking again. A sealed key is 24 + 32 + 16 = 72 bytes.
    if (salt->size() != int(crypto_pwhash_SALTBYTES) || sealedKey->size() != int(NonceBytes + KeyBytes + TagBytes) ||
        !costSane) {
        *why = QStringLiteral("its key record is damaged");
        return Verdict::NotOurs;
    }
    return Verdict::Ours;
}

// Argon2id over the UTF-8 bytes of the passphrase. The same passphrase, salt, ops and mem give the
// same key, which is why the last three are stored in the file. The caller wipes master after use.
bool cHistoryStore::Private::deriveMaster(const QString& passphrase, const QByteArray& salt, quint64 ops,
                                          quint64 mem, unsigned char* master)
{
    QByteArray secret = toBytes(passphrase);
    const int rc = crypto_pwhash(master, KeyBytes, secret.constData(), quint64(secret.size()),
                                 reinterpret_cast<const unsigned char*>(salt.constData()), ops, std::size_t(mem),
                                 crypto_pwhash_ALG_ARGON2ID13);
    // Wiped before the result is looked at, so a failure does not leave the passphrase bytes
    // behind.
    wipe(secret);
    if (rc != 0)
        return fail(QStringLiteral("Not enough memory to derive the key from the passphrase"));
    return true;
}

// Packs nonce, sealed key and tag into one array, in the order openKey takes them apart. The data
// key must be in place already. A fresh random nonce is drawn at each call.
QByteArray cHistoryStore::Private::sealKey(const unsigned char* master) const
{
    QByteArray out(int(NonceBytes + KeyBytes + TagBytes), Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, NonceBytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NonceBytes, &written, dataKey(), KeyBytes,
                                               reinterpret_cast<const unsigned char*>(KeyAssociatedData),
                                               sizeof KeyAssociatedData - 1, nullptr, nonce, master);
    return out;
}

// Writes straight into dataKey(), so it must not be used while a history is open; changePassphrase
// opens into a buffer of its own. The tag is the passphrase check: a wrong master key fails here,
// and no other test of the passphrase is stored.
bool cHistoryStore::Private::openKey(const unsigned char* master, const QByteArray& sealed)
{
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    unsigned long long plainBytes = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(dataKey(), &plainBytes, nullptr, nonce + NonceBytes,
                                                      KeyBytes + TagBytes,
                                                      reinterpret_cast<const unsigned char*>(KeyAssociatedData),
                                                      sizeof KeyAssociatedData - 1, nonce, master) == 0 &&
           plainBytes == KeyBytes;
}

// Must run after each change of dataKey() and before the first hash or seal. The data key itself
// seals no row.
void cHistoryStore::Private::deriveSubkeys()
{
    crypto_kdf_derive_from_key(textKey(), KeyBytes, TextSubkey, KdfContext, dataKey());
    crypto_kdf_derive_from_key(hashKey(), KeyBytes, HashSubkey, KdfContext, dataKey());
}

bool cHistoryStore::Private::create(const QString& passphrase)
{
    QByteArray salt(int(crypto_pwhash_SALTBYTES), Qt::Uninitialized);
    randombytes_buf(salt.data(), std::size_t(salt.size()));
    // The data key is random and owes nothing to the passphrase, which is what lets
    // changePassphrase reseal 72 bytes instead of every row.
    crypto_aead_xchacha20poly1305_ietf_keygen(dataKey());
    unsigned char master[KeyBytes];
    if (!deriveMaster(passphrase, salt, cost.opsLimit, cost.memLimit, master))
        return false;
    const QByteArray sealedKey = sealKey(master);
    sodium_memzero(master, sizeof master);

    // SQLite cannot switch to WAL inside a transaction, so the mode is set before it begins.
    if (!exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !db.transaction())
        return failSql(QStringLiteral("Cannot create the history"), db.lastError());
    const QStringList schema = {
        QStringLiteral("PRAGMA application_id=%1").arg(ApplicationId),
        QStringLiteral("PRAGMA user_version=%1").arg(SchemaVersion),
        QStringLiteral("CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)"),
        // Clustered by contact: a contact's messages lie together, so a page of them, a scroll back
        // or a search reads a few neighbouring pages instead of one page per message; and a new
        // message touches only the end of its contact's run.
        QStringLiteral("CREATE TABLE messages(contact BLOB NOT NULL, id INTEGER NOT NULL, identity BLOB, "
                       "receipt INTEGER NOT NULL, sealed BLOB NOT NULL, PRIMARY KEY(contact, id)) WITHOUT ROWID"),
        QStringLiteral("CREATE INDEX messages_by_identity ON messages(contact, identity) WHERE identity IS NOT NULL"),
        QStringLiteral("CREATE TABLE queued(id INTEGER PRIMARY KEY, contact BLOB NOT NULL, "
                       "identity BLOB, sealed BLOB NOT NULL)"),
        QStringLiteral("CREATE INDEX queued_by_contact ON queued(contact, id)"),
    };
    // All tables and the key record go into one transaction. A process killed before the commit
    // leaves a file without tables, which classify calls Blank and the next open fills again.
    for (const QString& sql : schema) {
        if (!exec(sql)) {
            db.rollback();
            return false;
        }
    }
    // One query bound anew for each row; the values are blobs, and the two costs are stored as
    // decimal digits, which classify reads back with toULongLong.
    QSqlQuery meta(db);
    meta.prepare(QStringLiteral("INSERT INTO meta(name, value) VALUES(?, ?)"));
    const QList<QPair<QString, QByteArray>> rows = {
        {QStringLiteral("salt"), salt},
        {QStringLiteral("opslimit"), QByteArray::number(quint64(cost.opsLimit))},
        {QStringLiteral("memlimit"), QByteArray::number(quint64(cost.memLimit))},
        {QStringLiteral("sealedkey"), sealedKey},
    };
    for (const auto& row : rows) {
        meta.bindValue(0, row.first);
        meta.bindValue(1, row.second);
        if (!meta.exec())
            return abandon(QStringLiteral("Cannot create the history"), meta.lastError());
    }
    if (!commitOr(QStringLiteral("Cannot create the history")))
        return false;
    // After the commit, as nothing above needs the subkeys; messages do, and they come after open.
    deriveSubkeys();
    return true;
}

// Expects the read-only connection from open. It derives and checks the key first and then
// replaces that connection by a writable one, so a wrong passphrase causes no write to the
// database.
cHistoryStore::OpenResult cHistoryStore::Private::unlock(const QString& path, const QString& passphrase,
                                                         const QByteArray& salt, quint64 ops, quint64 mem,
                                                         const QByteArray& sealedKey)
{
    // Drops keys and connection on each failing path, so the store ends up closed and not half
    // open, with the reason kept.
    auto failWith = [this](OpenResult result) {
        const QString why = error;
        disconnect();
        error = why;
        return result;
    };
    unsigned char master[KeyBytes];
    if (!deriveMaster(passphrase, salt, ops, mem, master))
        return failWith(OpenResult::Failed);
    const bool unlocked = openKey(master, sealedKey);
    sodium_memzero(master, sizeof master);
    if (!unlocked) {
        error = QStringLiteral("The passphrase does not open this history");
        return failWith(OpenResult::WrongPassphrase);
    }
    deriveSubkeys();
    // Closes the connection alone: the keys just opened must outlive it.
    closeConnection();
    if (!connect(path) || !configure() || !prepareStatements())
        return failWith(OpenResult::Failed);
    open = true;
    return OpenResult::Opened;
}

// Runs on every writable connection, new file or old. synchronous and secure_delete belong to the
// connection and not to the file, so they must be set each time.
bool cHistoryStore::Private::configure()
{
    // NORMAL in WAL mode: a killed process never breaks the file; a power cut may lose the last
    // commits. FULL would fsync every message and fall far below the insert rate a chat needs.
    // secure_delete: a deleted history is overwritten, not only unlinked from the tree.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA secure_delete=ON"}) {
        QSqlQuery q(db);
        if (!q.exec(QLatin1String(pragma)))
            return failSql(QStringLiteral("Cannot use the history"), q.lastError());
        if (q.next() && QLatin1String(pragma).startsWith(QLatin1String("PRAGMA journal_mode")) &&
            q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
            return fail(QStringLiteral("Cannot use the history: the file cannot be written"));
    }
    // A write lock shows now, not at the first message, that the file can be written.
    QSqlQuery probe(db);
    // BEGIN IMMEDIATE takes the write lock without changing anything, and the rollback gives it up
    // again.
    if (!probe.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failSql(QStringLiteral("Cannot write the history"), probe.lastError());
    probe.exec(QStringLiteral("ROLLBACK"));
    return true;
}

// The chain stops at the first statement that does not compile, with the reason recorded. It needs
// the tables, so it comes after create in a new file.
bool cHistoryStore::Private::prepareStatements()
{
    auto make = [this](std::unique_ptr<QSqlQuery>& q, const char* sql) {
        q = std::make_unique<QSqlQuery>(db);
        q->setForwardOnly(true);
        if (!q->prepare(QLatin1String(sql)))
            return failSql(QStringLiteral("Cannot use the history"), q->lastError());
        return true;
    };
    // The page queries share the column order id, receipt, sealed, which readMessage takes by
    // number (0, 1, 2); keep them alike.
    return make(insertMessage, "INSERT INTO messages(contact, id, identity, receipt, sealed) VALUES(?, ?, ?, ?, ?)") &&
           make(lastId, "SELECT max(id) FROM messages WHERE contact = ?") &&
           make(lastPage, "SELECT id, receipt, sealed FROM messages WHERE contact = ? ORDER BY id DESC LIMIT ?") &&
           make(pageBefore,
                "SELECT id, receipt, sealed FROM messages WHERE contact = ? AND id < ? ORDER BY id DESC LIMIT ?") &&
           make(searchPage,
                "SELECT id, receipt, sealed FROM messages WHERE contact = ? AND id < ? ORDER BY id DESC LIMIT ?") &&
           make(updateReceipt, "UPDATE messages SET receipt = ? WHERE contact = ? AND identity = ?") &&
           make(insertQueued, "INSERT INTO queued(contact, identity, sealed) VALUES(?, ?, ?)");
}

// A keyed BLAKE2b of 16 bytes. The domain byte goes in first, so a contact and an identity with
// the same bytes give different hashes. Equal input gives equal output, which is what makes
// lookups by hash possible.
QByteArray cHistoryStore::Private::hash(char domain, const QByteArray& value) const
{
    QByteArray out(int(HashBytes), Qt::Uninitialized);
    crypto_generichash_state state;
    crypto_generichash_init(&state, hashKey(), KeyBytes, HashBytes);
    const unsigned char d = static_cast<unsigned char>(domain);
    crypto_generichash_update(&state, &d, 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(value.constData()),
                              quint64(value.size()));
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), HashBytes);
    return out;
}

QByteArray cHistoryStore::Private::associated(char table, const QByteArray& contactTag)
{
    // Binds a row to its table and its contact: a sealed text moved to another contact or from
    // the queue into the history does not open.
    return QByteArray(1, table) + contactTag;
}

// Lays out nonce, sealed bytes and tag: a record of 20 bytes becomes 24 + 20 + 16 = 60. Sealing
// the same record twice gives different bytes, because the nonce is random, so sealed values
// cannot be compared to find duplicates.
QByteArray cHistoryStore::Private::seal(char table, const QByteArray& contactTag, const QByteArray& plain) const
{
    const QByteArray ad = associated(table, contactTag);
    QByteArray out(int(NonceBytes + std::size_t(plain.size()) + TagBytes), Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, NonceBytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NonceBytes, &written,
                                               reinterpret_cast<const unsigned char*>(plain.constData()),
                                               quint64(plain.size()),
                                               reinterpret_cast<const unsigned char*>(ad.constData()),
                                               quint64(ad.size()), nullptr, nonce, textKey());
    return out;
}

// Needs the same table letter and contact hash that seal was given; any difference, or a changed
// byte in the row, makes it return false. plain is resized and holds nothing usable then.
bool cHistoryStore::Private::unseal(char table, const QByteArray& contactTag, const QByteArray& sealed,
                                    QByteArray* plain) const
{
    // Without this check the size computed below would be negative for a short value.
    if (sealed.size() < int(NonceBytes + TagBytes))
        return false;
    const QByteArray ad = associated(table, contactTag);
    plain->resize(sealed.size() - int(NonceBytes + TagBytes));
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    unsigned long long plainBytes = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain->data()), &plainBytes,
                                                      nullptr, nonce + NonceBytes,
                                                      quint64(sealed.size()) - NonceBytes,
                                                      reinterpret_cast<const unsigned char*>(ad.constData()),
                                                      quint64(ad.size()), nonce, textKey()) == 0;
}

// The id and the receipt come from their own columns, the rest from the sealed record. The
// contact's name is passed in because the file has just its hash. scratch is reused from row to
// row, and m stays as it was after a failure.
bool cHistoryStore::Private::readMessage(QSqlQuery& q, const QString& contact, const QByteArray& tag, Message* m,
                                         QByteArray* scratch)
{
    Record r;
    if (!unseal('m', tag, q.value(2).toByteArray(), scratch) ||
        !decodeRecord(reinterpret_cast<const unsigned char*>(scratch->constData()), std::size_t(scratch->size()), &r))
        return false;
    m->id = q.value(0).toLongLong();
    m->receipt = q.value(1).toInt();
    m->contact = contact;
    m->direction = r.direction == 1 ? Direction::Outgoing : Direction::Incoming;
    // Turns the NoTime mark back into an invalid QDateTime, the form in which appendMessage
    // received it.
    m->time = r.timeMs == NoTime ? QDateTime() : QDateTime::fromMSecsSinceEpoch(r.timeMs);
    m->identity = r.identity;
    m->text = QString::fromUtf8(r.text);
    return true;
}

// Expects a query that has been executed. A row that does not open is left out and noted in error,
// so a page may be shorter than asked for without being the last one.
QVector<cHistoryStore::Message> cHistoryStore::Private::readPage(QSqlQuery& q, const QString& contact,
                                                                 const QByteArray& tag)
{
    QVector<Message> page;
    QByteArray scratch;
    while (q.next()) {
        Message m;
        if (readMessage(q, contact, tag, &m, &scratch))
            page.append(m);
        else
            error = QStringLiteral("A stored message does not open: it was damaged or changed outside PalaverKit");
    }
    if (q.lastError().isValid())
        failSql(QStringLiteral("Cannot read the history"), q.lastError());
    // Resets the prepared statement, so it does not hold its read on the file open between calls.
    q.finish();
    // The queries deliver the newest first, as LIMIT must cut at the old end; ids 9, 8, 7 are
    // handed out as 7, 8, 9.
    std::reverse(page.begin(), page.end());
    return page;
}

// TRUNCATE copies the log into the database and cuts it to zero length. The callers go on whatever
// it returns, since their change is committed by then.
bool cHistoryStore::Private::checkpoint()
{
    // What was deleted must leave the write-ahead log too.
    QSqlQuery q(db);
    return q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

cHistoryStore::cHistoryStore(KeyCost cost) : d(std::make_unique<Private>(cost)) {}

cHistoryStore::~cHistoryStore()
{
    // Frees the keys, which are held by a plain pointer that nothing else would release.
    close();
}

bool cHistoryStore::isOpen() const
{
    return d->open;
}

// May be called at any time, also when nothing is open and from the failing paths of open; it does
// not clear the error text.
void cHistoryStore::close()
{
    d->disconnect();
}

QString cHistoryStore::errorString() const
{
    return d->error;
}

QString cHistoryStore::keptAsidePath() const
{
    return d->keptAside;
}

// Each path either returns or falls through to the creation at the end: Ours returns, Blank and a
// file put aside fall through. A failed opening leaves the store closed, and an earlier opening is
// closed first, even when the new one fails.
cHistoryStore::OpenResult cHistoryStore::open(const QString& directory, const QString& passphrase)
{
    close();
    d->error.clear();
    d->keptAside.clear();
    if (!sodiumReady()) {
        d->fail(QStringLiteral("The cryptography library cannot start"));
        return OpenResult::Failed;
    }
    if (passphrase.isEmpty()) {
        d->fail(QStringLiteral("The history needs a passphrase"));
        return OpenResult::Failed;
    }
    if (!QDir().mkpath(directory)) {
        d->fail(QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(directory)));
        return OpenResult::Failed;
    }
    const QString path = QDir(directory).filePath(QLatin1String(FileName));
    // Allocated before any connection, because openKey and create write the data key into this
    // block directly.
    d->keys = static_cast<unsigned char*>(sodium_malloc(3 * KeyBytes));
    if (!d->keys) {
        d->fail(QStringLiteral("Not enough memory for the history's keys"));
        return OpenResult::Failed;
    }

    const QFileInfo existing(path);
    const bool journalThere = QFileInfo::exists(path + QStringLiteral("-wal"));
    QString whyNotOurs;
    bool keepAside = false;
    if (existing.exists() && (existing.size() > 0 || journalThere)) {
        // A file that does not start like SQLite is not handed to SQLite at all. An empty one
        // with a log beside it is a database whose pages are all still in the log.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            d->fail(QStringLiteral("Cannot read %1").arg(QDir::toNativeSeparators(path)));
            close();
            return OpenResult::Failed;
        }
        // The sixteen bytes are the fifteen characters and their terminating zero, which is part
        // of SQLite's file header.
        const bool looksLikeSqlite = existing.size() == 0 || file.read(16) == QByteArray("SQLite format 3", 16);
        file.close();
        if (!looksLikeSqlite) {
            whyNotOurs = QStringLiteral("it is not a database");
            keepAside = true;
        } else {
            // A read-only look makes SQLite's index and an empty log beside the file; when the
            // passphrase does not open it, they go again, and the folder is as it was.
            const bool logThere = journalThere;
            const bool indexThere = QFileInfo::exists(path + QStringLiteral("-shm"));
            // Removes just what the look has made: a log that was there before is left alone, and
            // so is one that is not empty. Call it after the connection is closed, which is when
            // SQLite has let go of these files.
            auto tidy = [&] {
                if (!logThere && QFileInfo(path + QStringLiteral("-wal")).size() == 0) {
                    QFile::remove(path + QStringLiteral("-wal"));
                    if (!indexThere)
                        QFile::remove(path + QStringLiteral("-shm"));
                }
            };
            if (!d->connect(path, true)) {
                close();
                tidy();
                return OpenResult::Failed;
            }
            QByteArray salt, sealedKey;
            quint64 ops = 0, mem = 0;
            switch (d->classify(&whyNotOurs, &salt, &ops, &mem, &sealedKey)) {
            case Private::Verdict::Ours: {
                // unlock closes everything itself when it fails, so the leftovers can be tidied
                // right after.
                const OpenResult result = d->unlock(path, passphrase, salt, ops, mem, sealedKey);
                if (result != OpenResult::Opened)
                    tidy();
                return result;
            }
            // Goes on to create in the same file, which needs no renaming because it holds no
            // table.
            case Private::Verdict::Blank:
                break;
            case Private::Verdict::NotOurs:
                keepAside = true;
                break;
            case Private::Verdict::NewerFormat:
            case Private::Verdict::CannotRead: {
                const QString why = whyNotOurs;
                close();
                tidy();
                d->fail(QStringLiteral("Cannot open %1: %2").arg(QDir::toNativeSeparators(path), why));
                return OpenResult::Failed;
            }
            }
            // Not close(): that would free the key block, which create needs in a moment.
            d->closeConnection();
            tidy();
        }
    } else if (journalThere || QFileInfo::exists(path + QStringLiteral("-shm"))) {
        // Journal files without their database belong to no file of ours: kept aside too, so
        // that SQLite does not lay them over the new one.
        const QString aside = keepAsideName(path);
        for (const char* suffix : {"-wal", "-shm"}) {
            if (QFileInfo::exists(path + QLatin1String(suffix)))
                QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
        }
    }
    if (keepAside) {
        // Not ours: kept under a new name beside it, with its journal files, never deleted.
        const QString aside = keepAsideName(path);
        // If the file cannot be moved, nothing is created, so a foreign file is not written into.
        if (!QFile::rename(path, aside)) {
            close();
            d->fail(QStringLiteral("%1 is not a PalaverKit history (%2) and cannot be renamed aside")
                        .arg(QDir::toNativeSeparators(path), whyNotOurs));
            return OpenResult::Failed;
        }
        // The log may hold pages that are not in the database yet, so it moves under the matching
        // name; SQLite finds it by that name.
        for (const char* suffix : {"-wal", "-shm"}) {
            if (QFileInfo::exists(path + QLatin1String(suffix)))
                QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
        }
        d->keptAside = aside;
    }

    // The order is fixed: create makes the tables that prepareStatements refers to, and configure
    // sets up the connection between the two.
    if (!d->connect(path) || !d->create(passphrase) || !d->configure() || !d->prepareStatements()) {
        const QString why = d->error;
        close();
        d->error = why;
        return OpenResult::Failed;
    }
    // A message is left in error although the call succeeds, to tell where the old file went.
    // Callers that show errorString after Created rely on it.
    if (!d->keptAside.isEmpty())
        d->error = QStringLiteral("%1 could not be used as the history (%2): it was kept as %3 and a new history was made")
                       .arg(QDir::toNativeSeparators(path), whyNotOurs, QDir::toNativeSeparators(d->keptAside));
    d->open = true;
    return OpenResult::Created;
}

// Returns the new id, or 0 when nothing was stored; real ids start at 1. The receipt stays outside
// the sealed record, in its own column, so that setReceiptState can change it without opening the
// row.
qint64 cHistoryStore::appendMessage(const QString& contact, Direction direction, const QDateTime& time,
                                    const QString& text, ReceiptState receipt, const QByteArray& identity)
{
    if (!d->open)
        return 0;
    const QByteArray tag = d->contactHash(contact);
    Record r;
    r.direction = direction == Direction::Outgoing ? 1 : 0;
    r.timeMs = time.isValid() ? time.toMSecsSinceEpoch() : NoTime;
    r.identity = identity;
    r.text = toBytes(text);
    QByteArray plain = encodeRecord(r);
    const QByteArray sealed = d->seal('m', tag, plain);
    wipe(plain);
    // Asks the file once per contact and opening and counts in memory from then on.
    auto next = d->nextId.find(tag);
    if (next == d->nextId.end()) {
        QSqlQuery& last = *d->lastId;
        last.bindValue(0, tag);
        if (!last.exec() || !last.next()) {
            d->failSql(QStringLiteral("Cannot read the history"), last.lastError());
            return 0;
        }
        // max(id) over no rows is NULL and reads as 0, so the first message gets 1; with a highest
        // id of 41 the next one is 42.
        next = d->nextId.insert(tag, last.value(0).toLongLong() + 1);
        last.finish();
    }
    const qint64 id = next.value();
    QSqlQuery& q = *d->insertMessage;
    q.bindValue(0, tag);
    q.bindValue(1, id);
    // NULL and not an empty value: the index on identities covers rows with one only, and a
    // message without an identity must not match any lookup.
    q.bindValue(2, identity.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(d->identityHash(identity)));
    q.bindValue(3, receipt);
    q.bindValue(4, sealed);
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot store the message"), q.lastError());
        return 0;
    }
    q.finish();
    // Moved on after the insert has worked, so a failed message leaves no gap and its id is used
    // by the next one.
    next.value() = id + 1;
    return id;
}

// When several messages carry the identity, the newest is given. 0 means not found, no identity,
// closed or failed alike.
qint64 cHistoryStore::messageWithIdentity(const QString& contact, const QByteArray& identity)
{
    if (!d->open || identity.isEmpty())
        return 0;
    QSqlQuery q(d->db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id FROM messages WHERE contact = ? AND identity = ? ORDER BY id DESC LIMIT 1"));
    q.bindValue(0, d->contactHash(contact));
    q.bindValue(1, d->identityHash(identity));
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot read the history"), q.lastError());
        return 0;
    }
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Changes every message of the contact that has this identity. False covers both "no such message"
// and a failed statement; the second also sets the error text.
bool cHistoryStore::setReceiptState(const QString& contact, const QByteArray& identity, ReceiptState receipt)
{
    if (!d->open || identity.isEmpty())
        return false;
    QSqlQuery& q = *d->updateReceipt;
    q.bindValue(0, receipt);
    q.bindValue(1, d->contactHash(contact));
    q.bindValue(2, d->identityHash(identity));
    if (!q.exec())
        return d->failSql(QStringLiteral("Cannot store the receipt"), q.lastError());
    const bool found = q.numRowsAffected() > 0;
    q.finish();
    return found;
}

// The newest count messages, oldest of them first. A count of zero or less gives none; this
// matters because SQLite takes a negative LIMIT as no limit.
QVector<cHistoryStore::Message> cHistoryStore::lastMessages(const QString& contact, int count)
{
    if (!d->open || count <= 0)
        return {};
    const QByteArray tag = d->contactHash(contact);
    QSqlQuery& q = *d->lastPage;
    q.bindValue(0, tag);
    q.bindValue(1, count);
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot read the history"), q.lastError());
        return {};
    }
    return d->readPage(q, contact, tag);
}

// beforeId itself is not included, so passing the id of the oldest message on screen gives the
// page that joins on above it.
QVector<cHistoryStore::Message> cHistoryStore::messagesBefore(const QString& contact, qint64 beforeId, int count)
{
    if (!d->open || count <= 0)
        return {};
    const QByteArray tag = d->contactHash(contact);
    QSqlQuery& q = *d->pageBefore;
    q.bindValue(0, tag);
    q.bindValue(1, beforeId);
    q.bindValue(2, count);
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot read the history"), q.lastError());
        return {};
    }
    return d->readPage(q, contact, tag);
}

namespace {

// One row of a search page: what was read, and what opening it found.
struct Candidate
{
    qint64 id = 0;
    int receipt = 0;
    QByteArray sealed;
    // Set by scanRows when the text matches and the record decodes; record is filled only in that
    // case.
    bool hit = false;
    Record record;
};

// The text of a chat line as the user reads it, in UTF-8: markup (<...>) left out, the entities
// the chat window writes read as their characters, and with fold, ASCII letters in lower case.
void readableText(const char* text, std::size_t size, QByteArray* out, bool fold)
{
    // The names are listed without their "&", which the loop has already met when it compares. An
    // entity that is not in the list stays as typed.
    static const struct
    {
        const char* name;
        std::size_t length;
        char value;
    } entities[] = {{"amp;", 4, '&'},   {"lt;", 3, '<'},  {"gt;", 3, '>'},  {"quot;", 5, '"'},
                    {"apos;", 5, '\''}, {"#39;", 4, '\''}, {"nbsp;", 5, ' '}};
    // Plain bytes between markup and entities are copied in runs; only '<' and '&' stop a run.
    static const auto special = [] {
        std::array<bool, 256> table{};
        table[static_cast<unsigned char>('<')] = table[static_cast<unsigned char>('&')] = true;
        return table;
    }();
    // Enough room for any result, since markup is dropped and each entity shrinks to one
    // character; the array is cut to the real length at the end.
    out->resize(qsizetype(size));
    char* to = out->data();
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t runStart = i;
        while (i < size && !special[static_cast<unsigned char>(text[i])])
            ++i;
        if (fold) {
            for (std::size_t k = runStart; k < i; ++k) {
                const char c = text[k];
                to[n++] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
            }
        } else {
            std::memcpy(to + n, text + runStart, i - runStart);
            n += i - runStart;
        }
        if (i == size)
            break;
        if (text[i] == '<') {
            const void* close = std::memchr(text + i, '>', size - i);
            // A "<" without a ">" drops the rest of the line.
            i = close ? std::size_t(static_cast<const char*>(close) - text) + 1 : size;
            continue;
        }
        // Each entity is read once, and its result is not read again: "&amp;lt;" becomes "&lt;"
        // and not "<". With fold, "<b>A&amp;B</b>" becomes "a&b".
        char c = '&';
        for (const auto& e : entities) {
            if (size - i - 1 >= e.length && std::memcmp(text + i + 1, e.name, e.length) == 0) {
                c = e.value;
                i += e.length;
                break;
            }
        }
        to[n++] = c;
        ++i;
    }
    out->resize(qsizetype(n));
}

// Tells whether a chat line contains the needle where the user reads it (not in its markup),
// case-insensitive. Every row of the contact is tested, so this must cost next to nothing: an
// ASCII needle is looked for in the UTF-8 bytes folded to lower case (no other character folds
// to an ASCII one that a chat line would hold), any other through QString. One per thread: it
// keeps its buffer.
class TextMatcher
{
public:
    // One character outside ASCII sends the whole needle down the slower path through QString.
    explicit TextMatcher(const QString& needle) : needle_(needle)
    {
        for (QChar c : needle)
            ascii_ = ascii_ && c.unicode() < 0x80;
        if (ascii_)
            asciiNeedle_ = needle.toLatin1().toLower();
    }
    // The buffer held readable text, so it is overwritten and not just freed.
    ~TextMatcher() { wipe(readable_); }

    bool matches(const char* text, std::size_t size)
    {
        // The readable text is never longer than the raw one, so a line shorter than the needle
        // can be passed over without reading it.
        if (ascii_ && size < std::size_t(asciiNeedle_.size()))
            return false;
        readableText(text, size, &readable_, ascii_);
        if (!ascii_)
            return QString::fromUtf8(readable_).contains(needle_, Qt::CaseInsensitive);
        return memmem(readable_.constData(), std::size_t(readable_.size()), asciiNeedle_.constData(),
                      std::size_t(asciiNeedle_.size())) != nullptr;
    }

private:
    QString needle_;
    bool ascii_ = true;
    QByteArray asciiNeedle_;
    QByteArray readable_;
};

// Opens the rows [begin, end) and marks those whose text holds the needle.
void scanRows(Candidate* begin, Candidate* end, const QString& needle, const QByteArray& ad, const unsigned char* key)
{
    // One matcher and one buffer for the whole range, so that a row costs no new allocation as
    // long as it fits.
    TextMatcher matcher(needle);
    QByteArray plain;
    for (Candidate* c = begin; c != end; ++c) {
        const QByteArray& sealed = c->sealed;
        // Below 24 + 16 + 14 = 54 bytes there is no full record, and the read at offset 10 further
        // down would leave the buffer. Such a row is passed over without an error, as is one that
        // does not open.
        if (sealed.size() < int(NonceBytes + TagBytes + RecordHeaderBytes))
            continue;
        plain.resize(sealed.size() - int(NonceBytes + TagBytes));
        auto* out = reinterpret_cast<unsigned char*>(plain.data());
        const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
        unsigned long long plainBytes = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &plainBytes, nullptr, nonce + NonceBytes,
                                                       quint64(sealed.size()) - NonceBytes,
                                                       reinterpret_cast<const unsigned char*>(ad.constData()),
                                                       quint64(ad.size()), nonce, key) != 0)
            continue;
        const quint64 identityBytes = getLe(out + 10, 4);
        if (out[0] != RecordVersion || identityBytes > plainBytes - RecordHeaderBytes)
            continue;
        const std::size_t textAt = RecordHeaderBytes + std::size_t(identityBytes);
        // The text is tested where it lies, and the record is copied out for hits alone.
        if (matcher.matches(reinterpret_cast<const char*>(out) + textAt, std::size_t(plainBytes) - textAt))
            c->hit = decodeRecord(out, std::size_t(plainBytes), &c->record);
    }
    wipe(plain);
}

} // namespace

// Walks from the newest message to the oldest, in pages that grow. Results therefore come newest
// first, the reverse of lastMessages. An empty needle finds nothing, and beforeId above 0
// continues an earlier search below that id.
QVector<cHistoryStore::Message> cHistoryStore::search(const QString& contact, const QString& needle, int maxResults,
                                                       qint64 beforeId)
{
    QVector<Message> found;
    if (!d->open || maxResults <= 0 || needle.isEmpty())
        return found;
    const QByteArray tag = d->contactHash(contact);
    const QByteArray ad = Private::associated('m', tag);
    // Opening the rows is half the work, reading them the other half: a few threads open one
    // page while this one reads the next. The pages start small, so that a common word is found
    // without opening thousands of rows first.
    const int threads = std::clamp(QThread::idealThreadCount() - 1, 1, 4);
    QSqlQuery& q = *d->searchPage;
    qint64 below = beforeId > 0 ? beforeId : std::numeric_limits<qint64>::max();
    // Each call continues where the last one ended, as `below` moves to the smallest id read. Rows
    // read before an error stay in the vector, while the return value reports the error.
    auto readPage = [&](std::vector<Candidate>& into, int size) {
        into.clear();
        q.bindValue(0, tag);
        q.bindValue(1, below);
        q.bindValue(2, size);
        if (!q.exec())
            return d->failSql(QStringLiteral("Cannot search the history"), q.lastError());
        while (q.next())
            into.push_back({q.value(0).toLongLong(), q.value(1).toInt(), q.value(2).toByteArray(), false, {}});
        const QSqlError e = q.lastError();
        q.finish();
        if (!into.empty())
            below = into.back().id;
        return e.isValid() ? d->failSql(QStringLiteral("Cannot search the history"), e) : true;
    };

    std::vector<Candidate> current, next;
    // Sizes run 256, 1024, 4096 and then stay at 4096.
    int pageSize = 256;
    bool readOk = readPage(current, pageSize);
    // A full page means that there may be more; a short one is the end. When the number of rows
    // fits exactly, one empty page is read in addition.
    bool moreAfterCurrent = readOk && int(current.size()) == pageSize;
    while (!current.empty()) {
        // The rows go out in chunks to whoever is free: the scanners, and this thread too once it
        // has read the next page, so no core waits while another has work.
        std::atomic<std::size_t> claimed{0};
        // fetch_add hands each chunk to one thread, so no two threads write the same row. With
        // 1000 rows the starts are 0, 256, 512 and 768, the last chunk ends at 1000, and the next
        // start, 1024, ends the loop.
        auto scanChunks = [&current, &claimed, &needle, &ad, key = d->textKey()] {
            constexpr std::size_t Chunk = 256;
            for (std::size_t from; (from = claimed.fetch_add(Chunk)) < current.size();)
                scanRows(current.data() + from, current.data() + std::min(current.size(), from + Chunk), needle, ad,
                         key);
        };
        std::vector<std::thread> scanners;
        for (int w = 0; w < threads; ++w)
            scanners.emplace_back(scanChunks);
        const int nextSize = std::min(SearchPage, pageSize * 4);
        next.clear();
        // Reading stays on this thread, as a Qt database connection may be used only in the thread
        // that made it. The scanners get plain memory, and they do not touch `next`.
        if (moreAfterCurrent)
            readOk = readPage(next, nextSize);
        scanChunks();
        // All of them must be done before the hits are read and before the swap below, since they
        // work on `current` by reference.
        for (std::thread& t : scanners)
            t.join();

        for (Candidate& c : current) {
            if (!c.hit || found.size() >= maxResults)
                continue;
            Message m;
            m.id = c.id;
            m.receipt = c.receipt;
            m.contact = contact;
            m.direction = c.record.direction == 1 ? Direction::Outgoing : Direction::Incoming;
            m.time = c.record.timeMs == NoTime ? QDateTime() : QDateTime::fromMSecsSinceEpoch(c.record.timeMs);
            m.identity = c.record.identity;
            m.text = QString::fromUtf8(c.record.text);
            found.append(m);
        }
        // The texts of all hits are overwritten, also of those beyond maxResults that are not
        // returned.
        for (Candidate& c : current)
            wipe(c.record.text);
        // A failed read of the next page ends the search after the hits of this one are collected,
        // so the caller gets what was found and the error text.
        if (found.size() >= maxResults || !readOk)
            break;
        moreAfterCurrent = moreAfterCurrent && int(next.size()) == nextSize;
        std::swap(current, next);
        pageSize = nextSize;
    }
    for (Candidate& c : next)
        wipe(c.record.text);
    return found;
}

// Counts rows without opening them, so damaged ones are included. A failed query gives 0 as well
// and sets no error.
int cHistoryStore::messageCount(const QString& contact)
{
    if (!d->open)
        return 0;
    QSqlQuery q(d->db);
    q.prepare(QStringLiteral("SELECT count(*) FROM messages WHERE contact = ?"));
    q.bindValue(0, d->contactHash(contact));
    return q.exec() && q.next() ? q.value(0).toInt() : 0;
}

// Messages and queue go in one transaction, so a failure leaves both. The cached next id is kept:
// new messages continue the numbering until the history is opened again.
bool cHistoryStore::removeContact(const QString& contact)
{
    if (!d->open)
        return false;
    const QByteArray tag = d->contactHash(contact);
    if (!d->db.transaction())
        return d->failSql(QStringLiteral("Cannot delete the history"), d->db.lastError());
    for (const char* sql : {"DELETE FROM messages WHERE contact = ?", "DELETE FROM queued WHERE contact = ?"}) {
        QSqlQuery q(d->db);
        q.prepare(QLatin1String(sql));
        q.bindValue(0, tag);
        if (!q.exec())
            return d->abandon(QStringLiteral("Cannot delete the history"), q.lastError());
    }
    if (!d->commitOr(QStringLiteral("Cannot delete the history")))
        return false;
    // After the commit, because a checkpoint cannot run inside the transaction and would not
    // include it.
    d->checkpoint();
    return true;
}

// Empties both tables but leaves the key record, so the same passphrase opens the file afterwards.
bool cHistoryStore::removeAll()
{
    if (!d->open)
        return false;
    if (!d->db.transaction())
        return d->failSql(QStringLiteral("Cannot delete the history"), d->db.lastError());
    if (!d->exec(QStringLiteral("DELETE FROM messages")) || !d->exec(QStringLiteral("DELETE FROM queued"))) {
        d->db.rollback();
        return false;
    }
    if (!d->commitOr(QStringLiteral("Cannot delete the history")))
        return false;
    d->checkpoint();
    return true;
}

// Sealed with the letter 'q' where messages use 'm', so moving an entry into the history means
// sealing it again with appendMessage. The record has no time, and its direction is outgoing. 0
// means that nothing was stored.
qint64 cHistoryStore::enqueue(const QString& contact, const QString& text, const QByteArray& identity)
{
    if (!d->open)
        return 0;
    const QByteArray tag = d->contactHash(contact);
    Record r;
    r.direction = 1;
    r.identity = identity;
    r.text = toBytes(text);
    QByteArray plain = encodeRecord(r);
    const QByteArray sealed = d->seal('q', tag, plain);
    wipe(plain);
    QSqlQuery& q = *d->insertQueued;
    q.bindValue(0, tag);
    q.bindValue(1, identity.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(d->identityHash(identity)));
    q.bindValue(2, sealed);
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot store the queued message"), q.lastError());
        return 0;
    }
    const qint64 id = q.lastInsertId().toLongLong();
    q.finish();
    return id;
}

// Oldest first, the order in which they were queued. An entry that does not open is left out and
// noted in the error text, but it stays in the table.
QVector<cHistoryStore::QueuedMessage> cHistoryStore::queued(const QString& contact)
{
    QVector<QueuedMessage> out;
    if (!d->open)
        return out;
    const QByteArray tag = d->contactHash(contact);
    QSqlQuery q(d->db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, sealed FROM queued WHERE contact = ? ORDER BY id"));
    q.bindValue(0, tag);
    if (!q.exec()) {
        d->failSql(QStringLiteral("Cannot read the queued messages"), q.lastError());
        return out;
    }
    QByteArray scratch;
    // Reused between rows: a successful decodeRecord sets each field, so nothing of the row before
    // shows through.
    Record r;
    while (q.next()) {
        if (!d->unseal('q', tag, q.value(1).toByteArray(), &scratch) ||
            !decodeRecord(reinterpret_cast<const unsigned char*>(scratch.constData()), std::size_t(scratch.size()),
                          &r)) {
            d->error = QStringLiteral("A queued message does not open: it was damaged or changed outside PalaverKit");
            continue;
        }
        out.append({q.value(0).toLongLong(), contact, QString::fromUtf8(r.text), r.identity});
    }
    return out;
}

// The id is unique over all contacts here, unlike message ids, so no contact is needed. False with
// no new error text means that the entry was already gone.
bool cHistoryStore::dequeue(qint64 id)
{
    if (!d->open)
        return false;
    QSqlQuery q(d->db);
    q.prepare(QStringLiteral("DELETE FROM queued WHERE id = ?"));
    q.bindValue(0, id);
    if (!q.exec())
        return d->failSql(QStringLiteral("Cannot remove the queued message"), q.lastError());
    return q.numRowsAffected() > 0;
}

// Seals the same data key under a new master key. The rows and their hashes are untouched, so the
// store stays open and usable, and the work does not grow with the history.
bool cHistoryStore::changePassphrase(const QString& oldPassphrase, const QString& newPassphrase)
{
    if (!d->open)
        return false;
    if (newPassphrase.isEmpty())
        return d->fail(QStringLiteral("The history needs a passphrase"));
    QByteArray salt, sealedKey;
    quint64 ops = 0, mem = 0;
    QString why;
    // Reads the key record from the file again, as the salt and the cost were not kept after
    // opening.
    if (d->classify(&why, &salt, &ops, &mem, &sealedKey) != Private::Verdict::Ours)
        return d->fail(QStringLiteral("Cannot read the key record: %1").arg(why));

    // The old passphrase must open the stored key to the key in use.
    unsigned char master[KeyBytes];
    if (!d->deriveMaster(oldPassphrase, salt, ops, mem, master))
        return false;
    // A separate buffer, since opening into the key block would overwrite the key in use when the
    // old passphrase is wrong.
    unsigned char* check = static_cast<unsigned char*>(sodium_malloc(KeyBytes));
    if (!check)
        return d->fail(QStringLiteral("Not enough memory"));
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealedKey.constData());
    unsigned long long plainBytes = 0;
    // Two conditions: the record opens with the old passphrase, and what comes out is the key this
    // store works with. The second would catch a key record replaced in the file since it was
    // opened.
    const bool same = crypto_aead_xchacha20poly1305_ietf_decrypt(
                          check, &plainBytes, nullptr, nonce + NonceBytes, KeyBytes + TagBytes,
                          reinterpret_cast<const unsigned char*>(KeyAssociatedData), sizeof KeyAssociatedData - 1,
                          nonce, master) == 0 &&
                      sodium_memcmp(check, d->dataKey(), KeyBytes) == 0;
    sodium_free(check);
    sodium_memzero(master, sizeof master);
    if (!same)
        return d->fail(QStringLiteral("The old passphrase is not the one of this history"));

    QByteArray newSalt(int(crypto_pwhash_SALTBYTES), Qt::Uninitialized);
    randombytes_buf(newSalt.data(), std::size_t(newSalt.size()));
    // Uses the cost of this store and not the one in the file, so a change of passphrase also
    // brings an older record to the current cost.
    if (!d->deriveMaster(newPassphrase, newSalt, d->cost.opsLimit, d->cost.memLimit, master))
        return false;
    const QByteArray newSealed = d->sealKey(master);
    sodium_memzero(master, sizeof master);

    // The four values belong together: a new salt beside the old sealed key would open with
    // neither passphrase, so they change in one transaction or not at all.
    if (!d->db.transaction())
        return d->failSql(QStringLiteral("Cannot change the passphrase"), d->db.lastError());
    QSqlQuery q(d->db);
    q.prepare(QStringLiteral("UPDATE meta SET value = ? WHERE name = ?"));
    const QList<QPair<QString, QByteArray>> rows = {
        {QStringLiteral("salt"), newSalt},
        {QStringLiteral("opslimit"), QByteArray::number(quint64(d->cost.opsLimit))},
        {QStringLiteral("memlimit"), QByteArray::number(quint64(d->cost.memLimit))},
        {QStringLiteral("sealedkey"), newSealed},
    };
    for (const auto& row : rows) {
        q.bindValue(0, row.second);
        q.bindValue(1, row.first);
        if (!q.exec())
            return d->abandon(QStringLiteral("Cannot change the passphrase"), q.lastError());
    }
    if (!d->commitOr(QStringLiteral("Cannot change the passphrase")))
        return false;
    // The old sealed key must not linger in the log.
    d->checkpoint();
    return true;
}
