#pragma once

#include "base/UserInterface.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <functional>

// Records every box and dialog and answers them from a script, so no test blocks.
// Without a scripted answer a box gets its default button and a save dialog is cancelled.
class FakeUserInterface : public cUserInterface
{
public:
    Button showMessage(const MessageBox& box) override;
    QString askSaveFileName(const QString& caption, const QString& proposedPath) override;
    QObject* openFileSendWindow(cFileTransferSend* transfer) override;
    QObject* openFileReciveWindow(cFileTransferRecive* transfer) override;

    struct SaveRequest
    {
        QString caption;
        QString proposedPath;
    };

    QList<MessageBox> boxes;
    QList<SaveRequest> saveRequests;
    QList<cFileTransferSend*> sendWindows;
    QList<cFileTransferRecive*> reciveWindows;

    QQueue<Button> boxAnswers;
    QQueue<QString> saveAnswers;
    // Runs while a box "waits" (before it is answered), e.g. to deliver more events
    // the way a nested event loop would.
    std::function<void(const MessageBox&)> whileBoxOpen;
    std::function<void()> whileSaveDialogOpen;
    // Runs when a receive window would open, i.e. right after the offer was accepted: the
    // place to watch a transfer that may finish, and be released, before a test looks again.
    std::function<void(cFileTransferRecive*)> onReciveWindow;
};
