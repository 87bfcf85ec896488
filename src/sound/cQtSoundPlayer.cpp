/*
 * Finds or creates an idle effect for a file and starts it, so overlapping plays of one file use
 * separate effects up to the cap.
 */
#include "sound/cQtSoundPlayer.h"

#include <QSoundEffect>
#include <QUrl>

cQtSoundPlayer::cQtSoundPlayer(QObject* parent) : QObject(parent) {}

void cQtSoundPlayer::play(const QString& wavPath)
{
    effectFor(wavPath)->play();
}

QSoundEffect* cQtSoundPlayer::effectFor(const QString& wavPath)
{
    QList<QSoundEffect*>& list = effects[wavPath];
    for (QSoundEffect* effect : std::as_const(list))
        if (!effect->isPlaying())
            return effect;
    // With A, B, C and D all busy, the list becomes B, C, D, A and A is restarted; B is next in
    // turn.
    if (list.size() >= maxEffectsPerFile) {
        // All busy: restart the oldest rather than pile up more.
        list.append(list.takeFirst());
        return list.last();
    }
    auto* effect = new QSoundEffect(this);
    effect->setSource(QUrl::fromLocalFile(wavPath));
    list.append(effect);
    return effect;
}
