#include "FakeUserInterface.h"

cUserInterface::Button FakeUserInterface::showMessage(const MessageBox& box)
{
    boxes.append(box);
    if (whileBoxOpen)
        whileBoxOpen(box);
    if (!box.waitForAnswer)
        return NoButton;
    return boxAnswers.isEmpty() ? box.defaultButton : boxAnswers.dequeue();
}

QString FakeUserInterface::askSaveFileName(const QString& caption, const QString& proposedPath)
{
    saveRequests.append({caption, proposedPath});
    if (whileSaveDialogOpen)
        whileSaveDialogOpen();
    return saveAnswers.isEmpty() ? QString() : saveAnswers.dequeue();
}

QObject* FakeUserInterface::openFileSendWindow(cFileTransferSend* transfer)
{
    sendWindows.append(transfer);
    return nullptr;
}

QObject* FakeUserInterface::openFileReciveWindow(cFileTransferRecive* transfer)
{
    reciveWindows.append(transfer);
    if (onReciveWindow)
        onReciveWindow(transfer);
    return nullptr;
}
