#include "sound/cQtSoundPlayer.h"

#include "TestAppDir.h"
#include "WavFile.h"

#include <QSoundEffect>
#include <QtTest>

// The real player, with whatever audio output the machine has (usually none in a test run).
class tst_QtSoundPlayer : public QObject
{
    Q_OBJECT

private slots:
    void playReturnsBeforeTheSoundEnds();
    void repeatedPlaysKeepABoundedSetOfEffects_data();
    void repeatedPlaysKeepABoundedSetOfEffects();
};

void tst_QtSoundPlayer::playReturnsBeforeTheSoundEnds()
{
    TestAppDir dir;
    dir.writeFile("long.wav", sineWav(5000));
    cQtSoundPlayer player;

    player.play(dir.file("long.wav"));
    player.play(dir.file("long.wav"));

    QTest::qWait(200); // let the effects load and start on the event loop
    const auto effects = player.findChildren<QSoundEffect*>();
    // Two overlapping sounds, each still under way: play() did not wait for the end.
    QCOMPARE(effects.size(), 2);
    for (const QSoundEffect* effect : effects) {
        QCOMPARE(effect->status(), QSoundEffect::Ready);
        QVERIFY(effect->isPlaying());
    }
}

void tst_QtSoundPlayer::repeatedPlaysKeepABoundedSetOfEffects_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("short beep") << sineWav(30);
    QTest::newRow("long tone") << sineWav(3000);
    QTest::newRow("not a wav") << QByteArray("RIFF\x10\0\0\0garbage garbage", 24);
    QTest::newRow("empty file") << QByteArray();
}

// A chat flood must not create one effect per message, whatever the file holds.
void tst_QtSoundPlayer::repeatedPlaysKeepABoundedSetOfEffects()
{
    QFETCH(QByteArray, content);
    TestAppDir dir;
    dir.writeFile("sound.wav", content);
    cQtSoundPlayer player;

    for (int i = 0; i < 50; ++i) {
        player.play(dir.file("sound.wav"));
        QTest::qWait(2);
    }
    QTest::qWait(100);

    const qsizetype effects = player.findChildren<QSoundEffect*>().size();
    QVERIFY(effects >= 1);
    QVERIFY(effects <= cQtSoundPlayer::maxEffectsPerFile);
}

QTEST_GUILESS_MAIN(tst_QtSoundPlayer)
#include "tst_qtsoundplayer.moc"
