/*
 * Connects the SAM transport with the contacts, the chats and the file transfers. The transport
 * reports events by stream ID, and the handlers pass them to a file transfer, to the protocol
 * while the stream is unidentified, or to the contact attached to it. A stream waits in unknownIDs
 * until its first line makes it a chat (addNewChatStream) or a file offer (addNewFileRecive).
 * Contacts are held in users and indexed by destination and stream ID, so these three have to
 * change together. Bridge and contact retries are left to the supervisor, which is told when the
 * session comes and goes.
 */
#include "core/cCore.h"

#include "base/AppConfig.h"
#include "base/UserInterface.h"
#include "core/UsersFileText.h"
#include "core/cConnectionSupervisor.h"
#include "core/cUserConnectThread.h"
#include "filetransfer/PartialFiles.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"
#include "protocol/cPacketManager.h"
#include "protocol/cProtocol.h"
#include "protocol/cUser.h"
#include "sam/SamTransportFactory.h"
#include "sam/cSamTransport.h"
#include "sam/cDebugMessageManager.h"
#include "sound/cSoundManager.h"

#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace SAM_Message_Types;

namespace {

const QString UsersFileName = QStringLiteral("/users.config");
const QString StrangerName = QStringLiteral("Unknown");
#ifdef Q_OS_WIN
const QString LineEnd = QStringLiteral("\r\n");
#else
const QString LineEnd = QStringLiteral("\n");
#endif

// I2P's Base64 alphabet. Anything else in a destination could add words or lines to the
// STREAM CONNECT command it ends up in.
bool isI2PBase64(const QString& text)
{
    // An empty text passes this loop; the length check in isUsableDestination() is what rules it
    // out.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                        u == '-' || u == '~';
        if (!ok)
            return false;
    }
    return true;
}

