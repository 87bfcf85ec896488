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
// Lifetime: as cFileTransferSend — after the core drops it (detachFromCore()) it gets no
// stream events and deletes itself once its window is gone (at once if it has none).
class cFileTransferRecive : public QObject
{
    Q_OBJECT

public:
    cFileTransferRecive(cCore* Core, qint32 StreamID, QString FileName, quint64 FileSize);
    ~cFileTransferRecive() override;

    void askUserForAccept();
    void StreamDataRecived(QByteArray data);
    void StreamStatusRecived(SAM_Message_Types::RESULT result);
    void StreamClosedRecived(SAM_Message_Types::RESULT result);

    qint32 getStreamID() const { return StreamID; }
    QString getFileName() const { return FileName; }
    quint64 getFileSize() const { return FileSize; }
    quint64 getAllreadyRecivedSize() const { return allreadyRecivedSize; }

    void detachFromCore();

signals:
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
    std::unique_ptr<QFile> FileForRecive;
    bool attachedToCore = true;
};
