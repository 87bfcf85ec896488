#pragma once

#include "core/cUnknownStreams.h"
#include "filetransfer/ResumeIdentity.h"
#include "protocol/UserStates.h"
#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QTimer;

class cConnectionSupervisor;
class cSamTransport;
class cDebugMessageManager;
class cProtocol;
class cUser;
class cUserConnectThread;
class cPacketManager;
class cFileTransferSend;
class cFileTransferRecive;
class cSoundManager;
class cSoundPlayer;
class cUserInterface;

// The one controller: owns the bridge connection and every other non-window component,
// keeps the contact list and the tables of open streams, and is the only receiver of the
// connection's reply signals. Its windows observe it through the two signals.
//
// Lifetimes: a contact deleted by the user, a packet manager whose stream ended and a
// finished transfer only leave the core's lists; they stay valid while a window or a
// handler further up the call stack still uses them (see the members below).
class cCore : public QObject
{
    Q_OBJECT

public:
    // appDirectory holds application.ini and users.config. ui must outlive the core.
    cCore(const QString& appDirectory, cUserInterface& ui);
    // Same, but talks to the bridge through the given transport instead of building one from
    // the settings, and plays sounds through soundPlayer (nullptr: the real player). The core
    // takes ownership of both. Used by tests.
    cCore(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport,
          cSoundPlayer* soundPlayer = nullptr);
    ~cCore() override;

    QString getAppDirectory() const { return appDirectory; }
    cUserInterface& getUserInterface() const { return ui; }

    QString getOwnDestination() const { return ownDestination; }
    cDebugMessageManager* getDebugMessageManager() const { return debugMessageManager; }
    ONLINESTATE getOnlineStatus() const { return currentOnlineStatus; }
    // Why the core is not online, in plain words for the status bar: the router does not
    // answer, the connection was lost, the session was refused, and when it tries again; or
    // "Waiting for the router to create the session… (12 s)" from the bridge's greeting until
    // its answer, counting every second. Empty while online and after the user chose Offline.
    QString getStatusText() const;
    // Offline closes everything and leaves the bridge; TryToConnect (from Offline) connects
    // again. Any other state is the user's choice, announced to the contacts at once; the
    // session starts in the last one chosen, also when it comes back after the router went
    // away. While a lost session is being rebuilt (TryToConnect after a session was up) a
    // choice is only kept for then, and the state stays TryToConnect.
    void setOnlineStatus(ONLINESTATE newStatus);
    bool isFileTransferActive() const;
    // The first wait before an offline contact is tried again (General/
    // Waittime_between_rechecking_offline_users, at least 30 s); later waits double, up to
    // 10 minutes (see cUserConnectThread).
    int getReconnectPeriod() const;
    cUserConnectThread* getUserConnectThread() const;
    // The user turned to this contact (opened its chat): if it is offline it is tried soon,
    // and its back-off starts over.
    void tryContactSoon(const QString& Destination);
    void closeAllStreams();

    // Contact registry
    QList<cUser*> getUserList() const { return users; }
    cUser* getUserByI2PDestination(const QString& Destination) const;
    cUser* getUserByI2PStreamID(qint32 ID) const;
    bool isDestinationInUse(const QString& Destination) const;
    // Writes users.config now. Every change the user makes to the list (add, delete, rename,
    // naming a stranger) does, at once, and so does the destructor.
    void saveUserList();
    // Writes it now unless it was written in the last SaveCoalesceMs; then once when that
    // time is over, whatever changed meanwhile. For changes peers cause: strangers arriving
    // by the thousand must not rewrite the file for each one.
    void saveUserListSoon();
    // Reads users.config and writes it back once, only when the file differs from what
    // saveUserList() would write (entries dropped, other line ends).
    void loadUserList();

