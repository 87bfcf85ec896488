/*
 * Checks which events make cSoundManager ask its player for a sound, and with which file, without
 * needing audio output. Each test writes the Sound/Enable and Sound/SoundFilePath settings into a
 * TestAppDir, builds a manager on that directory with a RecordingPlayer, fires events and compares
 * the recorded paths. Settings count only if they are written before the manager is constructed or
 * before a later reInit(). The list of paths belongs to the test and is declared ahead of the
 * manager, so it outlives it.
 */
#include "sound/cSoundManager.h"
#include "sound/cSoundPlayer.h"

#include "TestAppDir.h"
#include "WavFile.h"

#include <QStringList>
#include <QtTest>

namespace {

class RecordingPlayer : public cSoundPlayer
{
public:
    // Keeps a reference, not a copy, so the test can still read the paths after handing the player
    // over. The list must outlive the player.
    explicit RecordingPlayer(QStringList& played) : played(played) {}
    void play(const QString& wavPath) override { played.append(wavPath); }

private:
    QStringList& played;
};

// Each string is used twice: as the last part of the settings keys and, after "event_", as the
// slot name. The spelling, "Recive" included, must therefore match both. The loops over event
// numbers run to a literal 6, so a new key means changing those bounds too.
const char* const eventKeys[] = {"User_go_Online",     "User_go_Offline",     "FileSend_Finished",
                                 "FileRecive_Incoming", "FileRecive_Finished", "NewChatMessage"};

// Calls the slot by name: event 5 becomes "event_NewChatMessage". The direct connection runs it
// before invokeMethod returns, so callers can compare the recorded paths at once without running
// the event loop. A name that matches no slot fails the test, but QVERIFY2 returns only from this
// helper, so the caller carries on.
void fire(cSoundManager& manager, int event)
{
    const QByteArray slot = QByteArray("event_") + eventKeys[event];
    QVERIFY2(QMetaObject::invokeMethod(&manager, slot.constData(), Qt::DirectConnection), slot.constData());
}

} // namespace

class tst_SoundManager : public QObject
{
    Q_OBJECT

private slots:
    void eventPlaysOnlyWhenSwitchedOnWithAFile_data();
    void eventPlaysOnlyWhenSwitchedOnWithAFile();
    void eachEventPlaysItsOwnFile_data();
    void eachEventPlaysItsOwnFile();
    void muteSilencesEveryEventUntilUnmuted();
    void overlappingEventsAllPlay();
    void settingsAreReadAtStartOnly();
};

// What to write for the event under test; "" leaves a key out.
void tst_SoundManager::eventPlaysOnlyWhenSwitchedOnWithAFile_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<QString>("enable");
    QTest::addColumn<QString>("path"); // "wav": an existing sound, "missing", "dir", "" none
    QTest::addColumn<bool>("plays");

    struct Case
    {
        const char* name;
        const char* enable;
        const char* path;
        bool plays;
    };
    const Case cases[] = {
        {"no Sound group", "", "", false},
        {"switch on, no path", "true", "", false},
        {"switch on, empty path", "true", "empty", false},
        {"switch on, missing file", "true", "missing", false},
        {"switch on, path is a folder", "true", "dir", false},
        {"switch off, existing file", "false", "wav", false},
        {"switch missing, existing file", "", "wav", false},
        {"switch written as 0, existing file", "0", "wav", false},
        {"switch on, existing file", "true", "wav", true},
    };
    // Six events times nine cases give 54 rows. The event name goes into each row name so that a
    // failure tells which event broke.
    for (int event = 0; event < 6; ++event)
        for (const Case& c : cases)
            QTest::addRow("%s: %s", eventKeys[event], c.name)
                << event << QString::fromLatin1(c.enable) << QString::fromLatin1(c.path) << c.plays;
}

