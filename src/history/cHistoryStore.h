#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <cstddef>
#include <cstdint>
#include <memory>

// The chat history and the queue of unsent messages that outlive a run, in one SQLite file
// (FileName) in the application directory, written in WAL mode.
//
// What is on disk. Every message and queued message is a row whose text, time, direction and
// identity are sealed with XChaCha20-Poly1305 under a random data key. The data key itself is
// sealed with a key that Argon2id derives from the user's passphrase; its salt, its cost and the
// sealed data key are kept in the file's meta table, so a wrong passphrase is recognised by the
// data key failing to open, before any row is read or written. Contacts and message identities
// are stored only as keyed hashes (BLAKE2b under a key derived from the data key): whoever holds
// the file without the passphrase learns neither whom the user talked to, nor when, nor what: only
// how many messages each unnamed contact has, about how long each is, and their receipt states.
// All cryptography is libsodium's.
//
// Faults. A file that is not ours (a foreign or corrupt database, garbage) is renamed aside
// beside itself (keptAsidePath(), never deleted) and a new one is made. Damage deep inside a file
// of ours is not looked for at open (that would read the whole file at every start): reading the
// rows it hit fails with errorString(), and the whole rows still come. A directory that cannot
// be written, or a disk that fills up, makes the call fail with errorString(); the store then
// stays usable for reading where it can, and the caller keeps its history in memory. The file is
// written so that a process killed at any moment loses at most the message being written: each
// write is one transaction, and WAL with synchronous=NORMAL never leaves a broken file after a
// crash of the process (only a power cut may lose the last few committed rows).
//
// Every statement is prepared and binds its values: nothing in a peer's text reaches the SQL.
// One store per file; use it from one thread. It owns its database connection and key memory
// (locked, wiped on close()).
class cHistoryStore
{
public:
    static constexpr const char* FileName = "history.sqlite";

    enum class Direction { Incoming = 0, Outgoing = 1 };

    // What the caller knows about the delivery of one message; stored as given.
    using ReceiptState = int;

    // The cost of deriving the key from a passphrase. The application uses interactive(); tests
    // and benchmarks use cheap(), which is still Argon2id, only fast. The cost is stored with the
    // salt, so a file made with one cost opens with any store.
    struct KeyCost
    {
        std::uint64_t opsLimit;
        std::size_t memLimit;
        static KeyCost interactive();
        static KeyCost cheap();
    };

    enum class OpenResult {
        Opened,          // an existing history, unlocked
        Created,         // a new, empty history (none was there, or the old file was kept aside)
        WrongPassphrase, // the file is ours but the passphrase does not open it; nothing written
        Failed           // the file cannot be read or written (errorString()); go on in memory
    };

    struct Message
    {
        qint64 id = 0; // the order of the contact's history: grows with each of its messages
        QString contact;
        Direction direction = Direction::Incoming;
        QDateTime time;
        QString text;
        ReceiptState receipt = 0;
        QByteArray identity;
    };

    struct QueuedMessage
    {
        qint64 id = 0; // the queue's order
        QString contact;
        QString text;
        QByteArray identity;
    };

    explicit cHistoryStore(KeyCost cost = KeyCost::interactive());
    ~cHistoryStore();
    cHistoryStore(const cHistoryStore&) = delete;
    cHistoryStore& operator=(const cHistoryStore&) = delete;

    // Opens (or creates) FileName in directory with the passphrase. An empty passphrase is
    // refused. When the file there is not a history of ours, it is renamed aside (see
    // keptAsidePath()) and a new one is created: the result is Created and errorString() says
    // what was wrong with the old one.
    OpenResult open(const QString& directory, const QString& passphrase);
    bool isOpen() const;
    void close();

    // The reason of the last failure, or of a file kept aside; empty after a clean open.
    QString errorString() const;
    // Where the last open() put a file that was not ours; empty when it kept none aside.
    QString keptAsidePath() const;

    // Appends one message; its id (unique within the contact's history), or 0 (errorString())
    // when it cannot be written.
    qint64 appendMessage(const QString& contact, Direction direction, const QDateTime& time, const QString& text,
                         ReceiptState receipt, const QByteArray& identity);
    // The id of the contact's message with that identity, or 0: whether a message that comes
    // again (sent once more after a lost receipt) is already stored.
    qint64 messageWithIdentity(const QString& contact, const QByteArray& identity);
    // Sets the receipt state of the contact's messages with that identity; false when none has it
    // or the write fails.
    bool setReceiptState(const QString& contact, const QByteArray& identity, ReceiptState receipt);

    // The contact's newest count messages, oldest first.
    QVector<Message> lastMessages(const QString& contact, int count);
    // The count messages of the contact just before the message beforeId, oldest first: the page
    // above what the chat window shows. Empty at the start of the history.
    QVector<Message> messagesBefore(const QString& contact, qint64 beforeId, int count);
    // The contact's messages whose text contains needle where the user reads it (case-insensitive;
    // not in the markup of a rich-text line, and "&amp;" reads as "&"), newest first, at most
    // maxResults, older than beforeId (0: from the newest). The texts are sealed, so this opens
    // the contact's rows page by page (on a few threads), newest first, until it has maxResults:
    // the cost grows with the contact's history, not with the file.
    QVector<Message> search(const QString& contact, const QString& needle, int maxResults, qint64 beforeId = 0);
    int messageCount(const QString& contact);

    // Removes the contact's messages and queued messages; removeAll() every row of both.
    bool removeContact(const QString& contact);
    bool removeAll();

    // The queue of messages typed while the contact could not be reached: enqueue() puts one at
    // the end (its id, or 0), queued() gives the contact's queue in order, dequeue() takes one
    // out once it went out.
    qint64 enqueue(const QString& contact, const QString& text, const QByteArray& identity);
    QVector<QueuedMessage> queued(const QString& contact);
    bool dequeue(qint64 id);

    // Seals the data key under newPassphrase (with this store's cost); the rows are not touched.
    // False, with nothing changed, when oldPassphrase is not the one.
    bool changePassphrase(const QString& oldPassphrase, const QString& newPassphrase);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
