/*
 * Keeps a list of partial file paths in a small text file, with no copy in memory: each operation
 * reads the file again and writes it back only when something changed. recorded() drops paths
 * whose file is gone, old() filters its result by age, and reportOld() turns that into one
 * message. Asking for the old files can therefore rewrite the list too.
 */
#include "filetransfer/PartialFiles.h"

#include "base/SizeText.h"
#include "base/UserInterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString listPath(const QString& appDirectory)
{
    return QDir(appDirectory).filePath(QLatin1String(PartialFiles::FileName));
}

QStringList readList(const QString& appDirectory)
{
    QFile file(listPath(appDirectory));
    // A missing list is the normal state when nothing is recorded, and reads as empty.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming only decides whether a line is blank; the path is kept as read, because a file name
    // may begin or end with a space.
    QStringList paths;
    // A list nobody edits by hand stays small; a bound keeps a broken one from costing much.
    for (const QByteArray& line : file.read(1024 * 1024).split('\n'))
        if (!line.trimmed().isEmpty())
            paths.append(QString::fromUtf8(line));
    paths.removeDuplicates();
    return paths;
}

void writeList(const QString& appDirectory, const QStringList& paths)
{
    // An empty list is stored as no file at all.
    if (paths.isEmpty()) {
        QFile::remove(listPath(appDirectory));
        return;
    }
    // QSaveFile replaces the old list only at commit(), so a write that breaks off leaves the
    // previous one in place.
    QSaveFile file(listPath(appDirectory));
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (const QString& path : paths)
        file.write(path.toUtf8() + '\n');
    file.commit();
}

} // namespace

void PartialFiles::add(const QString& appDirectory, const QString& partialPath)
{
    QStringList paths = readList(appDirectory);
    // Made absolute because a later run may have another working directory, and because entries
    // are compared as plain strings.
    const QString path = QFileInfo(partialPath).absoluteFilePath();
    if (paths.contains(path))
        return;
    paths.append(path);
    writeList(appDirectory, paths);
}

void PartialFiles::remove(const QString& appDirectory, const QString& partialPath)
{
    QStringList paths = readList(appDirectory);
    // The path is made absolute as in add(), or it would not match; this works for a file already
    // deleted as well.
    if (paths.removeAll(QFileInfo(partialPath).absoluteFilePath()) > 0)
        writeList(appDirectory, paths);
}

QStringList PartialFiles::recorded(const QString& appDirectory)
{
    const QStringList paths = readList(appDirectory);
    QStringList existing;
    for (const QString& path : paths)
        if (QFileInfo(path).isFile())
            existing.append(path);
    // existing is a filtered copy of paths, so equal sizes mean that nothing was dropped.
    if (existing.size() != paths.size())
        writeList(appDirectory, existing);
    return existing;
}

QStringList PartialFiles::old(const QString& appDirectory, const QDateTime& now)
{
    QStringList result;
    // With now at noon on the 15th, the limit is noon on the 8th; a file written exactly then is
    // not old yet.
    const QDateTime limit = now.addDays(-MaxAgeDays);
    for (const QString& path : recorded(appDirectory))
        if (QFileInfo(path).lastModified() < limit)
            result.append(path);
    return result;
}

void PartialFiles::reportOld(const QString& appDirectory, cUserInterface& ui)
{
    const QStringList paths = old(appDirectory, QDateTime::currentDateTime());
    if (paths.isEmpty())
        return;
    QString list;
    for (const QString& path : paths)
        list += QStringLiteral("\n") + path + QStringLiteral(" (") + SizeText::bytes(quint64(QFileInfo(path).size())) +
                QLatin1Char(')');
    cUserInterface::MessageBox box;
    box.icon = cUserInterface::Icon::Information;
    box.title = QStringLiteral("Incomplete files");
    // The numbers fill the markers in order: the single form takes only the days, the other the
    // count first and then the days.
    box.text = paths.size() == 1 ? QStringLiteral("An incomplete received file is older than %1 days.").arg(MaxAgeDays)
                                 : QStringLiteral("%1 incomplete received files are older than %2 days.")
                                       .arg(paths.size())
                                       .arg(MaxAgeDays);
    box.informativeText = QStringLiteral("Their transfers were interrupted and did not continue. "
                                         "Delete them if you no longer need them:") +
                          list;
    ui.showMessage(box);
}
