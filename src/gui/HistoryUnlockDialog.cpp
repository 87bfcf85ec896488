/*
 * Runs the unlock attempts of a modal dialog. Typing enables the Unlock button, a click takes the
 * passphrase through tryUnlock() to the caller's unlocker, and the result either closes the dialog
 * or fills the message label.
 */
#include "gui/HistoryUnlockDialog.h"

#include "ui_HistoryUnlockDialog.h"

#include <QPushButton>

HistoryUnlockDialog::HistoryUnlockDialog(Unlocker unlocker, QWidget* parent)
    : QDialog(parent), form(new Ui::HistoryUnlockDialog), unlocker(std::move(unlocker))
{
    form->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    form->messageLabel->hide();
    form->unlockButton->setEnabled(false);
    connect(form->passphraseField, &QLineEdit::textChanged, this,
            [this](const QString& text) { form->unlockButton->setEnabled(!text.isEmpty()); });
    connect(form->unlockButton, &QPushButton::clicked, this, &HistoryUnlockDialog::tryUnlock);
    connect(form->withoutButton, &QPushButton::clicked, this, &QDialog::reject);
    form->passphraseField->setFocus();
}

HistoryUnlockDialog::~HistoryUnlockDialog()
{
    delete form;
}

QString HistoryUnlockDialog::message() const
{
    // isHidden() is about the label's own state, so the text is also returned while the dialog
    // itself is not on screen.
    return form->messageLabel->isHidden() ? QString() : form->messageLabel->text();
}

void HistoryUnlockDialog::tryUnlock()
{
    const QString passphrase = form->passphraseField->text();
    if (passphrase.isEmpty())
        return;
    QString reason;
    // An empty unlocker counts as Failed, with no reason to show.
    const Attempt attempt = unlocker ? unlocker(passphrase, &reason) : Attempt::Failed;
    if (attempt == Attempt::Unlocked) {
        form->passphraseField->clear();
        accept();
        return;
    }
    if (attempt == Attempt::WrongPassphrase) {
        form->messageLabel->setText(QStringLiteral("This passphrase does not unlock the history. Try again, or start "
                                                   "without history."));
        // Clearing emits textChanged, which disables Unlock until something is typed. After Failed
        // the field keeps its text, so the same passphrase can be tried again.
        form->passphraseField->clear();
    } else {
        form->messageLabel->setText(QStringLiteral("The history cannot be opened: %1").arg(reason));
    }
    form->messageLabel->show();
    adjustSize();
    form->passphraseField->setFocus();
}
