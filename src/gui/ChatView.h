#pragma once

#include <QList>
#include <QStringList>
#include <QTextBrowser>
#include <QTextCursor>
#include <QUrl>

// The read-only view of a chat history. Entries are HTML fragments a peer wrote, so they go
// in through SafeRichText (no resource but our own is ever loaded, sizes are clamped), and a
// click on a link asks first (LinkBox) instead of opening anything.
class ChatView : public QTextBrowser
{
    Q_OBJECT

public:
    explicit ChatView(QWidget* parent = nullptr);

    // Adds one entry at the end and scrolls to it.
    void appendEntry(const QString& html);

    // Shows exactly these entries. When they are the ones shown before plus new ones at the
    // end, only the new ones are added; otherwise everything is rendered again (notes too go).
    // Returns the index of the first entry it rendered.
    int showEntries(const QStringList& entries);

    // Empties the view.
    void clearEntries();

    int entryCount() const { return int(shown.size()); }

    // A short note of ours drawn just before entry `index` (where a message of mine stands),
    // replacing the one there; an empty note removes it. The entry itself is left as it is.
    // With an `action`, the note is a link that emits noteClicked(action) when clicked.
    void setEntryNote(int index, const QString& note, const QString& toolTip = QString(),
                      const QString& action = QString());
    // The note before entry `index` as shown (empty when none).
    QString entryNote(int index) const;

signals:
    void noteClicked(const QString& action);

private:
    void addNotePlace(int position);
    void scrollToEnd();
    bool onlyGrewFrom(const QStringList& entries) const;

    // What is on screen, entry by entry; shares its strings with the contact's history.
    QStringList shown;
    // Per entry, a cursor over its note (empty selection at the entry's start when none);
    // the document keeps it in place as text is added elsewhere.
    QList<QTextCursor> notes;
    // In the links of our own notes, so a peer's HTML cannot pose as one of them.
    const QString noteKey;
};