    // Streams, for the chat protocol, the contacts, the transfers and the reconnect timer
    qint32 doStreamConnect(QString Destination);
    void doStreamSend(qint32 ID, QByteArray Data);
    void doStreamSend(qint32 ID, QString Data);
    void doStreamClose(qint32 ID);
    bool isUnknownID(qint32 ID) const;
    // Our connects the bridge has not answered yet.
    int pendingConnects() const { return unknownIDs.outgoing(); }
    // True when Security/BlockAllUnknownUsers is set and the destination of the unidentified
    // stream ID is not a contact: such a stream is closed before anything is answered.
    bool isBlockedStranger(qint32 ID) const;
    bool removeUnknownID(qint32 ID);
    void removePacketManager(qint32 ID);
    // What an unidentified stream sent so far, for the chat protocol to put its first line
    // together; taking empties it.
    QByteArray takeFirstBytes(qint32 ID);
    void keepFirstBytes(qint32 ID, const QByteArray& bytes);
    // The file offer on ID may still grow: the chat protocol hears fileOfferComplete(ID)
    // once nothing more came for cProtocol::FileOfferQuietMs.
    void fileOfferMayGrow(qint32 ID);
    void addNewChatStream(qint32 ID, QString ProtocolVersion);
    // An offer with a resume identity for a transfer this core holds (interrupted, or still on
    // an older stream) continues that transfer without asking the user; see ResumeIdentity.
    void addNewFileRecive(qint32 ID, QString FileName, QString FileSize,
                          const ResumeIdentity& resume = ResumeIdentity());
    void addNewFileSend(QString FilePath, QString Destination);
    // An interrupted transfer (on no stream) that ends: it leaves the lists.
    void removeFileSend(cFileTransferSend* t);
    void removeFileRecive(cFileTransferRecive* t);

    // Bytes handed to the bridge connection that have not left our write buffer yet: all of
    // them, or one stream's payload.
    qint64 pendingSendBytes() const;
    qint64 pendingSendBytes(qint32 ID) const;
    // true when every stream has a socket of its own, which pushes back on that stream alone.
    bool streamsHaveOwnSockets() const;

    // What the bridge does with STREAM SEND, as the file sends learn it (some bridges never
    // answer a send); known once, shared by every send of this core.
    enum class SendReplies { Unknown, Answering, Silent };
    SendReplies getBridgeSendReplies() const { return bridgeSendReplies; }
    void setBridgeSendReplies(SendReplies what) { bridgeSendReplies = what; }

    QList<UnknownIDEntry> getUnknownIDs() const { return unknownIDs.list(); }

    // Streams from peers that may wait for their first line at once; more from strangers are
    // closed. On SAM 3.1 each holds a socket: this leaves room under the usual limit of 1024
    // descriptors for contacts' streams and transfers. Streams of contacts the user named
    // are not held back by it (only by the share below), so strangers cannot shut them out.
    static constexpr int MaxUnidentifiedStreams = 512;
    // ... and from any one destination; more are closed at once.
    static constexpr int MaxWaitingStreamsPerPeer = 8;
    // Contacts a stranger's chat creates, named "Unknown", kept at most. Beyond that the one
    // seen longest ago that nobody uses is forgotten (see makeRoomForStranger); when all are
    // in use, a new stranger's chat is closed.
    static constexpr int MaxUnknownContacts = 200;
    // Peers whose errors (broken framing, an unreadable offer size, ...) are shown in a box,
    // once each; the errors of further peers, and every later one, go to the log only.
    static constexpr int MaxPeersWithErrorBox = 8;
    // Saves caused by peers are at most this often (saveUserListSoon).
    static constexpr int SaveCoalesceMs = 2000;
    // A peer's file offers are asked one at a time; this many more may wait behind the one on
    // screen, later ones are refused at once.
    static constexpr int MaxWaitingOffersPerPeer = 3;

    // Adds a line of our own to the SAM traffic log.
    void log(const QString& line);
    // Whether an error a peer caused may be shown in a box: once per peer, for at most
    // MaxPeersWithErrorBox peers. The caller logs the error either way.
    bool allowPeerBox(const QString& destination);

