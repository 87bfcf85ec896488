#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cmath>

// A mono 16-bit PCM WAV file holding a sine tone, for sound tests.
inline QByteArray sineWav(int milliseconds, int frequency = 880, int sampleRate = 22050)
{
    const int samples = sampleRate * milliseconds / 1000;
    const int dataSize = samples * 2;
    QByteArray wav;
    auto put32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    auto put16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    wav.append("RIFF");
    put32(36 + dataSize);
    wav.append("WAVEfmt ");
    put32(16);                 // fmt chunk size
    put16(1);                  // PCM
    put16(1);                  // mono
    put32(quint32(sampleRate));
    put32(quint32(sampleRate * 2)); // byte rate
    put16(2);                  // block align
    put16(16);                 // bits per sample
    wav.append("data");
    put32(quint32(dataSize));
    for (int i = 0; i < samples; ++i)
        put16(quint16(qint16(8000 * std::sin(2 * M_PI * frequency * i / sampleRate))));
    return wav;
}
