/*
 * Turns stream bytes into calls on the core and its contacts, and their messages into frames. A
 * new stream passes through inputUnknown() until its first line shows a chat, a file offer or
 * something foreign; partial data is parked in the core meanwhile. After that, chat packets go to
 * inputKnown(), which takes any pending marker, then tries extensions, requests and contact
 * updates in that order, and sends a receipt last. Outgoing text passes through framed(), which
 * sets the length and refuses what does not fit. State for a stream lives in the core and in
 * cUser, so one object can serve them all.
 */
#include "cProtocol.h"

#include "base/AppConfig.h"
#include "base/UserInterface.h"
#include "core/cCore.h"
#include "filetransfer/ResumeIdentity.h"
#include "protocol/ProtocolConstants.h"
#include "protocol/ProtocolExtensions.h"
#include "protocol/cPacketManager.h"
#include "protocol/cUser.h"

namespace {
// Bytes of the tag that opens a packet body; the text, if there is one, starts right after it.
constexpr int TagSize = 4;

const char* commandTag(COMMANDS_TAGS TAG)
{
    switch (TAG) {
    case PING:
        return "1000";
    case GET_CLIENTVERSION:
        return "1001";
    case GET_CLIENTNAME:
        return "1002";
    case GET_USER_ONLINESTATUS:
        return "1003";
    }
    return nullptr;
}

// Offline and invisible share "0005", so a peer cannot tell them apart. A value outside the enum
// gives nullptr, which send() turns into false.
const char* messageTag(MESSAGES_TAGS TAG)
{
    switch (TAG) {
    case CHATMESSAGE:
        return "0003";
    case ANSWER_OF_PING:
        return "0000";
    case ANSWER_OF_GET_CLIENTVERSION:
        return "0001";
    case ANSWER_OF_GET_CLIENTNAME:
        return "0002";
    case USER_ONLINESTATUS_ONLINE:
        return "0004";
    case USER_ONLINESTATUS_OFFLINE:
    case USER_ONLINESTATUS_INVISIBLE:
        return "0005";
    case USER_ONLINESTATUS_WANTTOCHAT:
        return "0006";
    case USER_ONLINESTATUS_AWAY:
        return "0007";
    case USER_ONLINESTATUS_DONT_DISTURB:
        return "0008";
    }
    return nullptr;
}

// Peer texts end at the first zero byte.
QByteArray peerBytes(const QByteArray& bytes)
{
    const qsizetype end = bytes.indexOf('\0');
    return end < 0 ? bytes : bytes.left(end);
}

// ... and are Latin-1.
QString peerText(const QByteArray& bytes)
{
    return QString::fromLatin1(peerBytes(bytes));
}

// A message number as the peer wrote it: 1 to 10 decimal digits, not 0, fitting 32 bits.
quint32 messageNumber(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > 10)
        return 0;
    for (const char c : text)
        if (c < '0' || c > '9')
            return 0;
    bool ok = false;
    // Ten digits can still exceed 32 bits: "4294967295" is accepted, while "4294967296" makes
    // toUInt() fail and gives 0, the value for "no number".
    const quint32 number = text.toUInt(&ok);
    return ok ? number : 0;
}

bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

QString characterReference(char32_t codePoint)
{
    return QStringLiteral("&#x") + QString::number(uint(codePoint), 16).toUpper() + QLatin1Char(';');
}
} // namespace

cProtocol::cProtocol(cCore* Core)
    : Core(Core), ReceiptTimeout(AppConfig::readInt(Core->getAppDirectory(), AppConfig::General::ReceiptTimeout)),
      HistoryMaxLines(AppConfig::readInt(Core->getAppDirectory(), AppConfig::General::HistoryMaxLines)),
      HistoryMaxBytes(AppConfig::readInt(Core->getAppDirectory(), AppConfig::General::HistoryMaxBytes))
{
    // A zero or negative setting would let receipt waits run out at once, so the built-in default
    // replaces it.
    if (ReceiptTimeout <= 0)
        ReceiptTimeout = QByteArray(AppConfig::General::ReceiptTimeout.defaultValue).toInt();
    connect(this, &cProtocol::eventUserChanged, Core, &cCore::eventUserChanged);
}