    // What addContact() did with a name and a destination the user typed.
    enum class AddResult {
        // A new contact, at the end of the list.
        Added,
        // The destination was listed as "Unknown" (a stranger wrote first): that entry, with
        // its chat and stream, now carries the name and is a contact like any other.
        NamedStranger,
        // A contact with a name of its own has this destination; nothing changed. The dialog
        // shows "There allready exits one user with the same I2P,- or TorDestination" and can
        // name the contact (getUserByI2PDestination(destination)->getName()).
        AlreadyListed,
        // The user's own destination (known once the session is up); nothing changed.
        OwnDestination,
        // Not a destination: 516 characters of I2P's Base64 ending in "AAAA" (see
        // isUsableDestination); nothing changed.
        Unusable,
    };
    // Adds the contact the user asked for, or names the stranger's entry with that destination.
    // The list is saved and eventUserChanged() emitted for Added and NamedStranger only; the
    // other results leave everything as it was, so a dialog can stay open with its fields.
    // The name is kept on one line (line breaks and TABs become spaces), otherwise as given.
    AddResult addContact(const QString& Name, const QString& I2PDestination);

signals:
    void eventUserChanged();
    void eventOnlineStatusChanged();
    void eventStatusTextChanged();
    // getOwnDestination() has a new value: the bridge told us our destination.
    void eventOwnDestinationChanged();
    // A peer offers a file (its name as offered); the question to the user follows.
    void eventFileOfferRecived(QString Destination, QString FileName);

public slots:
    // addContact() for callers that only need to know whether the destination is now a
    // contact: true for Added and NamedStranger. A stream ID is given to a new contact only.
    bool addNewUser(QString Name, QString I2PDestination, qint32 I2PStream_ID = 0);
    bool deleteUserByI2PDestination(QString I2PDestination);
    bool renameuserByI2PDestination(QString Destination, QString newNickname);
    void doNamingLookUP(QString Name);
    void MuteSound(bool t);
    QString get_connectionDump();
    void StreamClosedRecived(SAM_Message_Types::RESULT result, qint32 ID, QString Message);
    void StreamStatusRecived(SAM_Message_Types::RESULT result, qint32 ID, QString Message);
    void StreamConnectedRecived(QString Destinaton, qint32 ID);
    void StreamReadyToSendRecived(qint32 ID);
    void StreamSendRecived(qint32 ID, SAM_Message_Types::RESULT result, SAM_Message_Types::STATE state);
    void SessionStatusRecived(SAM_Message_Types::RESULT result, QString Destination, QString Message);
    void StreamDataRecived(qint32 ID, QString Size, QByteArray Data);
    void NamingReplyRecived(SAM_Message_Types::RESULT result, QString Name, QString Value = QString(),
                            QString Message = QString());

private:
    void init(cSamTransport* transport, cSoundPlayer* soundPlayer);
    void streamIDMoved(cUser* user, qint32 oldID);
    // Closes a stream at the bridge and forgets it as unidentified.
    void closeStream(qint32 ID);
    AddResult addContact(const QString& Name, const QString& I2PDestination, qint32 I2PStream_ID);
    // addNewUser's checks and the new contact in the lists, without saving or signalling.
    bool registerUser(const QString& Name, const QString& I2PDestination, qint32 I2PStream_ID);
    // What a destination must look like to become a contact: 516 characters of I2P's Base64
    // ending in "AAAA" (no certificate).
    static bool isUsableDestination(const QString& destination);
    // A contact the user added or renamed: its streams are not held back by the strangers'
    // limit.
    bool isNamedContact(const QString& destination) const;
    // Closes an incoming stream before it is listed, with one log line.
    void refuseStream(qint32 ID, const QString& why);
    // Closes the incoming streams that sent no first line in time, then waits for the next.
    void closeSilentStreams();
    void scheduleFirstLineCheck();
    void completeQuietOffers();
    // Strangers' contacts: room for one more, forgetting the one seen longest ago that is not
    // in use; false when every one is in use.
    bool makeRoomForStranger();
    bool isForgettable(const cUser* user) const;
    void forgetStranger(cUser* user);
    int unknownContactCount() const;
    void strangerSeen(const cUser* user);
    // What saveUserList() writes, in the file's encoding.
    QByteArray userListBytes();
    void connectTransport();
    void SendBufferEmptyRecived();
    void StreamBytesWrittenRecived(qint32 ID);
    // A chat stream whose peer broke the framing: close it like any closed stream.
    void chatStreamBroken(qint32 ID);
    // A contact's stream or attempt is over: status OFFLINE or ERROR, and a contact that was
    // shown reachable is told it is offline (OnlineStateChanged), so its windows follow.
    void streamEnded(cUser* user, CONNECTIONSTATUS status);
    void HelloReplyRecived(SAM_Message_Types::RESULT result);
    void chatStreamClosed(SAM_Message_Types::RESULT result, qint32 ID);
    void announceOwnState();
    void endAllTransfers();
    int unansweredOffersFrom(const QString& destination) const;
    // An offer that continues (or cancels) a transfer: true when it was dealt with here.
    bool continueFileRecive(qint32 ID, const QString& from, const QString& FileSize, const ResumeIdentity& resume);
    // Answers "1" to an offer while `waiting` offers of the same peer are asked or read.
    void refuseOffer(qint32 ID, int waiting);
    // Puts the next waiting offer of that peer on screen, unless one of its offers is there.
    void askNextOffer(const QString& destination);
    // The bridge went away or never answered: everything goes offline, and we try again.
    void bridgeLost(const QString& reason);
    void forgetAllStreams();
    // Every contact with a stream or an attempt goes offline; closeAtBridge also closes those
    // streams (not when the bridge took them already).
    void takeContactsOffline(bool closeAtBridge);
    void dropFileSend(qint32 ID);
    void dropFileRecive(qint32 ID);
    cFileTransferSend* fileSendByID(qint32 ID) const;
    cFileTransferRecive* fileReciveByID(qint32 ID) const;
    cPacketManager* packetManagerByID(qint32 ID) const;
    void reportSaveFailure(const QString& reason);

