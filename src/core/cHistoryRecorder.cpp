/*
 * Copies new chat lines and receipt states from the contacts' in-memory histories to the session's
 * store, and feeds stored identities and waiting messages back when a contact is attached. Signals
 * drive the writing: a new line goes through record(), a changed state through stateChanged().
 * Both rely on queuedRows to tell a message that already has a stored queue row from a new one.
 * Methods that touch the store get it from currentStore() on each call, because the session may
 * close or replace it between calls.
 */
#include "core/cHistoryRecorder.h"

#include "base/UserInterface.h"
#include "core/cCore.h"
#include "core/cHistorySession.h"

#include <QDateTime>

cHistoryRecorder::cHistoryRecorder(cCore& core, cHistorySession& session, cUserInterface& ui, QObject* parent)
    : QObject(parent), core(core), session(session), ui(ui)
{
    // The signal covers later list changes, the direct call the contacts already there.
    // attachAll() skips known contacts, so running it again does no harm.
    connect(&core, &cCore::eventUserChanged, this, &cHistoryRecorder::attachAll);
    attachAll();
}

cHistoryRecorder::~cHistoryRecorder()
{
    // The test given to each contact captures this recorder, so it must be taken back before the
    // recorder is gone.
    for (auto it = contacts.cbegin(); it != contacts.cend(); ++it)
        it.key()->setQueueKeptTest({});
}

cHistoryStore* cHistoryRecorder::store() const
{
    return session.store();
}

cHistoryStore* cHistoryRecorder::currentStore()
{
    cHistoryStore* now = session.store();
    // Row ids and firstRunId mean something only in the store that gave them, so both are dropped
    // when the generation changes. recordedEnd stays: lines passed before this store was opened
    // are not written to it.
    if (now && session.generation() != lastGeneration) {
        lastGeneration = session.generation();
        for (Contact& c : contacts)
            c.firstRunId = 0;
        queuedRows.clear();
    }
    return now;
}

void cHistoryRecorder::attachAll()
{
    for (cUser* user : core.getUserList())
        if (!contacts.contains(user))
            attach(user);
}

void cHistoryRecorder::attach(cUser* user)
{
    // What the contact's history holds already was never seen here: only what comes from now on.
    contacts.insert(user, Contact{user->getHistoryEnd(), 0});
    connect(user, &cUser::newMessageRecived, this, [this, user] { record(user); });
    connect(user, &cUser::messageStateChanged, this,
            [this, user](qint64 line, MessageState state) { stateChanged(user, line, state); });
    // By the time destroyed is emitted the cUser part is gone, so the pointer may serve only as a
    // key here.
    connect(user, &QObject::destroyed, this, [this, user] { contacts.remove(user); });
    // The lambda asks for the store each time it is called, so its answer follows the session as
    // stores are opened and closed.
    user->setQueueKeptTest([this] { return store() != nullptr; });
    restoreQueue(user);
}

void cHistoryRecorder::restoreQueue(cUser* user)
{
    cHistoryStore* history = currentStore();
    if (!history)
        return;
    // The peer's newest identities, so that a copy it sends again after our restart is known
    // as one: as many as the contact remembers.
    for (const cHistoryStore::Message& m : history->lastMessages(user->getI2PDestination(), cUser::MaxSeenIdentities))
        if (m.direction == cHistoryStore::Direction::Incoming && !m.identity.isEmpty())
            user->acceptMessageIdentity(m.identity);
    const QVector<cHistoryStore::QueuedMessage> waiting = history->queued(user->getI2PDestination());
    for (const cHistoryStore::QueuedMessage& m : waiting) {
        if (m.identity.isEmpty()) {
            history->dequeue(m.id); // nothing could tell a copy from a new message
            continue;
        }
        // Must come before the send: record() and stateChanged() find the identity here and do not
        // store or queue the message again.
        queuedRows.insert(m.identity, m.id);
        user->sendStoredMessage(m.text, m.identity);
    }
}

void cHistoryRecorder::record(cUser* user)
{
    auto it = contacts.find(user);
    if (it == contacts.end())
        return;
    cHistoryStore* history = currentStore();
    if (!history) {
        // Lines that arrive without a store count as passed, so a store opened later does not
        // receive them.
        it->recordedEnd = user->getHistoryEnd();
        return;
    }
    const qint64 end = user->getHistoryEnd();
    const QStringList& lines = user->getChatHistory();
    for (qint64 line = qMax(it->recordedEnd, user->getFirstHistoryLine()); line < end; ++line) {
        const cUser::LineKind kind = user->getHistoryLineKind(line);
        if (kind == cUser::LineKind::Notice)
            continue;
        const bool mine = kind == cUser::LineKind::Mine;
        // The peer's identity is known only while its line is the newest.
        const QByteArray identity =
            mine ? user->getMessageIdentity(line) : (line == end - 1 ? user->getShownMessageIdentity() : QByteArray());
        // A message sent again from the stored queue is stored already.
        if (!identity.isEmpty() && queuedRows.contains(identity) &&
            history->messageWithIdentity(user->getI2PDestination(), identity) != 0)
            continue;
        // Only the bare text is stored; historyLine() adds the contact's name again when it is
        // shown, so a rename applies to old messages too.
        const QString text = messageText(lines.at(line - user->getFirstHistoryLine()),
                                         mine ? QStringLiteral("Me") : user->getName());
        const qint64 id = history->appendMessage(
            user->getI2PDestination(), mine ? cHistoryStore::Direction::Outgoing : cHistoryStore::Direction::Incoming,
            QDateTime::currentDateTimeUtc(), text, int(user->getMessageState(line)), identity);
        // A failed line is not tried again, since recordedEnd moves past it below. firstRunId
        // keeps the first id that was written.
        if (id == 0)
            writeFailed(*history);
        else if (it->firstRunId == 0)
            it->firstRunId = id;
    }
    it->recordedEnd = end;
}

