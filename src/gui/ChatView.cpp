#include "gui/ChatView.h"

#include "gui/LinkBox.h"
#include "gui/SafeRichText.h"

#include <QRandomGenerator>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrlQuery>

namespace {
const QString NoteScheme = QStringLiteral("palaverkit-note");

QString randomKey()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}
} // namespace

ChatView::ChatView(QWidget* parent) : QTextBrowser(parent), noteKey(randomKey())
{
    setDocument(new SafeTextDocument(this));
    // Read-only: an undo stack would only keep a second copy of the whole history.
    document()->setUndoRedoEnabled(false);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.scheme() == NoteScheme) {
            const QUrlQuery query(url);
            if (query.queryItemValue(QStringLiteral("key")) == noteKey)
                emit noteClicked(query.queryItemValue(QStringLiteral("action")));
            return;
        }
        LinkBox::ask(this, url);
    });
}

void ChatView::appendEntry(const QString& html)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int start = cursor.position();
    cursor.insertFragment(SafeRichText::fragmentFromHtml(html));
    addNotePlace(start);
    shown.append(html);
    scrollToEnd();
}

int ChatView::showEntries(const QStringList& entries)
{
    if (!onlyGrewFrom(entries))
        clearEntries();
    const int first = int(shown.size());
    if (shown.size() == entries.size())
        return first;
    // One edit: the layout runs once for all new entries, not once per entry.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (qsizetype i = shown.size(); i < entries.size(); ++i) {
        const int start = cursor.position();
        cursor.insertFragment(SafeRichText::fragmentFromHtml(entries.at(i)));
        addNotePlace(start);
        shown.append(entries.at(i));
    }
    cursor.endEditBlock();
    scrollToEnd();
    return first;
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
    notes.clear();
}

void ChatView::addNotePlace(int position)
{
    // Made after the entry went in: a cursor at an insertion point would move behind the
    // inserted text.
    QTextCursor place(document());
    place.setPosition(position);
    notes.append(place);
}

void ChatView::setEntryNote(int index, const QString& note, const QString& toolTip, const QString& action)
{
    if (index < 0 || index >= notes.size())
        return;
    QTextCursor& place = notes[index];
    if (place.selectedText() == note && (note.isEmpty() || place.charFormat().toolTip() == toolTip))
        return;
    QTextCharFormat format;
    format.setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    format.setToolTip(toolTip);
    if (!action.isEmpty()) {
        QUrl url;
        url.setScheme(NoteScheme);
        url.setPath(QStringLiteral("note"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("action"), action);
        query.addQueryItem(QStringLiteral("key"), noteKey);
        url.setQuery(query);
        format.setAnchor(true);
        format.setAnchorHref(url.toString());
        format.setFontUnderline(true);
    }
    const int start = place.selectionStart();
    place.insertText(note, format);
    place.setPosition(start);
    place.setPosition(start + int(note.size()), QTextCursor::KeepAnchor);
}

QString ChatView::entryNote(int index) const
{
    return index >= 0 && index < notes.size() ? notes.at(index).selectedText() : QString();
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