bool isDecimalDigits(const QString& text)
{
    // Stricter than toULongLong(), which would also take a leading sign or blanks, as in "+5" or "
    // 5". Overflow is not checked here and is left to the caller's conversion.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

cCore::cCore(const QString& appDirectory, cUserInterface& ui) : appDirectory(appDirectory), ui(ui)
{
    init(nullptr, nullptr);
}

cCore::cCore(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport, cSoundPlayer* soundPlayer)
    : appDirectory(appDirectory), ui(ui)
{
    init(transport, soundPlayer);
}

// Shared by both constructors. A null transport is replaced by one from createSamTransport(); one
// that is passed in belongs to the core from here on, as the destructor deletes it. The order
// matters: the signals are connected and the supervisor exists before doConnect(), and the
// contacts are loaded after soundManager and protocol, which registerUser() needs.
void cCore::init(cSamTransport* transport, cSoundPlayer* soundPlayer)
{
    ownDestination.clear();
    currentOnlineStatus = USERTRYTOCONNECT;

    clock.start();
    firstLineTimeoutMs = AppConfig::readInt(appDirectory, AppConfig::Security::FirstLineTimeout);
    // Zero or a negative timeout would make a stream overdue the moment it arrives, so the default
    // takes its place.
    if (firstLineTimeoutMs <= 0)
        firstLineTimeoutMs = QByteArray(AppConfig::Security::FirstLineTimeout.defaultValue).toInt();
    firstLineTimer = new QTimer(this);
    firstLineTimer->setSingleShot(true);
    connect(firstLineTimer, &QTimer::timeout, this, &cCore::closeSilentStreams);
    offerTimer = new QTimer(this);
    offerTimer->setSingleShot(true);
    connect(offerTimer, &QTimer::timeout, this, &cCore::completeQuietOffers);
    saveTimer = new QTimer(this);
    saveTimer->setSingleShot(true);
    connect(saveTimer, &QTimer::timeout, this, [this] {
        // With nothing pending the timer is left idle, and the next change is written at once.
        // saveUserList() clears savePending, so a direct save in the meantime also settles what
        // was waiting here.
        if (!savePending)
            return;
        saveUserList();
        saveTimer->start(SaveCoalesceMs);
    });

    connection = transport ? transport : createSamTransport(appDirectory, ui, this);
    // Before the first connect: the bridge may be found missing inside it.
    supervisor = new cConnectionSupervisor(*this, *connection, appDirectory);
    connect(supervisor, &cConnectionSupervisor::statusTextChanged, this, &cCore::eventStatusTextChanged);
    connectTransport();

    soundManager = new cSoundManager(appDirectory, soundPlayer);
    debugMessageManager = new cDebugMessageManager(connection, appDirectory);
    protocol = new cProtocol(this);
    blockUnknownUsers = AppConfig::readBool(appDirectory, AppConfig::Security::BlockAllUnknownUsers);
    loadUserList();
    // Files whose transfers were interrupted in an earlier run are not deleted unasked.
    PartialFiles::reportOld(appDirectory, ui);
    connection->doConnect();
}

void cCore::connectTransport()
{
    // Direct connections run a handler inside the transport's emit. Events are therefore handled
    // in the order they are emitted, and a call from here into the transport can re-enter these
    // handlers if the transport emits during it.
    const auto direct = Qt::DirectConnection;
    connect(connection, &cSamTransport::StreamClosedRecived, this, &cCore::StreamClosedRecived, direct);
    connect(connection, &cSamTransport::StreamStatusRecived, this, &cCore::StreamStatusRecived, direct);
    connect(connection, &cSamTransport::SessionStatusRecived, this, &cCore::SessionStatusRecived, direct);
    connect(connection, &cSamTransport::HelloReplayRecived, this, &cCore::HelloReplyRecived, direct);
    connect(connection, &cSamTransport::StreamConnectedRecived, this, &cCore::StreamConnectedRecived, direct);
    connect(connection, &cSamTransport::StreamReadyToSendRecived, this, &cCore::StreamReadyToSendRecived, direct);
    connect(connection, &cSamTransport::StreamSendRecived, this, &cCore::StreamSendRecived, direct);
    connect(connection, &cSamTransport::StreamDataRecived, this, &cCore::StreamDataRecived, direct);
    connect(connection, &cSamTransport::NamingReplyRecived, this, &cCore::NamingReplyRecived, direct);
    connect(connection, &cSamTransport::SendBufferEmpty, this, &cCore::SendBufferEmptyRecived, direct);
    connect(connection, &cSamTransport::BridgeLost, this, &cCore::bridgeLost, direct);
    connect(connection, &cSamTransport::StreamBytesWritten, this, &cCore::StreamBytesWrittenRecived, direct);
}

cCore::~cCore()
{
    supervisor->contactRetries()->stop();
    // Has to come before the contacts are deleted, because userListBytes() reads each of them.
    saveUserList();
    closeAllStreams();

    qDeleteAll(users);
    users.clear();
    usersByDestination.clear();
    usersByStream.clear();
    qDeleteAll(deletedUsers);
    deletedUsers.clear();
    qDeleteAll(packetManagers);
    packetManagers.clear();

    // Transfers still running outlive the core only as long as their windows do.
    const auto sends = fileSends;
    // Emptied before the loop, so a transfer that calls back into removeFileSend() while it is
    // being detached finds nothing there and is not detached a second time. The loop runs over the
    // copy.
    fileSends.clear();
    for (cFileTransferSend* t : sends)
        t->detachFromCore();
    const auto recives = fileRecives;
    fileRecives.clear();
    for (cFileTransferRecive* t : recives)
        t->detachFromCore();

    // The supervisor and the debug message manager were both given the transport, so they go
    // before it does.
    delete supervisor;
    delete debugMessageManager;
    delete protocol;
    delete connection;
    delete soundManager;
}

// ---------------------------------------------------------------- session

void cCore::SessionStatusRecived(RESULT result, QString Destination, QString Message)
{
    Q_UNUSED(Destination)
    if (result != OK) {
        // A refusal that arrives after the user went offline must not start the retry timer again.
        if (currentOnlineStatus != USEROFFLINE)
            supervisor->sessionRefused(Message);
        return;
    }
    sessionEverUp = true;
    // The state the user last chose takes effect again. While a lost session was being rebuilt,
    // setOnlineStatus() only stored it in chosenOnlineStatus.
    currentOnlineStatus = chosenOnlineStatus;
    emit eventOnlineStatusChanged();
    // "ME" is SAM's name for the session's own destination. The answer comes through
    // NamingReplyRecived(); before the first one ownDestination is empty, and addContact() cannot
    // tell our own address from another.
    connection->doNamingLookUP(QStringLiteral("ME"));
    supervisor->sessionCreated();
}

void cCore::HelloReplyRecived(RESULT result)
{
    if (result != OK || currentOnlineStatus == USEROFFLINE)
        return;
    supervisor->bridgeGreeted();
}

void cCore::NamingReplyRecived(RESULT result, QString Name, QString Value, QString Message)
{
    Q_UNUSED(Message)
    if (result != OK)
        return;
    // The question is asked again for each new session, so an unchanged answer must not raise the
    // event.
    if (Name == QLatin1String("ME") && Value != ownDestination) {
        ownDestination = Value;
        emit eventOwnDestinationChanged();
    }
}

void cCore::doNamingLookUP(QString Name)
{
    connection->doNamingLookUP(Name);
}

void cCore::MuteSound(bool t)
{
    soundManager->doMute(t);
}

qint64 cCore::pendingSendBytes() const
{
    return connection->pendingSendBytes();
}

qint64 cCore::pendingSendBytes(qint32 ID) const
{
    return connection->pendingSendBytes(ID);
}

bool cCore::streamsHaveOwnSockets() const
{
    return connection->streamsHaveOwnSockets();
}

// ---------------------------------------------------------------- contact registry

// users.config keeps a name on one line after a TAB: a line break would start an entry of its
// own (a contact nobody added) and a TAB would cut the name at the next load.
static QString oneLineName(QString name)
{
    for (QChar& c : name)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    return name;
}

bool cCore::addNewUser(QString Name, QString I2PDestination, qint32 I2PStream_ID)
{
    const AddResult result = addContact(Name, I2PDestination, I2PStream_ID);
    return result == AddResult::Added || result == AddResult::NamedStranger;
}

cCore::AddResult cCore::addContact(const QString& Name, const QString& I2PDestination)
{
    return addContact(Name, I2PDestination, 0);
}

// The checks run from the form of the destination to our own address to the contact list, and the
// result names the first one that applies. A listed contact is not added twice: if it still
// carries the stranger's name it gets the new one, otherwise nothing changes.
cCore::AddResult cCore::addContact(const QString& Name, const QString& I2PDestination, qint32 I2PStream_ID)
{
    if (!isUsableDestination(I2PDestination))
        return AddResult::Unusable;
    if (!ownDestination.isEmpty() && I2PDestination == ownDestination)
        return AddResult::OwnDestination;
    if (cUser* listed = getUserByI2PDestination(I2PDestination)) {
        if (listed->getName() != StrangerName)
            return AddResult::AlreadyListed;
        // Someone who wrote first: the user now knows who it is.
        listed->setName(oneLineName(Name));
        // Someone named "Unknown" again is still a stranger, so the entry that orders strangers by
        // age is dropped only for a real name.
        if (listed->getName() != StrangerName)
            strangerLastSeen.remove(listed);
        saveUserList();
        emit eventUserChanged();
        return AddResult::NamedStranger;
    }
    if (!registerUser(oneLineName(Name), I2PDestination, I2PStream_ID))
        return AddResult::Unusable; // not reached: the checks above are registerUser's
    // Tried like a contact that has just gone offline.
    supervisor->contactRetries()->restartWaits(I2PDestination);
    saveUserList();
    emit eventUserChanged();
    return AddResult::Added;
}

// Puts a contact into users and both indexes and wires its signals. It neither saves nor emits
// eventUserChanged, so loadUserList() can call it once per entry and save once at the end. False
// means the destination is unusable, our own or already listed; of two file entries with the same
// destination the first one wins.
bool cCore::registerUser(const QString& Name, const QString& I2PDestination, qint32 I2PStream_ID)
{
    if (!isUsableDestination(I2PDestination))
        return false;
    if (isDestinationInUse(I2PDestination))
        return false;

    auto* user = new cUser(protocol, Name, I2PDestination, I2PStream_ID);
    connect(user, &cUser::newIncomingMessageRecived, soundManager, &cSoundManager::event_NewChatMessage);
    connect(user, &cUser::connectionOnline, soundManager, &cSoundManager::event_User_go_Online);
    connect(user, &cUser::connectionOffline, soundManager, &cSoundManager::event_User_go_Offline);
    // The contact's stream ID changes outside this function, and this signal is what keeps
    // usersByStream in step with it.
    connect(user, &cUser::streamIDChanged, this, [this, user](qint32 oldID) { streamIDMoved(user, oldID); });
    connect(user, &cUser::connectionStatusChanged, this,
            [this, user] { supervisor->contactRetries()->contactStatusChanged(user); });
    // A message waits for the contact: worth a try now.
    connect(user, &cUser::messageStateChanged, this, [this, user](qint64, MessageState state) {
        if (state == MessageState::Queued)
            supervisor->contactRetries()->contactWanted(user->getI2PDestination());
    });
    users.append(user);
    usersByDestination.insert(I2PDestination, user);
    // 0 means "no stream" and is shared by all contacts without one, so it must not become a key.
    if (I2PStream_ID != 0)
        usersByStream.insert(I2PStream_ID, user);
    return true;
}

bool cCore::isUsableDestination(const QString& destination)
{
    // The length is tested first, so the character scan does not run on an overlong text from a
    // peer. 516 Base64 characters stand for 516 / 4 * 3 = 387 bytes.
    return destination.length() == 516 &&
           destination.right(4).compare(QLatin1String("AAAA"), Qt::CaseInsensitive) == 0 &&
           isI2PBase64(destination);
}

bool cCore::isNamedContact(const QString& destination) const
{
    // False for a destination that is not listed as well as for a listed stranger.
    const cUser* user = getUserByI2PDestination(destination);
    return user && user->getName() != StrangerName;
}

void cCore::streamIDMoved(cUser* user, qint32 oldID)
{
    // The old entry is removed only while it still points to this contact. If another contact has
    // been entered under the same ID since, that entry has to stay. A new ID of 0 leaves the
    // contact without an entry.
    const auto old = usersByStream.find(oldID);
    if (old != usersByStream.end() && old.value() == user)
        usersByStream.erase(old);
    if (const qint32 id = user->getI2PStreamID(); id != 0)
        usersByStream.insert(id, user);
}

bool cCore::deleteUserByI2PDestination(QString I2PDestination)
{
    cUser* user = getUserByI2PDestination(I2PDestination);
    if (!user)
        return false;
    const CONNECTIONSTATUS status = user->getConnectionStatus();
    if (status == ONLINE || status == TRYTOCONNECT) {
        const qint32 id = user->getI2PStreamID();
        doStreamClose(id);
        // Has to follow doStreamClose(), which takes the ID off unknownIDs: removePacketManager()
        // does nothing for an ID that is still listed there.
        removePacketManager(id);
    }
    users.removeOne(user);
    usersByDestination.remove(user->getI2PDestination());
    usersByStream.remove(user->getI2PStreamID());
    strangerLastSeen.remove(user);
    // The object is kept in deletedUsers until the core is destroyed, so pointers held elsewhere
    // stay valid. Cutting this signal keeps a later ID change from entering the deleted contact in
    // usersByStream again.
    disconnect(user, &cUser::streamIDChanged, this, nullptr);
    deletedUsers.append(user);
    saveUserList();
    emit eventUserChanged();
    return true;
}

bool cCore::renameuserByI2PDestination(QString Destination, QString newNickname)
{
    cUser* user = getUserByI2PDestination(Destination);
    if (!user)
        return false;
    const QString name = oneLineName(newNickname);
    // Renaming to the present name counts as success, without a write or an event. The comparison
    // uses the cleaned name, so "A", TAB, "B" equals an existing "A B".
    if (name == user->getName())
        return true;
    user->setName(name);
    // At once: a session that ends by a signal or a crash must not take the new name along.
    saveUserList();
    emit eventUserChanged();
    return true;
}

cUser* cCore::getUserByI2PDestination(const QString& Destination) const
{
    return usersByDestination.value(Destination, nullptr);
}

cUser* cCore::getUserByI2PStreamID(qint32 ID) const
{
    // 0 is "no stream": a contact never connected must not answer for a reply that carries
    // no readable ID.
    if (ID == 0)
        return nullptr;
    // The index is only a shortcut: its answer counts when the contact still carries this ID,
    // otherwise the list below decides.
    cUser* user = usersByStream.value(ID, nullptr);
    if (user && user->getI2PStreamID() == ID)
        return user;
    // Two contacts on one ID (never on a sound bridge): the first in list order answers.
    for (cUser* candidate : users)
        if (candidate->getI2PStreamID() == ID)
            return candidate;
    return nullptr;
}

bool cCore::isDestinationInUse(const QString& Destination) const
{
    return Destination == ownDestination || getUserByI2PDestination(Destination) != nullptr;
}

void cCore::saveUserList()
{
    // Written to a temporary file and renamed over the old one, so a crash or a full disk
    // never leaves a truncated contact list behind. Where the directory is read-only but the
    // file is not, the file is overwritten in place instead.
    savePending = false;
    QSaveFile file(appDirectory + UsersFileName);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        reportSaveFailure(file.errorString());
        return;
    }
    // The contact list is nobody else's business; a replaced file keeps this mode.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // While the temporary file is in use, QSaveFile remembers a failed write and commit() returns
    // false, so the result is not checked here and the old file stays in place.
    file.write(userListBytes());
    if (!file.commit()) {
        reportSaveFailure(file.errorString());
        return;
    }
    saveFailureReported = false;
}

