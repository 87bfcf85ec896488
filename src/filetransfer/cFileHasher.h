#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;

// Works out the SHA-256 of a file on a thread of its own, so the event loop goes on while a
// large file is read. finished() comes on the thread that made the hasher. A file written to
// while it was read (another size or modification time at the end) gives no hash.
// Destroying the hasher stops the work and waits for the thread (one block read at most);
// nothing is reported then.
class cFileHasher : public QObject
{
    Q_OBJECT

public:
    struct Result
    {
        bool ok = false;  // read whole and unchanged
        QByteArray sha256Hex;
        qint64 size = -1;
        QDateTime modified;
    };

    // Starts at once.
    explicit cFileHasher(const QString& path, QObject* parent = nullptr);
    ~cFileHasher() override;

    // The work itself, on the calling thread; stops (not ok) when `cancel` becomes true.
    static Result hash(const QString& path, const std::atomic_bool& cancel);

signals:
    void finished(const cFileHasher::Result& result);

private:
    std::shared_ptr<std::atomic_bool> cancel;
    QThread* thread = nullptr;
};
