/*
 * Keeps questions and save dialogs as open entries in two lists and answers them from the event
 * loop. Opening one stores its callback under a serial and queues a zero timer; that turn runs the
 * test's hook and, with autoAnswer on, queues a second turn that gives the answer. A test can also
 * answer the oldest entry itself, or let settle() run the loop until nothing is open. Entries
 * whose context object has died are dropped without calling back.
 */
#include "FakeUserInterface.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>

void FakeUserInterface::showMessage(const MessageBox& box)
{
    boxes.append(box);
}

void FakeUserInterface::ask(const MessageBox& box, QObject* context, std::function<void(Button)> answered)
{
    boxes.append(box);
    const int serial = nextSerial++;
    // The QPointer turns null when its object dies, so the separate flag is needed to tell a
    // question asked without a context from one whose context is gone.
    questions.append({box, context, context != nullptr, std::move(answered), serial});
    // Captures the serial, not a list index, because positions shift when other questions are
    // answered or dropped first.
    QTimer::singleShot(0, &timers, [this, serial, box] {
        forgetGone();
        const bool open = std::any_of(questions.cbegin(), questions.cend(),
                                      [serial](const OpenQuestion& q) { return q.serial == serial; });
        if (open && whileBoxOpen)
            whileBoxOpen(box);
        // Read after the hook has run, so the hook can still switch autoAnswer. If the question is
        // already closed, the second turn finds no matching serial and uses up no scripted answer.
        if (autoAnswer)
            QTimer::singleShot(0, &timers, [this, serial] { autoAnswerQuestion(serial); });
    });
}

void FakeUserInterface::askSaveFileName(const QString& caption, const QString& proposedPath, QObject* context,
                                        std::function<void(QString)> chosen)
{
    saveRequests.append({caption, proposedPath});
    const int serial = nextSerial++;
    saves.append({context, context != nullptr, std::move(chosen), serial});
    QTimer::singleShot(0, &timers, [this, serial] {
        forgetGone();
        const bool open =
            std::any_of(saves.cbegin(), saves.cend(), [serial](const OpenSave& s) { return s.serial == serial; });
        if (open && whileSaveDialogOpen)
            whileSaveDialogOpen();
        if (autoAnswer)
            QTimer::singleShot(0, &timers, [this, serial] { autoAnswerSave(serial); });
    });
}

void FakeUserInterface::forgetGone()
{
    questions.erase(std::remove_if(questions.begin(), questions.end(),
                                   [](const OpenQuestion& q) { return q.hasContext && !q.context; }),
                    questions.end());
    saves.erase(std::remove_if(saves.begin(), saves.end(), [](const OpenSave& s) { return s.hasContext && !s.context; }),
                saves.end());
}

void FakeUserInterface::autoAnswerQuestion(int serial)
{
    forgetGone();
    for (qsizetype i = 0; i < questions.size(); ++i) {
        if (questions.at(i).serial != serial)
            continue;
        // Taken out of the list before the callback runs, since the callback may ask again and
        // change the list.
        OpenQuestion q = questions.takeAt(i);
        q.answered(boxAnswers.isEmpty() ? q.box.defaultButton : boxAnswers.dequeue());
        return;
    }
}

void FakeUserInterface::autoAnswerSave(int serial)
{
    forgetGone();
    for (qsizetype i = 0; i < saves.size(); ++i) {
        if (saves.at(i).serial != serial)
            continue;
        OpenSave s = saves.takeAt(i);
        s.chosen(saveAnswers.isEmpty() ? QString() : saveAnswers.dequeue());
        return;
    }
}

// Being const, it cannot erase dead entries as forgetGone() does, so it leaves them out of the
// count.
int FakeUserInterface::openQuestions() const
{
    return int(std::count_if(questions.cbegin(), questions.cend(),
                             [](const OpenQuestion& q) { return !q.hasContext || q.context; }));
}

int FakeUserInterface::openSaveDialogs() const
{
    return int(std::count_if(saves.cbegin(), saves.cend(), [](const OpenSave& s) { return !s.hasContext || s.context; }));
}

bool FakeUserInterface::answer(Button button)
{
    forgetGone();
    if (questions.isEmpty())
        return false;
    OpenQuestion q = questions.takeFirst();
    q.answered(button);
    return true;
}

bool FakeUserInterface::answerSave(const QString& path)
{
    forgetGone();
    if (saves.isEmpty())
        return false;
    OpenSave s = saves.takeFirst();
    s.chosen(path);
    return true;
}

bool FakeUserInterface::settle(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Counted afresh on each pass, so a question opened by another one's answer is waited for as
    // well.
    while (openQuestions() > 0 || openSaveDialogs() > 0) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QObject* FakeUserInterface::openFileSendWindow(cFileTransferSend* transfer)
{
    sendWindows.append(transfer);
    return nullptr;
}

QObject* FakeUserInterface::openFileReciveWindow(cFileTransferRecive* transfer)
{
    // Recorded before the hook runs, so the hook already finds the transfer in the list. The plain
    // pointer does not keep the transfer alive.
    reciveWindows.append(transfer);
    if (onReciveWindow)
        onReciveWindow(transfer);
    return nullptr;
}
