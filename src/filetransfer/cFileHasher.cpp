/*
 * Hashes a file block by block on its own thread and hands the result to the hasher's thread as a
 * queued call. Both sides share one atomic flag: the destructor sets it and waits, and the worker
 * looks at it before each block and before reporting.
 */
#include "filetransfer/cFileHasher.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QThread>

cFileHasher::cFileHasher(const QString& path, QObject* parent)
    : QObject(parent), cancel(std::make_shared<std::atomic_bool>(false))
{
    // `this` is only the target of the result: the destructor waits for the thread.
    thread = QThread::create([this, path, stop = cancel] {
        const Result result = hash(path, *stop);
        if (!*stop)
            QMetaObject::invokeMethod(
                this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
    });
    thread->start();
}

cFileHasher::~cFileHasher()
{
    *cancel = true;
    // Until this returns the worker may still use `this` and its thread object.
    thread->wait();
    delete thread;
}

cFileHasher::Result cFileHasher::hash(const QString& path, const std::atomic_bool& cancel)
{
    // Starts with ok false, so every early return reports failure.
    Result result;
    const QFileInfo before(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    QCryptographicHash sha(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        if (cancel)
            return result;
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return result;
        if (n == 0)
            break;
        sha.addData(QByteArrayView(block.constData(), n));
        total += n;
    }
    // A second QFileInfo, because the first may hold cached values.
    const QFileInfo after(path);
    if (total != before.size() || after.size() != before.size() || after.lastModified() != before.lastModified())
        return result;
    result.ok = true;
    result.sha256Hex = sha.result().toHex();
    result.size = total;
    result.modified = before.lastModified();
    return result;
}
