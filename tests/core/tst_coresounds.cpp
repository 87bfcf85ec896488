#include "CoreFixture.h"

#include "base/AppConfig.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"

#include <QTest>

using namespace SAM_Message_Types;

namespace {

// Every event switched on, each with a sound file of its own named after the event.
void enableAllSounds(const TestAppDir& dir)
{
    for (int event = 0; event < 6; ++event) {
        const QString file = dir.file(QLatin1String(AppConfig::Sound::Events[event]) + QStringLiteral(".wav"));
        dir.writeFile(QFileInfo(file).fileName(), "RIFF");
        dir.setValue(AppConfig::Sound::enablePath(event), true);
        dir.setValue(AppConfig::Sound::filePath(event), file);
    }
}

QStringList eventsOf(const QStringList& played)
{
    QStringList events;
    for (const QString& path : played)
        events << QFileInfo(path).baseName();
    return events;
}

} // namespace

// The core wires contacts and transfers to the sound manager; each event plays its own sound.
class tst_CoreSounds : public QObject
{
    Q_OBJECT

private slots:
    void contactEvents();
    void fileEvents();
    void muteSilencesEverything();
};

void tst_CoreSounds::contactEvents()
{
    CoreFixture f(enableAllSounds);
    f.goOnline();
    cUser* user = f.addContact(1);
    f.connectIncoming(testDestination(1), -1);
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0004")); // comes online
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0004")); // again: no sound
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0003hello"));
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0005")); // goes offline
    QCOMPARE(eventsOf(f.played), (QStringList{"User_go_Online", "NewChatMessage", "User_go_Offline"}));

    // A system notice plays the chat-message sound too: a broken attempt to a contact that
    // had reported itself away.
    f.played.clear();
    emit f.bridge->StreamClosedRecived(OK, -1, QString());
    user->setOnlineState(USERAWAY);
    const qint32 id = f.startAttempt(user);
    emit f.bridge->StreamStatusRecived(CANT_REACH_PEER, id, QStringLiteral("gone"));
    QCOMPARE(eventsOf(f.played), (QStringList{"User_go_Online", "NewChatMessage"}));
}

void tst_CoreSounds::fileEvents()
{
    CoreFixture f(enableAllSounds);
    f.goOnline();
    f.addContact(1);

    // Receiving: the offer, then the finish.
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    f.ui.saveAnswers.enqueue(f.dir.file(QStringLiteral("in.txt")));
    emit f.bridge->StreamConnectedRecived(testDestination(1), -7);
    emit f.bridge->StreamDataRecived(-7, QString(), "CHATSYSTEMFILETRANSFER\t0.1\n3\na.txt");
    QTRY_VERIFY(!f.core->isUnknownID(-7)); // the name may still grow for a moment
    QVERIFY(f.ui.settle());
    QCOMPARE(eventsOf(f.played), QStringList{"FileRecive_Incoming"});
    emit f.bridge->StreamDataRecived(-7, QString(), "abc");
    QCOMPARE(eventsOf(f.played), (QStringList{"FileRecive_Incoming", "FileRecive_Finished"}));

    // Sending, on a bridge that answers every send.
    f.played.clear();
    f.dir.writeFile(QStringLiteral("out.txt"), "xyz");
    f.core->addNewFileSend(f.dir.file(QStringLiteral("out.txt")), testDestination(1));
    const qint32 id = f.bridge->nextFreeStreamID - 1;
    emit f.bridge->StreamStatusRecived(OK, id, QString());
    emit f.bridge->StreamSendRecived(id, OK, READY); // the header
    emit f.bridge->StreamDataRecived(id, QString(), "0");
    emit f.bridge->StreamSendRecived(id, OK, READY); // the one piece
    QTRY_COMPARE(eventsOf(f.played), QStringList{"FileSend_Finished"});
}

void tst_CoreSounds::muteSilencesEverything()
{
    CoreFixture f(enableAllSounds);
    f.goOnline();
    f.addContact(1);
    f.core->MuteSound(true);
    f.connectIncoming(testDestination(1), -1);
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0004") + CoreFixture::packet("0003hi"));
    QVERIFY(f.played.isEmpty());
    f.core->MuteSound(false);
    emit f.bridge->StreamDataRecived(-1, QString(), CoreFixture::packet("0003again"));
    QCOMPARE(eventsOf(f.played), QStringList{"NewChatMessage"});
}

QTEST_GUILESS_MAIN(tst_CoreSounds)
#include "tst_coresounds.moc"
