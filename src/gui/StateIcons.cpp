/*
 * Maps an online state to a resource path, and a path to an icon kept in a cache for the life of
 * the process.
 */
#include "gui/StateIcons.h"

#include <QHash>

namespace StateIcons {

QString contactIconPath(int state)
{
    switch (state) {
    case USERONLINE: return QStringLiteral(":/icons/green.png");
    case USERWANTTOCHAT: return QStringLiteral(":/icons/chatty.png");
    case USERAWAY: return QStringLiteral(":/icons/xa.png");
    case USERDONT_DISTURB: return QStringLiteral(":/icons/dnd.png");
    case USEROFFLINE:
    case USERINVISIBLE:
    case USERTRYTOCONNECT: return QStringLiteral(":/icons/red.png");
    default: return QString();
    }
}

QIcon icon(const QString& path)
{
    // A list rebuild asks for the same few icons a thousand times.
    static QHash<QString, QIcon> cache;
    // Leaves before the lookup, so the cache never holds an entry for an empty path.
    if (path.isEmpty())
        return QIcon();
    auto it = cache.find(path);
    if (it == cache.end())
        it = cache.insert(path, QIcon(path));
    return *it;
}

} // namespace StateIcons
