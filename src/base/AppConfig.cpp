/*
 * Turns an application directory and a key into a value from application.ini. The int and bool
 * readers both go through the text reader, so all three share one default and one treatment of
 * commas.
 */
#include "base/AppConfig.h"

#include <QFile>
#include <QSettings>

namespace AppConfig {

QString Sound::enablePath(int event)
{
    // The index is not checked: event must be 0 to 5, and 5 gives "Sound/Enable/NewChatMessage".
    return QStringLiteral("Sound/Enable/") + QLatin1String(Events[event]);
}

QString Sound::filePath(int event)
{
    return QStringLiteral("Sound/SoundFilePath/") + QLatin1String(Events[event]);
}

QString iniPath(const QString& appDir)
{
    return appDir + QStringLiteral("/application.ini");
}

QString toText(const QVariant& stored)
{
    if (stored.userType() == QMetaType::QStringList)
        return stored.toStringList().join(QLatin1Char(','));
    return stored.toString();
}

QString readText(const QString& appDir, const Key& key)
{
    const QSettings settings(iniPath(appDir), QSettings::IniFormat);
    return toText(settings.value(QLatin1String(key.path), QString::fromLatin1(key.defaultValue)));
}

int readInt(const QString& appDir, const Key& key)
{
    return readText(appDir, key).toInt();
}

bool readBool(const QString& appDir, const Key& key)
{
    // QVariant takes empty text, "0" and "false" in any case as false and other text as true, so
    // "no" reads as true.
    return QVariant(readText(appDir, key)).toBool();
}

bool makePrivate(const QString& path)
{
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFile::exists(path)) {
        QFile file(path);
        // Created empty and closed again at once; its content is the caller's to write.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return false;
        return file.setPermissions(ownerOnly);
    }
    return QFile::setPermissions(path, ownerOnly);
}

} // namespace AppConfig
