#pragma once

#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class cCore;
class QFile;

// Receives one file offered by a peer: asks the user, lets them choose where to save,
// answers the sender, writes the bytes and deletes an incomplete file on error or abort.
//
// Only what the user accepted is written: data before the answer "0" is dropped (a sender
// that pushes more than MaxBytesBeforeAnswer of it has its stream closed), and a sender
// sending more than it announced gets exactly the announced size written, the transfer
// finished and the stream closed. The save dialog proposes a plain name in the current
// directory (see proposedSaveName()). A file that cannot be created is refused with "1" and
// the user is told why.
//
// The question and the save dialog do not wait: their answers continue the work when they
// come. If the stream ends first, the transfer is dropped and released, which takes its
// question off the screen: nothing is sent and no file is created.
//
// Lifetime: as cFileTransferSend — after the core drops it (detachFromCore()) it gets no
// stream events, never touches the core again, and deletes itself (deleteLater) once its
// window is gone (at once if it has none).
class cFileTransferRecive : public QObject
{
    Q_OBJECT

public:
    // What an honest sender never sends before it has the answer; more breaks the stream.
    static constexpr quint64 MaxBytesBeforeAnswer = 1024 * 1024;

    // Destination: the peer's, so the core can ask one question per peer at a time.
    cFileTransferRecive(cCore* Core, qint32 StreamID, QString FileName, quint64 FileSize,
                        QString Destination = QString());
    ~cFileTransferRecive() override;

    void askUserForAccept();
    void StreamDataRecived(QByteArray data);
    void StreamStatusRecived(SAM_Message_Types::RESULT result);
    void StreamClosedRecived(SAM_Message_Types::RESULT result);

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadyRecivedSize() const { return allreadyRecivedSize; }
    QString getDestination() const { return Destination; }
    // The question or its save dialog is on screen.
    bool isAsking() const { return asking; }
    // Neither accepted nor ended: the offer still waits for the user.
    bool isUnanswered() const { return !accepted && !finished; }

    void detachFromCore();

    // The name the save dialog proposes for an offered name: the last path component
    // (after the last "/" or "\\"), without leading dots, control characters made "_", at most
    // MaxProposedNameLength characters (the extension kept), "received_file" when nothing is left.
    static QString proposedSaveName(const QString& offeredName);
    static constexpr int MaxProposedNameLength = 200;
    // The offered name as the question shows it: control characters (a line break could fake
    // the lines below it) as U+FFFD, and cut after MaxShownNameLength characters.
    static QString shownName(const QString& offeredName);
    static constexpr int MaxShownNameLength = 255;

signals:
    // The question (and its save dialog) is off the screen: answered, or the offer is gone.
    void questionClosed();
    void event_allreadyRecivedSizeChanged(quint64 Size);
    void event_FileReciveError();
    void event_FileRecivedFinishedOK();
    void event_FileReciveAbort();

public slots:
    void abbortFileRecive();

private:
    cCore* Core;
    QPointer<QObject> Dialog;
    quint64 FileSize;
    quint64 allreadyRecivedSize = 0;
    QString FileName;
    qint32 StreamID;
    QString Destination;
    std::unique_ptr<QFile> FileForRecive;
    bool attachedToCore = true;

    void finishOK();
    void dropPartialFile();
    void refuse();
    void refuseUnwritable(const QString& path, const QString& reason);
    void failToWrite();
    void releaseIfUnused();
    void windowGone();
    void acceptAnswered(int answer);
    void saveNameChosen(const QString& path);
    void acceptInto(const QString& path);

    bool accepted = false;
    bool finished = false;
    // The question or the save dialog is on screen.
    bool asking = false;
    quint64 bytesBeforeAnswer = 0;
};
