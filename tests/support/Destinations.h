#pragma once

#include <QByteArray>
#include <QString>

// Destinations shaped like real ones: 516 characters of I2P's Base64 alphabet ending "AAAA".
// Different seeds give different destinations.
inline QString testDestination(int seed)
{
    QByteArray raw(384, '\0');
    quint32 x = 2654435761u * quint32(seed + 1);
    for (char& c : raw) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    raw.append(3, '\0');
    QByteArray b64 = raw.toBase64();
    b64.replace('+', '-').replace('/', '~');
    return QString::fromLatin1(b64);
}
