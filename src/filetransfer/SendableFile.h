#pragma once

#include <QFileInfo>

// Whether a path the user dropped or chose can be offered to a peer, and if not, why.
enum class Sendable { File, Folder, Missing, NotRegular, Unreadable };

inline Sendable sendable(const QFileInfo& info)
{
    if (info.isDir())
        return Sendable::Folder;
    if (!info.exists())
        return Sendable::Missing;
    if (!info.isFile())
        return Sendable::NotRegular;
    if (!info.isReadable())
        return Sendable::Unreadable;
    return Sendable::File;
}
