#pragma once

// What every fuzz target needs: a Qt application, a user-interface seam that never waits,
// a silent sound player and fresh scratch directories.
// This is the one place the fuzzers implement cUserInterface.

#include "base/UserInterface.h"
#include "sound/cSoundPlayer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace fuzz {

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Fails the run with a readable reason; libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

// Library code logs to qDebug/qWarning; thousands of runs per second would drown the stats.
inline void silenceMessages()
{
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtFatalMsg) {
                std::fprintf(stderr, "%s\n", qPrintable(text));
                std::abort();
            }
        });
        return true;
    }();
    Q_UNUSED(quiet)
}

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "palaverkit-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    Q_UNUSED(app)
    silenceMessages();
}

// A directory of its own for this process (fuzz jobs run side by side), on tmpfs when there
// is one: the contact list is written with an fsync.
inline QString processDirectory()
{
    static const QString path = [] {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        QString p = base + QStringLiteral("/palaverkit-fuzz-") + QString::number(QCoreApplication::applicationPid());
        QDir(p).removeRecursively();
        QDir().mkpath(p);
        return p;
    }();
    return path;
}

// An empty directory for one run, under a name never used before in this process: QSettings
// caches files by name and would hand back the last run's values for a file of equal size
// and time stamp.
class ScratchDir
{
public:
    ScratchDir()
    {
        static quint64 counter = 0;
        dirPath = processDirectory() + QStringLiteral("/run") + QString::number(++counter);
        QDir().mkpath(dirPath);
    }
    ~ScratchDir() { QDir(dirPath).removeRecursively(); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    QString path() const { return dirPath; }
    QString file(const QString& name) const { return dirPath + QLatin1Char('/') + name; }
    void write(const QString& name, const QByteArray& content) const
    {
        QFile f(file(name));
        check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write a scratch file");
        f.write(content);
    }
    QStringList entries(const QString& sub = QString()) const
    {
        return QDir(sub.isEmpty() ? dirPath : file(sub)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private:
    QString dirPath;
};

// Keeps every question and save dialog open until answerPending(), which answers them the way
// a user would a moment later: questions with `answer` (or their default button), save
// dialogs with savePath. Answers never reach a context that is gone.
class FuzzUserInterface : public cUserInterface
{
public:
    void showMessage(const MessageBox&) override { ++boxes; }
    void ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered) override
    {
        ++boxes;
        questions.append({QPointer<QObject>(context), context != nullptr, box.defaultButton, std::move(answered)});
    }
    void askSaveFileName(const QString&, const QString& proposedPath, QObject* context,
                         std::function<void(QString)> chosen) override
    {
        ++saveDialogs;
        proposed = proposedPath;
        saves.append({QPointer<QObject>(context), context != nullptr, std::move(chosen)});
    }
    QObject* openFileSendWindow(cFileTransferSend*) override { return nullptr; }
    QObject* openFileReciveWindow(cFileTransferRecive*) override { return nullptr; }

    void answerPending()
    {
        while (!questions.isEmpty() || !saves.isEmpty()) {
            if (!questions.isEmpty()) {
                Question q = questions.takeFirst();
                if (!q.hasContext || q.context)
                    q.answered(answer == NoButton ? q.defaultButton : answer);
                continue;
            }
            Save d = saves.takeFirst();
            if (!d.hasContext || d.context)
                d.chosen(savePath);
        }
    }

    Button answer = NoButton; // NoButton: the box's default
    QString savePath;         // empty: the user cancels
    QString proposed;
    int boxes = 0;
    int saveDialogs = 0;

private:
    struct Question
    {
        QPointer<QObject> context;
        bool hasContext;
        Button defaultButton;
        std::function<void(Button)> answered;
    };
    struct Save
    {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void(QString)> chosen;
    };
    QList<Question> questions;
    QList<Save> saves;
};

class SilentPlayer : public cSoundPlayer
{
public:
    void play(const QString&) override { ++played; }
    int played = 0;
};

// Reads the input front to back; past the end everything is zero or empty.
class Reader
{
public:
    explicit Reader(const QByteArray& data) : data(data) {}
    bool atEnd() const { return pos >= data.size(); }
    quint8 byte() { return atEnd() ? 0 : quint8(data.at(pos++)); }
    QByteArray take(qsizetype n)
    {
        const QByteArray part = data.mid(pos, n);
        pos += part.size();
        return part;
    }
    QByteArray rest() { return take(data.size() - pos); }

private:
    QByteArray data;
    qsizetype pos = 0;
};

} // namespace fuzz
