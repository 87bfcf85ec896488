#pragma once

#include <QStringList>
#include <QTextBrowser>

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
    // end, only the new ones are added; otherwise everything is rendered again.
    void showEntries(const QStringList& entries);

    // Empties the view.
    void clearEntries();

    int entryCount() const { return int(shown.size()); }

private:
    void scrollToEnd();
    bool onlyGrewFrom(const QStringList& entries) const;

    // What is on screen, entry by entry; shares its strings with the contact's history.
    QStringList shown;
};
