#pragma once

#include "filetransfer/TransferRate.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class cFileTransferSend;
class TransferProgressView;
namespace Ui {
class form_FileSend;
}

// Progress window of one file send. Points to the transfer, does not own it (the transfer
// outlives the window). Shows the name, the size, whom it goes to, the progress, speed and
// time left once accepted (timed by `clock`; the system's clock when empty), and says so in
// its title ("Sending report.pdf to Bob"). Reports the outcome in a box of its own and
// closes itself; closing it by the title bar leaves the transfer running, the "abort"
// button aborts it.
class form_fileSend : public QDialog
{
    Q_OBJECT

public:
    explicit form_fileSend(cFileTransferSend* FileTransfer, TransferClock clock = {});
    ~form_fileSend() override;

    // The title before the file is accepted.
    static QString titleFor(const QString& fileName, const QString& peerName);
    TransferProgressView* progressView() const { return view; }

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
    TransferProgressView* view = nullptr;
};