// *tag is written only when the result is true; callers must not read it otherwise.
bool cProtocol::stateMessage(ONLINESTATE state, MESSAGES_TAGS* tag)
{
    switch (state) {
    case USERONLINE:
        *tag = USER_ONLINESTATUS_ONLINE;
        return true;
    case USEROFFLINE:
    case USERINVISIBLE:
        *tag = USER_ONLINESTATUS_OFFLINE;
        return true;
    case USERWANTTOCHAT:
        *tag = USER_ONLINESTATUS_WANTTOCHAT;
        return true;
    case USERAWAY:
        *tag = USER_ONLINESTATUS_AWAY;
        return true;
    case USERDONT_DISTURB:
        *tag = USER_ONLINESTATUS_DONT_DISTURB;
        return true;
    case USERTRYTOCONNECT:
        break;
    }
    return false;
}

QString cProtocol::wireText(const QString& Data)
{
    QString out;
    out.reserve(Data.size());
    for (int i = 0; i < Data.size(); ++i) {
        const QChar c = Data.at(i);
        if (c.unicode() <= 0xFF) {
            out.append(c);
        } else if (c.isHighSurrogate() && i + 1 < Data.size() && Data.at(i + 1).isLowSurrogate()) {
            // Both halves become one reference: D83D DE00 is U+1F600 and goes out as "&#x1F600;".
            // The extra step of i keeps the low half from being handled again as a lone one.
            out.append(characterReference(QChar::surrogateToUcs4(c, Data.at(i + 1))));
            ++i;
        } else if (c.isSurrogate()) {
            // A lone half of a pair is no character at all.
            out.append(characterReference(QChar::ReplacementCharacter));
        } else {
            out.append(characterReference(c.unicode()));
        }
    }
    return out;
}

// Measured after wireText(), because references lengthen the text. With a body limit of 65535,
// 65531 Latin-1 characters fit, but only 9361 letters such as U+042F, which take seven characters
// each.
bool cProtocol::fitsIntoFrame(const QString& Data)
{
    return TagSize + wireText(Data).size() <= cPacketManager::MaxBodyLength;
}

QByteArray cProtocol::fileOfferHeader(quint64 FileSize, const QString& FileName, bool utf8Name,
                                      const QByteArray& resumeWords)
{
    // An ASCII name has the same bytes in Latin-1 and UTF-8, so it needs no flag, and without
    // resume words the base header serves even a peer that reads UTF-8.
    if ((!utf8Name || isAscii(FileName)) && resumeWords.isEmpty())
        return (FILETRANSFER_IDENTIFICATION + QString::number(FileSize) + QLatin1Char('\n') + FileName).toLatin1();
    const bool utf8 = utf8Name && !isAscii(FileName);
    QByteArray line = "CHATSYSTEMFILETRANSFER\t" + FILETRANSFER_PROTOCOL_VERSION.toLatin1();
    if (utf8)
        line += QByteArray("\t") + ProtocolExtensions::Utf8FileNameFlag;
    // No separator is put before resumeWords: they must bring their own leading tab, since
    // identifyFileOffer() splits this line at tabs.
    return line + resumeWords + '\n' + QByteArray::number(FileSize) + '\n' +
           (utf8 ? FileName.toUtf8() : FileName.toLatin1());
}

QByteArray cProtocol::inputUnknown(qint32 ID, QByteArray Data)
{
    // Data of a stream that is already identified passes through unchanged, for the caller to
    // treat as packets.
    if (!Core->isUnknownID(ID))
        return Data;

    // What the stream sent so far: a first line may come in pieces.
    const QByteArray bytes = Core->takeFirstBytes(ID) + Data;
    const qsizetype lineEnd = bytes.indexOf('\n');
    // With no line feed yet, 255 bytes are kept for the next run and 256 are refused. The kept
    // bytes were taken out of the core above, so they must be put back here or the start of the
    // line would be lost.
    if (lineEnd < 0 && bytes.size() < MaxFirstLineLength) {
        Core->keepFirstBytes(ID, bytes);
        return QByteArray();
    }
    // Also refuses a long line that arrived whole: a line feed at index 255 is accepted, at 256 it
    // is not.
    if (lineEnd < 0 || lineEnd >= MaxFirstLineLength) {
        rejectForeignStream(ID);
        return QByteArray();
    }
    const QByteArray line = bytes.left(lineEnd);
    // The tab is part of the match, as a file offer's line also begins with "CHATSYSTEM" but goes
    // on with other letters.
    if (line.contains("CHATSYSTEM\t")) {
        // Checked before our identification is sent, so a blocked stranger gets no reply at all.
        if (dropBlockedStranger(ID))
            return QByteArray();
        const QString version = peerText(line.mid(line.indexOf('\t') + 1));
        // A stream the peer opened carries a negative ID; the opener has spoken first.
        if (ID < 0)
            newConnectionChat(ID);
        // Comes after newConnectionChat(), so that our identification line precedes any packet
        // sent once the stream is a chat.
        Core->addNewChatStream(ID, version);
        // The same read may already hold the first packets; they go back to the caller instead of
        // being dropped.
        return bytes.mid(lineEnd + 1);
    }
    if (line.contains("CHATSYSTEMFILETRANSFER\t")) {
        if (dropBlockedStranger(ID))
            return QByteArray();
        // Gets all the bytes, not just the first line, because the size and the name follow it.
        assembleFileOffer(ID, bytes);
        return QByteArray();
    }
    rejectForeignStream(ID);
    return QByteArray();
}

