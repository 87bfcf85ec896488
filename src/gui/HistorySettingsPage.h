#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>



namespace Ui {
class HistorySettingsPage;
}

// The Privacy page of the settings: whether the chat history and the queued messages are kept
// on this computer. Off unless the user turns it on. The page holds no setting itself: the
// settings dialog loads it with setState() and reads historyEnabled() and newPassphrase() when
// the user confirms.
//
// Turning it on where no history is stored yet asks for a new passphrase, twice; isComplete()
// is false until both fields hold the same, non-empty passphrase. Turning it off while a history
// is stored asks whether to delete it; "Delete the stored history..." asks the same. A yes comes
// as deleteStoredHistory(); the page deletes nothing itself. Its question box is
// application-modal but only shown, never exec()ed: no nested event loop.
class HistorySettingsPage : public QWidget
{
    Q_OBJECT

public:
    explicit HistorySettingsPage(QWidget* parent = nullptr);
    ~HistorySettingsPage() override;

    // enabled: the setting as stored; historyStored: a history file exists.
    void setState(bool enabled, bool historyStored);
    bool historyEnabled() const;
    // The passphrase for a history to be made now; empty when none is to be made.
    QString newPassphrase() const;
    // False, with the reason in *why (shown on the page too), while the page cannot be saved.
    bool isComplete(QString* why = nullptr) const;

    // The open question box, if any (for tests).
    QMessageBox* question() const { return box; }

signals:
    void deleteStoredHistory();

private:
    void updateControls();
    void askToDelete(const QString& text);

    Ui::HistorySettingsPage* form;
    bool stored = false;
    QPointer<QMessageBox> box;
};
