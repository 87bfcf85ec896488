#include "gui/SafeRichText.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

SafeTextDocument::SafeTextDocument(QObject* parent) : QTextDocument(parent) {}

namespace {

// A resource path as Qt would open it, if it is one of ours: no "..", also none that Qt
// would clean away (it would name a file when the folder "qrc:" exists).
QString cleanOwnPath(const QString& path)
{
    if (!path.startsWith(QLatin1String(":/")) || path.contains(QLatin1String("..")) ||
        path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return QString();
    const QString clean = QDir::cleanPath(path);
    return clean.startsWith(QLatin1String(":/")) && clean.size() > 2 ? clean : QString();
}

QString ownPathOfUrl(const QUrl& url)
{
    if (!url.isValid() || !url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return QString();
    const QString path = url.path(QUrl::FullyDecoded);
    if (url.scheme().compare(QLatin1String("qrc"), Qt::CaseInsensitive) == 0)
        return cleanOwnPath(QLatin1Char(':') + path);
    return url.scheme().isEmpty() ? cleanOwnPath(path) : QString();
}

} // namespace

QString SafeTextDocument::ownResourcePath(const QString& name)
{
    if (name.startsWith(QLatin1String(":/")))
        return cleanOwnPath(name); // Qt takes it as it stands, without decoding
    if (name.startsWith(QLatin1String("qrc:"), Qt::CaseInsensitive))
        return ownPathOfUrl(QUrl(name));
    return QString();
}

bool SafeTextDocument::isOwnResource(const QUrl& name)
{
    return !ownPathOfUrl(name).isEmpty();
}

QVariant SafeTextDocument::loadResource(int type, const QUrl& name)
{
    const QString path = ownPathOfUrl(name);
    if (path.isEmpty())
        return QVariant();
    QVariant value;
    if (type == ImageResource) {
        const QImage image(path);
        if (!image.isNull())
            value = image;
    } else {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            value = type == StyleSheetResource ? QVariant(QString::fromUtf8(bytes)) : QVariant(bytes);
        }
    }
    if (value.isValid())
        addResource(type, name, value);
    return value;
}

namespace SafeRichText {
namespace {

// ---- Markup -----------------------------------------------------------------------------
//
// Qt's HTML parser is lenient, and its costs are in the structure it builds: so the markup
// is read here first and written out again as well-formed HTML of known elements, with
// every tag closed explicitly and every bound kept. What Qt then parses has exactly the
// structure counted here; whatever could not be read as a tag becomes text ("&lt;").

enum class Kind {
    Inline,
    Block,
    Paragraph,
    List,
    Item,
    Table,
    Row,
    Cell,
    Void,
    Style, // content kept as CSS, bounded, without any '<'
    Skip,  // content dropped, as Qt never shows it
    Drop   // the tag goes, its content stays
};

Kind kindOf(const QString& name)
{
    static const QHash<QString, Kind> kinds = [] {
        QHash<QString, Kind> k;
        for (const char* n : {"a", "b", "big", "cite", "code", "dfn", "em", "font", "i", "kbd", "nobr", "s", "samp",
                              "small", "span", "strong", "sub", "sup", "tt", "u", "var"})
            k.insert(QLatin1String(n), Kind::Inline);
        // Not "head": after a </head> that held a meta or a style, Qt shows no text up to the
        // next block (the text after a flattened <body>, say); without it, both work the same.
        for (const char* n : {"address", "blockquote", "center", "div", "dl", "dd", "dt", "h1", "h2", "h3", "h4", "h5",
                              "h6", "pre", "html", "body", "qt"})
            k.insert(QLatin1String(n), Kind::Block);
        k.insert(QStringLiteral("p"), Kind::Paragraph);
        k.insert(QStringLiteral("ul"), Kind::List);
        k.insert(QStringLiteral("ol"), Kind::List);
        k.insert(QStringLiteral("li"), Kind::Item);
        k.insert(QStringLiteral("table"), Kind::Table);
        k.insert(QStringLiteral("tr"), Kind::Row);
        k.insert(QStringLiteral("td"), Kind::Cell);
        k.insert(QStringLiteral("th"), Kind::Cell);
        for (const char* n : {"br", "hr", "img", "meta"})
            k.insert(QLatin1String(n), Kind::Void);
        k.insert(QStringLiteral("style"), Kind::Style);
        for (const char* n : {"script", "title", "textarea", "xmp", "iframe", "object", "template"})
            k.insert(QLatin1String(n), Kind::Skip);
        return k;
    }();
    return kinds.value(name, Kind::Drop);
}

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isAttributeName(const QString& name)
{
    if (name.isEmpty() || !isAsciiLetter(name.front()))
        return false;
    return std::all_of(name.cbegin(), name.cend(), [](QChar c) {
        return isAsciiLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
               c == QLatin1Char('_') || c == QLatin1Char(':');
    });
}

struct Attribute
{
    QString name;
    QString value;
    bool hasValue = false;
};

// A span attribute as a plain number within [1, MaxSpan]; anything else counts as 1 and
// is not passed on (Qt would read "&#53;" or "+5" as 5).
int spanValue(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 9 ||
        !std::all_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return 1;
    return std::clamp(trimmed.toInt(), 1, MaxSpan);
}

class MarkupBounder
{
public:
    explicit MarkupBounder(const QString& html) : in(html) { out.reserve(html.size() + 64); }

