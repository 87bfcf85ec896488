#pragma once

#include "core/cCore.h"

#include <QDialog>
#include <QPointer>

namespace Ui {
class form_newUserWindow;
}

class QMessageBox;

// Asks for a nickname and a destination, checks them and asks the core to add the contact.
// Top-level, deletes itself when closed; the core only is pointed to.
//
// OK takes the dialog off the screen before the checks run. An entry the checks refuse is
// reported in a box of its own that stays until the user dismisses it; then the dialog comes
// back with what was typed, so nothing has to be typed again.
class form_newUserWindow : public QDialog
{
    Q_OBJECT

public:
    explicit form_newUserWindow(cCore* core, QWidget* parent = nullptr);
    ~form_newUserWindow() override;

public slots:
    void addnewUser();
    // Hides only: addnewUser(), connected after, decides whether the dialog closes.
    void accept() override;

private:
    void refuse(const QString& reason);

    Ui::form_newUserWindow* form;
    QPointer<cCore> core;
    QPointer<QMessageBox> warning;
};
