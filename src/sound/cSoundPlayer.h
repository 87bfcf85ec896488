#pragma once

#include <QString>

// Where the sound manager sends a sound: the application plays it, tests record it.
class cSoundPlayer
{
public:
    virtual ~cSoundPlayer() = default;

    // Starts playing the WAV file and returns at once; sounds may overlap.
    // The caller has checked that the file exists.
    virtual void play(const QString& wavPath) = 0;
};
