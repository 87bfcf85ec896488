#pragma once

#include "protocol/UserStates.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class cCore;
class cUser;

// Requests of the chat protocol; a command packet is its tag and nothing else.
enum COMMANDS_TAGS { PING, GET_CLIENTVERSION, GET_CLIENTNAME, GET_USER_ONLINESTATUS };
// Messages of the chat protocol, each with a (possibly empty) text.
enum MESSAGES_TAGS {
    CHATMESSAGE,
    ANSWER_OF_PING,
    ANSWER_OF_GET_CLIENTVERSION,
    ANSWER_OF_GET_CLIENTNAME,
    USER_ONLINESTATUS_ONLINE,
    USER_ONLINESTATUS_OFFLINE,
    USER_ONLINESTATUS_INVISIBLE,
    USER_ONLINESTATUS_WANTTOCHAT,
    USER_ONLINESTATUS_AWAY,
    USER_ONLINESTATUS_DONT_DISTURB
};

// The chat protocol spoken inside SAM streams, for all streams at once: identifies the first
// data of a new stream, answers and applies every packet of a chat stream, and frames what
// the contacts and the core send. Points to the core, owns nothing.
class cProtocol : public QObject
{
    Q_OBJECT

public:
    // Connects eventUserChanged() to the core's signal of the same name.
    explicit cProtocol(cCore* Core);

    // The message announcing the local user's state to a peer (an invisible user is reported
    // as offline). False for USERTRYTOCONNECT and values outside ONLINESTATE.
    static bool stateMessage(ONLINESTATE state, MESSAGES_TAGS* tag);

    // Data as it goes on the wire: characters outside Latin-1 become HTML numeric character
    // references ("&#x42F;"), one per code point, so nothing turns into "?" on the way.
    static QString wireText(const QString& Data);
    // Whether a message with this text fits into one frame (body of at most 65535 bytes).
    static bool fitsIntoFrame(const QString& Data);
    // The first bytes of a file-transfer stream. With utf8Name (only for a peer that
    // announced it) a name outside ASCII goes out in UTF-8 and the first line says so;
    // otherwise the name goes one byte per character, as every peer reads it. resumeWords
    // (only for a peer that announced "resume") follow the version in the first line, as
    // ResumeIdentity::words() makes them; without them and utf8, the header is the base one.
    static QByteArray fileOfferHeader(quint64 FileSize, const QString& FileName, bool utf8Name,
                                      const QByteArray& resumeWords = QByteArray());

    // How long a numbered chat message waits for its receipt (General/Waittime_for_delivery_receipt).
    int receiptTimeout() const { return ReceiptTimeout; }
    // The bounds of each contact's history as configured (General/History_Max_Lines,
    // General/History_Max_Bytes); cUser takes 0 or less as the default.
    int historyMaxLines() const { return HistoryMaxLines; }
    int historyMaxBytes() const { return HistoryMaxBytes; }

    // A first line (chat identification or the first line of a file offer) must end within
    // this many bytes; the longest we send is 32. A stream that sends more without a line
    // feed is foreign.
    static constexpr int MaxFirstLineLength = 256;
    // A file offer's header (first line, size line and name) is read up to this many bytes;
    // a longer name is cut here (no file system takes a name of this length).
    static constexpr int MaxFileOfferHeaderLength = 4096;
    // The offer's name has no terminator: the sender sends nothing else until our answer, so
    // everything before it is the name. The name counts as complete once the stream has been
    // quiet this long after its last bytes (the pieces of one write follow each other
    // closely), at a zero byte, or at the bound above.
    static constexpr int FileOfferQuietMs = 250;

signals:
    // A contact's reported state changed or a chat message arrived.
    void eventUserChanged();

public slots:
    // Data of a stream not yet identified. The first line is put together across runs (the
    // core keeps what came so far); once it is complete the stream is identified. Returns what
    // follows the chat identification line (empty for anything else, and while waiting).
    QByteArray inputUnknown(qint32 ID, QByteArray Data);
    // The file offer on ID has been quiet for FileOfferQuietMs: its name is complete.
    void fileOfferComplete(qint32 ID);
    // One complete packet body of chat stream ID. Requests are not answered while the
    // stream's send buffer is full (the bridge said BUFFER_FULL).
    void inputKnown(qint32 ID, QByteArray Data);
    // Frames and sends a message. False, and nothing sent, when it does not fit a frame.
    bool send(MESSAGES_TAGS TAG, qint32 ID, QString Data);
    void send(COMMANDS_TAGS TAG, qint32 ID);
    // Sends the chat identification line (unframed).
    void newConnectionChat(qint32 ID);

    // Extensions (see ProtocolExtensions.h). The probe may go to any peer; numbers only to a
    // peer that announced receipts, identities only to one that announced them. A receipt
    // answers only a message that came marked with its number or identity.
    void sendFeatureProbe(qint32 ID);
    // The number marker and the chat message, in one send. False, and nothing sent, when the
    // message does not fit a frame.
    bool sendNumberedChatMessage(qint32 ID, quint32 Number, QString Message);
    void sendMessageReceipt(qint32 ID, quint32 Number);
    // The identity marker and the chat message, in one send; false as above.
    bool sendIdentifiedChatMessage(qint32 ID, const QByteArray& Identity, QString Message);
    void sendIdentityReceipt(qint32 ID, const QByteArray& Identity);
    // A message identity as a peer wrote it, or empty when it is none.
    static QByteArray messageIdentity(const QByteArray& text);

private:
    void answerOnlineStatus(qint32 ID);
    static bool isRequest(const QByteArray& tag);
    bool canAnswer(qint32 ID) const;
    void applyToContact(qint32 ID, const QByteArray& tag, const QString& text);
    // True when the tag is one of the extensions (handled or dropped here).
    bool applyExtension(qint32 ID, cUser* user, const QByteArray& tag, const QByteArray& text);
    bool sendFramed(const char* tag, qint32 ID, const QString& Data);
    static QString framed(const char* tag, const QString& Data);
    // Waits for the rest of a file offer's header, or identifies it when nothing can follow.
    void assembleFileOffer(qint32 ID, const QByteArray& Data);
    void identifyFileOffer(qint32 ID, const QByteArray& Data);
    void rejectForeignStream(qint32 ID);
    // Closes a chat or file stream from a stranger while unknown users are blocked, before
    // it is answered; true if it did.
    bool dropBlockedStranger(qint32 ID);

    cCore* Core;
    int ReceiptTimeout;
    int HistoryMaxLines;
    int HistoryMaxBytes;
};