void cCore::saveUserListSoon()
{
    // The first change is written at once, and further ones within SaveCoalesceMs only set
    // savePending and go out together at the timeout. Ten changes inside one interval cost two
    // writes, not ten.
    if (saveTimer->isActive()) {
        savePending = true;
        return;
    }
    saveUserList();
    saveTimer->start(SaveCoalesceMs);
}

QByteArray cCore::userListBytes()
{
    QString text;
    for (const cUser* user : std::as_const(users))
        text += QStringLiteral("Nick:\t") + user->getName() + LineEnd + QStringLiteral("I2PDest:\t") +
                user->getI2PDestination() + LineEnd;
    // Not a plain read: encode() may switch usersFileEncoding to UTF-8 when a name does not fit
    // the old encoding, and later saves then stay with UTF-8.
    return UsersFileText::encode(text, usersFileEncoding);
}

void cCore::reportSaveFailure(const QString& reason)
{
    // While saving keeps failing the user sees one box, not one per attempt. A successful save
    // resets the flag, so the next failure is shown again.
    if (saveFailureReported)
        return;
    saveFailureReported = true;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.text = QStringLiteral("cCore(saveUserList)");
    box.informativeText = QStringLiteral("The contact list could not be saved to\n") + appDirectory +
                          UsersFileName + QStringLiteral("\n") + reason +
                          QStringLiteral("\nThe contacts stay in memory; the next change tries again.");
    ui.showMessage(box);
}

void cCore::loadUserList()
{
    QFile file(appDirectory + UsersFileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();

    UsersFileText::Decoded decoded = UsersFileText::decode(bytes, UsersFileText::localeEncoding());
    usersFileEncoding = decoded.encoding;
    QString content = decoded.text;
    content.remove(QLatin1Char('\r')); // text mode: any platform's line ends
    qsizetype start = 0;
    while (start < content.size() && content.at(start).isSpace())
        ++start;
    const QStringList lines = content.mid(start).split(QLatin1Char('\n'));

    bool accepted = false;
    QString pendingName;
    for (const QString& line : lines) {
        // Only the second field is used: "Nick:", TAB, "A", TAB, "B" gives the name "A".
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2)
            continue; // no TAB, no value: not an entry line
        if (fields.at(0) == QLatin1String("Nick:")) {
            pendingName = fields.at(1);
        } else if (fields.at(0) == QLatin1String("I2PDest:")) {
            // The name counts for the next destination line only. It is cleared even when the
            // entry is rejected, so a later entry without a "Nick:" line gets an empty name and
            // not someone else's. The |= keeps accepted true once a single entry was taken.
            accepted |= registerUser(pendingName, fields.at(1), 0);
            pendingName.clear();
        }
    }
    // A file without any accepted entry is left as it was; otherwise it holds exactly the
    // accepted contacts, so dropped entries and stray lines go.
    if (!accepted)
        return;
    // A file from before strangers were bounded may hold thousands of them; the last ones in
    // the file came last.
    const int strangers = unknownContactCount();
    if (strangers > MaxUnknownContacts) {
        int forgotten = 0;
        // Runs over a copy because forgetStranger() removes from users. Entries were registered in
        // file order, so the front holds the oldest: with three strangers above the limit, the
        // first three in the file go.
        for (cUser* user : QList<cUser*>(users)) {
            if (forgotten == strangers - MaxUnknownContacts)
                break;
            if (user->getName() == StrangerName) {
                forgetStranger(user);
                ++forgotten;
            }
        }
        log(QStringLiteral("<-- users.config held %1 contacts named \"Unknown\"; the %2 oldest were forgotten -->\n")
                .arg(strangers)
                .arg(forgotten));
    }
    // Compared byte for byte, so a file that already has the form a save would give it is not
    // rewritten at start-up.
    if (userListBytes() != bytes)
        saveUserList();
    emit eventUserChanged();
}

// ---------------------------------------------------------------- stream operations

qint32 cCore::doStreamConnect(QString Destination)
{
    // Our own attempt is listed as unidentified too, together with its destination. Status replies
    // carry only the ID, and addNewChatStream() later reads from this entry which contact the
    // stream belongs to.
    const qint32 id = connection->doStreamConnect(Destination);
    unknownIDs.add(id, Destination);
    return id;
}

void cCore::doStreamSend(qint32 ID, QByteArray Data)
{
    connection->doStreamSend(ID, Data);
}

void cCore::doStreamSend(qint32 ID, QString Data)
{
    connection->doStreamSend(ID, Data);
}

void cCore::doStreamClose(qint32 ID)
{
    // Ends a file transfer on this stream as well and takes it off its list before the transport
    // closes the stream. closeStream() skips this step and suits streams without a transfer, or
    // callers that deal with the transfer themselves.
    dropFileSend(ID);
    dropFileRecive(ID);
    closeStream(ID);
}

void cCore::closeStream(qint32 ID)
{
    // A transport reports nothing back for a stream we close ourselves, so nothing else
    // would ever take it off the list (and the reconnect timer skips a contact whose connect
    // is listed there).
    removeUnknownID(ID);
    connection->doStreamClose(ID);
}

void cCore::log(const QString& line)
{
    debugMessageManager->addMessage(line);
}

void cCore::dropFileSend(qint32 ID)
{
    if (cFileTransferSend* t = fileSendByID(ID)) {
        fileSends.removeOne(t);
        t->detachFromCore();
    }
}

