/*
 * Keeps the page's controls in step with two facts: the check box and the stored flag. A change to
 * the box or to either passphrase field runs updateControls(), which takes its verdict from
 * isComplete(), so the note on the page and the answer a caller gets follow one rule. Deletion
 * passes through askToDelete(), whose yes clears the flag and emits a signal.
 */
#include "gui/HistorySettingsPage.h"

#include "ui_HistorySettingsPage.h"

#include <QMessageBox>
#include <QPushButton>

HistorySettingsPage::HistorySettingsPage(QWidget* parent) : QWidget(parent), form(new Ui::HistorySettingsPage)
{
    form->setupUi(this);
    connect(form->keepHistoryCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        updateControls();
        // The stored flag stays true until the user says yes, so after a No, turning the history
        // on again asks for no new passphrase.
        if (!on && stored)
            askToDelete(QStringLiteral("The history is off from now on. Delete the history already stored on this "
                                       "computer as well?"));
    });
    connect(form->passphraseField, &QLineEdit::textChanged, this, &HistorySettingsPage::updateControls);
    connect(form->repeatField, &QLineEdit::textChanged, this, &HistorySettingsPage::updateControls);
    connect(form->deleteButton, &QPushButton::clicked, this, [this] {
        askToDelete(QStringLiteral("Delete every stored message and queued message of every contact? This cannot be "
                                   "undone."));
    });
    updateControls();
}

HistorySettingsPage::~HistorySettingsPage()
{
    // The pointer is null once the box has closed and deleted itself, and deleting null does
    // nothing.
    delete box;
    delete form;
}

void HistorySettingsPage::setState(bool enabled, bool historyStored)
{
    stored = historyStored;
    // Without this, loading "off" over a ticked box while a history is stored would emit toggled()
    // and open the delete question unasked.
    const QSignalBlocker quiet(form->keepHistoryCheckBox);
    form->keepHistoryCheckBox->setChecked(enabled);
    form->passphraseField->clear();
    form->repeatField->clear();
    updateControls();
}

bool HistorySettingsPage::historyEnabled() const
{
    return form->keepHistoryCheckBox->isChecked();
}

QString HistorySettingsPage::newPassphrase() const
{
    return historyEnabled() && !stored && isComplete() ? form->passphraseField->text() : QString();
}

bool HistorySettingsPage::isComplete(QString* why) const
{
    QString reason;
    if (historyEnabled() && !stored) {
        if (form->passphraseField->text().isEmpty())
            reason = QStringLiteral("Choose a passphrase for the history.");
        else if (form->passphraseField->text() != form->repeatField->text())
            reason = QStringLiteral("The two passphrases differ.");
    }
    // Written on success too, as an empty string, so no older reason stays with the caller.
    if (why)
        *why = reason;
    return reason.isEmpty();
}

void HistorySettingsPage::updateControls()
{
    const bool asksForPassphrase = historyEnabled() && !stored;
    form->newPassphraseBox->setVisible(asksForPassphrase);
    form->deleteButton->setEnabled(stored);
    QString why;
    isComplete(&why);
    form->passphraseNote->setText(asksForPassphrase && why.isEmpty()
                                      ? QStringLiteral("Keep the passphrase safe: without it the stored history "
                                                       "cannot be read, by anyone.")
                                      : why);
    form->passphraseNote->setVisible(asksForPassphrase);
}

void HistorySettingsPage::askToDelete(const QString& text)
{
    // A second request keeps the open box with its first text; the new text is dropped.
    if (box) {
        box->raise();
        return;
    }
    box = new QMessageBox(QMessageBox::Question, QStringLiteral("Delete the stored history?"), text,
                          QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QMessageBox::finished, this, [this](int result) {
        if (result == QMessageBox::Yes) {
            // Cleared before the signal, so a slot that queries the page finds nothing stored. If
            // the check box is still on, updateControls() now shows the fields for a new
            // passphrase.
            stored = false;
            updateControls();
            emit deleteStoredHistory();
        }
    });
    box->show();
}