void tst_SoundManager::eventPlaysOnlyWhenSwitchedOnWithAFile()
{
    QFETCH(int, event);
    QFETCH(QString, enable);
    QFETCH(QString, path);
    QFETCH(bool, plays);

    TestAppDir dir;
    dir.writeFile("beep.wav", sineWav(50));
    // A folder with a sound file's name: a check that only looks for an existing path or a .wav
    // ending would wrongly accept it in the "dir" row.
    QDir(dir.path()).mkdir("sounds.wav");
    const QString key = QLatin1String(eventKeys[event]);
    if (!enable.isEmpty())
        dir.setValue("Sound/Enable/" + key, enable);
    // "empty" matches none of the three names, so it ends up as an empty QString that is still
    // written below. That differs from "", where the path key is left out altogether.
    const QString file = path == "wav"       ? dir.file("beep.wav")
                         : path == "missing" ? dir.file("gone.wav")
                         : path == "dir"     ? dir.file("sounds.wav")
                                             : QString();
    if (!path.isEmpty())
        dir.setValue("Sound/SoundFilePath/" + key, file);

    QStringList played;
    cSoundManager manager(dir.path(), new RecordingPlayer(played));
    fire(manager, event);

    // The whole list is compared, so a sound played twice fails just as a missing one does.
    QCOMPARE(played, plays ? QStringList{file} : QStringList{});
}

void tst_SoundManager::eachEventPlaysItsOwnFile_data()
{
    QTest::addColumn<int>("event");
    for (int event = 0; event < 6; ++event)
        QTest::newRow(eventKeys[event]) << event;
}

// Every event switched on with a file of its own: firing one plays exactly its file.
void tst_SoundManager::eachEventPlaysItsOwnFile()
{
    QFETCH(int, event);

    TestAppDir dir;
    // Distinct files make a mix-up of keys visible: firing event 0 must record User_go_Online.wav
    // and nothing else, though the other five are switched on too.
    for (const char* key : eventKeys) {
        const QString name = QLatin1String(key) + ".wav";
        dir.writeFile(name, sineWav(20));
        dir.setValue(QStringLiteral("Sound/Enable/") + key, true);
        dir.setValue(QStringLiteral("Sound/SoundFilePath/") + key, dir.file(name));
    }

    QStringList played;
    cSoundManager manager(dir.path(), new RecordingPlayer(played));
    fire(manager, event);

    QCOMPARE(played, QStringList{dir.file(QLatin1String(eventKeys[event]) + ".wav")});
}

void tst_SoundManager::muteSilencesEveryEventUntilUnmuted()
{
    TestAppDir dir;
    dir.writeFile("beep.wav", sineWav(20));
    for (const char* key : eventKeys) {
        dir.setValue(QStringLiteral("Sound/Enable/") + key, true);
        dir.setValue(QStringLiteral("Sound/SoundFilePath/") + key, dir.file("beep.wav"));
    }
    QStringList played;
    cSoundManager manager(dir.path(), new RecordingPlayer(played));

    // Mute comes after the settings have been read with all six events on, so the empty list can
    // only be due to the mute.
    manager.doMute(true);
    for (int event = 0; event < 6; ++event)
        fire(manager, event);
    QCOMPARE(played, QStringList{});

    manager.doMute(false);
    for (int event = 0; event < 6; ++event)
        fire(manager, event);
    // Six entries, not twelve: the events fired while muted are dropped, not saved up for later.
    QCOMPARE(played, QStringList(6, dir.file("beep.wav")));
}

void tst_SoundManager::overlappingEventsAllPlay()
{
    TestAppDir dir;
    dir.writeFile("msg.wav", sineWav(20));
    dir.setValue("Sound/Enable/NewChatMessage", true);
    dir.setValue("Sound/SoundFilePath/NewChatMessage", dir.file("msg.wav"));
    QStringList played;
    cSoundManager manager(dir.path(), new RecordingPlayer(played));

    // No event loop runs between the calls, so three entries show that repeats of one event are
    // neither merged nor held back.
    manager.event_NewChatMessage();
    manager.event_NewChatMessage();
    manager.event_NewChatMessage();

    QCOMPARE(played, QStringList(3, dir.file("msg.wav")));
}

void tst_SoundManager::settingsAreReadAtStartOnly()
{
    TestAppDir dir;
    dir.writeFile("online.wav", sineWav(20));
    QStringList played;
    // Built while the directory has no sound settings, so the values written below are unknown to
    // this manager until reInit().
    cSoundManager manager(dir.path(), new RecordingPlayer(played));

    dir.setValue("Sound/Enable/User_go_Online", true);
    dir.setValue("Sound/SoundFilePath/User_go_Online", dir.file("online.wav"));
    manager.event_User_go_Online();
    QCOMPARE(played, QStringList{});

    manager.reInit();
    manager.event_User_go_Online();
    // One entry for two firings: reInit() picks up the new settings but does not replay the event
    // that stayed silent before it.
    QCOMPARE(played, QStringList{dir.file("online.wav")});
}

QTEST_GUILESS_MAIN(tst_SoundManager)
#include "tst_soundmanager.moc"
