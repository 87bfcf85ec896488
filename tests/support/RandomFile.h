#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

// Files of reproducible noise for transfer tests and benchmarks, and their SHA-256.

// Writes `size` bytes drawn from `seed` to `path`; their SHA-256, empty when it cannot write.
inline QByteArray writeRandomFile(const QString& path, qint64 size, quint32 seed = 12345)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    quint32 x = seed;
    QByteArray block(64 * 1024, '\0');
    for (qint64 done = 0; done < size; done += block.size()) {
        for (char& c : block) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        const QByteArray part = block.left(int(qMin<qint64>(block.size(), size - done)));
        if (f.write(part) != part.size())
            return QByteArray();
        hash.addData(part);
    }
    return hash.result();
}

// The SHA-256 of the file at `path`, empty when it cannot be read.
inline QByteArray sha256Of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result();
}
