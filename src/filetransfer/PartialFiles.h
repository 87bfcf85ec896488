#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class cUserInterface;

// The partial files that resumable receives keep beside the file the user chose, recorded in
// the application directory (FileName, one absolute path per line), so that none is forgotten
// when the program ends before its transfer could continue. A receive adds its partial file
// when it is accepted and removes it when the file is complete or the partial file is deleted.
//
// At start-up the partial files older than MaxAgeDays are listed for the user in one message;
// nothing is deleted (the user decides). Entries whose file is gone are dropped.
namespace PartialFiles {

inline constexpr char FileName[] = "partial-files.list";
inline constexpr int MaxAgeDays = 7;

void add(const QString& appDirectory, const QString& partialPath);
void remove(const QString& appDirectory, const QString& partialPath);
// The recorded partial files that still exist, oldest entry first.
QStringList recorded(const QString& appDirectory);
// Those of them last written before `now` minus MaxAgeDays.
QStringList old(const QString& appDirectory, const QDateTime& now);
// Tells the user about old() in one message; nothing when there are none.
void reportOld(const QString& appDirectory, cUserInterface& ui);

} // namespace PartialFiles
