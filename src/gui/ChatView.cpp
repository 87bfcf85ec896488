#include "gui/ChatView.h"

#include "gui/LinkBox.h"
#include "gui/SafeRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QUrlQuery>

namespace {
const QString NoteScheme = QStringLiteral("palaverkit-note");

QString randomKey()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

QTextBlockFormat blockFormatOf(ChatView::Kind kind)
{
    QTextBlockFormat format;
    format.setProperty(ChatView::KindProperty, int(kind));
    return format;
}

// A history line ends in "<br>" (lines used to follow each other in one paragraph); as a
// paragraph of its own the entry would end in an empty line.
QString withoutLineEnd(const QString& line)
{
    return line.endsWith(QLatin1String("<br>")) ? line.left(line.size() - 4) : line;
}

void notBelowZero(QTextFormat& format, int property)
{
    if (format.hasProperty(property) && format.doubleProperty(property) < 0)
        format.setProperty(property, 0.0);
}

// A peer's block keeps to its own lines: no negative spacing, no line shorter than its text.
void keepInside(QTextBlockFormat& format)
{
    notBelowZero(format, QTextFormat::BlockTopMargin);
    notBelowZero(format, QTextFormat::BlockBottomMargin);
    const qreal height = format.lineHeight();
    switch (format.lineHeightType()) {
    case QTextBlockFormat::FixedHeight:
        format.setLineHeight(height, QTextBlockFormat::MinimumHeight);
        break;
    case QTextBlockFormat::LineDistanceHeight:
        if (height < 0)
            format.setLineHeight(0, QTextBlockFormat::LineDistanceHeight);
        break;
    case QTextBlockFormat::ProportionalHeight:
        if (height < 100)
            format.setLineHeight(100, QTextBlockFormat::ProportionalHeight);
        break;
    default:
        break;
    }
}

// A peer's table (or floating image) stays in the flow of its entry: a float would sit beside
// the entries after it, a negative margin moves it over the ones before, and a fixed height
// lower than its rows lets them run over the next entries.
void keepInside(QTextFrame* frame)
{
    QTextFrameFormat format = frame->frameFormat();
    const QTextFrameFormat before = format;
    for (int property : {QTextFormat::FrameMargin, QTextFormat::FrameTopMargin, QTextFormat::FrameBottomMargin,
                         QTextFormat::FrameLeftMargin, QTextFormat::FrameRightMargin})
        notBelowZero(format, property);
    if (format.position() != QTextFrameFormat::InFlow)
        format.setPosition(QTextFrameFormat::InFlow);
    format.clearProperty(QTextFormat::FrameHeight);
    if (format != before)
        frame->setFrameFormat(format);
    const auto children = frame->childFrames();
    for (QTextFrame* child : children)
        keepInside(child);
}

// Web addresses written out in a message, and I2P names written without a scheme
// ("forum.i2p/topic"). A zero-width space (put into long runs of text) ends one. The name's
// labels are bounded, so a peer's text cannot make the search backtrack over the whole message.
const QRegularExpression& addressPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("https?://[^\\s<>\"'\\x{200B}]+|"
                       "\\b(?:[a-z0-9][a-z0-9-]{0,62}\\.){1,8}i2p(?![a-z0-9.-])(?:/[^\\s<>\"'\\x{200B}]*)?"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

bool isAnchorIn(const QTextBlock& block, int from, int to)
{
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int start = fragment.position() - block.position();
        if (start < to && start + fragment.length() > from && fragment.charFormat().isAnchor())
            return true;
    }
    return false;
}

QString droppedText(qint64 lines)
{
    return lines == 1 ? QStringLiteral("Older messages were dropped (1 line)")
                      : QStringLiteral("Older messages were dropped (%1 lines)").arg(lines);
}
} // namespace

class ChatView::Gutter : public QWidget
{
public:
    explicit Gutter(ChatView* view) : QWidget(view), view(view) {}

protected:
    void paintEvent(QPaintEvent*) override { view->paintGutter(this); }

private:
    ChatView* view;
};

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

    setViewportMargins(GutterWidth, 0, 0, 0);
    gutter = new Gutter(this);
    gutter->setAttribute(Qt::WA_OpaquePaintEvent);
    auto repaint = [this] { gutter->update(); };
    connect(verticalScrollBar(), &QScrollBar::valueChanged, gutter, repaint);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::update, gutter, repaint);
}