void cCore::dropFileRecive(qint32 ID)
{
    if (cFileTransferRecive* t = fileReciveByID(ID)) {
        // Has to be off the list before askNextOffer() searches it, or the offer just dropped
        // could be asked about. The destination is read after detachFromCore(), so detaching must
        // not delete the object at once.
        fileRecives.removeOne(t);
        t->detachFromCore();
        askNextOffer(t->getDestination());
    }
}

cFileTransferSend* cCore::fileSendByID(qint32 ID) const
{
    // 0 is no stream: an interrupted transfer waits on none.
    if (ID == 0)
        return nullptr;
    for (cFileTransferSend* t : fileSends)
        if (t->getStreamID() == ID)
            return t;
    return nullptr;
}

cFileTransferRecive* cCore::fileReciveByID(qint32 ID) const
{
    if (ID == 0)
        return nullptr;
    for (cFileTransferRecive* t : fileRecives)
        if (t->getStreamID() == ID)
            return t;
    return nullptr;
}

cPacketManager* cCore::packetManagerByID(qint32 ID) const
{
    for (cPacketManager* pm : packetManagers)
        if (pm->getID() == ID)
            return pm;
    return nullptr;
}

bool cCore::isBlockedStranger(qint32 ID) const
{
    if (!blockUnknownUsers)
        return false;
    // An ID that is not listed has no destination to look up, so with blocking switched on it
    // counts as blocked. With blocking off, the answer is false for any ID.
    if (!unknownIDs.contains(ID))
        return true;
    return !usersByDestination.contains(unknownIDs.destination(ID));
}

bool cCore::isUnknownID(qint32 ID) const
{
    return unknownIDs.contains(ID);
}

bool cCore::removeUnknownID(qint32 ID)
{
    // openAttempts holds only unidentified streams, so an ID leaves it together with unknownIDs.
    // The contact retries are told only when the ID was really listed, so a second call for the
    // same ID does not report the end twice.
    openAttempts.remove(ID);
    if (!unknownIDs.remove(ID))
        return false;
    supervisor->contactRetries()->connectEnded();
    return true;
}

void cCore::removePacketManager(qint32 ID)
{
    if (isUnknownID(ID))
        return;
    if (cPacketManager* pm = packetManagerByID(ID)) {
        packetManagers.removeOne(pm);
        // Deleted from the event loop, because this can run inside the packet manager's own
        // signal: streamBroken leads through chatStreamBroken() and chatStreamClosed() to this
        // line.
        pm->deleteLater();
    }
}

// ---------------------------------------------------------------- stream events

void cCore::StreamConnectedRecived(QString Destinaton, qint32 ID)
{
    if (!isUsableDestination(Destinaton)) {
        // Such a peer could never be a contact, and nothing would ever close its stream.
        refuseStream(ID, QStringLiteral("the peer's destination (%1 characters) cannot be a contact, only one of "
                                        "516 ending in \"AAAA\" can")
                             .arg(Destinaton.size()));
        return;
    }
    if (blockUnknownUsers && !usersByDestination.contains(Destinaton)) {
        // Nothing a blocked stranger sends is ever read: no need to wait for it.
        refuseStream(ID, QStringLiteral("not a contact, and unknown users are blocked"));
        return;
    }
    if (unknownIDs.incomingFrom(Destinaton) >= MaxWaitingStreamsPerPeer) {
        refuseStream(ID, QStringLiteral("%1 streams of this peer already wait for their first line")
                             .arg(MaxWaitingStreamsPerPeer));
        return;
    }
    // The limit for all peers together spares named contacts, so strangers who take up every place
    // cannot shut one out. The limit per peer above holds for contacts too.
    if (unknownIDs.incoming() >= MaxUnidentifiedStreams && !isNamedContact(Destinaton)) {
        refuseStream(ID, QStringLiteral("%1 streams already wait for their first line").arg(MaxUnidentifiedStreams));
        return;
    }
    // Entered with its arrival time, from which closeSilentStreams() works out when the first line
    // is overdue.
    unknownIDs.add(ID, Destinaton, clock.elapsed());
    scheduleFirstLineCheck();
    // The peer is there: its back-off starts over.
    if (usersByDestination.contains(Destinaton))
        supervisor->contactRetries()->restartWaits(Destinaton);
}

void cCore::refuseStream(qint32 ID, const QString& why)
{
    log(QStringLiteral("<-- Stream %1: %2; closed -->\n").arg(ID).arg(why));
    // Goes straight to the transport: the refused stream has not been entered in unknownIDs, so
    // closeStream() would have nothing to take off.
    connection->doStreamClose(ID);
}

void cCore::scheduleFirstLineCheck()
{
    qint64 oldest = 0;
    if (!unknownIDs.oldestIncoming(&oldest)) {
        firstLineTimer->stop();
        return;
    }
    // Streams are listed in the order they came: a running check is due no later.
    if (firstLineTimer->isActive())
        return;
    // Due when the oldest stream reaches its timeout. If it arrived at 5000 ms, the timeout is
    // 30000 ms and the clock shows 12000, the wait is 23000 ms. An overdue stream gives 0 and is
    // handled on the next pass of the event loop.
    firstLineTimer->start(int(std::max<qint64>(0, oldest + firstLineTimeoutMs - clock.elapsed())));
}

void cCore::closeSilentStreams()
{
    const QList<qint32> late = unknownIDs.incomingArrivedBy(clock.elapsed() - firstLineTimeoutMs);
    for (const qint32 id : late) {
        // The list was taken before the loop, and closing an earlier stream may already have
        // removed this one.
        if (!unknownIDs.contains(id))
            continue;
        log(QStringLiteral("<-- Stream %1: no first line within %2 s; closed -->\n").arg(id).arg(firstLineTimeoutMs / 1000.0));
        closeStream(id);
    }
    scheduleFirstLineCheck();
}

QByteArray cCore::takeFirstBytes(qint32 ID)
{
    // Handing the bytes out also empties the store, so they are not processed twice. A caller that
    // still needs them puts them back with keepFirstBytes().
    const QByteArray bytes = unknownIDs.firstBytes(ID);
    unknownIDs.setFirstBytes(ID, QByteArray());
    return bytes;
}

void cCore::keepFirstBytes(qint32 ID, const QByteArray& bytes)
{
    unknownIDs.setFirstBytes(ID, bytes);
}

void cCore::fileOfferMayGrow(qint32 ID)
{
    // The limit is tested only when the offer has no deadline yet. Later calls for the same offer
    // just move its deadline.
    if (!unknownIDs.isOfferDue(ID)) {
        // The offers of a peer still being read count like those already asked about: a peer
        // that piles up more is told no at once, before it waits for anything.
        const QString from = unknownIDs.destination(ID);
        const int waiting = unansweredOffersFrom(from) + unknownIDs.offersFrom(from);
        if (waiting > MaxWaitingOffersPerPeer) {
            refuseOffer(ID, waiting);
            return;
        }
    }
    // Each call moves the deadline FileOfferQuietMs ahead, so the offer counts as complete only
    // after nothing more has come for that long.
    unknownIDs.setOfferDue(ID, clock.elapsed() + cProtocol::FileOfferQuietMs);
    qint64 due = 0;
    // One timer serves all offers and is set to the earliest deadline. A start() while it is
    // running replaces the previous wait.
    if (unknownIDs.nextOfferDue(&due))
        offerTimer->start(int(std::max<qint64>(0, due - clock.elapsed())));
}

void cCore::completeQuietOffers()
{
    const QList<qint32> due = unknownIDs.offersDueBy(clock.elapsed());
    for (const qint32 id : due) {
        // An earlier one may have asked the user, or closed streams.
        if (!unknownIDs.contains(id))
            continue;
        // The deadline is cleared before the offer is handled, so the same offer is not found due
        // again if the handling leads back here or when the next deadline is looked up below.
        unknownIDs.setOfferDue(id, 0);
        protocol->fileOfferComplete(id);
    }
    qint64 next = 0;
    if (unknownIDs.nextOfferDue(&next))
        offerTimer->start(int(std::max<qint64>(0, next - clock.elapsed())));
}

