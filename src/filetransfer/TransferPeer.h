#pragma once

#include <QString>

class cUser;

// Who is at the other end of a transfer, as its window names them: the contact's name (for
// a stranger's "Unknown" with the first 8 characters of its destination + "…" in
// brackets), or for a destination not on the list "a peer not in your contacts (" + those
// characters + ")"; empty without a destination.
QString transferPeerName(const cUser* contact, const QString& destination);
