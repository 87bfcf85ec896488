#pragma once

#include "protocol/UserStates.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>

class cProtocol;

// One peer on the contact list: name and destination, the state of the chat stream to it,
// what it reported about itself, the chat history and the messages waiting to be sent.
// The core creates, owns and deletes contacts; it only points to the protocol.
//
// A message is queued instead of sent while the contact is not reachable (stream not ONLINE,
// or the peer reported USEROFFLINE / USERINVISIBLE) or while the bridge's send buffer is full.
// The queue goes out at the next report of a reachable state, or when the buffer has room
// again and the contact is reachable. History and queue live in memory only.
class cUser : public QObject
{
    Q_OBJECT

public:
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
    // Clears the unread flag. The reference is valid until the history next changes.
    const QStringList& getChatHistory();
    QStringList getUnsendedMessages() const { return unsendedMessages; }

    QColor getTextColor() const { return TextColor; }
    void setTextColor(QColor color) { TextColor = color; }
    QFont getTextFont() const { return TextFont; }
    void setTextFont(QFont font) { TextFont = font; }

    // A notice of the core about this contact's stream.
    void IncomingMessageFromSystem(QString Text);
    // A chat message the peer sent.
    void IncomingNewChatMessage(QString Message);
    void sendAllunsendedMessages();

signals:
    // The stream ID changed from oldID to the current one (0: no stream).
    void streamIDChanged(qint32 oldID);
    void OnlineStateChanged();
    // The history changed.
    void newMessageRecived();
    // A received chat message or a notice of the core was added.
    void newIncomingMessageRecived();
    // The contact left the not-reachable states.
    void connectionOnline();
    // The contact entered a not-reachable state it was not in.
    void connectionOffline();

public slots:
    void sendChatMessage(QString Message);

private:
    bool isReachable() const;
    void queueMessage(const QString& Message);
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
    QStringList unsendedMessages;
    cProtocol* Protocol;
    QColor TextColor = Qt::black;
    QFont TextFont;
};
