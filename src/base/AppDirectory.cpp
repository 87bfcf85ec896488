/*
 * Picks the folder the application keeps its files in and makes it ready for use. The choice looks
 * only at the executable's folder: whether it can be written and whether shipped files lie at the
 * matching installed path. That same path later serves as the seed when the per-user folder is
 * chosen, while a portable folder is returned untouched.
 */
#include "base/AppDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace AppDirectory {

QString installedDataDir(const QString& executableDir)
{
    // cleanPath folds ".." as text, without looking at the disk: "/usr/bin/../share/x" becomes
    // "/usr/share/x".
    return QDir::cleanPath(executableDir + QLatin1Char('/') + QStringLiteral(PK_INSTALLED_DATA_DIR));
}

bool isInstalled(const QString& executableDir)
{
    // about.html is the marker of an installation; without it a writable bin folder would pass for
    // a portable copy.
    return QFileInfo(installedDataDir(executableDir) + QStringLiteral("/about.html")).isFile();
}

QString choose(const QString& executableDir, const QString& perUserDir)
{
    if (!QFileInfo(executableDir).isWritable() || isInstalled(executableDir))
        return perUserDir;
    return executableDir;
}

namespace {

void copyIfMissing(const QString& from, const QString& to)
{
    if (!QFileInfo::exists(to))
        QFile::copy(from, to);
}

} // namespace

bool prepare(const QString& dir, const QString& seedDir, QString* error)
{
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable()) {
        *error = QStringLiteral("cannot create the application directory \"%1\" or write to it")
                     .arg(QDir::toNativeSeparators(dir));
        return false;
    }
    // The folder holds the contact list, the settings and the key: other local users have no
    // business in it. One made by an earlier version with the default mode is closed too.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    copyIfMissing(seedDir + QStringLiteral("/about.html"), dir + QStringLiteral("/about.html"));
    const QDir seedSheets(seedDir + QStringLiteral("/qss"));
    // A missing seed folder gives an empty list, so no empty qss folder is made for it.
    const QStringList sheets = seedSheets.entryList(QDir::Files);
    if (!sheets.isEmpty() && QDir(dir).mkpath(QStringLiteral("qss"))) {
        for (const QString& sheet : sheets)
            copyIfMissing(seedSheets.filePath(sheet), dir + QStringLiteral("/qss/") + sheet);
    }
    return true;
}

QString resolve(const QString& executableDir, QString* error)
{
    const QString perUserDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString chosen = choose(executableDir, perUserDir);
    // choose() hands back one of its two arguments unchanged, so equality means the executable's
    // folder needs no preparing.
    if (chosen == executableDir)
        return chosen;
    // Tested before prepare(), whose own message would name an empty path and not mention HOME or
    // --dir.
    if (perUserDir.isEmpty()) {
        *error = QStringLiteral("\"%1\" cannot hold the application's files and there is no per-user data "
                                "location (is HOME set?); name a folder with --dir")
                     .arg(QDir::toNativeSeparators(executableDir));
        return QString();
    }
    if (!prepare(perUserDir, installedDataDir(executableDir), error))
        return QString();
    return perUserDir;
}

} // namespace AppDirectory
