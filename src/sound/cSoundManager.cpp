/*
 * Maps six application events to configured sound files. Settings are loaded into two arrays
 * indexed by event, and each event slot ends in playEvent(), which applies the mute, the event's
 * switch and a file check before calling the player.
 */
#include "sound/cSoundManager.h"

#include "base/AppConfig.h"
#include "sound/cQtSoundPlayer.h"

#include <QFileInfo>
#include <QSettings>

#include <iterator>

// reInit() passes the enum's values 0 to 5 to the path functions, so both lists must keep the same
// length and order.
static_assert(std::size(AppConfig::Sound::Events) == 6, "one enable switch and one path per event");

cSoundManager::cSoundManager(const QString& appDirectory, cSoundPlayer* player)
    : appDirectory(appDirectory), player(player ? player : new cQtSoundPlayer)
{
    reInit();
}

// Defined here because destroying the player needs its full type, which the header only declares.
cSoundManager::~cSoundManager() = default;

void cSoundManager::doMute(bool t)
{
    isMute = t;
}

void cSoundManager::event_User_go_Online()
{
    playEvent(UserGoOnline);
}

void cSoundManager::event_User_go_Offline()
{
    playEvent(UserGoOffline);
}

void cSoundManager::event_FileSend_Finished()
{
    playEvent(FileSendFinished);
}

void cSoundManager::event_FileRecive_Incoming()
{
    playEvent(FileReciveIncoming);
}

void cSoundManager::event_FileRecive_Finished()
{
    playEvent(FileReciveFinished);
}

void cSoundManager::event_NewChatMessage()
{
    playEvent(NewChatMessage);
}

void cSoundManager::reInit()
{
    // Each call reads afresh and overwrites both arrays. A missing key leaves the event disabled
    // or its path empty, so it stays silent.
    const QSettings settings(AppConfig::iniPath(appDirectory), QSettings::IniFormat);
    for (int event = 0; event < EventCount; ++event)
        soundEnabled[event] = settings.value(AppConfig::Sound::enablePath(event), false).toBool();
    for (int event = 0; event < EventCount; ++event)
        soundFilePath[event] = settings.value(AppConfig::Sound::filePath(event), QString()).toString();
}

void cSoundManager::playEvent(Event event)
{
    if (isMute || !soundEnabled[event])
        return;
    // The file is checked at each event, not when loading, so one removed or added meanwhile is
    // noticed.
    const QString& path = soundFilePath[event];
    // A directory "exists" too, but is no sound.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    player->play(path);
}