void cHistoryRecorder::stateChanged(cUser* user, qint64 line, MessageState state)
{
    const auto it = contacts.constFind(user);
    cHistoryStore* history = currentStore();
    const QByteArray identity = user->getMessageIdentity(line);
    if (it == contacts.constEnd() || !history || identity.isEmpty())
        return;
    const QString contact = user->getI2PDestination();

    const auto row = queuedRows.constFind(identity);
    // Only the first Queued state makes a row. If the message is queued again while its row
    // exists, the other branch runs and leaves the row alone.
    if (state == MessageState::Queued && row == queuedRows.constEnd()) {
        const qint64 id = history->enqueue(contact, user->getReceipts().message(line), identity);
        if (id == 0)
            writeFailed(*history);
        else
            queuedRows.insert(identity, id);
    } else if (row != queuedRows.constEnd()) {
        const cPeerFeatures peer = user->getPeerFeatures();
        const bool noReceipts =
            !peer.has(cPeerFeatures::Receipts) && !peer.has(cPeerFeatures::MessageIdentities);
        // A peer with neither feature ends the wait at Sent. With either one, Sent keeps the row
        // and only Delivered removes it, so a message without its receipt is still there after a
        // restart.
        if (state == MessageState::Delivered || (state == MessageState::Sent && noReceipts)) {
            history->dequeue(row.value());
            queuedRows.erase(row);
        }
    }

    // A new line's first state comes before the line is announced; it is written with the line.
    if (line < it->recordedEnd)
        history->setReceiptState(contact, identity, int(state));
}

QVector<cHistoryStore::Message> cHistoryRecorder::earlier(cUser* contact, int count, qint64 beforeId)
{
    cHistoryStore* history = currentStore();
    if (!history)
        return {};
    const auto it = contacts.constFind(contact);
    // Read after currentStore(), which may just have reset it to 0. If this run's first id is 41
    // and the contact has ids 1 to 40 before it, a count of 20 gives 21 to 40; passing 21 as
    // beforeId then gives 1 to 20.
    const qint64 runStart = it == contacts.constEnd() ? 0 : it->firstRunId;
    if (beforeId == 0)
        beforeId = runStart;
    // Still 0 means this run has written nothing for the contact, so its newest stored messages
    // are all earlier ones.
    if (beforeId == 0)
        return history->lastMessages(contact->getI2PDestination(), count);
    return history->messagesBefore(contact->getI2PDestination(), beforeId, count);
}

QVector<cHistoryStore::Message> cHistoryRecorder::search(cUser* contact, const QString& needle, int maxResults)
{
    cHistoryStore* history = currentStore();
    if (!history || needle.isEmpty())
        return {};
    return history->search(contact->getI2PDestination(), needle, maxResults);
}

bool cHistoryRecorder::removeContact(const QString& destination)
{
    cHistoryStore* history = currentStore();
    if (!history)
        return false;
    // The identities must be collected before the rows are deleted, as the store could not list
    // them afterwards.
    for (const cHistoryStore::QueuedMessage& m : history->queued(destination))
        queuedRows.remove(m.identity);
    return history->removeContact(destination);
}

bool cHistoryRecorder::hasStored(const QString& destination)
{
    cHistoryStore* history = currentStore();
    return history && (history->messageCount(destination) > 0 || !history->queued(destination).isEmpty());
}

QString cHistoryRecorder::messageText(const QString& line, const QString& author)
{
    // "<author>(hh:mm:ss): <text><br>"; the author's name may hold anything, so it is skipped
    // by its length, not searched for.
    QString text = line;
    // For author "Bob" and "Bob(10:15:00): hi<br>" the search starts at index 4, finds the mark at
    // 12 and keeps what follows from 15, leaving "hi" once the line end is cut. A later "): " in
    // the text is untouched, and a line without the prefix keeps its start.
    if (text.startsWith(author + QLatin1Char('('))) {
        const qsizetype end = text.indexOf(QLatin1String("): "), author.size() + 1);
        if (end >= 0)
            text = text.mid(end + 3);
    }
    if (text.endsWith(QLatin1String("<br>")))
        text.chop(4);
    return text;
}

QString cHistoryRecorder::historyLine(const cHistoryStore::Message& message, const QString& contactName)
{
    const QString author =
        message.direction == cHistoryStore::Direction::Outgoing ? QStringLiteral("Me") : contactName;
    // Unlike a live line this one carries the date, as it may be from another day. The stored UTC
    // time is shown in local time.
    return author + QLatin1Char('(') +
           message.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QStringLiteral("): ") +
           message.text + QStringLiteral("<br>");
}

void cHistoryRecorder::writeFailed(cHistoryStore& history)
{
    if (told)
        return;
    // Set before the box is shown, so a write failing while it is open does not bring up a second
    // one.
    told = true;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.title = QStringLiteral("History");
    box.text = QStringLiteral("Messages can no longer be written to the stored history. Chatting goes on; "
                              "what cannot be written is kept in memory only.");
    box.informativeText = history.errorString();
    ui.showMessage(box);
}
