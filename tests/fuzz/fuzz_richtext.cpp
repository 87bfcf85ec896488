// A peer's chat HTML through the markup bounds and into the fragment a chat view shows, laid
// out as the view would. Besides "no crash and no hang", it checks what the bounds promise:
// their output is well-formed, within every bound and a fixed point of the bounds; the
// structure Qt builds from it is within the bounds; structure flattened by a bound keeps its
// text; nothing invents text; no image or background names anything but our own resources.
#include "FuzzSupport.h"

#include "gui/SafeRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <vector>

using namespace SafeRichText;

namespace {

// A QApplication, as the chat view has: Qt draws an image it cannot load as an icon of the
// widget styles, and without them as a null image, which gives an image sized by its width
// alone no height at all; Qt's table layout then never ends ("<img width=5><table><tr><td>
// <img width=3>y", both unloadable). Fonts and layout need a platform; offscreen needs no display.
void ensureWidgetApplication()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "palaverkit-fuzz";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    Q_UNUSED(app)
    fuzz::silenceMessages();
}

QString repeated(const char* piece, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += QLatin1String(piece);
    return s;
}

// For the report of a failed run: every character visible, none beyond ASCII.
QByteArray printable(const QString& s)
{
    QByteArray p;
    for (QChar c : s) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
            p += char(c.unicode());
        else
            p += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    return p;
}

bool isMarkupSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\f');
}

