#pragma once

#include <QString>
#include <QTextDocument>
#include <QTextDocumentFragment>

// Rich text that a peer wrote (chat messages) may name any file, device or address as an
// image, a style sheet or a background, and may ask for absurd sizes. Shown as it is, it
// would make the view read /dev/zero or a FIFO, probe the disk, or lay out a 100000 pt font.
// Its structure costs too: Qt lays out a table inside a table several times over, so each
// level of nesting doubles the time (23 levels in 760 bytes took 88 s), and the HTML parser
// itself slows down with depth and with huge grids of table cells.

// A document that loads nothing but the application's own resources (":/..." or "qrc:/...");
// every other name, local or remote, data: URLs included, yields nothing.
class SafeTextDocument : public QTextDocument
{
    Q_OBJECT

public:
    explicit SafeTextDocument(QObject* parent = nullptr);

    static bool isOwnResource(const QUrl& name);

    // The resource path (":/...") that `name` (":/..." or "qrc:/...") names, cleaned; empty
    // for anything else, and for every name with ".." in it: Qt opens an image's name as a
    // plain path when no resource answers, and "qrc:/../x" is a folder "qrc:" to the disk.
    static QString ownResourcePath(const QString& name);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

namespace SafeRichText {

// Sizes beyond these are brought back to them; ordinary formatting is left alone.
constexpr qreal MaxFontPointSize = 48;
constexpr int MaxFontPixelSize = 64;
constexpr qreal MaxImageSide = 512;
constexpr qreal MaxSpacing = 200;
constexpr qreal MaxFrameSide = 2000;
constexpr int MaxTableColumns = 64;

// Structure beyond these is flattened: the text stays, the markup goes.
// A table inside a table inside a table; a fourth level's cells become lines of text.
constexpr int MaxTableDepth = 3;
// Grid positions of all tables of one message, a nested table's counting twice per level
// (that is what its layout costs); the cells beyond follow the table as lines of text.
constexpr int MaxTableCells = 128;
constexpr int MaxSpan = 64; // colspan and rowspan
constexpr int MaxListDepth = 6; // nested lists, and the indent of any list
// Elements open at once, of any kind; deeper tags are dropped and their text kept.
constexpr int MaxNestingDepth = 24;
// Elements in one message; beyond, tags are dropped, breaks become spaces, text is kept.
constexpr int MaxElements = 500;
constexpr int MaxImages = 32;
constexpr int MaxStyleSheetChars = 4096; // of <style> content per message
constexpr int MaxFontFamilies = 8;       // distinct families per message, each costs a font lookup
constexpr int MaxCombiningMarks = 8;     // on one character; beyond is noise that costs layout time
// Characters without a space: Qt's line breaking is quadratic in them, so a zero-width
// space goes in after this many (longer than any link a reader would copy).
constexpr int MaxUnbrokenRun = 256;
constexpr int MaxTabs = 64; // in one paragraph; a space stands for each tab beyond

// Parses html without loading anything, drops every image that is not one of our own
// resources (the layout would otherwise read the file itself), bounds the structure as
// above, clamps font, image, spacing and frame sizes. The result is safe to insert into any
// document.
QTextDocumentFragment fragmentFromHtml(const QString& html);

// The bounds on structure applied to the markup before Qt parses it (used by
// fragmentFromHtml): well-formed HTML of known elements with every bound above kept.
QString boundMarkup(const QString& html);

// The same clamping applied to a document in place (used by fragmentFromHtml).
void clampFormats(QTextDocument& document);

} // namespace SafeRichText
