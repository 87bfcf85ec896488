#include "filetransfer/TransferWindows.h"

#include "filetransfer/form_fileRecive.h"
#include "filetransfer/form_fileSend.h"

#include <QMessageBox>

QObject* openFileSendWindow(cFileTransferSend* transfer)
{
    auto* window = new form_fileSend(transfer);
    window->show();
    return window;
}

QObject* openFileReciveWindow(cFileTransferRecive* transfer)
{
    auto* window = new form_fileRecive(transfer);
    window->show();
    return window;
}

void showTransferOutcomeBox(const QString& text, const QString& informativeText)
{
    auto* box = new QMessageBox(QMessageBox::Information, QString(), text, QMessageBox::Ok);
    box->setInformativeText(informativeText);
    box->setDefaultButton(QMessageBox::Ok);
    box->setModal(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}
