#pragma once

#include "base/UserInterface.h"

#include <QList>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <functional>

// Records every box and dialog and answers questions the way a user would: later, from the
// event loop, while everything else keeps running.
//
// A question (ask) or save dialog stays open until it is answered. With autoAnswer (the
// default) the answer comes two event-loop turns after it opened: whileBoxOpen /
// whileSaveDialogOpen run first, on the first turn, with the question on screen; then the next
// scripted answer is given (boxAnswers / saveAnswers; without one, the default button, and a
// cancelled save dialog). With autoAnswer off, questions stay open until the test calls
// answer() or answerSave(), and the test runs the event loop meanwhile.
class FakeUserInterface : public cUserInterface
{
public:
    void showMessage(const MessageBox& box) override;
    void ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered) override;
    void askSaveFileName(const QString& caption, const QString& proposedPath, QObject* context,
                         std::function<void(QString)> chosen) override;
    QObject* openFileSendWindow(cFileTransferSend* transfer) override;
    QObject* openFileReciveWindow(cFileTransferRecive* transfer) override;

    struct SaveRequest
    {
        QString caption;
        QString proposedPath;
    };

    // Questions and save dialogs on screen now: asked, not answered, their context alive.
    int openQuestions() const;
    int openSaveDialogs() const;
    // Answers the oldest open question / save dialog; false when none is open.
    bool answer(Button button);
    bool answerSave(const QString& path);
    // Runs the event loop until no question or save dialog is open (at most timeoutMs);
    // false on timeout.
    bool settle(int timeoutMs = 5000);

    QList<MessageBox> boxes; // every notice and question, in order
    QList<SaveRequest> saveRequests;
    QList<cFileTransferSend*> sendWindows;
    QList<cFileTransferRecive*> reciveWindows;

    bool autoAnswer = true;
    QQueue<Button> boxAnswers;
    QQueue<QString> saveAnswers;
    // Run with the question or save dialog on screen, from the event loop, before the
    // automatic answer: the place to make things happen "while the user thinks".
    std::function<void(const MessageBox&)> whileBoxOpen;
    std::function<void()> whileSaveDialogOpen;
    // Runs when a receive window would open, i.e. right after the offer was accepted: the
    // place to watch a transfer that may finish, and be released, before a test looks again.
    std::function<void(cFileTransferRecive*)> onReciveWindow;

private:
    struct OpenQuestion
    {
        MessageBox box;
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void(Button)> answered;
        int serial = 0;
    };
    struct OpenSave
    {
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void(QString)> chosen;
        int serial = 0;
    };
    void forgetGone();
    void autoAnswerQuestion(int serial);
    void autoAnswerSave(int serial);

    // Context of the answers still queued, so none runs once the fake is gone.
    QObject timers;
    QList<OpenQuestion> questions;
    QList<OpenSave> saves;
    int nextSerial = 1;
};
