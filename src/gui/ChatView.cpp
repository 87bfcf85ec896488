#include "gui/ChatView.h"

#include "gui/LinkBox.h"
#include "gui/SafeRichText.h"

#include <QTextCursor>

ChatView::ChatView(QWidget* parent) : QTextBrowser(parent)
{
    setDocument(new SafeTextDocument(this));
    // Read-only: an undo stack would only keep a second copy of the whole history.
    document()->setUndoRedoEnabled(false);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { LinkBox::ask(this, url); });
}

void ChatView::appendEntry(const QString& html)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertFragment(SafeRichText::fragmentFromHtml(html));
    shown.append(html);
    scrollToEnd();
}

void ChatView::showEntries(const QStringList& entries)
{
    if (!onlyGrewFrom(entries))
        clearEntries();
    if (shown.size() == entries.size())
        return;
    // One edit: the layout runs once for all new entries, not once per entry.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (qsizetype i = shown.size(); i < entries.size(); ++i) {
        cursor.insertFragment(SafeRichText::fragmentFromHtml(entries.at(i)));
        shown.append(entries.at(i));
    }
    cursor.endEditBlock();
    scrollToEnd();
}

void ChatView::scrollToEnd()
{
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    setTextCursor(end);
}

void ChatView::clearEntries()
{
    document()->clear();
    shown.clear();
}

bool ChatView::onlyGrewFrom(const QStringList& entries) const
{
    if (entries.size() < shown.size())
        return false;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QString& now = entries.at(i);
        const QString& before = shown.at(i);
        // The strings are shared with the history, so this is a pointer test for all but
        // an entry that really changed.
        if (now.constData() != before.constData() && now != before)
            return false;
    }
    return true;
}
