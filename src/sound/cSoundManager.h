#pragma once

#include <QObject>
#include <QString>

#include <memory>

class cSoundPlayer;

// Plays the configured sound on six events, unless muted.
// Reads its twelve settings (group "Sound" of application.ini) once, at construction;
// changes saved later take effect at the next start. Starts unmuted.
class cSoundManager : public QObject
{
    Q_OBJECT

public:
    // The manager owns the player; nullptr means the real Qt Multimedia player.
    explicit cSoundManager(const QString& appDirectory, cSoundPlayer* player = nullptr);
    ~cSoundManager() override;

public slots:
    void doMute(bool t);
    void event_User_go_Online();
    void event_User_go_Offline();
    void event_FileSend_Finished();
    void event_FileRecive_Incoming();
    void event_FileRecive_Finished();
    void event_NewChatMessage();
    void reInit();

private:
    // Indexes into the two arrays, in the order of AppConfig::Sound::Events.
    enum Event { UserGoOnline, UserGoOffline, FileSendFinished, FileReciveIncoming, FileReciveFinished,
                 NewChatMessage, EventCount };

    void playEvent(Event event);

    const QString appDirectory;
    std::unique_ptr<cSoundPlayer> player;
    bool isMute = false;
    QString soundFilePath[EventCount];
    bool soundEnabled[EventCount] = {};
};
