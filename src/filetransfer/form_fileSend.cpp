/*
 * Shows a file offer and then its sending, driven by the transfer's signals. The constructor fills
 * in name, size and peer but leaves the progress view unstarted; slot_FileTransferAccepted starts
 * it, or ends the window on a refusal. Byte counts then feed the view, and interruptions pause it
 * until the transfer resumes. Finish, error, refusal and abort by the receiver all pass through
 * reportAndClose.
 */
#include "filetransfer/form_fileSend.h"

#include "base/SizeText.h"
#include "filetransfer/TransferWindows.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"
#include "ui_form_fileSend.h"

#include <utility>

QString form_fileSend::titleFor(const QString& fileName, const QString& peerName)
{
    const QString name = cFileTransferRecive::shownName(fileName);
    // With no peer name the " to " part is left out, so the title does not end in a dangling word.
    if (peerName.isEmpty())
        return QStringLiteral("Sending ") + name;
    return QStringLiteral("Sending %1 to %2").arg(name, peerName);
}

// FileTransfer must not be null here: it is read straight away for the labels. Only later use, in
// slot_Button, allows for a transfer that is gone.
form_fileSend::form_fileSend(cFileTransferSend* FileTransfer, TransferClock clock)
    : ui(std::make_unique<Ui::form_FileSend>()), FileTransfer(FileTransfer)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // The local file's name, but it may have come from anyone: shown as the receiver sees it.
    showFileName(ui->label_4, FileTransfer->getFileName());
    ui->gridLayout_2->setColumnStretch(1, 1);
    const quint64 size = FileTransfer->getFileSize();
    ui->label_6->setText(SizeText::bytes(size));
    // Below 1024 the label stays empty; a size of 1536 gives "(1536 bytes)" next to the text from
    // SizeText.
    ui->label_7->setText(size < 1024 ? QString() : QStringLiteral("(%1 bytes)").arg(size));
    const QString peer = FileTransfer->getPeerName();
    showElidedText(ui->labelPeer, peer.isEmpty() ? QStringLiteral("\u2014") : peer);
    // Created before any signal is connected, because the slots and lambdas below use view
    // unchecked. Unlike the receiving window, it is not started here: the peer has yet to answer.
    view = new TransferProgressView(this, ui->progressBar, ui->labelSpeed, ui->labelTimeLeft,
                                    titleFor(FileTransfer->getFileName(), peer), size, std::move(clock));

    connect(FileTransfer, &cFileTransferSend::event_allreadySendedSizeChanged, this,
            &form_fileSend::slot_allreadySendedSizeChanged);
    connect(FileTransfer, &cFileTransferSend::event_FileTransferFinishedOK, this,
            &form_fileSend::slot_FileTransferFinishedOK);
    connect(FileTransfer, &cFileTransferSend::event_FileTransferAccepted, this,
            &form_fileSend::slot_FileTransferAccepted);
    connect(FileTransfer, &cFileTransferSend::event_FileTransferAborted, this,
            &form_fileSend::slot_FileTransferAborted);
    connect(FileTransfer, &cFileTransferSend::event_FileTransferError, this, &form_fileSend::slot_FileTransferError);
    // checkBox_3 is ticked while the transfer runs: set on acceptance, cleared here, and set again
    // on resumption. The text given by the transfer is handed on to the view.
    connect(FileTransfer, &cFileTransferSend::event_FileTransferInterrupted, this, [this](const QString& text) {
        ui->checkBox_3->setChecked(false);
        view->interrupt(text);
    });
    connect(FileTransfer, &cFileTransferSend::event_FileTransferResumed, this, [this] {
        ui->checkBox_3->setChecked(true);
        view->resume();
    });
    connect(ui->pushButton, &QPushButton::pressed, this, &form_fileSend::slot_Button);
}

// The Ui type is complete only in this file, and the unique_ptr needs that to delete it.
form_fileSend::~form_fileSend() = default;

void form_fileSend::slot_allreadySendedSizeChanged(quint64 value)
{
    view->progress(value);
}

void form_fileSend::slot_FileTransferFinishedOK()
{
    ui->checkBox_4->setChecked(true);
    reportAndClose(QStringLiteral("Filetransfer"), QStringLiteral("Filetransfer Finished (OK)"));
}

void form_fileSend::slot_FileTransferError()
{
    reportAndClose(QStringLiteral("Filetransfer"), QStringLiteral("FileTransfer Error(connection Broke)"));
}

// The peer's answer. True ticks both boxes and starts the view, and the window stays open for the
// progress; false reports the refusal and closes it.
void form_fileSend::slot_FileTransferAccepted(bool t)
{
    if (t) {
        ui->checkBox_2->setChecked(true);
        ui->checkBox_3->setChecked(true);
        view->start();
        return;
    }
    reportAndClose(QStringLiteral("FileTransfer)"),
                   QStringLiteral("Filetransfer don't Accepted\nFileSending Abborted"));
}

void form_fileSend::slot_FileTransferAborted()
{
    reportAndClose(QStringLiteral("Filetransfer"), QStringLiteral("The Reciver abort the Filerecive"));
}

void form_fileSend::slot_Button()
{
    // The transfer is aborted before the window closes, since closing alone would let it run on.
    // If it was already deleted, the QPointer is null and only the close remains.
    if (FileTransfer)
        FileTransfer->abbortFileSend();
    close();
}

// Each final outcome comes here once its text is chosen. Because of WA_DeleteOnClose the window is
// deleted after close(), so callers do nothing more with it.
void form_fileSend::reportAndClose(const QString& text, const QString& informativeText)
{
    showTransferOutcomeBox(text, informativeText);
    close();
}