void cCore::StreamStatusRecived(RESULT result, qint32 ID, QString Message)
{
    // A status goes to the first owner found: a file being sent, a file being received, an
    // unidentified stream, then a contact. A transfer hears of the failure first, and only then is
    // its stream closed and the transfer dropped.
    if (cFileTransferSend* t = fileSendByID(ID)) {
        t->StreamStatusRecived(result);
        if (result != OK) {
            closeStream(ID);
            dropFileSend(ID);
        }
        return;
    }
    if (cFileTransferRecive* t = fileReciveByID(ID)) {
        t->StreamStatusRecived(result);
        if (result != OK) {
            closeStream(ID);
            dropFileRecive(ID);
        }
        return;
    }
    if (isUnknownID(ID)) {
        if (result == OK) {
            // In SAM a positive ID marks a stream this side opened. addNewChatStream() uses this
            // record when both sides have connected at the same moment.
            if (ID > 0)
                openAttempts.insert(ID);
            protocol->newConnectionChat(ID);
            return;
        }
        // A failed attempt has to leave unknownIDs before the contact is handled, because
        // removePacketManager() below skips IDs that are still listed.
        removeUnknownID(ID);
    }

    cUser* user = getUserByI2PStreamID(ID);
    if (!user)
        return;

    CONNECTIONSTATUS newStatus;
    switch (result) {
    case OK:
        user->setI2PStreamID(ID);
        newStatus = ONLINE;
        break;
    case CANT_REACH_PEER:
    case TIMEOUT:
        // The chat gets a message only if the contact was shown as reachable. A failed try at
        // someone who is offline is routine and would otherwise add a line with every retry.
        if (user->getOnlineState() != USEROFFLINE && user->getOnlineState() != USERTRYTOCONNECT) {
            user->IncomingMessageFromSystem(QStringLiteral("The Connection is broken: ") + Message +
                                            QStringLiteral("\nConnection closed"));
            closeStream(ID);
        }
        removePacketManager(ID);
        newStatus = OFFLINE;
        break;
    case INVALID_KEY:
        user->IncomingMessageFromSystem(QStringLiteral("Invalid User - Destination: please delete the user\n"));
        if (user->getConnectionStatus() == ONLINE)
            closeStream(ID);
        removePacketManager(ID);
        // Unlike OFFLINE, ERROR lasts: addNewChatStream() closes even a stream the peer opens
        // itself while the contact is in this state.
        newStatus = ERROR;
        break;
    case I2P_ERROR:
        user->IncomingMessageFromSystem(QStringLiteral("I2P_Error: ") + Message);
        if (user->getConnectionStatus() == ONLINE)
            closeStream(ID);
        removePacketManager(ID);
        newStatus = ERROR;
        break;
    default:
        emit eventUserChanged();
        return;
    }
    if (newStatus == ONLINE)
        user->setConnectionStatus(ONLINE);
    else
        streamEnded(user, newStatus);
    emit eventUserChanged();
}

void cCore::StreamDataRecived(qint32 ID, QString Size, QByteArray Data)
{
    Q_UNUSED(Size)
    if (Data.isEmpty())
        return;
    // Transfers are looked up first, because their streams carry file data that must not reach the
    // chat protocol.
    if (cFileTransferRecive* t = fileReciveByID(ID)) {
        t->StreamDataRecived(Data);
        return;
    }
    if (cFileTransferSend* t = fileSendByID(ID)) {
        t->StreamDataRecived(Data);
        return;
    }
    if (isUnknownID(ID)) {
        // Returns what follows the first line in the same block. If that line opened a chat, a
        // packet manager exists by now and gets the rest; without one the rest is dropped.
        const QByteArray rest = protocol->inputUnknown(ID, Data);
        if (!rest.isEmpty())
            if (cPacketManager* pm = packetManagerByID(ID))
                pm->addData(rest);
        return;
    }
    if (cPacketManager* pm = packetManagerByID(ID))
        pm->addData(Data);
}

void cCore::addNewChatStream(qint32 ID, QString ProtocolVersion)
{
    // Read before removeUnknownID(), which deletes the entry that holds it. From here on the
    // stream is no longer watched for a missing first line, so each path below has to attach it or
    // close it, unless it is already the contact's stream.
    const QString destination = unknownIDs.destination(ID);
    removeUnknownID(ID);

    if (!isDestinationInUse(destination)) {
        // Room is made before the newcomer is registered, so the newcomer cannot be the one that
        // is forgotten.
        if (!makeRoomForStranger()) {
            log(QStringLiteral("<-- Stream %1: %2 strangers are kept and all are in use; closed -->\n")
                    .arg(ID)
                    .arg(MaxUnknownContacts));
            closeStream(ID);
            emit eventUserChanged();
            return;
        }
        if (registerUser(StrangerName, destination, ID))
            saveUserListSoon();
    }

    cUser* user = getUserByI2PDestination(destination);
    if (!user) {
        // Our own destination: nothing to attach it to, and nothing else would close it.
        log(QStringLiteral("<-- Stream %1: a chat stream from our own destination; closed -->\n").arg(ID));
        closeStream(ID);
    } else {
        bool attach = false;
        switch (user->getConnectionStatus()) {
        case OFFLINE:
            user->setProtocolVersion(ProtocolVersion);
            attach = true;
            break;
        case ONLINE:
            // The contact is online already: a second stream is closed and the first one stays.
            // The same ID again is left alone.
            if (ID != user->getI2PStreamID())
                closeStream(ID);
            break;
        case TRYTOCONNECT:
            if (ID != user->getI2PStreamID()) {
                // Both sides opened a stream at once (after a router restart both try at once)
                // and each sent its first line on its own: if each closed its own, neither
                // stream would be left. The one the lower destination opened stays, on both
                // sides; a peer that always yields keeps it as well.
                if (openAttempts.contains(user->getI2PStreamID()) && !ownDestination.isEmpty() &&
                    ownDestination < destination) {
                    // An example: our destination starts with "B" and the peer's with "C". Here
                    // "B" < "C" holds and the peer's stream is closed; on the peer's side "C" <
                    // "B" fails, so it gives up its own attempt and both keep ours. An attempt of
                    // ours that is not open yet does not win.
                    closeStream(ID);
                    break;
                }
                // Otherwise our own pending attempt yields to the peer's stream.
                closeStream(user->getI2PStreamID());
            }
            user->setProtocolVersion(ProtocolVersion);
            attach = true;
            break;
        case ERROR:
            // Kept in error for the run: the stream would stay open, attached to nothing.
            log(QStringLiteral("<-- Stream %1: the contact is in error for this run; closed -->\n").arg(ID));
            closeStream(ID);
            break;
        }
        if (attach) {
            // The ID is set before the status, so whatever reacts to ONLINE finds the contact on
            // the right stream. The packet manager comes last and takes the bytes that follow the
            // first line.
            user->setI2PStreamID(ID);
            user->setConnectionStatus(ONLINE);
            strangerSeen(user);
            // The lambda copies the destination, because it is called long after this function has
            // returned.
            auto* pm = new cPacketManager(ID, ui, [this, destination] { return allowPeerBox(destination); });
            connect(pm, &cPacketManager::aPacketIsComplead, protocol, &cProtocol::inputKnown);
            connect(pm, &cPacketManager::streamBroken, this, [this](qint32 brokenID, const QByteArray& lengthField) {
                log(QStringLiteral("<-- Stream %1: the length field %2 (hex) is no number; closed -->\n")
                        .arg(brokenID)
                        .arg(QString::fromLatin1(lengthField.toHex())));
                chatStreamBroken(brokenID);
            });
            packetManagers.append(pm);
        }
    }
    emit eventUserChanged();
}

