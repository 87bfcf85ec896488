#pragma once

#include "protocol/UserStates.h"
#include "protocol/cPeerFeatures.h"
#include "protocol/cReceiptTracker.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class cProtocol;

// One peer on the contact list: name and destination, the state of the chat stream to it,
// what it reported about itself, the chat history and the messages waiting to be sent.
// The core creates, owns and deletes contacts; it only points to the protocol.
//
// A message is queued instead of sent while the contact is not reachable (stream not ONLINE,
// or the peer reported USEROFFLINE / USERINVISIBLE) or while the bridge's send buffer is full.
// The queue goes out at the next report of a reachable state, or when the buffer has room
// again and the contact is reachable. History and queue live in memory only.
//
// History. Lines are numbered from 0 in the order they were added, for good: the history keeps
// only the newest lines (at most maxHistoryLines, and at most maxHistoryBytes of text) and
// drops older ones from the front, so getChatHistory().at(i) is line getFirstHistoryLine() + i,
// and getFirstHistoryLine() is also the number of lines dropped so far. Each line has a kind,
// which tells a view who wrote it; the text alone cannot, since a peer may write anything.
//
// Receipts. Each of my chat messages has its own "Me(" history line, whether it went out at
// once or was queued (a queue that starts while the contact is not reachable also gets the
// queued notice, a line of its own before the message). A MessageState stands beside each
// such line, by its line number, and follows the message from "queued" on; the lines
// themselves never change. A message still queued when its line is dropped is sent all the
// same, only without a state.
//
// A chat stream starts with one feature probe; a peer that announces receipts gets
// its messages numbered and acknowledges them, any other peer gets exactly the base
// protocol and its messages stay "sent". Features, numbers and the incoming message number
// belong to one stream and are forgotten when it ends.
//
// Exactly once. Every message of mine gets an identity when it is typed (getMessageIdentity).
// A peer that announces message identities gets it with the message and acknowledges by it;
// a message of mine still without a receipt when its stream ends goes back into the queue,
// in the order typed, before anything typed later, and out again on the next stream (see
// cReceiptTracker for how many copies, and what "not confirmed" means then). Its one "Me("
// line stays; only its state moves. At most MaxUnconfirmed identified messages wait for
// their receipts on a stream at once; the rest wait in the queue (no notice), so a reset
// sends again at most that many. On the receiving side the identities of the peer's last
// MaxSeenIdentities messages are kept, and a message whose identity is among them is only
// acknowledged again, not shown: a copy never shows twice, and a peer cannot make the
// contact hold more than that many identities. A message whose line the history drops
// while it waits for its receipt goes without its state, and so is not sent again.
class cUser : public QObject
{
    Q_OBJECT

public:
    // Who wrote a history line.
    enum class LineKind : quint8 {
        Received, // a chat message of the peer: its HTML, after our name-and-time prefix
        Mine,     // a chat message of mine
        Notice,   // a line of ours: a notice of the core, of the queue or of a refusal
    };

    cUser(cProtocol* Protocol, QString Name, QString I2PDestination, qint32 I2PStream_ID);

    QString getName() const { return Name; }
    void setName(QString newName) { Name = newName; }
    QString getI2PDestination() const { return I2PDestination; }
    qint32 getI2PStreamID() const { return I2PStream_ID; }
    void setI2PStreamID(qint32 ID);

    CONNECTIONSTATUS getConnectionStatus() const { return ConnectionStatus; }
    // ONLINE asks the peer for its name, version and state. OFFLINE and ERROR forget the
    // stream and set the online state to USEROFFLINE without any signal.
    void setConnectionStatus(CONNECTIONSTATUS Status);
    ONLINESTATE getOnlineState() const { return OnlineState; }
    void setOnlineState(ONLINESTATE newState);

    bool getReadyToSend() const { return ReadyToSend; }
    void setReadyToSend(bool isReady);

    QString getProtocolVersion() const { return ProtocolVersion; }
    void setProtocolVersion(QString Version) { ProtocolVersion = Version; }
    QString getClientName() const { return ClientName; }
    void setClientName(QString newName) { ClientName = newName; }
    QString getClientVersion() const { return ClientVersion; }
    void setClientVersion(QString Version) { ClientVersion = Version; }

