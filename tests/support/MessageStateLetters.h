#pragma once

#include "protocol/cReceiptTracker.h"
#include "protocol/cUser.h"

#include <QString>

// A message state as one letter, for readable failures: Q queued, S sent, D delivered,
// N not confirmed, - no state.
inline char letter(MessageState state)
{
    switch (state) {
    case MessageState::None:
        return '-';
    case MessageState::Queued:
        return 'Q';
    case MessageState::Sent:
        return 'S';
    case MessageState::Delivered:
        return 'D';
    case MessageState::NotConfirmed:
        return 'N';
    }
    return '?';
}

// One letter per history line the contact keeps.
inline QString statesOf(const cUser* contact)
{
    QString letters;
    for (qint64 line = contact->getFirstHistoryLine(); line < contact->getHistoryEnd(); ++line)
        letters += QLatin1Char(letter(contact->getMessageState(line)));
    return letters;
}
