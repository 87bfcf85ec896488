#include "gui/ChatView.h"

#include "gui/LinkBox.h"
#include "gui/SafeRichText.h"

#include <QTextCursor>

ChatView::ChatView(QWidget* parent) : QTextBrowser(parent)
{
    setDocument(new SafeTextDocument(this));
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { LinkBox::ask(this, url); });
}

void ChatView::appendEntry(const QString& html)
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertFragment(SafeRichText::fragmentFromHtml(html));
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    shown.append(html);
}

void ChatView::showEntries(const QStringList& entries)
{
    if (!onlyGrewFrom(entries))
        clearEntries();
    for (qsizetype i = shown.size(); i < entries.size(); ++i)
        appendEntry(entries.at(i));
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