    bool getHaveAllreadyOneChatWindow() const { return HaveAllreadyOneChatWindow; }
    void setHaveAllreadyOneChatWindow(bool t) { HaveAllreadyOneChatWindow = t; }
    bool getHaveNewUnreadMessages() const { return HaveNewUnreadMessages; }
    // The lines kept, oldest first. Clears the unread flag. The reference is valid until the
    // history next changes.
    const QStringList& getChatHistory();
    // The number of the oldest line kept (the number of lines dropped before it), and the
    // number the next line will get.
    qint64 getFirstHistoryLine() const { return FirstHistoryLine; }
    qint64 getHistoryEnd() const { return FirstHistoryLine + ChatHistory.size(); }
    // Who wrote line `line`; Notice for a line not kept.
    LineKind getHistoryLineKind(qint64 line) const;
    // The bounds of the history (General/History_Max_Lines and General/History_Max_Bytes);
    // text is counted as held in memory, two bytes per character. The newest line is kept
    // whatever its size. Lowering them drops lines at once.
    int getMaxHistoryLines() const { return MaxHistoryLines; }
    qint64 getMaxHistoryBytes() const { return MaxHistoryBytes; }
    qint64 getHistoryBytes() const { return HistoryBytes; }
    void setHistoryLimits(int maxLines, qint64 maxBytes);
    // The texts waiting to be sent, in the order they go out (messages sent again included).
    QStringList getUnsendedMessages() const;

    QColor getTextColor() const { return TextColor; }
    void setTextColor(QColor color) { TextColor = color; }
    QFont getTextFont() const { return TextFont; }
    void setTextFont(QFont font) { TextFont = font; }

    // A notice of the core about this contact's stream.
    void IncomingMessageFromSystem(QString Text);
    // A chat message the peer sent.
    void IncomingNewChatMessage(QString Message);
    // A line about a file transfer with this contact (offered, sent, received, refused,
    // failed). `text` is plain text, shown as it is (never read as markup); the line is a
    // notice of ours, plays no sound and leaves the unread flag alone (the transfer's own
    // window and boxes tell the user).
    void addTransferLine(const QString& text);
    void sendAllunsendedMessages();

    // State of my message on history line `line`; MessageState::None for any other line.
    MessageState getMessageState(qint64 line) const { return Receipts.state(line); }
    // Sends the message of a "not confirmed" line again (or queues it while the contact is
    // not reachable); the line keeps its text and takes the new state. False for any line
    // that is not "not confirmed".
    bool resendMessage(qint64 line);
    // The identity my message on history line `line` got when it was typed (empty for any
    // other line); it went out only to a peer that announced message identities.
    QByteArray getMessageIdentity(qint64 line) const { return Receipts.identity(line); }
    // How long a numbered message waits for its receipt.
    int getReceiptTimeout() const { return Receipts.timeoutMs(); }
    const cReceiptTracker& getReceipts() const { return Receipts; }

    // What the peer announced on the current stream (nothing until it answered the probe).
    cPeerFeatures getPeerFeatures() const { return PeerFeatures; }
    // The peer's answer to the probe, for the chat protocol; only the first one per stream counts.
    void peerFeaturesRecived(const QByteArray& answer);
    // The peer numbered the packet that follows; the chat protocol takes it back with
    // takeIncomingMessageNumber() at the next packet (0: none).
    void setIncomingMessageNumber(quint32 number) { incomingNumber = number; }
    quint32 takeIncomingMessageNumber() { return std::exchange(incomingNumber, 0); }
    // The peer acknowledged one of my numbered messages on the current stream.
    void messageReceiptRecived(quint32 number) { Receipts.receiptRecived(number); }

