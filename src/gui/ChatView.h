#pragma once

#include <QList>
#include <QStringList>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFormat>

#include <functional>

class QTextCursor;
class QTextFrame;

// The read-only view of a chat history. Entries are HTML fragments a peer wrote, so they go
// in through SafeRichText (no resource but our own is ever loaded, sizes are clamped), and a
// click on a link asks first (LinkBox) instead of opening anything. Addresses written as
// text (http, https, and I2P names such as "forum.i2p") become links too.
//
// Every entry is a paragraph (one or more blocks) of its own, so adding one lays out only the
// new blocks. Who wrote an entry is drawn by the view alone, in a strip left of the text
// that no HTML can paint into: a solid bar in the highlight colour for my own messages, a
// dotted dark one for our notices, a thin line for the peer's, each as long as its entry. A peer's HTML is kept inside its entry's blocks: nothing in it
// can float beside, overlap or climb over the entries around it, so a fake "Me(" line or a
// fake notice always stands beside the peer's mark.
class ChatView : public QTextBrowser
{
    Q_OBJECT

public:
    enum class Kind : quint8 {
        Peer,   // HTML a peer wrote (or any entry whose origin is not known)
        Own,    // a message of mine
        System, // a line of ours: notices, and the note on dropped lines
    };
    // Every block of an entry carries its Kind (as int) in this block property, and a note's
    // characters carry NoteProperty; parsed HTML never sets user properties.
    static constexpr int KindProperty = QTextFormat::UserProperty + 1;
    static constexpr int NoteProperty = QTextFormat::UserProperty + 2;
    // Addresses made links in one paragraph; the rest stay text (each link splits the text's
    // formats, and a peer could fill a message with thousands).
    static constexpr int MaxLinksPerBlock = 64;
    // The strip beside the text where the marks are drawn.
    static constexpr int GutterWidth = 8;

    explicit ChatView(QWidget* parent = nullptr);

    // Adds one entry at the end, as it is, and scrolls to it. Its line is endLine().
    void appendEntry(const QString& html, Kind kind = Kind::Peer);

    // Brings the view towards lines [firstLine, firstLine + entries.size()) of a history whose
    // lines keep their numbers when older ones are dropped; kindOf(i) tells who wrote
    // entries.at(i). Lines shown and still in the history stay as they are; new lines are
    // added at the end, without the "<br>" that ends each history line (an entry is a
    // paragraph already). Lines the history dropped leave from the front in bunches of more
    // than 16 and more than an eighth of the view (each removal there moves every later
    // block), and one line at the top says how many are gone. A history that does not continue
    // what is shown is rendered anew.
    // With budgetMs > 0 it stops adding after about that long; call again for the rest.
    // Returns the first line it added (endLine() when none).
    qint64 showEntries(const QStringList& entries, qint64 firstLine, const std::function<Kind(qsizetype)>& kindOf,
                       int budgetMs = 0);
    // All entries as the peer's, from line 0.
    qint64 showEntries(const QStringList& entries);
    // Puts older lines before the first one shown: entries.at(i) is line
    // firstLine() - entries.size() + i, and kindOf(i) tells who wrote it. Only the new lines are
    // laid out; the lines shown keep their blocks, and the note on dropped lines stays on top.
    void prependEntries(const QStringList& entries, const std::function<Kind(qsizetype)>& kindOf);

    // Empties the view.
    void clearEntries();

    int entryCount() const { return int(starts.size()); }
    // The line of the first entry shown (the lines before it were dropped), and the line the
    // next entry will have.
    qint64 firstLine() const { return first; }
    qint64 endLine() const { return first + starts.size(); }
    // Who wrote a shown line, as its blocks say.
    Kind entryKind(qint64 line) const;
    // The blocks of a shown line: from its first block up to the next line's.
    QTextBlock entryBlock(qint64 line) const;
    // "Older messages were dropped (N lines)" when lines before firstLine() were dropped.
    QString droppedNote() const;

    // A short note of ours drawn at the start of line `line` (where a message of mine stands),
    // replacing the one there; an empty note removes it. The entry itself is left as it is.
    // With an `action`, the note is a link that emits noteClicked(action) when clicked.
    void setEntryNote(qint64 line, const QString& note, const QString& toolTip = QString(),
                      const QString& action = QString());
    // The note of line `line` as shown (empty when none).
    QString entryNote(qint64 line) const;

signals:
    void noteClicked(const QString& action);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Gutter;

    // Adds an entry at the cursor: in the cursor's block when `here`, else in a new block there.
    void insertEntry(QTextCursor& cursor, const QString& html, Kind kind, bool here);
    // Makes the web and I2P addresses written in a block's text links (through the question
    // like any link); text that is a link already is left as it is.
    void linkAddresses(const QTextBlock& block);
    // Keeps the frames (tables, floating images) of the peer's entries in [from, to) inside
    // them; true when there were any.
    bool keepFramesInside(int from, int to);
    void dropFront(int count);
    void showDroppedNote();
    QTextCharFormat droppedNoteFormat() const;
    void scrollToEnd();
    void paintGutter(Gutter* gutter);

    // The first block of each shown entry, oldest first; a block keeps its handle while text
    // is added or removed elsewhere. Nothing else of an entry is kept here: the document has it.
    QList<QTextBlock> starts;
    qint64 first = 0;
    // The document's first block is the line on dropped lines.
    bool hasDroppedNote = false;
    Gutter* gutter = nullptr;
    // In the links of our own notes, so a peer's HTML cannot pose as one of them.
    const QString noteKey;
};