// Runs again with the whole header so far on each new piece, as inputUnknown() joins the kept
// bytes and finds the first line anew. It relies on that first line being complete.
void cProtocol::assembleFileOffer(qint32 ID, const QByteArray& Data)
{
    const qsizetype firstLineEnd = Data.indexOf('\n');
    const qsizetype sizeLineEnd = Data.indexOf('\n', firstLineEnd + 1);
    if (sizeLineEnd < 0 && Data.size() < MaxFileOfferHeaderLength) {
        Core->keepFirstBytes(ID, Data);
        return;
    }
    // The bound is reached and the size line has still not ended, so this cannot become a usable
    // offer.
    if (sizeLineEnd < 0) {
        rejectForeignStream(ID);
        return;
    }
    // A name ends at its first zero byte: nothing after it can change it.
    if (Data.indexOf('\0', sizeLineEnd + 1) >= 0 || Data.size() >= MaxFileOfferHeaderLength) {
        identifyFileOffer(ID, Data.left(MaxFileOfferHeaderLength));
        return;
    }
    // The header could be used now, but more of the name may follow. The bytes stay in the core
    // until another piece arrives or fileOfferComplete() takes them.
    Core->keepFirstBytes(ID, Data);
    Core->fileOfferMayGrow(ID);
}

void cProtocol::fileOfferComplete(qint32 ID)
{
    // The stream may have left the unidentified list during the quiet time; then there is nothing
    // left to identify.
    if (Core->isUnknownID(ID))
        identifyFileOffer(ID, Core->takeFirstBytes(ID));
}

void cProtocol::identifyFileOffer(qint32 ID, const QByteArray& Data)
{
    const qsizetype firstLineEnd = Data.indexOf('\n');
    const qsizetype secondLineEnd = firstLineEnd < 0 ? -1 : Data.indexOf('\n', firstLineEnd + 1);
    // Checked here too, since fileOfferComplete() passes on whatever the core had kept, which may
    // be empty or lack a line.
    if (secondLineEnd < 0) {
        rejectForeignStream(ID);
        return;
    }
    // The size is passed on as the peer's text; nothing here checks that it is a number.
    const QString size = peerText(Data.mid(firstLineEnd + 1, secondLineEnd - firstLineEnd - 1));
    // Words after the version in the first line are flags of ours; a base peer sends none.
    const QList<QByteArray> flags = Data.left(firstLineEnd).split('\t').mid(2);
    const QByteArray nameBytes = Data.mid(secondLineEnd + 1);
    const QString name = flags.contains(ProtocolExtensions::Utf8FileNameFlag)
                             ? QString::fromUtf8(peerBytes(nameBytes))
                             : peerText(nameBytes);
    // The core takes the stream off the unidentified list itself, once it knows whose it is.
    Core->addNewFileRecive(ID, name, size, ResumeIdentity::parse(flags));
}

bool cProtocol::dropBlockedStranger(qint32 ID)
{
    if (!Core->isBlockedStranger(ID))
        return false;
    Core->doStreamClose(ID);
    Core->removeUnknownID(ID);
    return true;
}

void cProtocol::rejectForeignStream(qint32 ID)
{
    // The page has to be sent while the stream is still open, hence before the close.
    Core->doStreamSend(ID, PLACEHOLDER_PAGE);
    Core->doStreamClose(ID);
    Core->removeUnknownID(ID);
}

