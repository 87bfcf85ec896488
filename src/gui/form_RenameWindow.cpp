/*
 * Renames one contact: the dialog holds the contact's destination rather than a pointer to it, and
 * OK() passes the second input field's text to the core under that destination.
 */
#include "gui/form_RenameWindow.h"

#include "ui_form_RenameWindow.h"

#include "core/cCore.h"

form_RenameWindow::form_RenameWindow(cCore* core, const QString& oldNickname, const QString& destination,
                                     QWidget* parent)
    : QDialog(parent), form(new Ui::form_renameWindow), core(core), destination(destination)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    form->lineEdit->setText(oldNickname);
    connect(form->okButton, &QPushButton::clicked, this, &form_RenameWindow::OK);
    connect(core, &QObject::destroyed, this, &QWidget::close);
}

form_RenameWindow::~form_RenameWindow()
{
    delete form;
}

void form_RenameWindow::OK()
{
    if (core)
        core->renameuserByI2PDestination(destination, form->lineEdit_2->text());
    // Closes even when the core is gone; the typed name is then dropped.
    close();
}
