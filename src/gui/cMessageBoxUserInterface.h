#pragma once

#include "base/UserInterface.h"

#include <QList>
#include <QPointer>

class QMessageBox;

// The application's user-interface seam: real message boxes and the save-file dialog,
// all without a parent window.
//
// A box that is already on screen with the same title, text and informative text is not
// opened a second time: a non-modal one is only raised, and a modal one with a single
// button (nothing to decide) returns that button at once. So a flood of identical reports
// cannot pile up windows. Questions with a choice are always asked.
class cMessageBoxUserInterface : public cUserInterface
{
public:
    cMessageBoxUserInterface() = default;
    ~cMessageBoxUserInterface() override;
    cMessageBoxUserInterface(const cMessageBoxUserInterface&) = delete;
    cMessageBoxUserInterface& operator=(const cMessageBoxUserInterface&) = delete;

    Button showMessage(const MessageBox& box) override;
    QString askSaveFileName(const QString& caption, const QString& proposedPath) override;

    // Not built yet: open no window and return nullptr until the transfer windows exist.
    QObject* openFileSendWindow(cFileTransferSend* transfer) override;
    QObject* openFileReciveWindow(cFileTransferRecive* transfer) override;

private:
    QMessageBox* openBoxLike(const MessageBox& box);

    // Every box this object has on screen; entries turn null when a box is deleted.
    QList<QPointer<QMessageBox>> openBoxes;
};
