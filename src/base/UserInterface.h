#pragma once

#include <QFlags>
#include <QObject>
#include <QString>

#include <functional>

class cFileTransferSend;
class cFileTransferRecive;

// The one way non-window code asks or tells the user something.
// The application implements it with real message boxes and dialogs (gui/);
// tests implement it with a scripted fake, so no test ever blocks on a modal box.
// Whoever creates a cCore owns the implementation and keeps it alive longer than the core.
//
// Nothing here waits. A box is put on screen and the call returns; a question's answer comes
// later, from the event loop, in a callback. So no handler of a bridge or peer event is ever
// on the stack while the user thinks: whatever happens meanwhile (the stream closes, the
// bridge goes away, the user goes Offline) runs normally, and the callback finds the world
// as it is then, not as it was when it asked.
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
        // true: application-modal, the user must dismiss it before using the other windows.
        // false: a window of its own. Either way showMessage() returns at once.
        bool modal = false;
    };

    virtual ~cUserInterface() = default;

    // Shows a notice and returns at once.
    virtual void showMessage(const MessageBox& box) = 0;

    // Asks an application-modal question and returns at once. `answered` runs later from the
    // event loop with the button chosen (NoButton when the box was closed without one); never
    // from inside ask(), and never once `context` is destroyed. Destroying `context` also
    // takes the question off the screen: nobody is left to answer.
    virtual void ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered) = 0;

    // An application-modal save-file dialog without a parent window, with ask()'s contract.
    // `chosen` gets the path, or an empty string when the user cancelled.
    virtual void askSaveFileName(const QString& caption, const QString& proposedPath, QObject* context,
                                 std::function<void(QString)> chosen) = 0;

    // Opens the progress window of a running transfer and returns it (nullptr when there is
    // none). The window only points to the transfer; the transfer watches the returned
    // object's destroyed() signal to know when nothing refers to it any more.
    virtual QObject* openFileSendWindow(cFileTransferSend* transfer) = 0;
    virtual QObject* openFileReciveWindow(cFileTransferRecive* transfer) = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(cUserInterface::Buttons)
