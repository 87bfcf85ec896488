#include "gui/HistoryStart.h"

#include "core/cHistorySession.h"
#include "gui/HistoryUnlockDialog.h"

#include <QPointer>

#include <memory>

HistoryUnlockDialog* startHistory(cHistorySession& session, std::function<void()> started, QWidget* parent)
{
    if (!session.isEnabled()) {
        started();
        return nullptr;
    }
    // The unlocker is handed to the dialog's constructor but must reach the dialog itself.
    auto self = std::make_shared<QPointer<HistoryUnlockDialog>>();
    auto unlocker = [&session, self](const QString& passphrase, QString* reason) {
        switch (session.unlock(passphrase, reason)) {
        case cHistorySession::Unlock::Unlocked:
            return HistoryUnlockDialog::Attempt::Unlocked;
        case cHistorySession::Unlock::WrongPassphrase:
            return HistoryUnlockDialog::Attempt::WrongPassphrase;
        case cHistorySession::Unlock::Failed:
            break;
        }
        // The user has been told; another passphrase would not mend a directory that cannot be
        // written. The run goes on in memory.
        if (*self)
            QMetaObject::invokeMethod(self->data(), &QDialog::reject, Qt::QueuedConnection);
        return HistoryUnlockDialog::Attempt::Failed;
    };
    auto* dialog = new HistoryUnlockDialog(unlocker, parent);
    *self = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [started = std::move(started)](int) { started(); });
    dialog->show();
    return dialog;
}
