#pragma once

#include <QFlags>
#include <QObject>
#include <QString>

class cFileTransferSend;
class cFileTransferRecive;

// The one way non-window code asks or tells the user something.
// The application implements it with real message boxes and dialogs (gui/);
// tests implement it with a scripted fake, so no test ever blocks on a modal box.
// Whoever creates a cCore owns the implementation and keeps it alive longer than the core.
class cUserInterface
{
public:
    enum class Icon { NoIcon, Information, Warning, Critical, Question };

    enum Button { NoButton = 0x0, Ok = 0x1, Close = 0x2, Yes = 0x4, No = 0x8 };
    Q_DECLARE_FLAGS(Buttons, Button)

    struct MessageBox
    {
        Icon icon = Icon::NoIcon;
        QString title;           // window title
        QString text;            // main text
        QString informativeText;
        Buttons buttons = Ok;
        Button defaultButton = Ok;
        // true: modal, runs a nested event loop until answered and returns the button.
        // false: shown without waiting; showMessage returns NoButton at once.
        bool waitForAnswer = false;
    };

    virtual ~cUserInterface() = default;

    virtual Button showMessage(const MessageBox& box) = 0;

    // A modal save-file dialog without a parent window. Returns the chosen path,
    // or an empty string when the user cancelled.
    virtual QString askSaveFileName(const QString& caption, const QString& proposedPath) = 0;

    // Opens the progress window of a running transfer and returns it (nullptr when there is
    // none). The window only points to the transfer; the transfer watches the returned
    // object's destroyed() signal to know when nothing refers to it any more.
    virtual QObject* openFileSendWindow(cFileTransferSend* transfer) = 0;
    virtual QObject* openFileReciveWindow(cFileTransferRecive* transfer) = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(cUserInterface::Buttons)