    QString run()
    {
        while (at < in.size()) {
            const QChar c = in.at(at);
            if (c == QLatin1Char('<')) {
                if (markup())
                    continue;
                if (unterminated) {
                    // Nothing after this can end a tag: it is all text, read once.
                    QString rest = in.mid(at);
                    rest.replace(QLatin1Char('<'), QLatin1String("&lt;"));
                    text(rest, in.size() - at, false);
                    break;
                }
                text(QStringLiteral("&lt;"), 1, false);
            } else {
                const qsizetype next = in.indexOf(QLatin1Char('<'), at);
                const qsizetype end = next < 0 ? in.size() : next;
                const QStringView run = QStringView(in).mid(at, end - at);
                const bool blank = std::all_of(run.cbegin(), run.cend(), isSpace);
                text(run.toString(), end - at, blank);
            }
        }
        popTo(0);
        return out;
    }

private:
    struct Open
    {
        QString name;
        Kind kind;
        bool emitted;
        int table = -1; // index into tables, for an emitted table
    };

    struct Table
    {
        int weight = 1; // what one grid position costs at this depth
        int rows = 0;
        int width = 0;
        int column = 0;          // where the next cell of the current row goes
        std::vector<int> busy;   // per column: the first row no longer covered by a rowspan
        qint64 positions() const { return qint64(std::max(rows, 1)) * std::max(width, 1) * weight; }
    };

    // The stack is bounded too, so that looking for the element a closing tag closes stays
    // cheap; a tag beyond it is dropped, and its closing tag may then close an outer one.
    static constexpr int MaxStack = 4 * MaxNestingDepth;

    void text(const QString& s, qsizetype consumed, bool blank)
    {
        if (!blank) {
            enterCell();
            if (spaceDue && !atLineStart)
                out += QLatin1Char(' ');
        }
        spaceDue = false;
        out += s;
        at += consumed;
        if (!blank)
            atLineStart = false;
    }

    // A space where a flattened cell began or ended, once more text follows on the line.
    void wordBreak()
    {
        if (!atLineStart)
            spaceDue = true;
    }

    // A break where the flattened structure had one, unless the line is still empty.
    void lineBreak()
    {
        spaceDue = false;
        if (atLineStart)
            return;
        if (elements < MaxElements) {
            out += QStringLiteral("<br>");
            ++elements;
        } else {
            out += QLatin1Char(' ');
        }
        atLineStart = true;
    }

    // Reads a tag, comment or declaration at `at`; false when '<' starts none of them, with
    // `unterminated` set when the input ends inside it. A tag that meets another '<' outside
    // quotes is none: so no '<' is read more than twice, whatever the input.
    bool markup()
    {
        const QStringView rest = QStringView(in).mid(at);
        if (rest.startsWith(QLatin1String("<!--"))) {
            const qsizetype end = in.indexOf(QLatin1String("-->"), at + 4);
            at = end < 0 ? in.size() : end + 3;
            return true;
        }
        if (rest.startsWith(QLatin1String("<!")) || rest.startsWith(QLatin1String("<?"))) {
            const qsizetype end = in.indexOf(QLatin1Char('>'), at);
            if (end < 0) {
                unterminated = true;
                return false;
            }
            at = end + 1;
            return true;
        }
        if (rest.size() > 2 && rest.at(1) == QLatin1Char('/') && isAsciiLetter(rest.at(2))) {
            qsizetype end = at + 2;
            while (end < in.size() && in.at(end) != QLatin1Char('>') && in.at(end) != QLatin1Char('<'))
                ++end;
            if (end >= in.size())
                unterminated = true;
            if (end >= in.size() || in.at(end) == QLatin1Char('<'))
                return false;
            qsizetype nameEnd = at + 2;
            while (nameEnd < end && !isSpace(in.at(nameEnd)) && in.at(nameEnd) != QLatin1Char('/'))
                ++nameEnd;
            const QString name = in.mid(at + 2, nameEnd - at - 2).toLower();
            at = end + 1;
            close(name);
            return true;
        }
        if (rest.size() > 1 && isAsciiLetter(rest.at(1)))
            return openTag();
        return false;
    }

