#include "gui/ChatEventEater.h"

#include <QKeyEvent>
#include <QTextEdit>

bool ChatEventEater::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || watched->objectName() != QLatin1String("message"))
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter is Qt::Key_Enter, so it never matches here.
    const Qt::KeyboardModifiers modifiers = key->modifiers();
    if (key->key() == Qt::Key_Return && (modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier)) {
        emit sendMessage();
        return true;
    }
    // The editor itself breaks the line on Shift+Return but ignores Alt+Return.
    if (key->key() == Qt::Key_Return && modifiers == Qt::AltModifier) {
        if (auto* editor = qobject_cast<QTextEdit*>(watched)) {
            editor->textCursor().insertText(QString(QChar::LineSeparator));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