bool cCore::allowPeerBox(const QString& destination)
{
    // One box per destination and at most MaxPeersWithErrorBox destinations in total, which bounds
    // both the boxes and the set. A true answer uses up the peer's permission, so ask only when a
    // box will follow.
    if (peersShownABox.contains(destination) || peersShownABox.size() >= MaxPeersWithErrorBox)
        return false;
    peersShownABox.insert(destination);
    return true;
}

int cCore::unknownContactCount() const
{
    return int(std::count_if(users.cbegin(), users.cend(), [](const cUser* u) { return u->getName() == StrangerName; }));
}

void cCore::strangerSeen(const cUser* user)
{
    // A rising counter gives the order without a clock: a higher number means seen later. Named
    // contacts are not entered.
    if (user->getName() == StrangerName)
        strangerLastSeen.insert(user, ++strangerSerial);
}

bool cCore::isForgettable(const cUser* user) const
{
    // Never one the user named, talks to or reads, or whose stream or file is under way: what
    // goes is an address that once opened a chat, nothing the user would miss.
    if (user->getName() != StrangerName || user->getConnectionStatus() == ONLINE ||
        user->getHaveAllreadyOneChatWindow() || user->getHaveNewUnreadMessages() ||
        !user->getUnsendedMessages().isEmpty())
        return false;
    // Files are matched by destination, not by stream, so an interrupted transfer that waits on no
    // stream protects its contact too.
    const QString destination = user->getI2PDestination();
    for (const cFileTransferRecive* t : fileRecives)
        if (t->getDestination() == destination)
            return false;
    for (const cFileTransferSend* t : fileSends)
        if (t->getDestination() == destination)
            return false;
    return true;
}

bool cCore::makeRoomForStranger()
{
    // Each pass forgets one stranger, so the loop ends below the limit or when nobody can go. In
    // the second case the answer is false and addNewChatStream() closes the new stream.
    while (unknownContactCount() >= MaxUnknownContacts) {
        cUser* oldest = nullptr;
        quint64 oldestSeen = 0;
        for (cUser* user : std::as_const(users)) {
            if (!isForgettable(user))
                continue;
            // A stranger loaded from the file and not seen since counts as 0 and goes first. With
            // 7, 3 and no entry, the order is the one without an entry, then 3, then 7. On equal
            // values the first in the list goes.
            const quint64 seen = strangerLastSeen.value(user, 0);
            if (!oldest || seen < oldestSeen) {
                oldest = user;
                oldestSeen = seen;
            }
        }
        if (!oldest)
            return false;
        log(QStringLiteral("<-- Forgot the stranger %1...: %2 strangers are kept at most -->\n")
                .arg(oldest->getI2PDestination().left(16))
                .arg(MaxUnknownContacts));
        forgetStranger(oldest);
        saveUserListSoon();
    }
    return true;
}

void cCore::forgetStranger(cUser* user)
{
    // An attempt of ours may be pending (the reconnect timer retries every contact).
    if (user->getConnectionStatus() == TRYTOCONNECT)
        closeStream(user->getI2PStreamID());
    // Taken off the list and both indexes before the deferred deletion, so no lookup can return a
    // contact that is about to go.
    users.removeOne(user);
    usersByDestination.remove(user->getI2PDestination());
    usersByStream.remove(user->getI2PStreamID());
    strangerLastSeen.remove(user);
    disconnect(user, nullptr, this, nullptr);
    // No window shows it (isForgettable), and the main window finds contacts by destination;
    // a handler further up the stack may still hold it, so it goes from the event loop, or
    // with the core.
    user->setParent(this);
    user->deleteLater();
}

void cCore::addNewFileRecive(qint32 ID, QString FileName, QString FileSize, const ResumeIdentity& resume)
{
    // Read before the entry is removed on the next line; the offer itself does not name its
    // sender.
    const QString from = unknownIDs.destination(ID);
    removeUnknownID(ID);
    if (resume.isPresent() && continueFileRecive(ID, from, FileSize, resume))
        return;

    // Two checks share the work: the digits test rejects signs and blanks, and the conversion
    // rejects overflow. 18446744073709551616, which is 2 to the power of 64, passes the first and
    // fails the second.
    bool ok = isDecimalDigits(FileSize);
    const quint64 size = ok ? FileSize.toULongLong(&ok) : 0;
    if (ok) {
        // Counted before this offer joins fileRecives. The offer being asked about and
        // MaxWaitingOffersPerPeer behind it are therefore let in, and the next one is refused.
        const int waiting = unansweredOffersFrom(from);
        if (waiting > MaxWaitingOffersPerPeer) {
            // One question per peer is on screen; a peer that piles up more is told no.
            refuseOffer(ID, waiting);
            return;
        }
        soundManager->event_FileRecive_Incoming();
        emit eventFileOfferRecived(from, FileName);
        auto* t = new cFileTransferRecive(this, ID, FileName, size, from);
        t->setResumeIdentity(resume);
        connect(t, &cFileTransferRecive::event_FileRecivedFinishedOK, soundManager,
                &cSoundManager::event_FileRecive_Finished);
        connect(t, &cFileTransferRecive::questionClosed, this, [this, from] { askNextOffer(from); });
        // Listed before the question is asked, so that askNextOffer() and the count of waiting
        // offers can see it. If others from this peer are waiting, it stays silent until
        // questionClosed or a dropped transfer brings its turn.
        fileRecives.append(t);
        if (waiting == 0)
            t->askUserForAccept();
        return;
    }

    log(QStringLiteral("<-- Stream %1: file offer with a size that is no number: %2 -->\n").arg(ID).arg(FileSize));
    doStreamSend(ID, QStringLiteral("1"));
    doStreamClose(ID);
    // Once per peer: a peer cannot raise one box per stream it opens.
    if (!allowPeerBox(from))
        return;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Critical;
    box.text = QStringLiteral("cCore(addNewFileRecive)");
    box.informativeText = QStringLiteral("Error convert QString to Quint64\nValue: ") + FileSize +
                          QStringLiteral("\nFilerecive aborted");
    box.modal = true;
    ui.showMessage(box);
}

bool cCore::continueFileRecive(qint32 ID, const QString& from, const QString& FileSize, const ResumeIdentity& resume)
{
    // True means the offer has been dealt with here, by a transfer already held or by a refusal.
    // False is returned only for a readable offer of a new transfer, which then goes on as an
    // ordinary offer.
    cFileTransferRecive* held = nullptr;
    if (!resume.malformed)
        for (cFileTransferRecive* t : std::as_const(fileRecives))
            if (t->holdsTransfer(from, resume.id))
                held = t;
    if (held) {
        bool ok = isDecimalDigits(FileSize);
        const quint64 size = ok ? FileSize.toULongLong(&ok) : 0;
        // ~quint64(0), the highest 64-bit value, stands for a size that could not be read. The
        // held transfer receives it and the stream, so the decision is made there and not here.
        held->continueOn(ID, ok ? size : ~quint64(0), resume);
        return true;
    }
    if (resume.kind == ResumeIdentity::Kind::New && !resume.malformed)
        return false;
    // Nothing to continue or cancel here (or words that cannot be read): no question, no file.
    log(QStringLiteral("<-- Stream %1: file offer to %2 a transfer this side does not hold; refused -->\n")
            .arg(ID)
            .arg(resume.malformed ? QStringLiteral("resume (unreadable words)")
                 : resume.kind == ResumeIdentity::Kind::Cancel ? QStringLiteral("cancel")
                                                                : QStringLiteral("continue")));
    if (resume.kind != ResumeIdentity::Kind::Cancel)
        if (cUser* user = getUserByI2PDestination(from))
            user->addTransferLine(QStringLiteral("A file offered to be continued was refused: this side holds no part of it"));
    doStreamSend(ID, QStringLiteral("1"));
    doStreamClose(ID);
    return true;
}

