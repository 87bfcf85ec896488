/*
 * Fills the receive dialog from a running transfer once, in the constructor, and from then on
 * follows its signals. Byte counts go to the progress view, and an interruption or resumption
 * switches both the view and a check box. Success, error and abort by the sender end in
 * reportAndClose, while a failed save closes the window without a box.
 */
#include "filetransfer/form_fileRecive.h"

#include "base/SizeText.h"
#include "filetransfer/TransferWindows.h"
#include "filetransfer/cFileTransferRecive.h"
#include "ui_form_fileRecive.h"

#include <utility>

QString form_fileRecive::titleFor(const QString& fileName, const QString& peerName)
{
    const QString name = cFileTransferRecive::shownName(fileName);
    if (peerName.isEmpty())
        return QStringLiteral("Receiving ") + name;
    // Both values go in with one arg call, so a file name that itself holds "%2" stays as it is;
    // chained calls would put the peer's name into it.
    return QStringLiteral("Receiving %1 from %2").arg(name, peerName);
}

form_fileRecive::form_fileRecive(cFileTransferRecive* FileRecive, TransferClock clock)
    : ui(std::make_unique<Ui::form_FileRecive>()), FileRecive(FileRecive)
{
    ui->setupUi(this);
    // close() also deletes the window, so it must be created with new and not be used by its
    // creator after closing.
    setAttribute(Qt::WA_DeleteOnClose);

    // The name comes from the peer: never markup, never a character that hides or reorders
    // the rest, never longer than the window.
    showFileName(ui->label_4, FileRecive->getFileName());
    ui->gridLayout_2->setColumnStretch(1, 1);
    const quint64 size = FileRecive->getFileSize();
    ui->label_6->setText(SizeText::bytes(size));
    // The exact count is only shown from 1024 up: 1023 leaves the label empty, 1024 gives "(1024
    // bytes)".
    ui->label_7->setText(size < 1024 ? QString() : QStringLiteral("(%1 bytes)").arg(size));
    const QString peer = FileRecive->getPeerName();
    showElidedText(ui->labelPeer, peer.isEmpty() ? QStringLiteral("\u2014") : peer);
    // Must exist before the connections below, since the slots use view without a null check. The
    // dialog is passed as its parent.
    view = new TransferProgressView(this, ui->progressBar, ui->labelSpeed, ui->labelTimeLeft,
                                    titleFor(FileRecive->getFileName(), peer), size, std::move(clock));
    ui->checkBox_3->setChecked(true);
    // The window opens when the bytes may come.
    view->start();

    // With this window as the receiver, Qt drops the connections when it is destroyed, so a
    // transfer that goes on calls nothing deleted.
    connect(FileRecive, &cFileTransferRecive::event_FileRecivedFinishedOK, this,
            &form_fileRecive::slot_FileRecivedFinishedOK);
    connect(FileRecive, &cFileTransferRecive::event_allreadyRecivedSizeChanged, this,
            &form_fileRecive::slot_allreadyRecivedSizeChanged);
    connect(FileRecive, &cFileTransferRecive::event_FileReciveError, this, &form_fileRecive::slot_FileReciveError);
    connect(FileRecive, &cFileTransferRecive::event_FileReciveAbort, this, &form_fileRecive::slot_FileReciveAbort);
    // The transfer tells the user itself why the file could not be saved.
    connect(FileRecive, &cFileTransferRecive::event_FileReciveSaveFailed, this, &QWidget::close);
    connect(FileRecive, &cFileTransferRecive::event_FileReciveInterrupted, this, [this](const QString& text) {
        ui->checkBox_3->setChecked(false);
        view->interrupt(text);
    });
    connect(FileRecive, &cFileTransferRecive::event_FileReciveResumed, this, [this] {
        ui->checkBox_3->setChecked(true);
        view->resume();
    });
    connect(ui->pushButton, &QPushButton::pressed, this, &form_fileRecive::slot_Button);
}

// Defined here because the unique_ptr needs the complete Ui type, which the header only declares.
form_fileRecive::~form_fileRecive() = default;

void form_fileRecive::slot_Button()
{
    // The QPointer turns null when the transfer is deleted first; the button then just closes the
    // window.
    if (FileRecive)
        FileRecive->abbortFileRecive();
    close();
}

void form_fileRecive::slot_allreadyRecivedSizeChanged(quint64 value)
{
    view->progress(value);
}

void form_fileRecive::slot_FileRecivedFinishedOK()
{
    ui->checkBox_4->setChecked(true);
    reportAndClose(QStringLiteral("cFileTransfer"), QStringLiteral("FileRecive Finished"));
}

void form_fileRecive::slot_FileReciveError()
{
    reportAndClose(QStringLiteral("cFileTransferRecive(StreamStatus)"),
                   QStringLiteral("FileRecive Error(connection Broke)\nnincomplead File deleted"));
}

void form_fileRecive::slot_FileReciveAbort()
{
    reportAndClose(QStringLiteral("Filetransfer"),
                   QStringLiteral("the Sender abort the Filetransfer\nincomplead File deleted"));
}

// Shared end of the three outcome slots. Nothing may rely on the window after it, as close() leads
// to its deletion.
void form_fileRecive::reportAndClose(const QString& text, const QString& informativeText)
{
    showTransferOutcomeBox(text, informativeText);
    close();
}