bool isNameChar(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

QString withoutSpaces(const QString& s)
{
    QString t;
    t.reserve(s.size());
    for (QChar c : s)
        if (!isMarkupSpace(c))
            t += c;
    return t;
}

// What the bounds' output is, read strictly: anything but well-formed markup of the
// elements they write fails the run.
struct Markup
{
    QString text;      // outside tags and style sheets, as written (entities not decoded)
    QStringList words; // of that text, parted by spaces and by every tag that breaks a line
    QStringList shown; // its runs between tags
    QString bare;      // the markup without style sheets and attributes (spans kept): its structure alone
    bool spentClosedEarly = false; // an element marked "spent" closed with text still to come
    int elements = 0;
    int images = 0;
    int deepest = 0;
    int deepestTables = 0;
    int deepestLists = 0;
    int styleChars = 0;
};

Markup readStrictly(const QString& y)
{
    static const QSet<QString> containers = [] {
        QSet<QString> s;
        for (const char* n : {"a", "b", "big", "cite", "code", "dfn", "em", "font", "i", "kbd", "nobr", "s", "samp",
                              "small", "span", "strong", "sub", "sup", "tt", "u", "var", "address", "blockquote",
                              "center", "div", "dl", "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "html",
                              "body", "qt", "p", "ul", "ol", "li", "table", "tr", "td", "th"})
            s.insert(QLatin1String(n));
        return s;
    }();
    static const QSet<QString> voids = {QStringLiteral("br"), QStringLiteral("hr"), QStringLiteral("img"),
                                        QStringLiteral("meta")};
    // Elements within a line; every other one starts or ends one.
    static const QSet<QString> inLine = [] {
        QSet<QString> s;
        for (const char* n : {"a", "b", "big", "cite", "code", "dfn", "em", "font", "i", "kbd", "nobr", "s", "samp",
                              "small", "span", "strong", "sub", "sup", "tt", "u", "var", "img", "meta", "style"})
            s.insert(QLatin1String(n));
        return s;
    }();
    Markup m;
    QString word;
    const auto endWord = [&] {
        if (!word.isEmpty())
            m.words.append(word);
        word.clear();
    };
    std::vector<QString> stack;
    std::vector<bool> spent;
    qsizetype nonSpace = 0, firstSpentClose = -1;
    int tables = 0, lists = 0;
    qsizetype i = 0;
    const auto readName = [&] {
        const qsizetype start = i;
        while (i < y.size() && isNameChar(y.at(i)))
            ++i;
        return y.mid(start, i - start);
    };
    while (i < y.size()) {
        if (y.at(i) != QLatin1Char('<')) {
            const qsizetype next = y.indexOf(QLatin1Char('<'), i);
            const qsizetype end = next < 0 ? y.size() : next;
            m.shown.append(y.mid(i, end - i));
            m.bare += QStringView(y).mid(i, end - i);
            for (; i < end; ++i) {
                const QChar c = y.at(i);
                m.text += c;
                if (isMarkupSpace(c)) {
                    endWord();
                } else {
                    word += c;
                    ++nonSpace;
                }
            }
            continue;
        }
        ++i;
        if (i < y.size() && y.at(i) == QLatin1Char('/')) {
            ++i;
            const QString name = readName();
            if (!inLine.contains(name))
                endWord();
            fuzz::check(i < y.size() && y.at(i) == QLatin1Char('>'), "closing tag not ended at once");
            ++i;
            fuzz::check(!stack.empty() && stack.back() == name, "closing tag of an element not open innermost");
            m.bare += QStringLiteral("</") + name + QLatin1Char('>');
            if (spent.back() && firstSpentClose < 0)
                firstSpentClose = nonSpace;
            stack.pop_back();
            spent.pop_back();
            tables -= name == QLatin1String("table");
            lists -= name == QLatin1String("ul") || name == QLatin1String("ol");
            continue;
        }
        const QString name = readName();
        if (!inLine.contains(name))
            endWord();
        const bool isVoid = voids.contains(name);
        const bool isStyle = name == QLatin1String("style");
        fuzz::check(isVoid || isStyle || containers.contains(name), "an element the bounds never write");
        bool isSpent = false;
        QString bareTag = QLatin1Char('<') + name;
        while (i < y.size() && y.at(i) == QLatin1Char(' ')) {
            ++i;
            const qsizetype attributeStart = i;
            while (i < y.size() && (isNameChar(y.at(i)) || y.at(i) == QLatin1Char('-') || y.at(i) == QLatin1Char('_') ||
                                    y.at(i) == QLatin1Char(':')))
                ++i;
            const QString attribute = y.mid(attributeStart, i - attributeStart);
            fuzz::check(!attribute.isEmpty() && attribute.front().isLetter(), "attribute without a name");
            if (i < y.size() && y.at(i) == QLatin1Char('=')) {
                fuzz::check(i + 1 < y.size() && y.at(i + 1) == QLatin1Char('"'), "attribute value not quoted");
                const qsizetype close = y.indexOf(QLatin1Char('"'), i + 2);
                fuzz::check(close > 0, "attribute value not closed");
                const QStringView value = QStringView(y).mid(i + 2, close - i - 2);
                fuzz::check(!value.contains(QLatin1Char('<')) && !value.contains(QLatin1Char('>')),
                            "'<' or '>' in an attribute value");
                isSpent = isSpent || (attribute == QLatin1String("title") && value == QLatin1String("spent"));
                if (attribute == QLatin1String("colspan") || attribute == QLatin1String("rowspan")) {
                    bool number = false;
                    const int span = value.toInt(&number);
                    fuzz::check(number && span >= 2 && span <= MaxSpan, "span out of bounds");
                    bareTag += QLatin1Char(' ') + attribute + QStringLiteral("=\"") + value.toString() + QLatin1Char('"');
                }
                i = close + 1;
            }
        }
        fuzz::check(i < y.size() && y.at(i) == QLatin1Char('>'), "tag not ended");
        ++i;
        ++m.elements;
        if (!isStyle)
            m.bare += bareTag + QLatin1Char('>');
        if (isStyle) {
            const qsizetype end = y.indexOf(QLatin1String("</style>"), i);
            fuzz::check(end >= 0, "style sheet not closed");
            fuzz::check(!QStringView(y).mid(i, end - i).contains(QLatin1Char('<')), "'<' in a style sheet");
            m.styleChars += int(end - i);
            i = end + 8;
            continue;
        }
        if (isVoid) {
            m.images += name == QLatin1String("img");
            continue;
        }
        if (name == QLatin1String("tr"))
            fuzz::check(!stack.empty() && stack.back() == QLatin1String("table"), "row outside a table");
        if (name == QLatin1String("td") || name == QLatin1String("th"))
            fuzz::check(!stack.empty() && stack.back() == QLatin1String("tr"), "cell outside a row");
        stack.push_back(name);
        spent.push_back(isSpent);
        tables += name == QLatin1String("table");
        lists += name == QLatin1String("ul") || name == QLatin1String("ol");
        m.deepest = std::max(m.deepest, int(stack.size()));
        m.deepestTables = std::max(m.deepestTables, tables);
        m.deepestLists = std::max(m.deepestLists, lists);
    }
    endWord();
    m.spentClosedEarly = firstSpentClose >= 0 && firstSpentClose < nonSpace;
    fuzz::check(stack.empty(), "elements left open");
    fuzz::check(m.elements <= MaxElements, "more elements than MaxElements");
    fuzz::check(m.images <= MaxImages, "more images than MaxImages");
    fuzz::check(m.deepest <= MaxNestingDepth, "nested deeper than MaxNestingDepth");
    fuzz::check(m.deepestTables <= MaxTableDepth, "tables nested deeper than MaxTableDepth");
    fuzz::check(m.deepestLists <= MaxListDepth, "lists nested deeper than MaxListDepth");
    fuzz::check(m.styleChars <= MaxStyleSheetChars, "style sheets longer than MaxStyleSheetChars");
    return m;
}

// Where the words part: after so many characters of the text without spaces.
QSet<qsizetype> wordEnds(const QStringList& words)
{
    QSet<qsizetype> ends;
    qsizetype at = 0;
    for (const QString& w : words)
        ends.insert(at += w.size());
    return ends;
}

// Whether every character of `part` occurs in `whole`, in order.
bool isSubsequence(const QString& part, const QString& whole)
{
    qsizetype at = 0;
    for (QChar c : part) {
        at = whole.indexOf(c, at);
        if (at < 0)
            return false;
        ++at;
    }
    return true;
}

// Tags, without text, that spend one bound each before the message itself. Those that stay
// open are marked: should the message close one, it is in another context than alone.
const QStringList& boundSpenders()
{
    static const QStringList prefixes = {
        repeated("<div title=\"spent\">", MaxNestingDepth - 1),
        repeated("<table title=\"spent\"><tr title=\"spent\"><td title=\"spent\">", MaxTableDepth),
        QStringLiteral("<table><tr>") + repeated("<td></td>", MaxTableCells / 2 - 1) + QStringLiteral("</tr><tr>") +
            repeated("<td></td>", MaxTableCells / 2 - 1) + QStringLiteral("</tr></table>"),
        repeated("<ul title=\"spent\"><li title=\"spent\">", MaxListDepth),
        repeated("<b></b>", MaxElements - 1),
        repeated("<span title=\"spent\">", 4 * MaxNestingDepth), // beyond what the bounds keep open at all
    };
    return prefixes;
}

// Frames (tables among them) as Qt built them, with the weight the bounds give each level.
struct Shape
{
    int frameDepth = 0;
    qint64 positions = 0;
    int widest = 0;
};

void measure(const QTextFrame* frame, int depth, Shape& s)
{
    const auto children = frame->childFrames();
    for (const QTextFrame* child : children) {
        // Qt anchors every image in a frame of its own that holds no text; images have their bound.
        if (child->firstPosition() > child->lastPosition())
            continue;
        s.frameDepth = std::max(s.frameDepth, depth + 1);
        if (const auto* table = qobject_cast<const QTextTable*>(child)) {
            s.positions += qint64(table->rows()) * table->columns() << std::min(depth, 30);
            s.widest = std::max(s.widest, table->columns());
        }
        measure(child, depth + 1, s);
    }
}

// The characters Qt shows, without the spaces, breaks and object marks that markup adds or
// moves; what is left must not depend on the structure around it.
QString shownCharacters(const QTextDocument& document)
{
    QString t;
    for (QChar c : document.toPlainText())
        if (!c.isSpace() && c != QChar::ObjectReplacementCharacter && c != QChar(0x200B) && c != QChar::Nbsp)
            t += c;
    return t;
}

// A name left in the fragment is one of our resource paths, already cleaned: Qt's layout
// opens the name itself when the document gives it nothing (":/x" is no valid URL, so the
// document never does), and must then open one of ours.
bool isOwnOrEmpty(const QString& name)
{
    return name.isEmpty() || SafeTextDocument::ownResourcePath(name) == name;
}

void checkNameIsOwn(const QString& name, const char* what)
{
    if (isOwnOrEmpty(name))
        return;
    std::fprintf(stderr, "name: \"%s\"\n", printable(name).constData());
    fuzz::fail(what);
}

void checkNamesAreOwn(const QTextFormat& f)
{
    if (f.isImageFormat())
        checkNameIsOwn(f.toImageFormat().name(), "an image name not our own");
    if (f.hasProperty(QTextFormat::BackgroundImageUrl))
        checkNameIsOwn(f.stringProperty(QTextFormat::BackgroundImageUrl), "a background not our own");
}

void checkNamesAreOwn(const QTextFrame* frame)
{
    checkNamesAreOwn(frame->frameFormat());
    const auto children = frame->childFrames();
    for (const QTextFrame* child : children)
        checkNamesAreOwn(child);
}

} // namespace

