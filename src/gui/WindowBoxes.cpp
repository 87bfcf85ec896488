/*
 * Opens message boxes without waiting for an answer, first looking through all top-level windows
 * of the application, so a matching box opened by other code is reused too.
 */
#include "gui/WindowBoxes.h"

#include <QApplication>

namespace WindowBoxes {

QMessageBox* find(const QString& text, const QString& informativeText)
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A closed box may still await its deferred deletion, so it must not match.
        if (box && box->isVisible() && box->text() == text && box->informativeText() == informativeText)
            return box;
    }
    return nullptr;
}

QMessageBox* show(const Box& box, QWidget* parent)
{
    // Title, icon and button play no part in the match.
    if (QMessageBox* same = find(box.text, box.informativeText)) {
        same->raise();
        same->activateWindow();
        return same;
    }
    auto* qbox = new QMessageBox(box.icon, box.title, box.text, box.button, parent);
    qbox->setTextFormat(Qt::PlainText);
    qbox->setInformativeText(box.informativeText);
    qbox->setDefaultButton(box.button);
    qbox->setAttribute(Qt::WA_DeleteOnClose);
    qbox->setAttribute(Qt::WA_QuitOnClose, false);
    qbox->setWindowModality(Qt::NonModal);
    qbox->show();
    return qbox;
}

} // namespace WindowBoxes
