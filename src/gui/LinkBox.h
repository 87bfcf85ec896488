#pragma once

#include <QUrl>

class QMessageBox;
class QWidget;

// What a click on a link in a chat does. Opening a clearnet address from an anonymous chat
// can reveal who the user is, so nothing opens at once: a box shows the address in full with
// a warning and the buttons "Open", "Copy link" and "Cancel". Only web addresses (http,
// https) can be opened; file: and every other scheme only offer "Copy link".
namespace LinkBox {

bool canOpen(const QUrl& url);

// Opens the box window-modal to parent's window without waiting; the answer is acted on
// when the user gives it. Returns the box.
QMessageBox* ask(QWidget* parent, const QUrl& url);

} // namespace LinkBox