void cCore::removeFileSend(cFileTransferSend* t)
{
    if (fileSends.removeOne(t))
        t->detachFromCore();
}

void cCore::removeFileRecive(cFileTransferRecive* t)
{
    if (fileRecives.removeOne(t))
        t->detachFromCore();
}

void cCore::refuseOffer(qint32 ID, int waiting)
{
    log(QStringLiteral("<-- Stream %1: file offer refused, %2 offers of this peer already wait -->\n")
            .arg(ID)
            .arg(waiting));
    // The answer goes out before the close, so the peer hears a refusal and not just the end of
    // the stream. The other refusals of an offer in this class send the same "1".
    doStreamSend(ID, QStringLiteral("1"));
    doStreamClose(ID);
}

int cCore::unansweredOffersFrom(const QString& destination) const
{
    return int(std::count_if(fileRecives.cbegin(), fileRecives.cend(), [&](const cFileTransferRecive* t) {
        return t->getDestination() == destination && t->isUnanswered();
    }));
}

void cCore::askNextOffer(const QString& destination)
{
    cFileTransferRecive* next = nullptr;
    // Keeps to one question per peer: if an offer from this destination is being asked about,
    // nothing happens. Otherwise the first unanswered one in list order, which is the order of
    // arrival, gets its turn.
    for (cFileTransferRecive* t : std::as_const(fileRecives)) {
        if (t->getDestination() != destination || !t->isUnanswered())
            continue;
        if (t->isAsking())
            return;
        if (!next)
            next = t;
    }
    if (next)
        next->askUserForAccept();
}

void cCore::addNewFileSend(QString FilePath, QString Destination)
{
    auto* t = new cFileTransferSend(this, FilePath, Destination);
    connect(t, &cFileTransferSend::event_FileTransferFinishedOK, soundManager, &cSoundManager::event_FileSend_Finished);
    fileSends.append(t);
}

void cCore::StreamSendRecived(qint32 ID, RESULT result, STATE state)
{
    Q_UNUSED(result)
    if (cFileTransferSend* t = fileSendByID(ID)) {
        t->readyToSendNextPart(state == READY);
        return;
    }
    if (cUser* user = getUserByI2PStreamID(ID)) {
        // Other states leave the flag as it was.
        if (state == BUFFER_FULL)
            user->setReadyToSend(false);
        else if (state == READY)
            user->setReadyToSend(true);
    }
}

void cCore::StreamReadyToSendRecived(qint32 ID)
{
    if (cFileTransferSend* t = fileSendByID(ID)) {
        t->readyToSendNextPart(true);
        return;
    }
    if (cUser* user = getUserByI2PStreamID(ID))
        user->setReadyToSend(true);
}

void cCore::SendBufferEmptyRecived()
{
    // A transfer may finish inside the call and leave fileSends, so the loop runs over a copy and
    // contains() skips those that have gone in the meantime.
    const auto sends = fileSends;
    for (cFileTransferSend* t : sends)
        if (fileSends.contains(t))
            t->sendBufferEmpty();
}

void cCore::StreamBytesWrittenRecived(qint32 ID)
{
    if (cFileTransferSend* t = fileSendByID(ID))
        t->bytesLeftBuffer();
}

void cCore::StreamClosedRecived(RESULT result, qint32 ID, QString Message)
{
    Q_UNUSED(Message)
    if (cFileTransferSend* t = fileSendByID(ID)) {
        // Off the list while the transfer handles the end, so a call back into removeFileSend()
        // finds nothing and cannot detach it twice. An interrupted transfer is then put back, at
        // the end of the list.
        fileSends.removeOne(t);
        t->StreamClosedRecived(result);
        // Interrupted, it waits in the list on no stream until the contact is back.
        if (t->isInterrupted())
            fileSends.append(t);
        else
            t->detachFromCore();
        return;
    }
    if (cFileTransferRecive* t = fileReciveByID(ID)) {
        fileRecives.removeOne(t);
        t->StreamClosedRecived(result);
        if (t->isInterrupted()) {
            fileRecives.append(t);
            return;
        }
        t->detachFromCore();
        askNextOffer(t->getDestination());
        return;
    }
    chatStreamClosed(result, ID);
}

void cCore::chatStreamClosed(RESULT result, qint32 ID)
{
    // First of all, because removePacketManager() skips an ID that is still listed as
    // unidentified.
    removeUnknownID(ID);
    cUser* user = getUserByI2PStreamID(ID);
    if (!user) {
        removePacketManager(ID);
        emit eventUserChanged();
        return;
    }
    // A normal close, an unreachable peer and a timeout leave the contact OFFLINE, from where a
    // new stream can be attached. Any other result puts it in ERROR.
    const bool offline = result == OK || result == CANT_REACH_PEER || result == TIMEOUT;
    streamEnded(user, offline ? OFFLINE : ERROR);
    removePacketManager(ID);
    emit eventUserChanged();
}

void cCore::streamEnded(cUser* user, CONNECTIONSTATUS status)
{
    // Read before setConnectionStatus(), which resets this state; afterwards the change could no
    // longer be noticed.
    const bool wasShownReachable = user->getOnlineState() != USEROFFLINE;
    user->setConnectionStatus(status);
    // setConnectionStatus() drops the state without a word; the chat window's title and the
    // contact list must not go on saying "online".
    if (wasShownReachable)
        user->setOnlineState(USEROFFLINE);
}

void cCore::chatStreamBroken(qint32 ID)
{
    // The transport does not report a stream closed from this side, so its end is played through
    // by hand. OK makes the contact OFFLINE and not ERROR, so it can connect again.
    closeStream(ID);
    chatStreamClosed(OK, ID);
}

// ---------------------------------------------------------------- own state

void cCore::setOnlineStatus(ONLINESTATE newStatus)
{
    if (newStatus == currentOnlineStatus)
        return;

    if (newStatus == USEROFFLINE) {
        // The order matters: the supervisor stops first so that no retry starts, then the peers
        // are told and the streams closed while the bridge is still connected, and the disconnect
        // comes last.
        supervisor->userWentOffline();
        closeAllStreams();
        endAllTransfers();
        connection->doDisconnect();
        currentOnlineStatus = USEROFFLINE;
    } else if (newStatus == USERTRYTOCONNECT) {
        // Only a change from Offline starts a connection. From any other state this request leaves
        // the state as it is.
        if (currentOnlineStatus == USEROFFLINE) {
            supervisor->userConnects();
            currentOnlineStatus = USERTRYTOCONNECT;
        }
    } else {
        chosenOnlineStatus = newStatus;
        // While a lost session is being rebuilt it is kept for when the session is back: until
        // then the state says that we are trying to connect, not what no contact can see.
        if (currentOnlineStatus != USERTRYTOCONNECT || !sessionEverUp) {
            // Reached when a session is up, or before there has been a first one. If a session was
            // lost, the choice stays in chosenOnlineStatus and SessionStatusRecived() applies it
            // when the session is back.
            currentOnlineStatus = newStatus;
            announceOwnState();
        }
    }
    emit eventOnlineStatusChanged();
}

