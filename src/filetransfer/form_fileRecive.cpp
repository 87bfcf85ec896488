#include "filetransfer/form_fileRecive.h"

#include "filetransfer/TransferWindows.h"
#include "filetransfer/cFileTransferRecive.h"
#include "ui_form_fileRecive.h"

form_fileRecive::form_fileRecive(cFileTransferRecive* FileRecive)
    : ui(std::make_unique<Ui::form_FileRecive>()), FileRecive(FileRecive), scale(FileRecive->getFileSize())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // The name comes from the peer: never markup, never a character that hides or reorders
    // the rest, never longer than the window.
    showFileName(ui->label_4, FileRecive->getFileName());
    ui->gridLayout_2->setColumnStretch(1, 1);
    ui->label_6->setText(QString::number(FileRecive->getFileSize()));
    ui->label_7->setText(QStringLiteral("Bits"));
    ui->progressBar->setRange(0, scale.maximum());
    ui->progressBar->setValue(0);
    ui->checkBox_3->setChecked(true);

    connect(FileRecive, &cFileTransferRecive::event_FileRecivedFinishedOK, this,
            &form_fileRecive::slot_FileRecivedFinishedOK);
    connect(FileRecive, &cFileTransferRecive::event_allreadyRecivedSizeChanged, this,
            &form_fileRecive::slot_allreadyRecivedSizeChanged);
    connect(FileRecive, &cFileTransferRecive::event_FileReciveError, this, &form_fileRecive::slot_FileReciveError);
    connect(FileRecive, &cFileTransferRecive::event_FileReciveAbort, this, &form_fileRecive::slot_FileReciveAbort);
    // The transfer tells the user itself why the file could not be saved.
    connect(FileRecive, &cFileTransferRecive::event_FileReciveSaveFailed, this, &QWidget::close);
    connect(ui->pushButton, &QPushButton::pressed, this, &form_fileRecive::slot_Button);
}

form_fileRecive::~form_fileRecive() = default;

void form_fileRecive::slot_Button()
{
    if (FileRecive)
        FileRecive->abbortFileRecive();
    close();
}

void form_fileRecive::slot_allreadyRecivedSizeChanged(quint64 value)
{
    ui->progressBar->setValue(scale.value(value));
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

void form_fileRecive::reportAndClose(const QString& text, const QString& informativeText)
{
    showTransferOutcomeBox(text, informativeText);
    close();
}
