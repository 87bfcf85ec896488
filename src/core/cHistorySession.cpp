/*
 * Holds at most one open history store and decides when it is opened, replaced, closed or deleted.
 * unlock() builds a new store apart and takes it over only after a successful open, raising the
 * count that generation() returns. Callers ask store() again for each use, since unlock(), close()
 * and deleteStored() all destroy the store they had.
 */
#include "core/cHistorySession.h"

#include "base/AppConfig.h"
#include "base/UserInterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString historyFile(const QString& directory)
{
    return QDir(directory).filePath(QLatin1String(cHistoryStore::FileName));
}

} // namespace

cHistorySession::cHistorySession(const QString& appDirectory, cUserInterface& ui, cHistoryStore::KeyCost cost)
    : directory(appDirectory), ui(ui), cost(cost)
{
}

cHistorySession::~cHistorySession() = default;

bool cHistorySession::isEnabled(const QString& appDirectory)
{
    // Only a plain yes turns it on: a value mangled by hand keeps the history off, as by default.
    const QString text = AppConfig::readText(appDirectory, AppConfig::History::Enabled).trimmed();
    // " TRUE " and "1" turn it on; "yes" or an empty value does not.
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1");
}

bool cHistorySession::isStored(const QString& appDirectory)
{
    // Only looks for the file and does not open it, so no passphrase is needed.
    return QFileInfo::exists(historyFile(appDirectory));
}

cHistorySession::Unlock cHistorySession::unlock(const QString& passphrase, QString* reason, bool tell)
{
    // The earlier store goes first, so after a failed unlock the session has none.
    close();
    auto store = std::make_unique<cHistoryStore>(cost);
    const cHistoryStore::OpenResult result = store->open(directory, passphrase);
    switch (result) {
    case cHistoryStore::OpenResult::WrongPassphrase:
        return Unlock::WrongPassphrase;
    case cHistoryStore::OpenResult::Failed:
        if (reason)
            *reason = store->errorString();
        if (tell)
            tellOnce(QStringLiteral("The stored history cannot be opened. This run keeps its messages in memory only."),
                     store->errorString());
        return Unlock::Failed;
    case cHistoryStore::OpenResult::Created:
        // Created also covers a file that was set aside. This notice does not depend on tell,
        // which only governs the Failed case.
        if (!store->keptAsidePath().isEmpty())
            tellOnce(QStringLiteral("The history file could not be read, so a new, empty history was started."),
                     QStringLiteral("The old file was kept as %1 (%2).")
                         .arg(QDir::toNativeSeparators(store->keptAsidePath()), store->errorString()));
        break;
    case cHistoryStore::OpenResult::Opened:
        break;
    }
    opened = std::move(store);
    // Failed attempts are not counted; the first store opened has generation 1.
    ++opens;
    return Unlock::Unlocked;
}

cHistoryStore* cHistorySession::store() const
{
    return opened && opened->isOpen() ? opened.get() : nullptr;
}

void cHistorySession::close()
{
    if (opened)
        opened->close();
    // Pointers handed out by store() are invalid from here on.
    opened.reset();
}

bool cHistorySession::deleteStored(QString* reason)
{
    // The files must be released first: Windows, for one, may refuse to remove a file that is
    // still open.
    close();
    // SQLite's write-ahead log and its index beside the file hold rows too.
    const QString file = historyFile(directory);
    for (const QString& path : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
        QFile f(path);
        // A missing file counts as removed, so deleting when nothing is stored succeeds. The first
        // failure ends the loop, and files removed before it stay removed.
        if (f.exists() && !f.remove()) {
            if (reason)
                *reason = QStringLiteral("%1 cannot be removed: %2").arg(QDir::toNativeSeparators(path), f.errorString());
            return false;
        }
    }
    return true;
}

void cHistorySession::tellOnce(const QString& text, const QString& detail)
{
    // One flag serves both notices, so after either has been shown the other stays silent.
    if (told)
        return;
    told = true;
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Warning;
    box.title = QStringLiteral("History");
    box.text = text;
    box.informativeText = detail;
    ui.showMessage(box);
}
