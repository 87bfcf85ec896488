#pragma once

#include "base/UserInterface.h"

#include <QList>
#include <QPointer>

class QDialog;
class QMessageBox;

// The application's user-interface seam: real message boxes and the save-file dialog, all
// without a parent window, none run in a nested event loop (a modal one is application-modal
// and shown with open()).
//
// A notice that is already on screen with the same title, text and informative text is not
// opened a second time, only raised, so a flood of identical reports cannot pile up windows.
// Questions are always asked. A question whose context is a window on screen opens over that
// window (it is the box's transient parent, not its parent).
//
// Every box and dialog still open when this object goes is closed with it, unanswered.
class cMessageBoxUserInterface : public cUserInterface
{
public:
    cMessageBoxUserInterface() = default;
    ~cMessageBoxUserInterface() override;
    cMessageBoxUserInterface(const cMessageBoxUserInterface&) = delete;
    cMessageBoxUserInterface& operator=(const cMessageBoxUserInterface&) = delete;

    void showMessage(const MessageBox& box) override;
    void ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered) override;
    void askSaveFileName(const QString& caption, const QString& proposedPath, QObject* context,
                         std::function<void(QString)> chosen) override;

    QObject* openFileSendWindow(cFileTransferSend* transfer) override;
    QObject* openFileReciveWindow(cFileTransferRecive* transfer) override;

private:
    QMessageBox* openNoticeLike(const MessageBox& box);
    // Shows `dialog`, deleted on close; it closes unanswered when `context` goes.
    void present(QDialog* dialog, QObject* context);

    // Every notice this object has on screen; entries turn null when a box is deleted.
    QList<QPointer<QMessageBox>> openNotices;
    // Every box and dialog it has on screen, notices and questions.
    QList<QPointer<QDialog>> openDialogs;
};
