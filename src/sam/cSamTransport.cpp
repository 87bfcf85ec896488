/*
 * Merges repeated notices into single queued signals. Both methods mark a notice as pending before
 * queuing it and clear the mark before emitting, so a receiver that sends again can queue the next
 * one.
 */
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
            // More data may have been queued since the call was posted.
            if (pendingSendBytes() == 0)
                emit SendBufferEmpty();
        },
        Qt::QueuedConnection);
}

void cSamTransport::queueStreamBytesWritten(qint32 ID)
{
    if (bytesWrittenQueued.contains(ID))
        return;
    bytesWrittenQueued.insert(ID);
    QMetaObject::invokeMethod(
        this,
        [this, ID] {
            if (bytesWrittenQueued.remove(ID))
                emit StreamBytesWritten(ID);
        },
        Qt::QueuedConnection);
}
