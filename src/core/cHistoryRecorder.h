#pragma once

#include "history/cHistoryStore.h"
#include "protocol/cUser.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QVector>

class cCore;
class cHistorySession;
class cUserInterface;

// Writes the chat of every contact of a core into the session's open history store as it happens: each
// chat message (mine and the contact's, not our notices) when its line is added to the
// contact's history, and the receipt state of mine, by its identity, as it changes. Contacts
// are known by their destination, which outlives a rename. It only listens to the contacts'
// signals; contacts added later are picked up when the core says its list changed.
//
// Queued messages. A message of mine that waits in a contact's queue is kept in the store's
// queue as well, with its identity, until it has its receipt (or, to a peer that gives none,
// until it is sent). When a contact is first seen here, what its stored queue holds is sent
// again, in order and with the same identity (cUser::sendStoredMessage): it goes out when the
// contact comes back, and a peer that had it already knows it by its identity. Such a message
// is not stored a second time.
//
// The peer's messages are stored with the identity they came with; when a contact is first
// seen here, the identities of its newest stored messages are given back to it, so a copy the
// peer sends again after a restart of ours shows only once.
//
// For the chat window it gives the contact's stored messages from before this run, page by
// page (earlier()), so nothing recorded in this run shows twice.
//
// While the session has no open store (the history is off, not unlocked, or was closed or
// deleted in the settings) nothing is written, and earlier() is empty.
//
// A write that fails (disk full, a folder that became read-only) is told once through the
// user interface; chatting goes on in memory, and later writes are tried as they come.
class cHistoryRecorder : public QObject
{
    Q_OBJECT

public:
    // core, session and ui outlive the recorder.
    cHistoryRecorder(cCore& core, cHistorySession& session, cUserInterface& ui, QObject* parent = nullptr);
    ~cHistoryRecorder() override;

    // The open store, or nullptr.
    cHistoryStore* store() const;

    // The contact's stored messages before this run, oldest first: the newest count of them
    // (beforeId 0), or the count just before the stored message beforeId.
    QVector<cHistoryStore::Message> earlier(cUser* contact, int count, qint64 beforeId = 0);

    // The contact's stored messages whose text holds needle as the user reads it, newest
    // first, at most maxResults; empty without a store.
    QVector<cHistoryStore::Message> search(cUser* contact, const QString& needle, int maxResults);
    // Deletes what the store holds of the contact (by its destination): its messages, this
    // run's too, and its stored queue (what waits in memory still goes out). False when there
    // is no store or it cannot be written.
    bool removeContact(const QString& destination);
    // Whether the store holds anything of the contact.
    bool hasStored(const QString& destination);

    // The text of the chat message on a history line, without the name-and-time prefix and the
    // line end the contact's history puts around it.
    static QString messageText(const QString& line, const QString& author);
    // A stored message as a history line of the chat window: the author and when, then the text.
    static QString historyLine(const cHistoryStore::Message& message, const QString& contactName);

private:
    struct Contact
    {
        qint64 recordedEnd = 0; // the history line up to which the contact's lines are written
        qint64 firstRunId = 0;  // the first stored id of this run; 0 while none
    };

    void attachAll();
    void attach(cUser* user);
    void record(cUser* user);
    void stateChanged(cUser* user, qint64 line, MessageState state);
    void writeFailed(cHistoryStore& store);
    void restoreQueue(cUser* user);
    // The open store; a store opened anew has nothing of this run yet.
    cHistoryStore* currentStore();

    cCore& core;
    cHistorySession& session;
    int lastGeneration = -1;
    // The stored queue's rows of messages still waiting, by identity.
    QHash<QByteArray, qint64> queuedRows;
    cUserInterface& ui;
    QHash<cUser*, Contact> contacts;
    bool told = false;
};