// Markers are taken before anything can return for a held-back request or an extension, so they
// cannot stick to a later packet. The contact is looked up again before the receipt, and compared
// by pointer alone, because applying the message may have changed which contact the stream belongs
// to.
void cProtocol::inputKnown(qint32 ID, QByteArray Data)
{
    if (Data.size() < TagSize)
        return;
    const QByteArray tag = Data.left(TagSize);
    cUser* user = ID == 0 ? nullptr : Core->getUserByI2PStreamID(ID);
    // A message number or identity belongs to the packet right after it, whatever that is.
    const quint32 number = user ? user->takeIncomingMessageNumber() : 0;
    const QByteArray identity = user ? user->takeIncomingMessageIdentity() : QByteArray();
    if (isRequest(tag) && !canAnswer(ID))
        return;
    if (applyExtension(ID, user, tag, Data.mid(TagSize)))
        return;
    if (tag == "1000")
        send(ANSWER_OF_PING, ID, QString());
    else if (tag == "1001")
        send(ANSWER_OF_GET_CLIENTVERSION, ID, CLIENT_VERSION);
    else if (tag == "1002")
        send(ANSWER_OF_GET_CLIENTNAME, ID, CLIENT_NAME);
    else if (tag == "1003")
        answerOnlineStatus(ID);
    else if (tag == "0003" && !identity.isEmpty() && user && !user->acceptMessageIdentity(identity))
        ; // a copy of a message shown already: acknowledged again, not shown again
    else
        applyToContact(ID, tag, peerText(Data.mid(TagSize)));

    // Acknowledged once the message is in the history, on the stream it came on.
    if (tag != "0003" || !user || Core->getUserByI2PStreamID(ID) != user)
        return;
    // An identity takes precedence over a number. Repeated copies get here as well, so a sender
    // that missed the first receipt gets another and can stop resending.
    if (!identity.isEmpty())
        sendIdentityReceipt(ID, identity);
    else if (number != 0)
        sendMessageReceipt(ID, number);
}

// Returning true ends the packet's handling in inputKnown(). The probe is answered even on a
// stream without a contact; the other extensions need one and are swallowed without it.
bool cProtocol::applyExtension(qint32 ID, cUser* user, const QByteArray& tag, const QByteArray& text)
{
    using namespace ProtocolExtensions;
    if (tag == FeatureProbeTag) {
        sendFramed(FeatureAnswerTag, ID, cPeerFeatures::ownList());
        return true;
    }
    const bool extension = tag == FeatureAnswerTag || tag == MessageNumberTag || tag == MessageReceiptTag ||
                           tag == MessageIdentityTag || tag == IdentityReceiptTag;
    if (!extension || !user)
        return extension;
    const QByteArray bytes = peerBytes(text);
    if (tag == FeatureAnswerTag) {
        user->peerFeaturesRecived(bytes);
    } else if (tag == MessageNumberTag) {
        // A malformed number is stored as 0, which inputKnown() reads as unmarked: the message is
        // still shown, but no receipt goes out. A malformed identity becomes empty with the same
        // effect.
        user->setIncomingMessageNumber(messageNumber(bytes));
    } else if (tag == MessageReceiptTag) {
        if (const quint32 number = messageNumber(bytes))
            user->messageReceiptRecived(number);
    } else if (tag == MessageIdentityTag) {
        user->setIncomingMessageIdentity(messageIdentity(bytes));
    } else if (const QByteArray identity = messageIdentity(bytes); !identity.isEmpty()) {
        user->identityReceiptRecived(identity);
    }
    return true;
}

// These are the tags that make us send an answer. A new request must be added here too, or
// canAnswer() will not hold it back.
bool cProtocol::isRequest(const QByteArray& tag)
{
    return tag == "1000" || tag == "1001" || tag == "1002" || tag == "1003" ||
           tag == ProtocolExtensions::FeatureProbeTag;
}

bool cProtocol::canAnswer(qint32 ID) const
{
    // A peer that asks and never reads would otherwise pile our answers up without bound;
    // an answer to a request repeated while the last ones still wait tells it nothing new.
    const cUser* user = Core->getUserByI2PStreamID(ID);
    // A stream with no contact has no send state to ask, so its requests are answered.
    return !user || user->getReadyToSend();
}

void cProtocol::answerOnlineStatus(qint32 ID)
{
    MESSAGES_TAGS answer;
    if (stateMessage(Core->getOnlineStatus(), &answer)) {
        send(answer, ID, QString());
        return;
    }
    // A peer may ask again and again: its question is a box once, then a log line.
    const cUser* user = Core->getUserByI2PStreamID(ID);
    Core->log(QStringLiteral("<-- Stream %1: state asked while our own state is unknown -->\n").arg(ID));
    if (!user || !Core->allowPeerBox(user->getI2PDestination()))
        return;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cProtocol(inputKnown)");
    box.informativeText = QStringLiteral("Unknown USERSTATE");
    box.buttons = cUserInterface::Ok;
    box.defaultButton = cUserInterface::Ok;
    Core->getUserInterface().showMessage(box);
}