    bool openTag()
    {
        qsizetype i = at + 1;
        while (i < in.size() && !isSpace(in.at(i)) && in.at(i) != QLatin1Char('/') && in.at(i) != QLatin1Char('>') &&
               in.at(i) != QLatin1Char('<'))
            ++i;
        const QString name = in.mid(at + 1, i - at - 1).toLower();
        QList<Attribute> attributes;
        for (;;) {
            while (i < in.size() && (isSpace(in.at(i)) || in.at(i) == QLatin1Char('/')))
                ++i;
            if (i >= in.size()) {
                unterminated = true;
                return false;
            }
            if (in.at(i) == QLatin1Char('>'))
                break;
            if (in.at(i) == QLatin1Char('<'))
                return false;
            const qsizetype nameStart = i;
            while (i < in.size() && !isSpace(in.at(i)) && in.at(i) != QLatin1Char('=') && in.at(i) != QLatin1Char('>') &&
                   in.at(i) != QLatin1Char('/') && in.at(i) != QLatin1Char('<'))
                ++i;
            Attribute a;
            a.name = in.mid(nameStart, i - nameStart).toLower();
            qsizetype j = i;
            while (j < in.size() && isSpace(in.at(j)))
                ++j;
            if (j < in.size() && in.at(j) == QLatin1Char('=')) {
                ++j;
                while (j < in.size() && isSpace(in.at(j)))
                    ++j;
                if (j >= in.size()) {
                    unterminated = true;
                    return false;
                }
                const QChar quote = in.at(j);
                if (quote == QLatin1Char('"') || quote == QLatin1Char('\'')) {
                    const qsizetype close = in.indexOf(quote, j + 1);
                    if (close < 0) {
                        unterminated = true;
                        return false;
                    }
                    a.value = in.mid(j + 1, close - j - 1);
                    i = close + 1;
                } else {
                    qsizetype k = j;
                    while (k < in.size() && !isSpace(in.at(k)) && in.at(k) != QLatin1Char('>') &&
                           in.at(k) != QLatin1Char('<'))
                        ++k;
                    a.value = in.mid(j, k - j);
                    i = k;
                }
                a.hasValue = true;
            } else if (i == nameStart) {
                ++i; // a stray '=' or the like
                continue;
            }
            attributes.append(a);
        }
        at = i + 1;
        open(name, attributes);
        return true;
    }

    // Raw content up to the closing tag of `name` (or the end), consumed.
    QString rawContent(const QString& name)
    {
        const QString closing = QStringLiteral("</") + name;
        qsizetype end = in.indexOf(closing, at, Qt::CaseInsensitive);
        QString content = in.mid(at, (end < 0 ? in.size() : end) - at);
        if (end < 0) {
            at = in.size();
        } else {
            const qsizetype gt = in.indexOf(QLatin1Char('>'), end);
            at = gt < 0 ? in.size() : gt + 1;
        }
        return content;
    }

    static QString tagText(const QString& name, const QList<Attribute>& attributes, int colspan = 1, int rowspan = 1)
    {
        QString t = QLatin1Char('<') + name;
        for (const Attribute& a : attributes) {
            if (!isAttributeName(a.name) || a.name == QLatin1String("colspan") || a.name == QLatin1String("rowspan"))
                continue;
            t += QLatin1Char(' ') + a.name;
            if (a.hasValue) {
                QString v = a.value;
                v.replace(QLatin1Char('"'), QLatin1String("&quot;"))
                    .replace(QLatin1Char('<'), QLatin1String("&lt;"))
                    .replace(QLatin1Char('>'), QLatin1String("&gt;"));
                t += QStringLiteral("=\"") + v + QLatin1Char('"');
            }
        }
        if (colspan > 1)
            t += QStringLiteral(" colspan=\"%1\"").arg(colspan);
        if (rowspan > 1)
            t += QStringLiteral(" rowspan=\"%1\"").arg(rowspan);
        return t + QLatin1Char('>');
    }

    int emittedOf(Kind kind) const
    {
        return int(std::count_if(stack.cbegin(), stack.cend(), [&](const Open& o) { return o.emitted && o.kind == kind; }));
    }

    // The innermost table, emitted or flattened, whose cells a row or cell tag would be in.
    int nearestTable() const
    {
        for (int i = int(stack.size()) - 1; i >= 0; --i)
            if (stack[i].kind == Kind::Table)
                return i;
        return -1;
    }

    // Whether content here would sit in a table or its row but in none of its cells, the
    // table emitted or flattened.
    bool betweenCells() const
    {
        for (int i = int(stack.size()) - 1; i >= 0; --i) {
            const Open& o = stack[i];
            if (o.kind == Kind::Cell)
                return false;
            if (o.kind == Kind::Table || o.kind == Kind::Row)
                return true;
        }
        return false;
    }

