#include "filetransfer/TransferPeer.h"

#include "protocol/cUser.h"

QString transferPeerName(const cUser* contact, const QString& destination)
{
    if (contact)
        return contact->getName();
    if (destination.isEmpty())
        return QString();
    return QStringLiteral("a peer not in your contacts (") + destination.left(8) + QChar(0x2026) + QLatin1Char(')');
}
