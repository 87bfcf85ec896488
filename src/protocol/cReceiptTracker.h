#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

// Where one of my chat messages stands.
enum class MessageState {
    None,         // not a message of mine (the line is something else)
    Queued,       // the contact is not reachable; goes out when it is
    Sent,         // handed to the bridge; all a peer without receipts can ever tell us
    Delivered,    // the peer acknowledged it: it is in the peer's history
    NotConfirmed, // no receipt in time (with an identity: not even for a copy sent again),
                  // or the stream ended before it came
};

// The states of the own messages of one contact, kept beside its history by line number,
// and the message numbers of the contact's current chat stream. Line numbers are the
// history's own: they count every line ever added, so a line keeps its number when older
// lines are dropped (dropLinesBefore), and nothing is kept for a line the history no longer has.
//
// Numbers count up from 1 per stream and mean nothing on the next one. A receipt counts only
// for a number sent on the current stream that still belongs to its line (a line sent again
// has a new number); any other receipt is ignored. A receipt that comes after the timeout
// still turns "not confirmed" into "delivered": the peer has the message after all.
//
// Identities. A message sent to a peer that speaks message identities carries one for good
// (newIdentity()), on every stream and in every copy, and the peer acknowledges it by that
// identity, so a receipt counts whenever it comes, for any line that went out with it. A
// copy still waiting when its stream ends is not given up: streamEnded() hands the line back
// ("queued") to be sent again on the next stream, up to MaxCopies copies in all. A first copy
// whose wait ends on a live stream asks for a second one there (copyDue()). "Not confirmed"
// then means: sent again, and still no receipt after the wait, or the last copy's stream
// ended. The receiver shows each identity once, so no copy is ever shown twice.
class cReceiptTracker : public QObject
{
    Q_OBJECT

public:
    // timeoutMs: how long a message waits for its receipt after each copy.
    explicit cReceiptTracker(int timeoutMs, QObject* parent = nullptr);

    // At most this many copies of one identified message go out by themselves: the first,
    // one more on the same stream when its wait ends in vain, and one on each stream that
    // follows while none is acknowledged. A message whose streams die this often before its
    // receipt comes waits, "not confirmed", for the user to send it again (restartCopies()).
    static constexpr int MaxCopies = 4;
    // A fresh identity: 128 random bits as 32 lower-case hex digits. Text, so it can be kept
    // anywhere a message is kept, and unique without any counter that must survive a restart.
    static QByteArray newIdentity();

    int timeoutMs() const { return timeout; }
    MessageState state(qint64 line) const;
    // The message text of a line that has a state, empty otherwise.
    QString message(qint64 line) const;
    // The identity a line was sent with (empty: none), and how many copies of it went out
    // since it was typed or the user last sent it again.
    QByteArray identity(qint64 line) const;
    int copies(qint64 line) const;
    // How many lines have a state, and how many numbers wait for or may still get a receipt;
    // how many of those wait within their timeout.
    qsizetype trackedLines() const { return lines.size(); }
    qsizetype trackedNumbers() const { return numbered.size(); }
    qsizetype waitingNumbers() const { return waiting.size(); }

    // Not on the wire (any more): a copy of it on the current stream no longer counts. The
    // identity it will go with, if any, is kept for it (a receipt for it counts only once a
    // copy went out).
    void queued(qint64 line, const QString& message, const QByteArray& identity = QByteArray());
    // Sent without a number: no receipt is expected, the line stays "sent". The identity the
    // message was given, if any, is kept for the line; it did not go out.
    void sent(qint64 line, const QString& message, const QByteArray& identity = QByteArray());
    // The number for the next message on this stream.
    quint32 nextNumber() const { return next; }
    // Sent with nextNumber(); the line waits for its receipt. The identity as for sent().
    void sentNumbered(qint64 line, const QString& message, const QByteArray& identity = QByteArray());
    void receiptRecived(quint32 number);
    // Sent with `identity`; the line waits for its receipt. Counts one copy.
    void sentIdentified(qint64 line, const QString& message, const QByteArray& identity);
    // The peer acknowledged `identity`. Returns the line it names, -1 when no line kept was
    // ever sent with it.
    qint64 identityReceiptRecived(const QByteArray& identity);
    // The user sends the line again: it may take MaxCopies copies more.
    void restartCopies(qint64 line);
    // The stream ended (or a new one began): numbering starts again; numbered lines still
    // waiting are "not confirmed". Identified lines without a receipt that may take another
    // copy become "queued" and are returned, oldest first, to go out on the next stream; the
    // others are "not confirmed".
    QList<qint64> streamEnded();
    // The line is not a message of mine after all (it could not be sent).
    void forget(qint64 line);
    // The history dropped every line before `first`: their states and numbers go, without a
    // signal (nothing shows those lines any more). A late receipt for one of them is ignored.
    void dropLinesBefore(qint64 first);

signals:
    // Every change, including a line's first state.
    void stateChanged(qint64 line, MessageState state);
    // The first copy of an identified line waited in vain on a live stream: the line stays
    // "sent" and asks to be sent once more.
    void copyDue(qint64 line);

private:
    struct Line
    {
        MessageState state = MessageState::None;
        QString message;
        quint32 number = 0; // 0: none on the current stream (for identified lines: ours only)
        QByteArray identity;
        int copies = 0;
        bool byIdentity = false; // last sent with its identity
    };

    void setState(qint64 line, MessageState state);
    void expireDue();
    void armTimer();
    quint32 takeNumber();
    void dropNumber(Line& l);

    int timeout;
    quint32 next = 1;
    // Ordered, so the lines a history drops are found at the front.
    QMap<qint64, Line> lines;
    // Numbers of the current stream and their lines.
    QHash<quint32, qint64> numbered;
    // Identities sent and their lines, for every line kept.
    QHash<QByteArray, qint64> identified;
    // Deadline (ms on clock) of each number still waiting, in sending order.
    QMap<quint32, qint64> waiting;
    QElapsedTimer clock;
    QTimer timer;
};
