#pragma once

#include <QPointer>
#include <QString>

class QSystemTrayIcon;
class QWidget;

// How the windows tell the desktop that something waits for the user: a notification (on
// Linux a freedesktop notification, where the desktop has that service) and a window's
// urgency hint. The main window holds one; tests give it one that records.
class DesktopNotifier
{
public:
    virtual ~DesktopNotifier() = default;

    // A notification with a title and one line of plain text (never markup).
    virtual void notify(const QString& title, const QString& body) = 0;
    // Asks the desktop to mark the window as wanting attention (taskbar, window list).
    virtual void alert(QWidget* window) = 0;
};

// The application's notifier: QSystemTrayIcon::showMessage, which Qt sends to the desktop's
// notification service, or shows as a balloon at the tray icon. Only points to the icon; once
// the icon is gone, notify() does nothing.
class TrayNotifier : public DesktopNotifier
{
public:
    explicit TrayNotifier(QSystemTrayIcon* tray);

    void notify(const QString& title, const QString& body) override;
    void alert(QWidget* window) override;

    // How long a notification stays, where the desktop lets the application say.
    static constexpr int ShownMs = 10000;

private:
    QPointer<QSystemTrayIcon> tray;
};

namespace NotificationText {

// The longest title and body a notification gets; longer ones end in "…".
constexpr int MaxTitleChars = 64;
constexpr int MaxBodyChars = 160;

// The first line of a peer's rich-text message as plain text, shortened to at most max
// characters; loads nothing.
QString firstLineOf(const QString& html, int max = MaxBodyChars);
// text on one line, shortened to at most max characters.
QString shortened(const QString& text, int max);

} // namespace NotificationText
