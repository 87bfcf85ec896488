#pragma once

#include "protocol/UserStates.h"

#include <QIcon>
#include <QString>

// The pictures and words that stand for an online state in the windows.
namespace StateIcons {

// Resource path of the icon for a contact in that state (offline, invisible and trying to
// connect all show as offline); empty for a value outside the enumeration.
QString contactIconPath(int state);

// The same as an icon (null for an empty path). Icons are made once and shared.
QIcon icon(const QString& path);

} // namespace StateIcons