    const QString appDirectory;
    cUserInterface& ui;

    cSamTransport* connection = nullptr;
    cDebugMessageManager* debugMessageManager = nullptr;
    cProtocol* protocol = nullptr;
    QList<cUser*> users;
    // The contacts of `users` by destination, kept in step with it (destinations are unique).
    QHash<QString, cUser*> usersByDestination;
    // Listed contacts by their current stream ID, kept in step through cUser::streamIDChanged.
    QHash<qint32, cUser*> usersByStream;
    // The encoding users.config was read in; a save keeps it (see UsersFileText).
    QByteArray usersFileEncoding = "UTF-8";
    bool blockUnknownUsers = false;
    cUnknownStreams unknownIDs;
    // Our connects of unknownIDs the bridge has opened: we sent our first line on them.
    QSet<qint32> openAttempts;
    // The bridge's retries and status text, and the retries of offline contacts.
    cConnectionSupervisor* supervisor = nullptr;
    QString ownDestination;
    // Removed managers are released with deleteLater(): one may still be cutting packets
    // further up the call stack when its stream is reported closed.
    QList<cPacketManager*> packetManagers;
    ONLINESTATE currentOnlineStatus = USERTRYTOCONNECT;
    QList<cFileTransferSend*> fileSends;
    QList<cFileTransferRecive*> fileRecives;
    cSoundManager* soundManager = nullptr;
    // Contacts the user deleted: out of the registry, but an open chat window may still
    // point to them, so they live until the core goes.
    QList<cUser*> deletedUsers;
    bool saveFailureReported = false;
    QSet<QString> peersShownABox;  // at most MaxPeersWithErrorBox
    QTimer* saveTimer = nullptr;   // the window of saveUserListSoon
    bool savePending = false;      // a change waits for the end of that window
    // The streams' arrival times and the offers' quiet times are on this clock.
    QElapsedTimer clock;
    int firstLineTimeoutMs = 0;
    QTimer* firstLineTimer = nullptr;
    QTimer* offerTimer = nullptr;
    // When each "Unknown" contact last had a chat stream, as a count: the smallest was seen
    // longest ago. Contacts loaded from the file have none (0), the first in the file oldest.
    QHash<const cUser*, quint64> strangerLastSeen;
    quint64 strangerSerial = 0;
    bool sessionEverUp = false;  // in this run: a later session is one that came back
    // The state the user chose last (not Offline or TryToConnect); the session starts in it.
    ONLINESTATE chosenOnlineStatus = USERONLINE;
    SendReplies bridgeSendReplies = SendReplies::Unknown;
};