    void push(const QString& name, Kind kind, bool emitted, int table = -1)
    {
        if (stack.size() >= MaxStack) {
            refusedBlock = refusedBlock || kind != Kind::Inline;
            return;
        }
        stack.push_back({name, kind, emitted, table});
        if (emitted)
            ++depth;
    }

    // Closes every element above index `keep`, emitting the closing tags of those emitted;
    // a block that was flattened ends its line all the same, as it began one.
    void popTo(int keep)
    {
        while (int(stack.size()) > keep) {
            const Open o = stack.back();
            stack.pop_back();
            if (!o.emitted) {
                flattenedEnd(o.kind);
                continue;
            }
            --depth;
            out += QStringLiteral("</") + o.name + QLatin1Char('>');
            if (o.kind != Kind::Inline)
                atLineStart = true;
        }
    }

    // Where a flattened element ends, as where it began: a cell a space, any other block a break.
    void flattenedEnd(Kind kind)
    {
        if (kind == Kind::Cell)
            wordBreak();
        else if (kind != Kind::Inline)
            lineBreak();
    }

    // Whether an element may be emitted: within the element budget and the depth bound.
    bool room() const { return elements < MaxElements && depth < MaxNestingDepth && stack.size() < MaxStack; }

    void emitOpen(const QString& name, Kind kind, const QList<Attribute>& attributes, int table = -1, int colspan = 1,
                  int rowspan = 1)
    {
        out += tagText(name, attributes, colspan, rowspan);
        ++elements;
        if (kind != Kind::Inline)
            atLineStart = true;
        push(name, kind, true, table);
    }

    // A block closes an open paragraph, as in HTML; what was not emitted is not there for Qt.
    void closeParagraph()
    {
        for (int i = int(stack.size()) - 1; i >= 0; --i) {
            if (!stack[i].emitted)
                continue;
            if (stack[i].kind == Kind::Paragraph) {
                popTo(i);
                return;
            }
            if (stack[i].kind != Kind::Inline)
                return;
        }
    }

    // The table at `index` can take no more: it ends here, and the rest of its content
    // follows it as text.
    void endTableEarly(int index)
    {
        popTo(index);
        push(QStringLiteral("table"), Kind::Table, false);
    }

    // Grows table `index` by a row, or ends it early when the budget is spent.
    bool addRow(int index, const QList<Attribute>& attributes)
    {
        Table& t = tables[stack[index].table];
        popTo(index + 1);
        const qint64 before = t.positions();
        ++t.rows;
        t.column = 0;
        const qint64 after = t.positions();
        if (!room() || positions + after - before > MaxTableCells) {
            --t.rows;
            endTableEarly(index);
            return false;
        }
        positions += after - before;
        emitOpen(QStringLiteral("tr"), Kind::Row, attributes);
        return true;
    }

    void openCell(const QString& name, const QList<Attribute>& attributes)
    {
        const int index = nearestTable();
        if (index < 0 || !stack[index].emitted) {
            // Without a table Qt would make one; in a flattened one a cell is a word apart, in
            // a row of its own, and ends the cell open, as in a table that is written.
            if (index >= 0) {
                int row = -1;
                for (int i = int(stack.size()) - 1; i > index && row < 0; --i)
                    if (stack[i].kind == Kind::Row)
                        row = i;
                if (row >= 0)
                    popTo(row + 1);
                else
                    push(QStringLiteral("tr"), Kind::Row, false);
            }
            wordBreak();
            push(name, Kind::Cell, false);
            return;
        }
        // An open cell of this table ends here; without an open row, one begins.
        int row = -1;
        for (int i = int(stack.size()) - 1; i > index; --i)
            if (stack[i].emitted && stack[i].kind == Kind::Row)
                row = i;
        if (row < 0) {
            if (!addRow(index, {})) {
                openCell(name, attributes);
                return;
            }
            row = int(stack.size()) - 1;
        }
        popTo(row + 1);
        int colspan = 1, rowspan = 1;
        for (const Attribute& a : attributes) {
            if (a.name == QLatin1String("colspan"))
                colspan = std::max(colspan, spanValue(a.value));
            else if (a.name == QLatin1String("rowspan"))
                rowspan = std::max(rowspan, spanValue(a.value));
        }
        Table& t = tables[stack[index].table];
        const int r = t.rows - 1;
        int column = t.column;
        while (column < int(t.busy.size()) && t.busy[column] > r)
            ++column;
        const int width = std::max(t.width, column + colspan);
        const qint64 before = t.positions();
        const qint64 after = qint64(std::max(t.rows, 1)) * width * t.weight;
        if (!room() || width > MaxTableColumns || positions + after - before > MaxTableCells) {
            endTableEarly(index);
            openCell(name, attributes);
            return;
        }
        positions += after - before;
        t.width = width;
        if (int(t.busy.size()) < column + colspan)
            t.busy.resize(column + colspan, 0);
        for (int c = column; c < column + colspan; ++c)
            t.busy[c] = std::max(t.busy[c], r + rowspan);
        t.column = column + colspan;
        emitOpen(name, Kind::Cell, attributes, -1, colspan, rowspan);
    }

