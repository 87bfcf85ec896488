#include "cUser.h"

#include "protocol/cProtocol.h"

#include <QTime>

namespace {
QString now()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
}

bool isNotReachable(ONLINESTATE state)
{
    return state == USEROFFLINE || state == USERINVISIBLE;
}
} // namespace

cUser::cUser(cProtocol* Protocol, QString Name, QString I2PDestination, qint32 I2PStream_ID)
    : I2PDestination(I2PDestination), Name(Name), I2PStream_ID(I2PStream_ID), Protocol(Protocol),
      TextFont(QStringLiteral("Comic Sans MS"), 10)
{
}

void cUser::setI2PStreamID(qint32 ID)
{
    if (ID == I2PStream_ID)
        return;
    const qint32 old = std::exchange(I2PStream_ID, ID);
    emit streamIDChanged(old);
}

void cUser::setConnectionStatus(CONNECTIONSTATUS Status)
{
    ConnectionStatus = Status;
    switch (Status) {
    case ONLINE:
        // A new stream starts with an empty send buffer.
        ReadyToSend = true;
        Protocol->send(GET_CLIENTNAME, I2PStream_ID);
        Protocol->send(GET_CLIENTVERSION, I2PStream_ID);
        Protocol->send(GET_USER_ONLINESTATUS, I2PStream_ID);
        break;
    case OFFLINE:
    case ERROR:
        setI2PStreamID(0);
        OnlineState = USEROFFLINE;
        break;
    case TRYTOCONNECT:
        break;
    }
}

void cUser::setOnlineState(ONLINESTATE newState)
{
    if (!isNotReachable(newState)) {
        if (isNotReachable(OnlineState))
            emit connectionOnline();
        sendAllunsendedMessages();
    } else if (newState != OnlineState) {
        emit connectionOffline();
    }
    OnlineState = newState;
    emit OnlineStateChanged();
}

void cUser::setReadyToSend(bool isReady)
{
    ReadyToSend = isReady;
    if (ReadyToSend && isReachable())
        sendAllunsendedMessages();
}

const QStringList& cUser::getChatHistory()
{
    HaveNewUnreadMessages = false;
    return ChatHistory;
}

void cUser::IncomingMessageFromSystem(QString Text)
{
    ChatHistory.append(QStringLiteral("[System](") + now() + QStringLiteral("): ") + Text + QStringLiteral("<br>"));
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
    emit newIncomingMessageRecived();
}

void cUser::IncomingNewChatMessage(QString Message)
{
    ChatHistory.append(Name + QStringLiteral("(") + now() + QStringLiteral("): ") + Message + QStringLiteral("<br>"));
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
    emit newIncomingMessageRecived();
}

void cUser::sendAllunsendedMessages()
{
    // With the send buffer full the queue waits for setReadyToSend(true).
    if (unsendedMessages.isEmpty() || !ReadyToSend)
        return;
    const QStringList queued = unsendedMessages;
    unsendedMessages.clear();
    for (const QString& message : queued) {
        if (!Protocol->send(CHATMESSAGE, I2PStream_ID, message))
            addTooLongNotice();
    }
    ChatHistory.append(QStringLiteral("[SYSTEM](") + now() +
                       QStringLiteral("): All unsended Messages were sended<br><br>"));
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
}

void cUser::sendChatMessage(QString Message)
{
    if (!cProtocol::fitsIntoFrame(Message)) {
        addTooLongNotice();
    } else if (!ReadyToSend || !isReachable()) {
        queueMessage(Message);
    } else {
        Protocol->send(CHATMESSAGE, I2PStream_ID, Message);
        ChatHistory.append(QStringLiteral("Me(") + now() + QStringLiteral("): ") + Message + QStringLiteral("<br>"));
    }
    emit newMessageRecived();
}

bool cUser::isReachable() const
{
    return ConnectionStatus == ONLINE && !isNotReachable(OnlineState);
}

void cUser::queueMessage(const QString& Message)
{
    ChatHistory.append(QStringLiteral("[SYSTEM](") + now() +
                       QStringLiteral("): Sending the Message when the user come online<br>When you close the "
                                      "client the Message is lost<br>"));
    unsendedMessages.append(Message);
}

void cUser::addTooLongNotice()
{
    ChatHistory.append(QStringLiteral("[System](") + now() +
                       QStringLiteral("): The message is too long (more than 65535 bytes) and was not sent<br>"));
}
