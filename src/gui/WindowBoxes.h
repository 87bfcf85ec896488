#pragma once

#include <QMessageBox>

// Message boxes the windows open themselves. None of them waits: each is shown without a
// nested event loop, deletes itself when closed and never keeps the application alive.
namespace WindowBoxes {

struct Box
{
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text; // shown as plain text
    QString informativeText;
    QMessageBox::StandardButton button = QMessageBox::Ok;
};

// Shows the box non-modal. When a box with the same texts is already on screen it is only
// raised, so repeating an action cannot pile up identical boxes. parent may be nullptr.
QMessageBox* show(const Box& box, QWidget* parent = nullptr);

// The box of that kind on screen, if any (for tests and for the raise above).
QMessageBox* find(const QString& text, const QString& informativeText);

} // namespace WindowBoxes