void cProtocol::applyToContact(qint32 ID, const QByteArray& tag, const QString& text)
{
    // Stream ID 0 means "no stream": it must not pick a contact that has none.
    cUser* user = ID == 0 ? nullptr : Core->getUserByI2PStreamID(ID);
    if (!user)
        return;

    // Reverse of messageTag() for states. "0005" reads as offline, as an invisible peer sends the
    // same tag.
    static const struct
    {
        const char* tag;
        ONLINESTATE state;
    } reportedStates[] = {
        {"0004", USERONLINE}, {"0005", USEROFFLINE}, {"0006", USERWANTTOCHAT},
        {"0007", USERAWAY},   {"0008", USERDONT_DISTURB},
    };

    if (tag == "0001") {
        user->setClientVersion(text);
    } else if (tag == "0002") {
        user->setClientName(text);
    } else if (tag == "0003") {
        user->IncomingNewChatMessage(text);
        emit eventUserChanged();
    } else {
        // A tag missing from the table changes nothing. This is also where a ping answer, "0000",
        // ends.
        for (const auto& reported : reportedStates) {
            if (tag == reported.tag) {
                user->setOnlineState(reported.state);
                emit eventUserChanged();
                return;
            }
        }
    }
}

bool cProtocol::send(MESSAGES_TAGS TAG, qint32 ID, QString Data)
{
    const char* tag = messageTag(TAG);
    return tag && sendFramed(tag, ID, Data);
}

// The length is four hex digits and counts the tag: "0003" with "Hi" gives "00060003Hi". After
// wireText() each character is one Latin-1 byte, so size() is the byte count. An empty result can
// only mean "too long", because a valid frame has at least the length and the tag.
QString cProtocol::framed(const char* tag, const QString& Data)
{
    const QString body = QLatin1String(tag) + wireText(Data);
    if (body.size() > cPacketManager::MaxBodyLength)
        return QString();
    return QString::number(body.size(), 16).rightJustified(4, QLatin1Char('0')) + body;
}

bool cProtocol::sendFramed(const char* tag, qint32 ID, const QString& Data)
{
    const QString packet = framed(tag, Data);
    if (packet.isEmpty())
        return false;
    Core->doStreamSend(ID, packet);
    return true;
}

void cProtocol::sendFeatureProbe(qint32 ID)
{
    sendFramed(ProtocolExtensions::FeatureProbeTag, ID, QString());
}

bool cProtocol::sendNumberedChatMessage(qint32 ID, quint32 Number, QString Message)
{
    // Framed before anything is sent, so a message that is too long leaves no marker behind to
    // attach itself to the next packet.
    const QString message = framed(messageTag(CHATMESSAGE), Message);
    if (message.isEmpty())
        return false;
    // One send, so nothing can come between the marker and its message.
    Core->doStreamSend(ID, framed(ProtocolExtensions::MessageNumberTag, QString::number(Number)) + message);
    return true;
}

void cProtocol::sendMessageReceipt(qint32 ID, quint32 Number)
{
    sendFramed(ProtocolExtensions::MessageReceiptTag, ID, QString::number(Number));
}

// Identity is not checked here. It must be one that messageIdentity() accepts, or a receiver using
// the same rule treats the message as unmarked and sends no identity receipt.
bool cProtocol::sendIdentifiedChatMessage(qint32 ID, const QByteArray& Identity, QString Message)
{
    const QString message = framed(messageTag(CHATMESSAGE), Message);
    if (message.isEmpty())
        return false;
    Core->doStreamSend(ID, framed(ProtocolExtensions::MessageIdentityTag, QString::fromLatin1(Identity)) + message);
    return true;
}

void cProtocol::sendIdentityReceipt(qint32 ID, const QByteArray& Identity)
{
    sendFramed(ProtocolExtensions::IdentityReceiptTag, ID, QString::fromLatin1(Identity));
}

// Accepts or refuses the text as a whole, never trimming it or changing case, because a receipt
// must repeat the identity byte for byte to match.
QByteArray cProtocol::messageIdentity(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > ProtocolExtensions::MaxIdentityLength)
        return QByteArray();
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return QByteArray();
    }
    return text;
}

void cProtocol::send(COMMANDS_TAGS TAG, qint32 ID)
{
    const char* tag = commandTag(TAG);
    // "0004" is the length of the body here, not the online tag: a ping goes out as "00041000".
    if (tag)
        Core->doStreamSend(ID, QStringLiteral("0004") + QLatin1String(tag));
}

void cProtocol::newConnectionChat(qint32 ID)
{
    Core->doStreamSend(ID, CHAT_IDENTIFICATION);
}
