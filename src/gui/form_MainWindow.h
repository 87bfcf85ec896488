#pragma once

#include <QHash>
#include <QLabel>
#include <QMainWindow>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QUrl;
class DesktopNotifier;
class form_ChatWidget;
class cCore;
class cHistoryRecorder;
class cHistorySession;
class cSamTransport;
class cSoundPlayer;
class cUser;
class cUserInterface;

namespace Ui {
class form_MainWindow;
}

// One line of status that is never cut at the window's edge without a sign: what does not
// fit ends in "…", and the whole text is the tool tip.
class StatusLabel : public QLabel
{
public:
    explicit StatusLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString getFullText() const { return fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText;
};

// The main window: contact list, own-state selector, tool bar and tray icon. It creates the
// one cCore and owns it, turns user actions into calls on it and follows it through
// eventUserChanged() and eventOnlineStatusChanged().
//
// Each list row is one contact; the row holds the contact's destination, and every action
// finds its contact by that destination (no row, no contact: nothing happens). Core events
// that arrive in a burst rebuild the list once per event-loop turn.
//
// Delete asks first (the question names the contact and the start of its address, No is the
// default) and then applies to that contact only, if it is still listed. The context menu's
// entries are always the same, in the same places; SendFile is disabled while the contact is
// not online.
//
// A chat message while the contact's chat window is not the active window counts as unread
// (a count beside the contact's name and in the tray's tool tip, until that chat is opened or
// activated). It and a file offer set the urgency hint of the main window when the contact
// has no chat window, and give a desktop notification unless General/Desktop_Notifications
// is off or the user's state is "don't disturb"; a click on the notification opens the chat.
// Notifications are bounded: one per contact until the user is back at one of our windows,
// and those of one event-loop turn go out as one.
//
// The title and the tray's tool tip name the session (Network/Destination), so two instances
// can be told apart. Dialogs it opens are parentless but open over it.
//
// Files dropped on a contact's row are sent to it (each its own transfer), if the contact is
// online; folders, devices, missing files and anything not on this computer are refused,
// each with a line in the status bar.
//
// Closing the window hides it while a system tray shows its icon. The application ends
// through "Close", "&Quit", or closing the window when there is no tray; all three refuse
// while a file transfer runs. Ending emits closeAllWindows(), then destroys the core.
class form_MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // appDirectory holds application.ini; ui must outlive the window (the core uses it).
    form_MainWindow(const QString& appDirectory, cUserInterface& ui, QWidget* parent = nullptr);
    // Same, but the core talks to the bridge through transport and plays sounds through
    // soundPlayer (nullptr: the real player); the core owns both. Used by tests.
    form_MainWindow(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport,
                    cSoundPlayer* soundPlayer = nullptr, QWidget* parent = nullptr);
    ~form_MainWindow() override;

    // The one core; nullptr once the application has been closed.
    cCore* getCore() const { return core; }
    // The run's stored history: the chats are written into it while it is open, chat windows
    // show what it holds, and the settings dialog acts on it. The caller keeps it alive longer
    // than the window.
    void setHistory(cHistorySession* session);

    // Marks this instance as a demo on the loopback bridge: the title and the status bar say
    // so, and that nothing in it is anonymous. Its contacts are tried as soon as it is online.
    void setDemoName(const QString& name);

    // Replaces the notifier (the tray's by default); tests give one that records.
    void setDesktopNotifier(std::unique_ptr<DesktopNotifier> notifier);
    // Chat messages of the contact with that destination not yet seen; 0 for none.
    int unreadCount(const QString& destination) const { return unreadCounts.value(destination); }

signals:
    // Every settings, add-contact, debug, about and chat window this window opens closes on it.
    void closeAllWindows();

public slots:
    void openConfigWindow();
    void openAdduserWindow();
    void openDebugMessagesWindow();
    void openAboutDialog();
    void openChatDialog();
    void namingMe();
    // The own address whole, with Copy and a QR code; one dialog, raised when already open.
    void openMyAddressDialog();
    void copyDestination();
    void SendFile();
    void closeApplication();
    void eventUserChanged();
    void muteSound();
    void connecttreeWidgetCostumPopupMenu(QPoint point);
    void deleteUserClicked();
    void userRenameCLicked();
    void updateMenu();
    void onlineComboBoxChanged();
    void toggleVisibility(QSystemTrayIcon::ActivationReason e);
    void toggleVisibilitycontextmenu();
    void OnlineStateChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Drops on the contact list.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void init(const QString& appDirectory, cUserInterface& ui, cSamTransport* transport, cSoundPlayer* soundPlayer);
    void buildTray();
    void addToolBarActions();
    void setSelectorEntries(const QStringList& texts);
    void selectSelectorEntry(int index);
    void rebuildContactList();
    QString currentDestination() const;
    cUser* contactFor(const QString& destination) const;

    void openChatFor(const QString& destination);
    void sendFileTo(const QString& destination);
    void renameContact(const QString& destination);
    void deleteContact(const QString& destination);
    void copyDestinationOf(const QString& destination);

    // Connects the chat messages of every listed contact not yet watched; onlyIfNew: only when
    // the last listed contact is not watched yet.
    void watchContacts(bool onlyIfNew = false);
    void watch(cUser* contact);
    void chatMessageArrived(cUser* contact, const QString& message);
    void fileOfferArrived(const QString& destination, const QString& fileName);
    // Something for the user: counted by the caller; here the urgency hint and the notice.
    void callAttention(const QString& destination, const QString& title, const std::function<QString()>& body,
                       bool hasChatWindow);
    void sendNotices();
    void windowActivated();
    void markRead(const QString& destination);
    void updateTrayToolTip();
    form_ChatWidget* chatWindowOf(const cUser* contact) const;

    // The contact row under a drag at `pos` (viewport coordinates) that takes files; null if none.
    cUser* dropTarget(const QPoint& pos) const;
    void filesDropped(const QList<QUrl>& urls, const QString& destination);

    // Shows a dialog this window opened over it.
    void showOverThis(QWidget* dialog);
    void showInformation(const QString& text);
    void showTransferActive();
    // Everything closeApplication() does but the final close; false when refused.
    bool shutDown();
    // After a contact was deleted: whether what the history holds of it goes too.
    void askToDeleteStoredHistory(const QString& destination, const QString& name);

    Ui::form_MainWindow* form;
    cCore* core = nullptr;
    cHistorySession* history = nullptr;
    cHistoryRecorder* recorder = nullptr;
    bool closingApplication = false;
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;
    QAction* showHideAction = nullptr;
    QAction* soundAction = nullptr;
    bool soundMuted = false;

    StatusLabel* statusText = nullptr;
    // "PalaverKit – <session>": the title and the tray's tool tip, so instances differ.
    QString sessionTitle;

    std::unique_ptr<DesktopNotifier> notifier;
    bool notificationsOn = true;
    QSet<const QObject*> watchedContacts;
    QHash<QString, int> unreadCounts; // by destination
    // Destinations notified since the user was last at one of our windows.
    QSet<QString> notified;
    // The urgency hint was asked for since the user was last at one of our windows.
    bool alerted = false;
    struct Notice
    {
        QString destination;
        QString title;
        QString body;
    };
    QList<Notice> pendingNotices;
    // Whose chat a click on the last notification opens.
    QString lastNoticeDestination;
    // The selector is being refilled by the window itself; its change signal is no choice.
    bool updatingSelector = false;
    bool rebuildPending = false;
};