    // Qt drops what sits in a table but in none of its cells: such text, image or element
    // opens a cell (in a flattened table too, so that its closing tags end what they would end
    // in a table that is written; a cell that text opened would end the element early).
    void enterCell()
    {
        if (betweenCells())
            openCell(QStringLiteral("td"), {});
    }

    void openRow(const QList<Attribute>& attributes)
    {
        int index = nearestTable();
        if (index >= 0 && stack[index].emitted && addRow(index, attributes))
            return;
        // A row of a flattened table is a line, and ends the row open.
        index = nearestTable();
        if (index >= 0)
            popTo(index + 1);
        lineBreak();
        push(QStringLiteral("tr"), Kind::Row, false);
    }

    void openTable(const QList<Attribute>& attributes)
    {
        closeParagraph();
        enterCell();
        const int level = emittedOf(Kind::Table) + 1;
        Table t;
        t.weight = 1 << (level - 1);
        if (level > MaxTableDepth || !room() || positions + t.positions() > MaxTableCells) {
            lineBreak();
            push(QStringLiteral("table"), Kind::Table, false);
            return;
        }
        positions += t.positions();
        tables.push_back(t);
        emitOpen(QStringLiteral("table"), Kind::Table, attributes, int(tables.size()) - 1);
    }

    void openList(const QString& name, const QList<Attribute>& attributes)
    {
        closeParagraph();
        enterCell();
        if (emittedOf(Kind::List) >= MaxListDepth || !room()) {
            lineBreak();
            push(name, Kind::List, false);
            return;
        }
        emitOpen(name, Kind::List, attributes);
    }

    void openItem(const QList<Attribute>& attributes)
    {
        // An open item of the same list ends here.
        int list = -1;
        for (int i = int(stack.size()) - 1; i >= 0; --i) {
            const Kind k = stack[i].kind;
            if (k == Kind::Item) {
                popTo(i);
                break;
            }
            if (k == Kind::List || k == Kind::Table || k == Kind::Cell)
                break;
        }
        for (int i = int(stack.size()) - 1; i >= 0; --i) {
            const Kind k = stack[i].kind;
            if (k == Kind::List) {
                list = i;
                break;
            }
            if (k == Kind::Table || k == Kind::Cell)
                break;
        }
        if (list < 0 || !stack[list].emitted || !room()) {
            lineBreak();
            push(QStringLiteral("li"), Kind::Item, false);
            return;
        }
        emitOpen(QStringLiteral("li"), Kind::Item, attributes);
    }

    void open(const QString& name, const QList<Attribute>& attributes)
    {
        const Kind kind = kindOf(name);
        switch (kind) {
        case Kind::Drop:
            return;
        case Kind::Skip:
            rawContent(name);
            return;
        case Kind::Style: {
            QString css = rawContent(name);
            css.remove(QLatin1Char('<'));
            css.truncate(std::max(0, MaxStyleSheetChars - styleChars));
            styleChars += int(css.size());
            if (css.isEmpty() || elements >= MaxElements)
                return;
            out += QStringLiteral("<style>") + css + QStringLiteral("</style>");
            ++elements;
            return;
        }
        case Kind::Void:
            if (name == QLatin1String("img")) {
                if (images >= MaxImages || elements >= MaxElements)
                    return;
                enterCell();
                if (elements >= MaxElements)
                    return;
                ++images;
            } else if (name == QLatin1String("hr")) {
                closeParagraph();
            }
            if (elements >= MaxElements) {
                if (name != QLatin1String("meta"))
                    lineBreak();
                return;
            }
            out += tagText(name, attributes);
            ++elements;
            if (name == QLatin1String("br") || name == QLatin1String("hr"))
                atLineStart = true;
            else if (name == QLatin1String("img"))
                atLineStart = false;
            return;
        case Kind::Table:
            openTable(attributes);
            return;
        case Kind::Row:
            openRow(attributes);
            return;
        case Kind::Cell:
            openCell(name, attributes);
            return;
        case Kind::List:
            openList(name, attributes);
            return;
        case Kind::Item:
            openItem(attributes);
            return;
        case Kind::Paragraph:
        case Kind::Block:
            if (kind == Kind::Paragraph || name != QLatin1String("html"))
                closeParagraph();
            enterCell();
            if (!room()) {
                lineBreak();
                push(name, kind, false);
                return;
            }
            emitOpen(name, kind, attributes);
            return;
        case Kind::Inline:
            enterCell();
            if (!room()) {
                push(name, kind, false);
                return;
            }
            emitOpen(name, kind, attributes);
            return;
        }
    }

