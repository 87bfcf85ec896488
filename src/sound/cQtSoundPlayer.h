#pragma once

#include "sound/cSoundPlayer.h"

#include <QHash>
#include <QList>
#include <QObject>

class QSoundEffect;

// Plays WAV files with Qt Multimedia, in the background.
// Keeps a few effects per file and reuses them: an effect is created only while every
// existing one for that file is still playing. Without an audio server an effect can
// report "playing" for ever, so the number per file is capped and the oldest one is
// restarted once the cap is reached.
class cQtSoundPlayer : public QObject, public cSoundPlayer
{
    Q_OBJECT

public:
    static constexpr int maxEffectsPerFile = 4;

    explicit cQtSoundPlayer(QObject* parent = nullptr);

    void play(const QString& wavPath) override;

private:
    QSoundEffect* effectFor(const QString& wavPath);

    QHash<QString, QList<QSoundEffect*>> effects; // children of this object
};
