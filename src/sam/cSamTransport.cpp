#include "sam/cSamTransport.h"

void cSamTransport::queueSendBufferEmpty()
{
    if (sendBufferEmptyQueued || pendingSendBytes() != 0)
        return;
    sendBufferEmptyQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            sendBufferEmptyQueued = false;
            if (pendingSendBytes() == 0)
                emit SendBufferEmpty();
        },
        Qt::QueuedConnection);
}