    // Closes the innermost open `name`, and what was opened inside it; a closing tag that
    // matches nothing in its table, cell or list is ignored.
    void close(const QString& name)
    {
        const Kind kind = kindOf(name);
        if (kind == Kind::Drop || kind == Kind::Void || kind == Kind::Skip || kind == Kind::Style)
            return;
        for (int i = int(stack.size()) - 1; i >= 0; --i) {
            const Open& o = stack[i];
            if (o.name == name) {
                popTo(i);
                return;
            }
            const bool tableBound = o.kind == Kind::Table && kind != Kind::Table;
            const bool cellBound = o.kind == Kind::Cell && kind != Kind::Table && kind != Kind::Row;
            const bool listBound = o.kind == Kind::List && kind == Kind::Item;
            if (tableBound || cellBound || listBound)
                break;
        }
        // The element it closes may be one the full stack refused: it ended its line.
        if (refusedBlock)
            flattenedEnd(kind);
    }

    const QString& in;
    qsizetype at = 0;
    QString out;
    std::vector<Open> stack;
    std::vector<Table> tables;
    int depth = 0;        // emitted elements open
    int elements = 0;     // emitted elements in all
    qint64 positions = 0; // weighted grid positions of all emitted tables
    int images = 0;
    int styleChars = 0;
    bool atLineStart = true;
    bool unterminated = false;
    bool spaceDue = false;
    bool refusedBlock = false; // a block beyond MaxStack was dropped
};

// ---- Formats ------------------------------------------------------------------------------


// Brings a property that is present and outside [low, high] back to the nearest bound.
// Properties that are absent or within bounds stay untouched.
void clampProperty(QTextFormat& f, int property, qreal low, qreal high)
{
    if (!f.hasProperty(property))
        return;
    const qreal value = f.doubleProperty(property);
    if (value < low)
        f.setProperty(property, low);
    else if (value > high)
        f.setProperty(property, high);
}

void clampIntProperty(QTextFormat& f, int property, int low, int high)
{
    if (!f.hasProperty(property))
        return;
    const int value = f.intProperty(property);
    if (value < low || value > high)
        f.setProperty(property, std::clamp(value, low, high));
}

void clampLengthProperty(QTextFormat& f, int property, qreal limit)
{
    if (!f.hasProperty(property))
        return;
    const QTextLength length = f.lengthProperty(property);
    if (length.type() == QTextLength::FixedLength && length.rawValue() > limit)
        f.setProperty(property, QTextLength(QTextLength::FixedLength, limit));
}

void clampImage(QTextImageFormat& image)
{
    // The layout reads any other name from the disk itself, and opens a name of ours as it
    // stands when no resource answers: so only the cleaned resource path is left.
    const QString own = SafeTextDocument::ownResourcePath(image.name());
    if (own != image.name())
        image.setName(own);
    const qreal width = image.hasProperty(QTextFormat::ImageWidth) ? image.width() : 0;
    const qreal height = image.hasProperty(QTextFormat::ImageHeight) ? image.height() : 0;
    const qreal largest = std::max(width, height);
    if (largest <= MaxImageSide)
        return;
    // Keep the proportions the peer asked for.
    const qreal scale = MaxImageSide / largest;
    if (width > 0)
        image.setWidth(std::max(1.0, std::floor(width * scale)));
    if (height > 0)
        image.setHeight(std::max(1.0, std::floor(height * scale)));
}

// A name of ours, cleaned, or nothing: the layout never loads it, but it is kept in the
// format and written out again with it.
void clampBackgroundUrl(QTextFormat& f)
{
    if (!f.hasProperty(QTextFormat::BackgroundImageUrl))
        return;
    const QString url = f.stringProperty(QTextFormat::BackgroundImageUrl);
    const QString own = SafeTextDocument::ownResourcePath(url);
    if (own.isEmpty())
        f.clearProperty(QTextFormat::BackgroundImageUrl);
    else if (own != url)
        f.setProperty(QTextFormat::BackgroundImageUrl, own);
}

// Each family costs the layout a font lookup (fontconfig, on Linux): a message names a few.
class FontFamilies
{
public:
    void bound(QTextCharFormat& f)
    {
        if (!f.hasProperty(QTextFormat::FontFamilies) && !f.hasProperty(QTextFormat::FontFamily))
            return;
        QStringList families = f.property(QTextFormat::FontFamilies).toStringList();
        if (f.hasProperty(QTextFormat::FontFamily))
            families.prepend(f.stringProperty(QTextFormat::FontFamily));
        families.removeDuplicates();
        int unseen = 0;
        for (const QString& family : std::as_const(families))
            unseen += !seen.contains(family);
        if (families.size() > MaxFamiliesPerFormat || seen.size() + unseen > MaxFontFamilies) {
            f.clearProperty(QTextFormat::FontFamilies);
            f.clearProperty(QTextFormat::FontFamily);
            return;
        }
        for (const QString& family : std::as_const(families))
            seen.insert(family);
    }

private:
    static constexpr int MaxFamiliesPerFormat = 4; // a list of fallbacks, each tried in turn
    QSet<QString> seen;
};

QTextCharFormat clampedCharFormat(QTextCharFormat f, FontFamilies& families)
{
    families.bound(f);
    clampBackgroundUrl(f);
    // Not below 1 either: Qt warns on the console for each run of text at size 0.
    clampProperty(f, QTextFormat::FontPointSize, 1, MaxFontPointSize);
    clampIntProperty(f, QTextFormat::FontPixelSize, 1, MaxFontPixelSize);
    if (f.fontLetterSpacingType() == QFont::PercentageSpacing)
        clampProperty(f, QTextFormat::FontLetterSpacing, 0, 300);
    else
        clampProperty(f, QTextFormat::FontLetterSpacing, -20, 20);
    clampProperty(f, QTextFormat::FontWordSpacing, -50, 50);
    clampIntProperty(f, QTextFormat::FontStretch, 1, 400);
    for (int property : {QTextFormat::TableCellTopPadding, QTextFormat::TableCellBottomPadding,
                         QTextFormat::TableCellLeftPadding, QTextFormat::TableCellRightPadding})
        clampProperty(f, property, 0, 50);
    if (f.isImageFormat()) {
        QTextImageFormat image = f.toImageFormat();
        clampImage(image);
        return image;
    }
    return f;
}

QTextBlockFormat clampedBlockFormat(QTextBlockFormat f)
{
    clampBackgroundUrl(f);
    for (int property : {QTextFormat::BlockLeftMargin, QTextFormat::BlockRightMargin, QTextFormat::BlockTopMargin,
                         QTextFormat::BlockBottomMargin, QTextFormat::TextIndent})
        clampProperty(f, property, -MaxSpacing, MaxSpacing);
    clampIntProperty(f, QTextFormat::BlockIndent, 0, 8);
    const bool proportional = f.lineHeightType() == QTextBlockFormat::ProportionalHeight;
    clampProperty(f, QTextFormat::LineHeight, 0, proportional ? 300 : MaxSpacing);
    return f;
}

void clampFrame(QTextFrame* frame)
{
    QTextFrameFormat f = frame->frameFormat();
    const QTextFrameFormat before = f;
    clampBackgroundUrl(f);
    clampProperty(f, QTextFormat::FrameBorder, 0, 10);
    clampProperty(f, QTextFormat::FramePadding, 0, 50);
    for (int property : {QTextFormat::FrameMargin, QTextFormat::FrameTopMargin, QTextFormat::FrameBottomMargin,
                         QTextFormat::FrameLeftMargin, QTextFormat::FrameRightMargin})
        clampProperty(f, property, -MaxSpacing, MaxSpacing);
    clampLengthProperty(f, QTextFormat::FrameWidth, MaxFrameSide);
    clampLengthProperty(f, QTextFormat::FrameHeight, MaxFrameSide);
    if (f.isTableFormat()) {
        clampProperty(f, QTextFormat::TableCellSpacing, 0, 50);
        clampProperty(f, QTextFormat::TableCellPadding, 0, 50);
        QTextTableFormat table = f.toTableFormat();
        QList<QTextLength> columns = table.columnWidthConstraints();
        bool changed = false;
        for (QTextLength& c : columns) {
            if (c.type() == QTextLength::FixedLength && c.rawValue() > MaxFrameSide) {
                c = QTextLength(QTextLength::FixedLength, MaxFrameSide);
                changed = true;
            }
        }
        if (changed) {
            table.setColumnWidthConstraints(columns);
            f = table;
        }
    }
    if (f != before)
        frame->setFrameFormat(f);
    const auto children = frame->childFrames();
    for (QTextFrame* child : children)
        clampFrame(child);
}

// A colspan of 100000 makes a table of 100000 columns, each laid out at least a pixel wide.
void trimTables(QTextFrame* frame)
{
    const auto children = frame->childFrames();
    for (QTextFrame* child : children)
        trimTables(child);
    if (auto* table = qobject_cast<QTextTable*>(frame); table && table->columns() > MaxTableColumns)
        table->removeColumns(MaxTableColumns, table->columns() - MaxTableColumns);
}

// The deepest table nesting below `frame` and the weighted grid positions of its tables,
// counted as the markup bounds count them.
void measureTables(const QTextFrame* frame, int level, int& deepest, qint64& positions)
{
    const auto children = frame->childFrames();
    for (const QTextFrame* child : children) {
        int childLevel = level;
        if (const auto* table = qobject_cast<const QTextTable*>(child)) {
            childLevel = level + 1;
            deepest = std::max(deepest, childLevel);
            positions += qint64(table->rows()) * table->columns() << std::min(childLevel - 1, 30);
        }
        measureTables(child, childLevel, deepest, positions);
    }
}

// The text of each block, with too many marks on one character cut, a zero-width space in
// every run of MaxUnbrokenRun characters without a space, and spaces for tabs beyond MaxTabs.
// Rewritten a fragment at a time, in its own format: one edit per fragment, not per change.
void boundText(QTextDocument& document)
{
    const QChar zeroWidthSpace(0x200B);
    struct Rewrite
    {
        int position;
        int length;
        QString text;
        QTextCharFormat format;
    };
    std::vector<Rewrite> rewrites;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        int marks = 0;
        int run = 0;
        int tabs = 0;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (format.objectIndex() != -1 || format.isImageFormat()) {
                marks = run = 0; // an image or other object: a break, and no text to touch
                continue;
            }
            const QString text = fragment.text();
            QString bounded;
            bounded.reserve(text.size() + text.size() / MaxUnbrokenRun + 1);
            for (QChar c : text) {
                const bool mark = c.isMark();
                marks = mark ? marks + 1 : 0;
                if (mark && marks > MaxCombiningMarks)
                    continue;
                // Each tab is laid out on its own, to its stop: beyond a few, a space does.
                if (c == QLatin1Char('\t') && ++tabs > MaxTabs)
                    c = QLatin1Char(' ');
                if (c.isSpace() || c == zeroWidthSpace) {
                    run = 0;
                } else if (++run > MaxUnbrokenRun && !mark && !c.isLowSurrogate()) {
                    // Never between the halves of a surrogate pair or before a mark.
                    bounded += zeroWidthSpace;
                    run = 1;
                }
                bounded += c;
            }
            if (bounded != text)
                rewrites.push_back({fragment.position(), fragment.length(), bounded, format});
        }
    }
    // From the end, so that the positions before each edit stay valid; in one edit block, as
    // a cursor outside one lays out the whole block after each edit to know its own place.
    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (auto it = rewrites.crbegin(); it != rewrites.crend(); ++it) {
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        cursor.insertText(it->text, it->format);
    }
    cursor.endEditBlock();
}

} // namespace

