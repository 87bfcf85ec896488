/*
 * Turns a contact or, without one, a bare destination into display text; the contact wins, and
 * with neither the name is empty, which callers can test for.
 */
#include "filetransfer/TransferPeer.h"

#include "protocol/cUser.h"

QString transferPeerName(const cUser* contact, const QString& destination)
{
    const QString start = destination.left(8) + QChar(0x2026);
    // Every stranger that wrote is "Unknown": the address tells them apart.
    if (contact && contact->getName() == QLatin1String("Unknown"))
        return contact->getName() + QStringLiteral(" (") + start + QLatin1Char(')');
    if (contact)
        return contact->getName();
    if (destination.isEmpty())
        return QString();
    return QStringLiteral("a peer not in your contacts (") + start + QLatin1Char(')');
}