    static constexpr int MaxUnconfirmed = 256;
    static constexpr int MaxSeenIdentities = 4 * MaxUnconfirmed;
    // The peer gave the packet that follows this identity (empty: none or not a valid one);
    // taken back with takeIncomingMessageIdentity() at the next packet.
    void setIncomingMessageIdentity(const QByteArray& identity) { incomingIdentity = identity; }
    QByteArray takeIncomingMessageIdentity()
    {
        shownIdentity.clear();
        return std::exchange(incomingIdentity, QByteArray());
    }
    // The identity of the peer's message being added to the history now (while its signals
    // run), empty when it came without one.
    QByteArray getShownMessageIdentity() const { return shownIdentity; }
    // True for an identity not among the peer's last MaxSeenIdentities messages: it is kept
    // from now on. False for one kept already (a copy): it counts as the newest again.
    bool acceptMessageIdentity(const QByteArray& identity);
    qsizetype seenIdentityCount() const { return seenIdentities.size(); }
    // Whether a message queued now outlives a restart (it is kept in the stored history's
    // queue); the queue's notice says so. Unset: it does not.
    void setQueueKeptTest(std::function<bool()> test) { queueKeptTest = std::move(test); }
    // The peer acknowledged one of my messages by its identity, on any stream.
    void identityReceiptRecived(const QByteArray& identity);

signals:
    // The stream ID changed from oldID to the current one (0: no stream).
    void streamIDChanged(qint32 oldID);
    void OnlineStateChanged();
    // setConnectionStatus changed the stream's state (OFFLINE and ERROR also make the online
    // state USEROFFLINE, without OnlineStateChanged()).
    void connectionStatusChanged();
    // The history changed.
    void newMessageRecived();
    // A received chat message or a notice of the core was added.
    void newIncomingMessageRecived();
    // The peer sent a chat message (its rich text as it came), after the two signals above.
    void chatMessageRecived(const QString& Message);
    // The contact left the not-reachable states.
    void connectionOnline();
    // The contact entered a not-reachable state it was not in.
    void connectionOffline();
    // My message on history line `line` changed state. For a new line it comes before the
    // newMessageRecived() that announces the line.
    void messageStateChanged(qint64 line, MessageState state);

public slots:
    void sendChatMessage(QString Message);

public:
    // As sendChatMessage, for a message typed in an earlier run and kept with its identity
    // (the stored queue): it goes out, or into the queue, as if typed now, and the peer knows
    // a copy it has already by the identity.
    void sendStoredMessage(const QString& Message, const QByteArray& identity);

private:
    // Adds a line at the end, drops the oldest beyond the bounds; returns the new line's number.
    qint64 appendHistory(QString line, LineKind kind);
    void trimHistory();
    bool isReachable() const;
    struct QueuedMessage
    {
        QString message;
        qint64 line;
        QByteArray identity;
        bool typed; // typed while it could not go: its sending earns the queue's notice
    };
    qint64 appendMine(const QString& Message);
    void queueMessage(const QString& Message, const QByteArray& identity);
    void queueAgain(qint64 line, const QString& Message, const QByteArray& identity, bool typed);
    // Copies the stream could not confirm go back in line order, before newer messages.
    void queueInOrder(const QList<qint64>& lines);
    // Hands a message to the protocol for history line `line`: with its identity when the
    // peer announced them, numbered when it announced receipts. False when it does not fit a
    // frame. A line no longer kept gets no state, and so no number either.
    bool transmit(qint64 line, const QString& Message, QByteArray identity);
    // As many identified messages as may wait for receipts are out.
    bool windowFull() const;
    bool canSendNow() const;
    void sendCopy(qint64 line);
    void beginStream();
    void endStream();
    void forgetStream();
    void addTooLongNotice();

    bool HaveAllreadyOneChatWindow = false;
    bool HaveNewUnreadMessages = false;
    const QString I2PDestination;
    QString Name;
    qint32 I2PStream_ID;
    bool ReadyToSend = true;
    CONNECTIONSTATUS ConnectionStatus = OFFLINE;
    ONLINESTATE OnlineState = USEROFFLINE;
    QString ProtocolVersion;
    QString ClientName;
    QString ClientVersion;
    QStringList ChatHistory;
    // One LineKind per line of ChatHistory.
    QByteArray HistoryKinds;
    qint64 FirstHistoryLine = 0;
    qint64 HistoryBytes = 0;
    int MaxHistoryLines;
    qint64 MaxHistoryBytes;
    QList<QueuedMessage> queue;
    // A typed message left the queue; the notice comes once the queue is empty.
    bool queueNoticeDue = false;
    std::function<bool()> queueKeptTest;
    cProtocol* Protocol;
    QColor TextColor = Qt::black;
    QFont TextFont;

    cReceiptTracker Receipts;
    cPeerFeatures PeerFeatures;
    // The stream the probe went out on; 0 when there is none.
    qint32 featureStreamID = 0;
    bool featuresAnswered = false;
    quint32 incomingNumber = 0;
    QByteArray incomingIdentity;
    QByteArray shownIdentity;
    // The peer's identities shown lately, by age (seenOrder) and by identity.
    QHash<QByteArray, quint64> seenIdentities;
    QMap<quint64, QByteArray> seenOrder;
    quint64 seenSerial = 0;
};