void clampFormats(QTextDocument& document)
{
    trimTables(document.rootFrame());
    boundText(document);
    FontFamilies families;

    struct CharChange
    {
        int position;
        int length;
        QTextCharFormat format;
    };
    std::vector<CharChange> charChanges;
    std::vector<std::pair<int, QTextBlockFormat>> blockChanges;

    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat blockFormat = block.blockFormat();
        const QTextBlockFormat clampedBlock = clampedBlockFormat(blockFormat);
        if (clampedBlock != blockFormat)
            blockChanges.emplace_back(block.position(), clampedBlock);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            const QTextCharFormat clamped = clampedCharFormat(format, families);
            if (clamped != format)
                charChanges.push_back({fragment.position(), fragment.length(), clamped});
        }
        if (QTextList* list = block.textList()) {
            QTextListFormat listFormat = list->format();
            // Qt writes nested lists as flat ones with an indent: the same bound for both.
            if (listFormat.indent() > MaxListDepth) {
                listFormat.setIndent(MaxListDepth);
                list->setFormat(listFormat);
            }
        }
    }

    QTextCursor cursor(&document);
    cursor.beginEditBlock();
    for (const CharChange& change : charChanges) {
        cursor.setPosition(change.position);
        cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(change.format);
    }
    for (const auto& [position, format] : blockChanges) {
        cursor.setPosition(position);
        cursor.setBlockFormat(format);
    }
    cursor.endEditBlock();
    clampFrame(document.rootFrame());
}

QTextDocumentFragment fragmentFromHtml(const QString& html)
{
    // Parsed into a document that has no layout yet, so nothing is measured, loaded or
    // drawn before the sizes are clamped.
    SafeTextDocument scratch;
    QTextCursor(&scratch).insertFragment(QTextDocumentFragment::fromHtml(boundMarkup(html), &scratch));
    // The markup bounds make this impossible; should Qt ever build more than they counted,
    // the text alone is shown rather than a layout that could take minutes.
    int deepest = 0;
    qint64 positions = 0;
    measureTables(scratch.rootFrame(), 0, deepest, positions);
    if (deepest > MaxTableDepth || positions > 2 * MaxTableCells)
        scratch.setPlainText(scratch.toPlainText());
    clampFormats(scratch);
    return QTextDocumentFragment(&scratch);
}

QString boundMarkup(const QString& html)
{
    return MarkupBounder(html).run();
}

} // namespace SafeRichText
