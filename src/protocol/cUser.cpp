#include "cUser.h"

#include "base/AppConfig.h"
#include "protocol/cProtocol.h"

#include <QTime>

#include <utility>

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
      TextFont(QStringLiteral("Comic Sans MS"), 10), Receipts(Protocol ? Protocol->receiptTimeout()
                           : QByteArray(AppConfig::General::ReceiptTimeout.defaultValue).toInt())
{
    connect(&Receipts, &cReceiptTracker::stateChanged, this, &cUser::messageStateChanged);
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
    const bool sameStream = ConnectionStatus == ONLINE && Status == ONLINE && featureStreamID == I2PStream_ID;
    ConnectionStatus = Status;
    switch (Status) {
    case ONLINE:
        // A new stream starts with an empty send buffer.
        ReadyToSend = true;
        // The probe goes first: the peer answers in order, so its features are known before
        // its state report flushes the queue.
        if (!sameStream)
            beginStream();
        Protocol->send(GET_CLIENTNAME, I2PStream_ID);
        Protocol->send(GET_CLIENTVERSION, I2PStream_ID);
        Protocol->send(GET_USER_ONLINESTATUS, I2PStream_ID);
        break;
    case OFFLINE:
    case ERROR:
        endStream();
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
    const QStringList queued = std::exchange(unsendedMessages, {});
    const QList<int> queuedLines = std::exchange(unsendedLines, {});
    for (qsizetype i = 0; i < queued.size(); ++i) {
        if (!transmit(queuedLines.at(i), queued.at(i)))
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
        ChatHistory.append(QStringLiteral("Me(") + now() + QStringLiteral("): ") + Message + QStringLiteral("<br>"));
        transmit(int(ChatHistory.size() - 1), Message);
    }
    emit newMessageRecived();
}

bool cUser::resendMessage(int line)
{
    if (Receipts.state(line) != MessageState::NotConfirmed)
        return false;
    const QString message = Receipts.message(line);
    if (ReadyToSend && isReachable())
        transmit(line, message);
    else
        queueAgain(line, message);
    return true;
}

bool cUser::transmit(int line, const QString& Message)
{
    if (!PeerFeatures.has(cPeerFeatures::Receipts)) {
        if (!Protocol->send(CHATMESSAGE, I2PStream_ID, Message)) {
            Receipts.forget(line);
            return false;
        }
        Receipts.sent(line, Message);
        return true;
    }
    if (!Protocol->sendNumberedChatMessage(I2PStream_ID, Receipts.nextNumber(), Message)) {
        Receipts.forget(line);
        return false;
    }
    Receipts.sentNumbered(line, Message);
    return true;
}

void cUser::peerFeaturesRecived(const QByteArray& answer)
{
    if (featuresAnswered || ConnectionStatus != ONLINE)
        return;
    featuresAnswered = true;
    PeerFeatures = cPeerFeatures::parse(answer);
}

void cUser::beginStream()
{
    forgetStream();
    featureStreamID = I2PStream_ID;
    Protocol->sendFeatureProbe(I2PStream_ID);
    // Last: a line shown "not confirmed" may be sent again at once, and that finds the new
    // stream ready.
    Receipts.streamEnded();
}

void cUser::endStream()
{
    forgetStream();
    Receipts.streamEnded();
}

void cUser::forgetStream()
{
    PeerFeatures = cPeerFeatures();
    featureStreamID = 0;
    featuresAnswered = false;
    incomingNumber = 0;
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
    queueAgain(int(ChatHistory.size() - 1), Message);
}

void cUser::queueAgain(int line, const QString& Message)
{
    unsendedMessages.append(Message);
    unsendedLines.append(line);
    Receipts.queued(line, Message);
}

void cUser::addTooLongNotice()
{
    ChatHistory.append(QStringLiteral("[System](") + now() +
                       QStringLiteral("): The message is too long (more than 65535 bytes) and was not sent<br>"));
}
