#pragma once

#include "core/cCore.h"

#include <QDialog>
#include <QPointer>

namespace Ui {
class form_newUserWindow;
}

// Asks for a nickname and a destination, checks them and asks the core to add the contact.
// Top-level, deletes itself when closed; the core only is pointed to.
//
// OK runs the checks with the dialog on screen. It closes only once the contact is on the
// list; any refusal keeps it open with what was typed and says why beside the fields (one
// line, no box), and the field at fault gets the focus. A destination already listed as
// "Unknown" (a stranger who wrote first) is not refused: that entry takes the name.
class form_newUserWindow : public QDialog
{
    Q_OBJECT

public:
    explicit form_newUserWindow(cCore* core, QWidget* parent = nullptr);
    ~form_newUserWindow() override;

    // Why the last OK was refused; empty when nothing was refused (or the fields changed since).
    QString refusal() const;

public slots:
    // The checks and the add; closes the dialog when the contact is on the list.
    void addnewUser();
    // OK: the same as addnewUser().
    void accept() override;

private:
    // What one attempt came to: added (or a stranger's entry named), or why not.
    struct Attempt
    {
        bool added = false;
        QString reason;
        QWidget* field = nullptr; // the field the reason is about
    };
    Attempt attempt(const QString& nickname, const QString& destination);
    void refuse(const Attempt& why);

    Ui::form_newUserWindow* form;
    QPointer<cCore> core;
};
