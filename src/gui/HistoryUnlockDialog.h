#pragma once

#include <QDialog>

#include <functional>

namespace Ui {
class HistoryUnlockDialog;
}

// Asks at start for the passphrase of the chat history kept on this computer. "Unlock" hands
// the passphrase to the unlocker the caller gave (it opens the stored history) and closes the
// dialog as Accepted when that worked. A wrong passphrase is said in the dialog, the field is
// emptied and the dialog stays open; nothing else happens. "Start without history" always
// closes it as Rejected, without calling the unlocker: the program then keeps this run's
// history in memory only. Closing the window counts as "Start without history".
//
// It is application-modal; the caller shows it with show() (never exec(): no nested event loop)
// and goes on in a slot connected to finished().
class HistoryUnlockDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Attempt { Unlocked, WrongPassphrase, Failed };
    // Tries the passphrase; for WrongPassphrase and Failed, *reason says why, for the user.
    using Unlocker = std::function<Attempt(const QString& passphrase, QString* reason)>;

    explicit HistoryUnlockDialog(Unlocker unlocker, QWidget* parent = nullptr);
    ~HistoryUnlockDialog() override;

    // What the dialog tells the user under the field; empty until an attempt failed.
    QString message() const;

private:
    void tryUnlock();

    Ui::HistoryUnlockDialog* form;
    Unlocker unlocker;
};
