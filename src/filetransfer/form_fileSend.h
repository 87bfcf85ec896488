#pragma once

#include "filetransfer/TransferProgressScale.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class cFileTransferSend;
namespace Ui {
class form_FileSend;
}

// Progress window of one file send. Points to the transfer, does not own it (the transfer
// outlives the window). Reports the outcome in a box of its own and closes itself; closing
// it by the title bar leaves the transfer running, the "abort" button aborts it.
class form_fileSend : public QDialog
{
    Q_OBJECT

public:
    explicit form_fileSend(cFileTransferSend* FileTransfer);
    ~form_fileSend() override;

public slots:
    void slot_allreadySendedSizeChanged(quint64 value);
    void slot_FileTransferFinishedOK();
    void slot_FileTransferError();
    void slot_FileTransferAccepted(bool t);
    void slot_FileTransferAborted();
    void slot_Button();

private:
    void reportAndClose(const QString& text, const QString& informativeText);

    std::unique_ptr<Ui::form_FileSend> ui;
    QPointer<cFileTransferSend> FileTransfer;
    TransferProgressScale scale;
};