void ChatView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    const QRect area = viewport()->geometry();
    gutter->setGeometry(area.left() - GutterWidth, area.top(), GutterWidth, area.height());
}

void ChatView::appendEntry(const QString& html, Kind kind)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int from = cursor.position();
    insertEntry(cursor, html, kind, starts.isEmpty() && !hasDroppedNote);
    keepFramesInside(from, document()->characterCount());
    scrollToEnd();
}

qint64 ChatView::showEntries(const QStringList& entries)
{
    return showEntries(entries, 0, [](qsizetype) { return Kind::Peer; });
}

qint64 ChatView::showEntries(const QStringList& entries, qint64 firstLine,
                             const std::function<Kind(qsizetype)>& kindOf, int budgetMs)
{
    const qint64 historyEnd = firstLine + entries.size();
    // Lines dropped at the front are the only change a history makes besides adding lines.
    if (firstLine < first || historyEnd < endLine() || firstLine >= endLine()) {
        clearEntries();
        first = firstLine;
        showDroppedNote();
    } else if (const qint64 stale = firstLine - first; stale > qMax<qint64>(16, entryCount() / 8)) {
        // One edit, so the blocks below move once.
        QTextCursor edit(document());
        edit.beginEditBlock();
        dropFront(int(stale));
        showDroppedNote();
        edit.endEditBlock();
    }

    const qint64 added = endLine();
    if (added == historyEnd)
        return added;
    QElapsedTimer clock;
    clock.start();
    // One edit: the layout runs once for all new entries, not once per entry.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int from = cursor.position();
    cursor.beginEditBlock();
    for (qsizetype i = added - firstLine; i < entries.size(); ++i) {
        insertEntry(cursor, withoutLineEnd(entries.at(i)), kindOf(i), starts.isEmpty() && !hasDroppedNote);
        if (budgetMs > 0 && clock.elapsed() >= budgetMs)
            break;
    }
    cursor.endEditBlock();
    // The document knows its frames only once the edit is done.
    keepFramesInside(from, document()->characterCount());
    scrollToEnd();
    return added;
}

void ChatView::prependEntries(const QStringList& entries, const std::function<Kind(qsizetype)>& kindOf)
{
    if (entries.isEmpty())
        return;
    const qint64 newFirst = first - entries.size();
    if (starts.isEmpty()) {
        // Nothing shown to keep.
        clearEntries();
        showEntries(entries, newFirst, kindOf);
        return;
    }
    const Kind firstKind = Kind(starts.at(0).blockFormat().intProperty(KindProperty));
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    const bool atTop = !hasDroppedNote;
    if (atTop) {
        // A block split at the start of the first one; its handle may stay on either half.
        cursor.insertBlock(blockFormatOf(firstKind), QTextCharFormat());
        starts[0] = document()->begin().next();
        document()->begin().setUserState(-1); // the half the new lines go into

    }
    // The first line shown: new lines go before it, each at the end of the block before.
    const QTextBlock next = starts.at(0);
    const QList<QTextBlock> shown = starts;
    starts.clear();
    const int from = next.position() - 1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        cursor.setPosition(next.position() - 1);
        insertEntry(cursor, withoutLineEnd(entries.at(i)), kindOf(i), atTop && i == 0);
    }
    if (atTop) {
        // The first line shown gets the formats it has when drawn after others: the first
        // block of a document takes its HTML's paragraph format, the others do not.
        QTextCursor shownFirst(next);
        shownFirst.setBlockFormat(blockFormatOf(firstKind));
        shownFirst.setBlockCharFormat(QTextCharFormat());
    }
    const int to = next.position();
    starts.append(shown);
    first = newFirst;
    if (hasDroppedNote && first <= 0) {
        // No line before the first any more: the note goes, the first line keeps its block.
        QTextCursor note(document());
        note.setPosition(starts.at(0).position(), QTextCursor::KeepAnchor);
        note.removeSelectedText();
        hasDroppedNote = false;
    }
    showDroppedNote();
    cursor.endEditBlock();
    // A frame's new format alone, or the first block's, does not lay out again the lines it
    // moves.
    const bool framed = keepFramesInside(from, to);
    if (framed || atTop) {
        const QTextBlock second = entryBlock(first + entries.size() + 1);
        const int end = !atTop ? to : second.isValid() ? second.position() : document()->characterCount() - 1;
        const int start = framed ? from : to;
        document()->markContentsDirty(start, end - start);
    }
}

