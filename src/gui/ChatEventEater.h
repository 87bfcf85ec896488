#pragma once

#include <QObject>

// Key filter on the chat window's message editor (the object named "message"): Return alone
// or with Control sends; Shift+Return, Alt+Return and the keypad's Enter insert a line break.
class ChatEventEater : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void sendMessage();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
