#include "gui/ChatEventEater.h"

#include <QKeyEvent>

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
    return QObject::eventFilter(watched, event);
}
