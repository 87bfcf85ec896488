#pragma once

#include "sam/SamMessageTypes.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>

class cCore;

// Sends one file to a contact on a stream of its own: offers it, waits for the answer,
// then sends it in pieces of at most 1024 bytes, one piece in flight at a time.
//
// Lifetime: the core keeps the transfer in its list while it runs and calls
// detachFromCore() when it drops it; from then on the transfer gets no stream events and
// deletes itself as soon as its progress window is gone (at once if it has none).
class cFileTransferSend : public QObject
{
    Q_OBJECT

public:
    cFileTransferSend(cCore* Core, QString FilePath, QString Destination);
    ~cFileTransferSend() override;

    // Stream events, routed here by the core while the transfer is in its list.
    void StreamStatusRecived(SAM_Message_Types::RESULT result);
    void StreamDataRecived(QByteArray data);
    void readyToSendNextPart(bool ready);
    void StreamClosedRecived(SAM_Message_Types::RESULT result);
    // The transport's write buffer ran empty (pacing against a bridge that never answers sends).
    void sendBufferEmpty();

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadySendedSize() const { return allreadySendedSize; }

    void detachFromCore();

signals:
    void event_allreadySendedSizeChanged(quint64 Size);
    void event_FileTransferAccepted(bool t);
    void event_FileTransferFinishedOK();
    void event_FileTransferError();
    void event_FileTransferAborted();

public slots:
    void abbortFileSend();

private:
    cCore* Core;
    QString FilePath;
    quint64 FileSize = 0;
    quint64 allreadySendedSize = 0;
    QString Destination;
    qint32 StreamID = 0;
    QFile FileForSend;
    bool FileInfoPending = true;
    bool FileTransferAccepted = false;
    QString FileName;
    QPointer<QObject> Dialog;
    bool attachedToCore = true;
};
