#pragma once

#include <QElapsedTimer>
#include <QHash>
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
    NotConfirmed, // no receipt in time, or the stream ended before it came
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
class cReceiptTracker : public QObject
{
    Q_OBJECT

public:
    // timeoutMs: how long a numbered message waits for its receipt.
    explicit cReceiptTracker(int timeoutMs, QObject* parent = nullptr);

    int timeoutMs() const { return timeout; }
    MessageState state(qint64 line) const;
    // The message text of a line that has a state, empty otherwise.
    QString message(qint64 line) const;
    // How many lines have a state, and how many numbers wait for or may still get a receipt.
    qsizetype trackedLines() const { return lines.size(); }
    qsizetype trackedNumbers() const { return numbered.size(); }

    void queued(qint64 line, const QString& message);
    // Sent without a number: no receipt is expected, the line stays "sent".
    void sent(qint64 line, const QString& message);
    // The number for the next message on this stream.
    quint32 nextNumber() const { return next; }
    // Sent with nextNumber(); the line waits for its receipt.
    void sentNumbered(qint64 line, const QString& message);
    void receiptRecived(quint32 number);
    // The stream ended (or a new one began): lines still waiting are "not confirmed",
    // numbering starts again.
    void streamEnded();
    // The line is not a message of mine after all (it could not be sent).
    void forget(qint64 line);
    // The history dropped every line before `first`: their states and numbers go, without a
    // signal (nothing shows those lines any more). A late receipt for one of them is ignored.
    void dropLinesBefore(qint64 first);

signals:
    // Every change, including a line's first state.
    void stateChanged(qint64 line, MessageState state);

private:
    struct Line
    {
        MessageState state = MessageState::None;
        QString message;
        quint32 number = 0; // 0: none on the current stream
    };

    void setState(qint64 line, MessageState state);
    void expireDue();
    void armTimer();

    int timeout;
    quint32 next = 1;
    // Ordered, so the lines a history drops are found at the front.
    QMap<qint64, Line> lines;
    // Numbers of the current stream and their lines.
    QHash<quint32, qint64> numbered;
    // Deadline (ms on clock) of each number still waiting, in sending order.
    QMap<quint32, qint64> waiting;
    QElapsedTimer clock;
    QTimer timer;
};
