/*
 * Keeps a capped in-memory history of debug lines, newest at the front. Each line from the
 * transport or addMessage() goes through one slot, which makes room, stores it and only then
 * announces it.
 */
#include "sam/cDebugMessageManager.h"

#include "base/AppConfig.h"
#include "sam/cSamTransport.h"

cDebugMessageManager::cDebugMessageManager(cSamTransport* connection, const QString& appDirectory)
    : connection(connection),
      MaxMessageCount(AppConfig::readInt(appDirectory, AppConfig::General::DebugMaxMessageCount))
{
    if (connection)
        connect(connection, &cSamTransport::debugMessages, this, &cDebugMessageManager::NewIncomingDebugMessage);
}

cDebugMessageManager::~cDebugMessageManager()
{
    // The QPointer is null if the transport was destroyed first.
    if (connection)
        disconnect(connection, nullptr, this, nullptr);
}

void cDebugMessageManager::clearAllMessages()
{
    Messages.clear();
}

QStringList cDebugMessageManager::getAllMessages()
{
    return Messages;
}

void cDebugMessageManager::NewIncomingDebugMessage(const QString Message)
{
    if (MaxMessageCount <= 0)
        return;
    // With a limit of 3 and three lines stored, the oldest is cut off the back before the new one
    // goes in front.
    if (Messages.size() >= MaxMessageCount)
        Messages.resize(MaxMessageCount - 1);
    Messages.prepend(Message);
    emit newDebugMessage(Message);
}
