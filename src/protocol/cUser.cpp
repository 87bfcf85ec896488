/*
 * Carries a contact's chat between the user, the stream and the history. A typed message passes
 * through sendStoredMessage(), which refuses it, queues it or hands it to transmit(), where the
 * peer's announced features pick the wire form. Reports of stream state, online state, buffer room
 * and receipts drain the queue, while the receipt tracker feeds unconfirmed lines back into it.
 * History line numbers tie text, kinds, states and queue entries together, so trimming has to move
 * them in step. The stream ID must be set before ONLINE is reported, since the probe and the first
 * requests go out on it.
 */
#include "cUser.h"

#include "base/AppConfig.h"
#include "protocol/cProtocol.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace {
QString now()
{
    // The local time looks at the time zone file each time (a system call), and a flood of
    // messages asks for it thousands of times a second: it is worked out once a second.
    static qint64 shownSecond = -1;
    // Shared by every contact, so a burst over several contacts still formats the time once.
    static QString shown;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // With 5000 ms and 5999 ms both give second 5 and share one text; 6000 ms makes a new one. The
    // start value -1 forces the first call to format.
    if (ms / 1000 != shownSecond) {
        shownSecond = ms / 1000;
        shown = QDateTime::fromMSecsSinceEpoch(ms).time().toString(QStringLiteral("hh:mm:ss"));
    }
    return shown;
}

// An invisible peer counts as offline here, so messages to it are queued as well.
bool isNotReachable(ONLINESTATE state)
{
    return state == USEROFFLINE || state == USERINVISIBLE;
}

// A default that does not parse as a decimal integer gives 0.
int defaultOf(const AppConfig::Key& key)
{
    return QByteArray(key.defaultValue).toInt();
}

// Widened to 64 bits before multiplying. A line of 3 UTF-16 units counts 6 bytes, and a character
// outside the basic plane takes two units.
qint64 bytesOf(const QString& line)
{
    return qint64(line.size()) * qint64(sizeof(QChar));
}
} // namespace

// Without a protocol the built-in defaults stay in force for history and timeout. With one, its
// receipt timeout is taken here once, and its history limits replace the defaults in the body.
cUser::cUser(cProtocol* Protocol, QString Name, QString I2PDestination, qint32 I2PStream_ID)
    : I2PDestination(I2PDestination), Name(Name), I2PStream_ID(I2PStream_ID),
      MaxHistoryLines(defaultOf(AppConfig::General::HistoryMaxLines)),
      MaxHistoryBytes(defaultOf(AppConfig::General::HistoryMaxBytes)), Protocol(Protocol),
      TextFont(QStringLiteral("Comic Sans MS"), 10),
      Receipts(Protocol ? Protocol->receiptTimeout() : defaultOf(AppConfig::General::ReceiptTimeout))
{
    connect(&Receipts, &cReceiptTracker::stateChanged, this, &cUser::messageStateChanged);
    connect(&Receipts, &cReceiptTracker::copyDue, this, &cUser::sendCopy);
    if (Protocol)
        setHistoryLimits(Protocol->historyMaxLines(), Protocol->historyMaxBytes());
}

void cUser::setI2PStreamID(qint32 ID)
{
    if (ID == I2PStream_ID)
        return;
    // The new ID is stored before the signal, so a slot reads the current ID from the contact and
    // gets the old one as argument.
    const qint32 old = std::exchange(I2PStream_ID, ID);
    emit streamIDChanged(old);
}

void cUser::setConnectionStatus(CONNECTIONSTATUS Status)
{
    // Worked out before ConnectionStatus is overwritten. ONLINE reported twice for one stream must
    // not begin it again: that would restart the numbering and send waiting messages a second
    // time.
    const bool sameStream = ConnectionStatus == ONLINE && Status == ONLINE && featureStreamID == I2PStream_ID;
    const bool changed = Status != ConnectionStatus;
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
        // ConnectionStatus has changed already, so a slot that answers a "not confirmed" signal
        // with resendMessage() puts the message into the queue rather than on the ended stream.
        endStream();
        setI2PStreamID(0);
        OnlineState = USEROFFLINE;
        break;
    case TRYTOCONNECT:
        break;
    }
    if (changed)
        emit connectionStatusChanged();
}

