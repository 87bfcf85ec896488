/*
 * Mirrors the core's debug log in a text box. The constructor connects the manager's signal to the
 * same slot it then calls once itself, so opening and updating share one path. Each redraw fetches
 * the full list again, and both the core and its manager are checked for null before use.
 */
#include "gui/form_DebugMessages.h"

#include "core/cCore.h"
#include "sam/cDebugMessageManager.h"

#include "ui_form_DebugMessages.h"

#include <QMessageBox>

form_DebugMessages::form_DebugMessages(cCore* core)
    : QDialog(nullptr), form(new Ui::form_DebugMessages), core(core)
{
    form->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    if (core)
        debugMessageManager = core->getDebugMessageManager();

    connect(form->cmd_clear, &QPushButton::clicked, this, &form_DebugMessages::clearDebugMessages);
    if (debugMessageManager)
        connect(debugMessageManager, &cDebugMessageManager::newDebugMessage, this,
                &form_DebugMessages::newDebugMessage);
    connect(form->cmd_connectionDump, &QPushButton::clicked, this, &form_DebugMessages::connectionDump);
    newDebugMessage(QString());
}

form_DebugMessages::~form_DebugMessages()
{
    delete form;
}

void form_DebugMessages::newDebugMessage(QString Message)
{
    // The text is ignored because the list fetched below is what gets shown, which lets the
    // constructor pass an empty string.
    Q_UNUSED(Message)
    if (!debugMessageManager)
        return;
    QStringList lines = debugMessageManager->getAllMessages();
    for (QString& line : lines) {
        // Each line already ends in the newline it had on the wire; one paragraph per line.
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        // The right side is evaluated before the assignment, so the note counts from the full
        // length: 5000 characters show 2048 and "2952 more characters".
        if (line.size() > MaxShownLineLength)
            line = line.left(MaxShownLineLength) +
                   QStringLiteral(" [... %1 more characters]").arg(line.size() - MaxShownLineLength);
    }
    form->textEdit->setPlainText(lines.join(QLatin1Char('\n')));
    form->textEdit->moveCursor(QTextCursor::Start);
}

void form_DebugMessages::clearDebugMessages()
{
    if (debugMessageManager)
        debugMessageManager->clearAllMessages();
    form->textEdit->clear();
}

void form_DebugMessages::connectionDump()
{
    if (!core)
        return;
    // On the heap because show() returns at once; closing the box deletes it, as does destroying
    // this window, its parent.
    auto* box = new QMessageBox(QMessageBox::Information, QString(), QStringLiteral("DebugInformations fromCore"),
                                QMessageBox::Ok, this);
    box->setInformativeText(core->get_connectionDump());
    box->setDefaultButton(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}