void ChatView::insertEntry(QTextCursor& cursor, const QString& html, Kind kind, bool here)
{
    // The line after this one, when it goes before others.
    const QTextBlock after = cursor.block().next();
    if (here) {
        // The document's first block, which is there even when it is empty.
        cursor.setBlockFormat(blockFormatOf(kind));
        cursor.setBlockCharFormat(QTextCharFormat());
    } else {
        cursor.insertBlock(blockFormatOf(kind), QTextCharFormat());
    }
    const QTextBlock start = cursor.block();
    cursor.insertFragment(SafeRichText::fragmentFromHtml(html));

    // The fragment's blocks bring their own formats: each learns whose it is, and a peer's
    // are kept inside. Entries may follow (when older ones are put before them).
    for (QTextBlock block = start; block.isValid() && block != after; block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        const QTextBlockFormat before = format;
        if (kind == Kind::Peer)
            keepInside(format);
        format.setProperty(KindProperty, int(kind));
        if (format != before)
            QTextCursor(block).setBlockFormat(format);
        linkAddresses(block);
    }
    starts.append(start);
}

void ChatView::linkAddresses(const QTextBlock& block)
{
    const QString text = block.text();
    if (!text.contains(QLatin1String("://")) && !text.contains(QLatin1String(".i2p"), Qt::CaseInsensitive))
        return;
    QRegularExpressionMatchIterator matches = addressPattern().globalMatch(text);
    int made = 0;
    while (matches.hasNext() && made < MaxLinksPerBlock) {
        const QRegularExpressionMatch match = matches.next();
        int length = int(match.capturedLength());
        // Punctuation at the end belongs to the sentence around the address.
        while (length > 0 && QStringLiteral(".,;:!?)]}").contains(text.at(match.capturedStart() + length - 1)))
            --length;
        const int from = int(match.capturedStart());
        QString address = text.mid(from, length);
        if (!address.contains(QLatin1String("://")))
            address.prepend(QStringLiteral("http://"));
        const QUrl url(address, QUrl::StrictMode);
        // Text a peer made a link already keeps its own target: the question shows that one.
        if (!url.isValid() || url.host().isEmpty() || isAnchorIn(block, from, from + length))
            continue;
        QTextCharFormat link;
        link.setAnchor(true);
        link.setAnchorHref(QString::fromLatin1(url.toEncoded()));
        link.setFontUnderline(true);
        link.setForeground(palette().link());
        QTextCursor cursor(document());
        cursor.setPosition(block.position() + from);
        cursor.setPosition(block.position() + from + length, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(link);
        ++made;
    }
}

bool ChatView::keepFramesInside(int from, int to)
{
    // Frames follow each other in the document: those of new entries are found from the end
    // (entries added) or from the start (older entries put before) without passing the others.
    const QList<QTextFrame*> frames = document()->rootFrame()->childFrames();
    const bool atEnd = to >= document()->characterCount();
    const qsizetype count = frames.size();
    bool kept = false;
    for (qsizetype n = 0; n < count; ++n) {
        QTextFrame* frame = frames.at(atEnd ? count - 1 - n : n);
        if (atEnd ? frame->firstPosition() <= from : frame->firstPosition() >= to)
            break;
        if (frame->firstPosition() <= from)
            continue;
        const QTextBlock inside = document()->findBlock(frame->firstPosition());
        if (Kind(inside.blockFormat().intProperty(KindProperty)) == Kind::Peer) {
            keepInside(frame);
            kept = true;
        }
    }
    return kept;
}

void ChatView::dropFront(int count)
{
    if (count >= starts.size()) {
        const qint64 next = endLine();
        clearEntries();
        first = next;
        return;
    }
    // From the start of the oldest entry to the start of the first one kept: that one keeps
    // its block, and with it its handle and format. The first time, the last paragraph
    // separator stays, and the empty block before it becomes the line on dropped lines.
    QTextCursor cursor(document());
    cursor.setPosition(starts.at(0).position());
    cursor.setPosition(starts.at(count).position() - (hasDroppedNote ? 0 : 1), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!hasDroppedNote) {
        cursor.setBlockFormat(blockFormatOf(Kind::System));
        cursor.setBlockCharFormat(droppedNoteFormat());
        hasDroppedNote = true;
    }
    starts.remove(0, count);
    first += count;
}

QTextCharFormat ChatView::droppedNoteFormat() const
{
    QTextCharFormat format;
    format.setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    format.setFontItalic(true);
    return format;
}

void ChatView::showDroppedNote()
{
    // Lines before 0 are older ones shown from elsewhere (a stored history): none is missing.
    if (first <= 0)
        return;
    const QString text = droppedText(first);
    const QTextCharFormat format = droppedNoteFormat();
    if (!hasDroppedNote) {
        // Only an empty view lacks the line here: dropFront makes it otherwise.
        QTextCursor cursor(document());
        cursor.setBlockFormat(blockFormatOf(Kind::System));
        cursor.setBlockCharFormat(format);
        cursor.insertText(text, format);
        hasDroppedNote = true;
        return;
    }
    const QTextBlock note = document()->begin();
    if (note.text() == text)
        return;
    QTextCursor cursor(note);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(text, format);
}

QString ChatView::droppedNote() const
{
    return hasDroppedNote ? document()->begin().text() : QString();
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
    starts.clear();
    first = 0;
    hasDroppedNote = false;
}

QTextBlock ChatView::entryBlock(qint64 line) const
{
    const qint64 index = line - first;
    return index >= 0 && index < starts.size() ? starts.at(index) : QTextBlock();
}

ChatView::Kind ChatView::entryKind(qint64 line) const
{
    return Kind(entryBlock(line).blockFormat().intProperty(KindProperty));
}

void ChatView::setEntryNote(qint64 line, const QString& note, const QString& toolTip, const QString& action)
{
    const QTextBlock block = entryBlock(line);
    if (!block.isValid())
        return;
    QTextCharFormat format;
    format.setProperty(NoteProperty, true);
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

    int shownLength = 0;
    if (const QTextBlock::iterator it = block.begin(); !it.atEnd()) {
        const QTextFragment shown = it.fragment();
        if (shown.charFormat().hasProperty(NoteProperty)) {
            if (shown.text() == note && shown.charFormat() == format)
                return;
            shownLength = shown.length();
        }
    }
    if (note.isEmpty() && shownLength == 0)
        return;
    QTextCursor place(document());
    place.setPosition(block.position());
    place.setPosition(block.position() + shownLength, QTextCursor::KeepAnchor);
    if (note.isEmpty())
        place.removeSelectedText();
    else
        place.insertText(note, format);
}

QString ChatView::entryNote(qint64 line) const
{
    const QTextBlock block = entryBlock(line);
    if (!block.isValid())
        return QString();
    const QTextBlock::iterator it = block.begin();
    if (it.atEnd() || !it.fragment().charFormat().hasProperty(NoteProperty))
        return QString();
    return it.fragment().text();
}

void ChatView::paintGutter(Gutter* strip)
{
    QPainter painter(strip);
    painter.fillRect(strip->rect(), palette().color(QPalette::Base));
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    const qreal offset = verticalScrollBar()->value();
    const qsizetype count = starts.size() + (hasDroppedNote ? 1 : 0);
    auto blockOf = [&](qsizetype i) { return hasDroppedNote ? (i == 0 ? document()->begin() : starts.at(i - 1)) : starts.at(i); };
    auto topOf = [&](qsizetype i) { return layout->blockBoundingRect(blockOf(i)).top() - offset; };

    // The first entry that reaches into the strip: entries follow each other downwards.
    qsizetype low = 0;
    qsizetype high = count;
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (topOf(middle) <= 0)
            low = middle + 1;
        else
            high = middle;
    }
    const QColor own = palette().color(QPalette::Highlight);
    const QColor system = palette().color(QPalette::WindowText);
    const QColor peer = palette().color(QPalette::Dark);
    const qreal end = layout->documentSize().height() - offset;
    for (qsizetype i = qMax<qsizetype>(0, low - 1); i < count; ++i) {
        const qreal top = topOf(i);
        if (top > strip->height())
            break;
        const qreal bottom = i + 1 < count ? topOf(i + 1) : end - document()->documentMargin();
        // A gap of two pixels shows where one entry ends and the next begins.
        const QRectF bar(GutterWidth - 5, top + 1, 4, qMax<qreal>(1, bottom - top - 2));
        switch (Kind(blockOf(i).blockFormat().intProperty(KindProperty))) {
        case Kind::Own:
            painter.fillRect(bar, own);
            break;
        case Kind::System:
            painter.fillRect(bar, QBrush(system, Qt::Dense3Pattern));
            break;
        case Kind::Peer:
            painter.fillRect(QRectF(GutterWidth - 3, bar.top(), 1, bar.height()), peer);
            break;
        }
    }
}