void cUser::setOnlineState(ONLINESTATE newState)
{
    if (!isNotReachable(newState)) {
        if (isNotReachable(OnlineState))
            emit connectionOnline();
        // Runs on every reachable report, also a repeated one. OnlineState still holds the old
        // value here, which is why the flush tests ConnectionStatus and not isReachable().
        sendAllunsendedMessages();
    } else if (newState != OnlineState) {
        // A move from USEROFFLINE to USERINVISIBLE also signals, as the two states differ.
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

cUser::LineKind cUser::getHistoryLineKind(qint64 line) const
{
    const qint64 index = line - FirstHistoryLine;
    if (index < 0 || index >= HistoryKinds.size())
        return LineKind::Notice;
    return LineKind(HistoryKinds.at(index));
}

void cUser::setHistoryLimits(int maxLines, qint64 maxBytes)
{
    // Zero or a negative limit means the default, not an unlimited or empty history.
    MaxHistoryLines = maxLines > 0 ? maxLines : defaultOf(AppConfig::General::HistoryMaxLines);
    MaxHistoryBytes = maxBytes > 0 ? maxBytes : defaultOf(AppConfig::General::HistoryMaxBytes);
    trimHistory();
}

qint64 cUser::appendHistory(QString line, LineKind kind)
{
    // Counted before the move below leaves `line` without its text.
    HistoryBytes += bytesOf(line);
    ChatHistory.append(std::move(line));
    HistoryKinds.append(char(kind));
    trimHistory();
    return getHistoryEnd() - 1;
}

void cUser::trimHistory()
{
    qsizetype drop = 0;
    qint64 bytes = HistoryBytes;
    // The newest line stays, however long: it is at most one frame.
    while (ChatHistory.size() - drop > 1 &&
           (ChatHistory.size() - drop > MaxHistoryLines || bytes > MaxHistoryBytes)) {
        bytes -= bytesOf(ChatHistory.at(drop));
        ++drop;
    }
    if (drop == 0)
        return;
    // QList and QByteArray drop from the front without moving the rest.
    ChatHistory.remove(0, drop);
    HistoryKinds.remove(0, drop);
    HistoryBytes = bytes;
    FirstHistoryLine += drop;
    Receipts.dropLinesBefore(FirstHistoryLine);
}

void cUser::IncomingMessageFromSystem(QString Text)
{
    appendHistory(QStringLiteral("[System](") + now() + QStringLiteral("): ") + Text + QStringLiteral("<br>"),
                  LineKind::Notice);
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
    emit newIncomingMessageRecived();
}

void cUser::addTransferLine(const QString& text)
{
    // A file name comes from the peer: escaped, it cannot turn into markup in the history.
    appendHistory(QStringLiteral("[System](") + now() + QStringLiteral("): ") + text.toHtmlEscaped() +
                      QStringLiteral("<br>"),
                  LineKind::Notice);
    emit newMessageRecived();
}

void cUser::IncomingNewChatMessage(QString Message)
{
    appendHistory(Name + QStringLiteral("(") + now() + QStringLiteral("): ") + Message + QStringLiteral("<br>"),
                  LineKind::Received);
    // Set before the signals, because a slot that reads getChatHistory() clears it; set
    // afterwards, a line already read would count as unread.
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
    emit newIncomingMessageRecived();
    emit chatMessageRecived(Message);
}

void cUser::sendAllunsendedMessages()
{
    // With the send buffer full the queue waits for setReadyToSend(true).
    if (queue.isEmpty() || !ReadyToSend)
        return;
    // A send may end the stream at once (the bridge's socket fails under it): what is left
    // then waits for the next stream instead of going to none.
    const qint32 stream = I2PStream_ID;
    while (!queue.isEmpty() && !windowFull() && ConnectionStatus == ONLINE && I2PStream_ID == stream) {
        // Taken out before sending, since the signals raised by transmit() can reach code that
        // changes the queue.
        const QueuedMessage next = queue.takeFirst();
        // Remembered across calls. With 300 typed messages and an identity peer, the first flush
        // sends 256 and returns without a notice; receipts let the other 44 follow, and the notice
        // comes when the last has left.
        queueNoticeDue = queueNoticeDue || next.typed;
        if (!transmit(next.line, next.message, next.identity))
            addTooLongNotice();
    }
    // Copies sent again by themselves and messages held back by the window are no news.
    if (!queue.isEmpty() || !std::exchange(queueNoticeDue, false))
        return;
    appendHistory(QStringLiteral("[SYSTEM](") + now() + QStringLiteral("): All unsended Messages were sended<br><br>"),
                  LineKind::Notice);
    HaveNewUnreadMessages = true;
    emit newMessageRecived();
}

QStringList cUser::getUnsendedMessages() const
{
    QStringList texts;
    texts.reserve(queue.size());
    for (const QueuedMessage& m : queue)
        texts.append(m.message);
    return texts;
}

qint64 cUser::appendMine(const QString& Message)
{
    return appendHistory(QStringLiteral("Me(") + now() + QStringLiteral("): ") + Message + QStringLiteral("<br>"),
                         LineKind::Mine);
}

void cUser::sendChatMessage(QString Message)
{
    sendStoredMessage(Message, cReceiptTracker::newIdentity());
}

void cUser::sendStoredMessage(const QString& Message, const QByteArray& identity)
{
    // Tested before appendMine(), so a refused message leaves no "Me(" line and no state, just the
    // notice.
    if (!cProtocol::fitsIntoFrame(Message)) {
        addTooLongNotice();
    } else if (!ReadyToSend || !isReachable()) {
        queueMessage(Message, identity);
    } else if (!queue.isEmpty() || windowFull()) {
        // Behind what waits already: messages keep their order.
        queueAgain(appendMine(Message), Message, identity, false);
        sendAllunsendedMessages();
    } else {
        // appendMine() runs first because transmit() needs the line number to record the state
        // under.
        transmit(appendMine(Message), Message, identity);
    }
    emit newMessageRecived();
}

bool cUser::resendMessage(qint64 line)
{
    if (Receipts.state(line) != MessageState::NotConfirmed)
        return false;
    // The old identity goes out again with the text, so a peer that has the message already
    // recognises the copy.
    const QString message = Receipts.message(line);
    const QByteArray identity = Receipts.identity(line);
    Receipts.restartCopies(line);
    if (canSendNow() && queue.isEmpty())
        transmit(line, message, identity);
    else
        queueAgain(line, message, identity, true);
    return true;
}

void cUser::sendCopy(qint64 line)
{
    const QString message = Receipts.message(line);
    const QByteArray identity = Receipts.identity(line);
    if (canSendNow() && queue.isEmpty()) {
        transmit(line, message, identity);
        return;
    }
    // The line leaves "sent" before it joins the queue, where its line number puts it ahead of
    // newer messages.
    Receipts.queued(line, message, identity);
    queueInOrder({line});
}

bool cUser::windowFull() const
{
    // With 255 waiting there is room for one more, with 256 none. Peers without message identities
    // are never held back by this.
    return PeerFeatures.has(cPeerFeatures::MessageIdentities) && Receipts.waitingNumbers() >= MaxUnconfirmed;
}

bool cUser::canSendNow() const
{
    // Says nothing about the queue: a caller whose message could overtake waiting ones checks
    // queue.isEmpty() too.
    return ReadyToSend && isReachable() && !windowFull();
}

bool cUser::transmit(qint64 line, const QString& Message, QByteArray identity)
{
    // A queued message can outlive its history line. It is still sent, but the tracker must not
    // get a state for a line that trimming has passed.
    const bool kept = line >= FirstHistoryLine;
    if (PeerFeatures.has(cPeerFeatures::MessageIdentities)) {
        if (identity.isEmpty())
            identity = cReceiptTracker::newIdentity();
        if (!Protocol->sendIdentifiedChatMessage(I2PStream_ID, identity, Message)) {
            if (kept)
                Receipts.forget(line);
            return false;
        }
        if (kept)
            Receipts.sentIdentified(line, Message, identity);
        return true;
    }
    if (!kept)
        return Protocol->send(CHATMESSAGE, I2PStream_ID, Message);
    // Base protocol: the line goes to "sent" and its identity stays with it, though the peer never
    // saw it.
    if (!PeerFeatures.has(cPeerFeatures::Receipts)) {
        if (!Protocol->send(CHATMESSAGE, I2PStream_ID, Message)) {
            Receipts.forget(line);
            return false;
        }
        Receipts.sent(line, Message, identity);
        return true;
    }
    // nextNumber() just reads the number; sentNumbered() below records the line under it. The two
    // belong together, with no other numbered send between them.
    if (!Protocol->sendNumberedChatMessage(I2PStream_ID, Receipts.nextNumber(), Message)) {
        Receipts.forget(line);
        return false;
    }
    Receipts.sentNumbered(line, Message, identity);
    return true;
}

bool cUser::acceptMessageIdentity(const QByteArray& identity)
{
    const auto it = seenIdentities.find(identity);
    if (it != seenIdentities.end()) {
        // A copy moves its identity to the newest place. With A at serial 1 and B at 2, a copy of
        // A gives it 3, and B becomes the next to be dropped.
        seenOrder.remove(it.value());
        it.value() = ++seenSerial;
        seenOrder.insert(seenSerial, identity);
        return false;
    }
    if (seenIdentities.size() >= MaxSeenIdentities) {
        // The lowest serial is the oldest identity. Both containers lose it together, before the
        // insert, so neither exceeds 1024 entries.
        seenIdentities.remove(seenOrder.first());
        seenOrder.erase(seenOrder.begin());
    }
    seenIdentities.insert(identity, ++seenSerial);
    seenOrder.insert(seenSerial, identity);
    shownIdentity = identity;
    return true;
}

void cUser::identityReceiptRecived(const QByteArray& identity)
{
    const qint64 line = Receipts.identityReceiptRecived(identity);
    if (line < 0)
        return;
    // A late receipt: the copy waiting to go out again is not needed.
    queue.removeIf([&](const QueuedMessage& m) { return m.line == line && m.identity == identity; });
    // The receipt may have opened a place in a full window, so the held messages move on now.
    if (!queue.isEmpty() && canSendNow())
        sendAllunsendedMessages();
}

void cUser::peerFeaturesRecived(const QByteArray& answer)
{
    // The status test also drops an answer that comes after the stream ended, which would
    // otherwise leave features set with no stream.
    if (featuresAnswered || ConnectionStatus != ONLINE)
        return;
    featuresAnswered = true;
    PeerFeatures = cPeerFeatures::parse(answer);
}

void cUser::beginStream()
{
    // Comes before the ID is stored, because it resets featureStreamID to 0.
    forgetStream();
    featureStreamID = I2PStream_ID;
    Protocol->sendFeatureProbe(I2PStream_ID);
    // Last: a line shown "not confirmed" may be sent again at once, and that finds the new
    // stream ready.
    queueInOrder(Receipts.streamEnded());
}

void cUser::endStream()
{
    forgetStream();
    queueInOrder(Receipts.streamEnded());
}

// Until the peer answers the new probe, transmit() falls back to the base protocol. The seen
// identities are left alone on purpose of the protocol: a copy arriving on the next stream must
// still be recognised.
void cUser::forgetStream()
{
    PeerFeatures = cPeerFeatures();
    featureStreamID = 0;
    featuresAnswered = false;
    incomingNumber = 0;
    incomingIdentity.clear();
}

bool cUser::isReachable() const
{
    return ConnectionStatus == ONLINE && !isNotReachable(OnlineState);
}

void cUser::queueMessage(const QString& Message, const QByteArray& identity)
{
    // The notice once, when the queue starts: the mark beside each message says the rest.
    // A full send buffer only delays a message by moments, so it gets the mark alone.
    const bool typedBefore =
        std::any_of(queue.cbegin(), queue.cend(), [](const QueuedMessage& m) { return m.typed; });
    if (!typedBefore && !isReachable())
        appendHistory(QStringLiteral("[SYSTEM](") + now() +
                          QStringLiteral("): Sending the Message when the user come online<br>") +
                          (queueKeptTest && queueKeptTest()
                               ? QStringLiteral("It is kept in the history and also goes out after a restart<br>")
                               : QStringLiteral("When you close the client the Message is lost<br>")),
                      LineKind::Notice);
    queueAgain(appendMine(Message), Message, identity, true);
}

void cUser::queueAgain(qint64 line, const QString& Message, const QByteArray& identity, bool typed)
{
    // Queued before the tracker signals the new state, so a slot that reads getUnsendedMessages()
    // finds the message there.
    queue.append({Message, line, identity, typed});
    Receipts.queued(line, Message, identity);
}

void cUser::queueInOrder(const QList<qint64>& lines)
{
    for (const qint64 line : lines) {
        const auto at =
            std::find_if(queue.begin(), queue.end(), [line](const QueuedMessage& m) { return m.line > line; });
        queue.insert(at, {Receipts.message(line), line, Receipts.identity(line), false});
    }
}

void cUser::addTooLongNotice()
{
    appendHistory(QStringLiteral("[System](") + now() +
                      QStringLiteral("): The message is too long (more than 65535 bytes) and was not sent<br>"),
                  LineKind::Notice);
}