void cCore::announceOwnState()
{
    MESSAGES_TAGS tag;
    const bool known = cProtocol::stateMessage(currentOnlineStatus, &tag);
    const auto list = users;
    for (cUser* user : list) {
        // Only contacts with an open stream can be told.
        if (user->getConnectionStatus() != ONLINE)
            continue;
        if (known) {
            protocol->send(tag, user->getI2PStreamID(), QString());
        } else {
            cUserInterface::MessageBox box;
            box.icon = cUserInterface::Icon::Warning;
            box.text = QStringLiteral("cCore(setOnlineStatus)");
            box.informativeText = QStringLiteral("Unknown USERSTATE");
            ui.showMessage(box);
        }
    }
}

void cCore::endAllTransfers()
{
    // The transports report nothing for the streams a disconnect we asked for takes along, so
    // every transfer, and every offer still waiting for its answer, ends here as if its
    // stream had closed.
    QList<qint32> ids;
    // The IDs are collected first, because StreamClosedRecived() changes both lists while it runs.
    // Interrupted transfers are on no stream, so they are left out and keep waiting.
    for (const cFileTransferSend* t : std::as_const(fileSends))
        if (!t->isInterrupted())
            ids.append(t->getStreamID());
    for (const cFileTransferRecive* t : std::as_const(fileRecives))
        if (!t->isInterrupted())
            ids.append(t->getStreamID());
    for (const qint32 id : std::as_const(ids)) {
        connection->doStreamClose(id);
        StreamClosedRecived(CANT_REACH_PEER, id, QStringLiteral("Offline"));
    }
}

// ---------------------------------------------------------------- a bridge that goes away

void cCore::bridgeLost(const QString& reason)
{
    // After Offline the loss is what the user asked for: everything is closed already, and no
    // retry may be scheduled.
    if (currentOnlineStatus == USEROFFLINE)
        return;
    // No contact is tried while the streams go.
    supervisor->contactRetries()->stop();
    forgetAllStreams();
    if (currentOnlineStatus != USERTRYTOCONNECT) {
        // chosenOnlineStatus is left untouched, so the next session comes up in the state the user
        // had before.
        currentOnlineStatus = USERTRYTOCONNECT;
        emit eventOnlineStatusChanged();
    }
    emit eventUserChanged();
    // Comes last, so the retry is scheduled when the old streams are gone and the state already
    // says that we are trying to connect.
    supervisor->bridgeLost(reason);
}

void cCore::forgetAllStreams()
{
    // The transport has reported every stream ended; whatever is still listed went with the
    // bridge all the same. Queued messages stay with their contacts.
    endAllTransfers();
    // False, because the bridge is gone and there is nothing left to close the streams at.
    takeContactsOffline(false);
    // Empties the list in one step without removeUnknownID(), so the contact retries are not told
    // about each stream; bridgeLost() has stopped them already.
    unknownIDs.takeAll();
    openAttempts.clear();
    for (cPacketManager* pm : std::as_const(packetManagers))
        pm->deleteLater();
    packetManagers.clear();
}

int cCore::getReconnectPeriod() const
{
    return supervisor->contactRetries()->getInterval();
}

cUserConnectThread* cCore::getUserConnectThread() const
{
    return supervisor->contactRetries();
}

QString cCore::getStatusText() const
{
    return supervisor->statusText();
}

void cCore::tryContactSoon(const QString& Destination)
{
    supervisor->contactRetries()->contactWanted(Destination);
}

bool cCore::isFileTransferActive() const
{
    // An interrupted transfer runs on no stream: it keeps nothing from ending.
    return std::any_of(fileSends.cbegin(), fileSends.cend(), [](const cFileTransferSend* t) { return !t->isInterrupted(); }) ||
           std::any_of(fileRecives.cbegin(), fileRecives.cend(),
                       [](const cFileTransferRecive* t) { return !t->isInterrupted(); });
}

void cCore::closeAllStreams()
{
    const auto list = users;
    // Tell every peer first: a real bridge reports a closed stream to the far end only
    // about 90 s later, and whatever the peer sent meanwhile would be lost.
    for (cUser* user : list)
        if (user->getConnectionStatus() == ONLINE)
            protocol->send(USER_ONLINESTATUS_OFFLINE, user->getI2PStreamID(), QString());

    takeContactsOffline(true);
    // The contacts' streams have been taken off by now, so what is left belongs to peers that have
    // not identified themselves. takeAll() empties the list itself, which is why the transport is
    // called directly.
    const QList<UnknownIDEntry> pending = unknownIDs.takeAll();
    openAttempts.clear();
    for (const UnknownIDEntry& entry : pending)
        connection->doStreamClose(entry.ID);
    emit eventUserChanged();
}

void cCore::takeContactsOffline(bool closeAtBridge)
{
    const auto list = users;
    for (cUser* user : list) {
        const CONNECTIONSTATUS status = user->getConnectionStatus();
        // Contacts in ERROR are skipped along with those already offline, so an error outlasts a
        // lost bridge and a spell offline.
        if (status != ONLINE && status != TRYTOCONNECT)
            continue;
        // Fetched before the status changes, because the clean-up below needs the ID the stream
        // was opened with.
        const qint32 id = user->getI2PStreamID();
        removePacketManager(id);
        if (closeAtBridge)
            closeStream(id);
        user->setConnectionStatus(OFFLINE);
        user->setOnlineState(USEROFFLINE);
    }
}

// ---------------------------------------------------------------- dump

QString cCore::get_connectionDump()
{
    // Builds a plain text for diagnosis from the live lists at the moment of the call and changes
    // nothing. An interrupted transfer still appears, although it runs on no stream.
    QString dump = QStringLiteral("< Current open Unknown IDs: >\n");
    for (const UnknownIDEntry& entry : unknownIDs.list())
        dump += QString::number(entry.ID) + QStringLiteral("\n");

    dump += QStringLiteral("\n\n< Current open Known IDs(packetManager): >\n");
    for (const cPacketManager* pm : std::as_const(packetManagers))
        dump += QString::number(pm->getID()) + QStringLiteral("\n");

    dump += QStringLiteral("\n\n< Active FileTransfer: >\n");
    for (const cFileTransferSend* t : std::as_const(fileSends)) {
        dump += QStringLiteral("FileName:\t\t:") + t->getFileName() + QStringLiteral("\n");
        dump += QStringLiteral("StreamID:\t\t") + QString::number(t->getStreamID()) + QStringLiteral("\n");
    }

    dump += QStringLiteral("\n\n< Active Filerecive: >\n");
    for (const cFileTransferRecive* t : std::as_const(fileRecives)) {
        dump += QStringLiteral("FileName:\t\t") + t->getFileName() + QStringLiteral("\n");
        dump += QStringLiteral("StreamID:\t\t") + QString::number(t->getStreamID()) + QStringLiteral("\n");
    }

    dump += QStringLiteral("\n\n< USER-Infos: >\n");
    for (const cUser* user : std::as_const(users)) {
        dump += QStringLiteral("Name:\t\t") + user->getName() + QStringLiteral("\n");
        dump += QStringLiteral("ClientName:\t\t") + user->getClientName() + QStringLiteral("\n");
        dump += QStringLiteral("ClientVersion:\t\t") + user->getClientVersion() + QStringLiteral("\n");
        dump += QStringLiteral("ProtocolVersion:\t") + user->getProtocolVersion() + QStringLiteral("\n");
        dump += QStringLiteral("I2PStreamID:\t\t") + QString::number(user->getI2PStreamID()) + QStringLiteral("\n");
        switch (user->getConnectionStatus()) {
        case OFFLINE:
            dump += QStringLiteral("ConnectionStatus:\tOffline/Invisible\n\n");
            break;
        case ONLINE:
            dump += QStringLiteral("ConnectionStatus:\tOnline\n\n");
            break;
        case TRYTOCONNECT:
            dump += QStringLiteral("ConnectionStatus:\tTryToConnect\n\n");
            break;
        case ERROR:
            dump += QStringLiteral("ConnectionStatus: (Stream)\tError\n\n");
            break;
        }
    }
    return dump;
}