// Font lookups keep fontconfig's caches for the life of the process (as in tests/lsan.supp).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ensureWidgetApplication();
    const QString html = QString::fromUtf8(fuzz::bytes(data, size));

    // The bounds' output: well-formed, within every bound, and bounded again unchanged.
    const QString bounded = boundMarkup(html);
    const Markup markup = readStrictly(bounded);
    const QString again = boundMarkup(bounded);
    if (again != bounded) {
        std::fprintf(stderr, "bounded: %s\nagain:   %s\n", printable(bounded).constData(), printable(again).constData());
        fuzz::fail("bounded markup changes when bounded again");
    }

    // All its text comes from the message, in order ("<" written as "&lt;").
    const QString kept = withoutSpaces(markup.text);
    fuzz::check(isSubsequence(kept, withoutSpaces(QString(html).replace(QLatin1Char('<'), QLatin1String("&lt;")))),
                "text the message does not have");

    // With a bound already spent before it, the message loses structure, never text, and
    // where a line broke a space at least parts the words (unless the message closed what
    // the spending left open: then its closing tags end other elements than alone).
    const QSet<qsizetype> ends = wordEnds(markup.words);
    for (const QString& prefix : boundSpenders()) {
        const QString flattened = boundMarkup(prefix + html);
        const Markup m = readStrictly(flattened);
        const bool wordsRunTogether = !m.spentClosedEarly && !wordEnds(m.words).contains(ends);
        if (withoutSpaces(m.text) != kept || wordsRunTogether) {
            std::fprintf(stderr, "bounded:   %s\nflattened: %s\n", printable(bounded).constData(),
                         printable(flattened.mid(prefix.size() - 40)).constData());
            for (qsizetype w = 0; w < std::min(m.words.size(), markup.words.size()); ++w)
                if (m.words.at(w) != markup.words.at(w)) {
                    std::fprintf(stderr, "word %lld: \"%s\" flattened \"%s\"\n", qlonglong(w),
                                 printable(markup.words.at(w)).constData(), printable(m.words.at(w)).constData());
                    break;
                }
            fuzz::fail(withoutSpaces(m.text) != kept ? "text lost where a bound flattened structure"
                                                     : "words run together where a bound flattened structure");
        }
    }

    // What Qt builds from it has no more structure than the bounds counted, and its
    // structure shows all of its text, as Qt would show the same text without any markup
    // (styles may hide text, as the peer chooses: "-qt-paragraph-type:empty" does).
    {
        SafeTextDocument parsed;
        QTextCursor(&parsed).insertFragment(QTextDocumentFragment::fromHtml(bounded, &parsed));
        Shape shape;
        measure(parsed.rootFrame(), 0, shape);
        if (shape.frameDepth > MaxTableDepth || shape.positions > MaxTableCells || shape.widest > MaxTableColumns) {
            std::fprintf(stderr, "bounded: %s\nframes %d deep, %lld grid positions, %d columns\n",
                         printable(bounded).constData(), shape.frameDepth, qlonglong(shape.positions), shape.widest);
            fuzz::fail("Qt built more table structure than the bounds allow");
        }

        // The runs stay apart, as a tag parts them in the markup ("&am" and "p;" are no "&amp;").
        SafeTextDocument flat;
        QString runs = QStringLiteral("<p>");
        for (const QString& run : markup.shown)
            runs += run + QLatin1String("<span></span>");
        QTextCursor(&flat).insertFragment(QTextDocumentFragment::fromHtml(runs, &flat));
        SafeTextDocument structure;
        QTextCursor(&structure).insertFragment(QTextDocumentFragment::fromHtml(markup.bare, &structure));
        const QString shown = shownCharacters(structure);
        const QString text = shownCharacters(flat);
        if (shown != text) {
            std::fprintf(stderr, "bare: %s\nshown: %s\ntext:  %s\n", printable(markup.bare).constData(),
                         printable(shown).constData(), printable(text).constData());
            fuzz::fail("Qt does not show the text the bounds kept");
        }
    }

    // The fragment a chat view gets, laid out in a view's width.
    SafeTextDocument view;
    view.setTextWidth(600);
    QTextCursor(&view).insertFragment(fragmentFromHtml(html));
    Shape shape;
    measure(view.rootFrame(), 0, shape);
    fuzz::check(shape.frameDepth <= MaxTableDepth && shape.positions <= MaxTableCells, "fragment beyond the table bounds");
    checkNamesAreOwn(view.rootFrame());
    int images = 0;
    for (QTextBlock b = view.begin(); b.isValid(); b = b.next()) {
        checkNamesAreOwn(b.blockFormat());
        if (const QTextList* list = b.textList())
            fuzz::check(list->format().indent() <= MaxListDepth, "list indented deeper than MaxListDepth");
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            checkNamesAreOwn(f);
            images += f.isImageFormat() ? int(it.fragment().length()) : 0;
        }
    }
    fuzz::check(images <= MaxImages, "more images than MaxImages in the fragment");
    (void)view.documentLayout()->documentSize();
    return 0;
}
