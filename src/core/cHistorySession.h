#pragma once

#include "history/cHistoryStore.h"

#include <QString>

#include <memory>

class cUserInterface;

// This installation's stored history for one run: whether the user keeps one (History/Enabled
// in application.ini), and, once unlocked, the open store. Without an open store the run keeps
// its history in memory only, as it does when the history is off.
//
// A fault in opening (a directory that cannot be written, a file that was not a history and was
// kept aside) is told once, through the user interface, as a notice; the run goes on. A wrong
// passphrase is not a fault: it is only returned, and the file is not touched.
class cHistorySession
{
public:
    enum class Unlock { Unlocked, WrongPassphrase, Failed };

    cHistorySession(const QString& appDirectory, cUserInterface& ui,
                    cHistoryStore::KeyCost cost = cHistoryStore::KeyCost::interactive());
    ~cHistorySession();
    cHistorySession(const cHistorySession&) = delete;
    cHistorySession& operator=(const cHistorySession&) = delete;

    // History/Enabled is "true" (or "1"); anything else, or no key, is off.
    static bool isEnabled(const QString& appDirectory);
    static bool isStored(const QString& appDirectory);
    bool isEnabled() const { return isEnabled(directory); }
    bool isStored() const { return isStored(directory); }
    const QString& appDirectory() const { return directory; }
    cHistoryStore::KeyCost keyCost() const { return cost; }

    // Opens the stored history with passphrase (or makes a new one where none is). For Failed,
    // *reason says why and, with tell, the user has been told (once per run); the run goes on in
    // memory. A store open before is closed first.
    Unlock unlock(const QString& passphrase, QString* reason = nullptr, bool tell = true);

    // The open store, or nullptr while the run keeps its history in memory.
    cHistoryStore* store() const;
    // Counts the stores opened in this run: a store opened anew holds nothing of the run yet,
    // even where it lies at the address of the one before.
    int generation() const { return opens; }

    // Stops writing: the store is closed; what it holds stays on disk.
    void close();
    // Deletes the stored history: the store is closed and its files are removed. False (with
    // the reason in *reason) when a file cannot be removed.
    bool deleteStored(QString* reason = nullptr);

private:
    void tellOnce(const QString& text, const QString& detail);

    const QString directory;
    cUserInterface& ui;
    const cHistoryStore::KeyCost cost;
    std::unique_ptr<cHistoryStore> opened;
    bool told = false;
    int opens = 0;
};
