#include "GuiFixture.h"

#include "gui/ChatView.h"
#include "gui/LinkBox.h"
#include "gui/SafeRichText.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QtTest>

#include <functional>
#include <sys/stat.h>

namespace {

// Counts the pixels of exactly this colour in what the view draws.
int pixelsOf(QWidget& view, QRgb colour)
{
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            count += shot.pixel(x, y) == colour;
    return count;
}

struct Shown
{
    QList<QTextCharFormat> formats;
    QList<QTextBlockFormat> blocks;
};

Shown formatsOf(const QTextDocument* document)
{
    Shown shown;
    for (QTextBlock b = document->begin(); b.isValid(); b = b.next()) {
        shown.blocks << b.blockFormat();
        for (auto it = b.begin(); !it.atEnd(); ++it)
            shown.formats << it.fragment().charFormat();
    }
    return shown;
}


QStringList buttonTexts(QMessageBox* box)
{
    QStringList texts;
    const auto buttons = box->buttons();
    for (QAbstractButton* b : buttons)
        texts << b->text();
    texts.sort();
    return texts;
}

// What a peer's message became: its structure, measured as the bounds count it.
struct Structure
{
    int frameDepth = 0;        // frames (tables among them) inside frames
    qint64 tablePositions = 0; // grid positions, a nested table's counting twice per level
    int widestTable = 0;
    int listIndent = 0;
    int blocks = 0;
    int images = 0;
    int longestUnbrokenRun = 0;
    int mostMarksOnALetter = 0;
    int mostTabsInABlock = 0;
    QSet<QString> fontFamilies;
    QString text;
};

void measureFrames(const QTextFrame* frame, int depth, Structure& s)
{
    const auto children = frame->childFrames();
    for (const QTextFrame* child : children) {
        s.frameDepth = std::max(s.frameDepth, depth + 1);
        if (const auto* table = qobject_cast<const QTextTable*>(child)) {
            s.tablePositions += qint64(table->rows()) * table->columns() << depth;
            s.widestTable = std::max(s.widestTable, table->columns());
        }
        measureFrames(child, depth + 1, s);
    }
}

Structure structureOf(const QString& html)
{
    SafeTextDocument document; // no layout: old code would take minutes to lay some out
    QTextCursor(&document).insertFragment(SafeRichText::fragmentFromHtml(html));
    Structure s;
    measureFrames(document.rootFrame(), 0, s);
    s.text = document.toPlainText();
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next()) {
        ++s.blocks;
        if (b.textList())
            s.listIndent = std::max(s.listIndent, b.textList()->format().indent());
        const QString text = b.text();
        int run = 0, marks = 0;
        s.mostTabsInABlock = std::max(s.mostTabsInABlock, int(text.count(QLatin1Char('\t'))));
        for (QChar c : text) {
            run = c.isSpace() || c == QChar(0x200B) || c == QChar::ObjectReplacementCharacter ? 0 : run + 1;
            marks = c.isMark() ? marks + 1 : 0;
            s.longestUnbrokenRun = std::max(s.longestUnbrokenRun, run);
            s.mostMarksOnALetter = std::max(s.mostMarksOnALetter, marks);
        }
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            s.images += f.isImageFormat() ? int(it.fragment().length()) : 0;
            for (const QString& family : f.property(QTextFormat::FontFamilies).toStringList())
                s.fontFamilies.insert(family);
        }
    }
    return s;
}

QString repeated(const QString& piece, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

QString nestedTables(int depth, const QString& inner)
{
    return repeated(QStringLiteral("<table><tr><td>"), depth) + inner + repeated(QStringLiteral("</td></tr></table>"), depth);
}

// Tables, lists and frames as Qt itself parses them from the same HTML, for comparison.
QStringList shapeOf(const QTextDocument& document)
{
    QStringList shape;
    std::function<void(const QTextFrame*, int)> frames = [&](const QTextFrame* frame, int depth) {
        for (const QTextFrame* child : frame->childFrames()) {
            const auto* table = qobject_cast<const QTextTable*>(child);
            shape << QStringLiteral("%1 frame %2x%3").arg(depth).arg(table ? table->rows() : 0).arg(table ? table->columns() : 0);
            frames(child, depth + 1);
        }
    };
    frames(document.rootFrame(), 0);
    for (QTextBlock b = document.begin(); b.isValid(); b = b.next())
        if (b.textList())
            shape << QStringLiteral("list item, indent %1: %2").arg(b.textList()->format().indent()).arg(b.text());
    return shape;
}

QString redPngBase64()
{
    QImage red(60, 60, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    return QString::fromLatin1(png.toBase64());
}

} // namespace

// A peer's chat HTML is shown without loading anything and without absurd sizes; a link
// opens only after the user has seen it in full and said so.
class tst_SafeRendering : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void hostileHtmlLoadsNothing_data();
    void hostileHtmlLoadsNothing();
    void hostileSizesAreClamped_data();
    void hostileSizesAreClamped();
    void ordinaryFormattingIsKept();
    void ownResourcesStillShow();
    void ownResourceNames_data();
    void ownResourceNames();
    void hostileStructureIsBounded_data();
    void hostileStructureIsBounded();
    void ordinaryStructureIsKept_data();
    void ordinaryStructureIsKept();
    void boundedMarkupIsBoundedAgainUnchanged_data();
    void boundedMarkupIsBoundedAgainUnchanged();
    void wordsStayApart_data();
    void wordsStayApart();

    void linkBox_data();
    void linkBox();
    void clickOnALinkAsksFirst();

private:
    UrlCatcher catcher; // outlives every test, so no handler points to a dead object
    QTemporaryDir files;
    QString redImage;
    QString redSheet;
    QString fifo;
};

void tst_SafeRendering::initTestCase()
{
    QVERIFY(files.isValid());
    QImage red(60, 60, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    redImage = files.filePath("red.png");
    QVERIFY(red.save(redImage));
    redSheet = files.filePath("red.css");
    QFile sheet(redSheet);
    QVERIFY(sheet.open(QIODevice::WriteOnly));
    sheet.write("* { background-color: #ff0000; color: #ff0000; }");
    sheet.close();
    // Opening a FIFO for reading blocks until someone writes: a view that touched it would hang.
    fifo = files.filePath("fifo");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Folders named like our resource scheme: Qt opens an image name it cannot load as a
    // resource as a plain relative path, and "qrc:/../red.png" then is ./red.png.
    QVERIFY(QDir(files.path()).mkpath("qrc:/icons"));
}

void tst_SafeRendering::cleanup()
{
    closeEverything();
    for (const char* scheme : {"http", "https", "file", "ftp", "smb", "javascript"})
        QDesktopServices::unsetUrlHandler(scheme);
}

void tst_SafeRendering::hostileHtmlLoadsNothing_data()
{
    QTest::addColumn<QString>("html"); // "%1" the red image, "%2" the red style sheet, "%3" a FIFO
    QTest::newRow("image from a local path") << R"h(<img src="%1">)h";
    QTest::newRow("image as file: URL") << R"h(<img src="file://%1">)h";
    QTest::newRow("image with a relative name") << R"h(<img src="red.png">)h";
    QTest::newRow("image from a FIFO") << R"h(<img src="%3" width=40 height=40>)h";
    QTest::newRow("image from /dev/zero") << R"h(<img src="/dev/zero">)h";
    QTest::newRow("image from the network") << R"h(<img src="http://127.0.0.1:9/x.png">)h";
    QTest::newRow("image as data: URL") << "<img src=\"data:image/png;base64," + redPngBase64() + "\">";
    QTest::newRow("style sheet link") << R"h(<html><head><link rel="stylesheet" href="%2"></head><body>xx</body></html>)h";
    QTest::newRow("style sheet link to a FIFO") << R"h(<html><head><link rel="stylesheet" href="%3"></head><body>x</body></html>)h";
    QTest::newRow("table background") << R"h(<table background="%1" width=200 height=100><tr><td>x</td></tr></table>)h";
    QTest::newRow("table background from a FIFO") << R"h(<table background="%3"><tr><td>x</td></tr></table>)h";
    QTest::newRow("css background image") << R"h(<p style="background-image: url(%1)">xxxxxxxxxxxxxxxx</p>)h";
    QTest::newRow("body background") << R"h(<body background="%1">x</body>)h";
    QTest::newRow("qrc: name out of a folder qrc:") << R"h(<img src="qrc:/../red.png" width=40 height=40>)h";
    QTest::newRow("qrc: name through a folder in qrc:") << R"h(<img src="qrc:/icons/../../red.png" width=40 height=40>)h";
    QTest::newRow("qrc: table background") << R"h(<table background="qrc:/../red.png" width=200 height=100><tr><td>x</td></tr></table>)h";
    QTest::newRow("qrc: css background") << R"h(<p style="background-image: url(qrc:/../red.png)">xxxxxxxxxxxxxxxx</p>)h";
}

void tst_SafeRendering::hostileHtmlLoadsNothing()
{
    QFETCH(QString, html);
    html = html.arg(redImage, redSheet, fifo);
    QDir::setCurrent(files.path()); // so a relative name would find the file
    ChatView view;
    view.resize(400, 300);
    view.show();
    view.appendEntry(QStringLiteral("Mallory(12:00:00): ") + html + QStringLiteral("<br>"));

    // Drawing it (which lays it out and asks for every image) must neither hang nor show
    // anything from the disk.
    QCOMPARE(pixelsOf(view, qRgb(255, 0, 0)), 0);
    QVERIFY(view.toPlainText().startsWith("Mallory(12:00:00): "));
}

void tst_SafeRendering::hostileSizesAreClamped_data()
{
    QTest::addColumn<QString>("html");
    QTest::newRow("huge image") << R"h(<img src=":/icons/green.png" width=100000 height=50000>)h";
    QTest::newRow("huge point size") << R"h(<span style="font-size:100000pt">big</span>)h";
    QTest::newRow("huge pixel size") << R"h(<span style="font-size:100000px">big</span>)h";
    QTest::newRow("zero point size") << R"h(<span style="font-size:0pt">none</span>)h";
    QTest::newRow("negative pixel size") << R"h(<span style="font-size:-5px">none</span>)h";
    QTest::newRow("huge font tag") << R"h(<font size=100000>big</font>)h";
    QTest::newRow("huge letter spacing") << R"h(<span style="letter-spacing:100000px">big</span>)h";
    QTest::newRow("huge word spacing") << R"h(<span style="word-spacing:100000px">a b c</span>)h";
    QTest::newRow("huge margins") << R"h(<p style="margin-left:100000px; text-indent:100000px">m</p>)h";
    QTest::newRow("huge line height") << R"h(<p style="line-height:100000%">a<br>b</p>)h";
    QTest::newRow("huge table")
        << R"h(<table width=100000 border=100000 cellpadding=100000 cellspacing=100000><tr><td width=100000>x</td></tr></table>)h";
    QTest::newRow("huge colspan") << R"h(<table><tr><td colspan=100000>x</td></tr></table>)h";
}

void tst_SafeRendering::hostileSizesAreClamped()
{
    QFETCH(QString, html);
    ChatView view;
    view.resize(400, 300);
    view.show();
    view.appendEntry(html);
    view.grab(); // lays out and draws everything

    for (const QTextCharFormat& f : formatsOf(view.document()).formats) {
        QVERIFY(f.fontPointSize() <= SafeRichText::MaxFontPointSize);
        QVERIFY(f.intProperty(QTextFormat::FontPixelSize) <= SafeRichText::MaxFontPixelSize);
        QVERIFY(!f.hasProperty(QTextFormat::FontPointSize) || f.fontPointSize() >= 1);
        QVERIFY(!f.hasProperty(QTextFormat::FontPixelSize) || f.intProperty(QTextFormat::FontPixelSize) >= 1);
        QVERIFY(qAbs(f.fontWordSpacing()) <= 50);
        if (f.fontLetterSpacingType() == QFont::AbsoluteSpacing)
            QVERIFY(qAbs(f.fontLetterSpacing()) <= 20);
        if (f.isImageFormat()) {
            QVERIFY(f.toImageFormat().width() <= SafeRichText::MaxImageSide);
            QVERIFY(f.toImageFormat().height() <= SafeRichText::MaxImageSide);
            QVERIFY(f.toImageFormat().width() > 0); // still shown, proportions kept
            QCOMPARE(qRound(f.toImageFormat().width() / f.toImageFormat().height()), 2);
        }
    }
    for (const QTextBlockFormat& b : formatsOf(view.document()).blocks) {
        QVERIFY(b.leftMargin() <= SafeRichText::MaxSpacing);
        QVERIFY(b.textIndent() <= SafeRichText::MaxSpacing);
        if (b.lineHeightType() == QTextBlockFormat::ProportionalHeight)
            QVERIFY(b.lineHeight() <= 300);
    }
    // Nothing wider than a sane page was laid out.
    QVERIFY(view.document()->size().width() <= 3 * SafeRichText::MaxFrameSide);
    QVERIFY(view.document()->size().height() <= 3 * SafeRichText::MaxFrameSide);
}

void tst_SafeRendering::ordinaryFormattingIsKept()
{
    const QString html = QString::fromLatin1(
        R"h(<span style="font-size:14pt; color:#0000ff; font-weight:700">blue</span> <i>it</i> <u>un</u>)h"
        R"h( <span style="font-family:'DejaVu Serif'">serif</span> <a href="http://example.org/">link</a><br>)h");
    ChatView view;
    view.appendEntry(html);
    QTextDocument plain;
    plain.setHtml(html);

    const QList<QTextCharFormat> ours = formatsOf(view.document()).formats;
    const QList<QTextCharFormat> theirs = formatsOf(&plain).formats;
    QCOMPARE(ours.size(), theirs.size());
    for (int i = 0; i < ours.size(); ++i)
        QCOMPARE(ours.at(i), theirs.at(i));
    QCOMPARE(view.toPlainText(), plain.toPlainText());
}

void tst_SafeRendering::ownResourcesStillShow()
{
    ChatView view;
    view.resize(200, 100);
    view.show();
    view.appendEntry(R"h(<img src=":/icons/green.png" width=64 height=64>)h");
    const QImage icon = QImage(":/icons/green.png").convertToFormat(QImage::Format_RGB32);
    // The icon's centre colour appears in the drawing.
    QVERIFY(pixelsOf(view, icon.pixel(icon.width() / 2, icon.height() / 2)) > 100);
}

void tst_SafeRendering::ownResourceNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path"); // what may be opened; empty: nothing
    QTest::newRow("resource path") << ":/icons/green.png" << ":/icons/green.png";
    QTest::newRow("qrc: URL") << "qrc:/icons/green.png" << ":/icons/green.png";
    QTest::newRow("qrc: URL in capitals") << "QRC:/icons/green.png" << ":/icons/green.png";
    QTest::newRow("doubled slash") << ":/icons//green.png" << ":/icons/green.png";
    QTest::newRow("qrc: up out") << "qrc:/../../x.png" << "";
    QTest::newRow("qrc: up and in again") << "qrc:/icons/../green.png" << "";
    QTest::newRow("qrc: encoded dots") << "qrc:/%2e%2e/x.png" << "";
    QTest::newRow("resource path up out") << ":/../x.png" << "";
    QTest::newRow("qrc: with a host") << "qrc://host/icons/green.png" << "";
    QTest::newRow("qrc: without a slash") << "qrc:x.png" << "";
    QTest::newRow("qrc: with a query") << "qrc:/icons/green.png?x" << "";
    QTest::newRow("backslash") << ":/icons\\..\\x.png" << "";
    QTest::newRow("root alone") << ":/" << "";
    QTest::newRow("file URL") << "file:///etc/passwd" << "";
    QTest::newRow("absolute path") << "/etc/passwd" << "";
    QTest::newRow("relative path") << "icons/green.png" << "";
}

void tst_SafeRendering::ownResourceNames()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(SafeTextDocument::ownResourcePath(name), path);
    if (!name.startsWith(QLatin1Char(':')))
        QCOMPARE(SafeTextDocument::isOwnResource(QUrl(name)), !path.isEmpty());
    // What the view is left with names the resource itself, never a path on the disk.
    const Structure shown = structureOf(QStringLiteral("<img src=\"%1\">").arg(name));
    QCOMPARE(shown.images, 1);
    SafeTextDocument document;
    QTextCursor(&document).insertFragment(SafeRichText::fragmentFromHtml(QStringLiteral("<img src=\"%1\">").arg(name)));
    QTextCharFormat image;
    for (auto it = document.begin().begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isImageFormat())
            image = it.fragment().charFormat();
    QCOMPARE(image.toImageFormat().name(), path);
}

void tst_SafeRendering::hostileStructureIsBounded_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("ys"); // every 'y' of the message is still there
    QTest::newRow("tables 23 deep (760 bytes, once 88 s of layout)") << nestedTables(23, "y") << 1;
    QTest::newRow("tables 23 deep, a word in each cell") << repeated("<table><tr><td>y", 23) << 23;
    QTest::newRow("frames 10 deep")
        << repeated(R"h(<table style="-qt-table-type: frame"><tr><td>)h", 10) + "y" << 1;
    QTest::newRow("a table beside each level") << repeated("<table><tr><td>y</td><td>", 8) << 8;
    QTest::newRow("grid of 20 x 20") << "<table>" + repeated("<tr>" + repeated("<td>y", 20), 20) + "</table>" << 400;
    QTest::newRow("cells pushed right by spans")
        << "<table>" + repeated("<tr><td rowspan=100000 colspan=100000>y", 50) + "</table>" << 50;
    QTest::newRow("a wide first row, then many rows")
        << "<table><tr><td colspan=64>y</td></tr>" + repeated("<tr><td>y</td></tr>", 40) + "</table>" << 41;
    QTest::newRow("span written as entities")
        << R"h(<table><tr><td col&#115;pan="&#54;&#52;">y</td></tr>)h" + repeated("<tr><td>y", 40) + "</table>" << 41;
    QTest::newRow("cells without a table") << repeated("<td>y", 200) << 200;
    QTest::newRow("many small tables") << repeated("<table><tr><td>y</td></tr></table>", 200) << 200;
    QTest::newRow("lists 40 deep") << repeated("<ul><li>", 40) + "y" << 1;
    QTest::newRow("list indented by style") << R"h(<ul style="-qt-list-indent: 1000"><li>y</li></ul>)h" << 1;
    QTest::newRow("ol in ul 40 deep") << repeated("<ul><li><ol><li>y", 20) << 20;
    QTest::newRow("blockquotes and divs 200 deep") << repeated("<blockquote><div>", 200) + "y" << 1;
    QTest::newRow("spans 2000 deep") << repeated("<span style=\"color:red\">", 2000) + "y" << 1;
    QTest::newRow("2000 paragraphs") << repeated("<p>y</p>", 2000) << 2000;
    QTest::newRow("100 images") << repeated(R"h(<img src=":/icons/green.png">y)h", 100) << 100;
    QTest::newRow("a word of 5000 letters") << QString(5000, 'y') << 5000;
    QTest::newRow("a word of 5000 letters in entities") << repeated("&#121;", 5000) << 5000;
    QTest::newRow("100 marks on one letter") << "y" + QString(100, QChar(0x0301)) << 1;
    QTest::newRow("200 tabs in a line") << "<pre>" + repeated("\ty", 200) + "</pre>" << 200;
    QTest::newRow("40 font families")
        << [] { QString s; for (int i = 0; i < 40; ++i) s += QStringLiteral("<span style=\"font-family:f%1\">y</span>").arg(i); return s; }()
        << 40;
    QTest::newRow("style sheet of 64 KiB") << "<style>" + repeated("p span b { color: red; } ", 2600) + "</style>y" << 1;
    // Qt drops what a table holds outside its cells.
    QTest::newRow("text in a row, between cells") << "<table><tr>y<td>y</td>y</tr></table>" << 3;
    QTest::newRow("text in a table, between rows") << "<table>y<tr><td>y</td></tr>y</table>" << 3;
    QTest::newRow("a table between cells") << "<table><tr><table><tr><td>y</td></tr></table><td>y</td></tr></table>" << 2;
    QTest::newRow("rows in rows 23 deep") << repeated("<table><tr>y", 23) << 23;
    // Qt shows no text after a </head> holding a meta or style until a block begins: here
    // the <body>, were it flattened.
    QTest::newRow("text after a head full of meta tags")
        << "<html><head>" + repeated(R"h(<meta name="a" content="b">)h", 600) + "</head><body>y</body></html>" << 1;
}

void tst_SafeRendering::hostileStructureIsBounded()
{
    QFETCH(QString, html);
    QFETCH(int, ys);
    const Structure s = structureOf(html);
    QVERIFY2(s.frameDepth <= SafeRichText::MaxTableDepth, qPrintable(QString::number(s.frameDepth)));
    QVERIFY2(s.tablePositions <= SafeRichText::MaxTableCells, qPrintable(QString::number(s.tablePositions)));
    QVERIFY(s.widestTable <= SafeRichText::MaxTableColumns);
    QVERIFY2(s.listIndent <= SafeRichText::MaxListDepth, qPrintable(QString::number(s.listIndent)));
    QVERIFY2(s.blocks <= SafeRichText::MaxElements + 2, qPrintable(QString::number(s.blocks)));
    QVERIFY(s.images <= SafeRichText::MaxImages);
    QVERIFY2(s.longestUnbrokenRun <= SafeRichText::MaxUnbrokenRun, qPrintable(QString::number(s.longestUnbrokenRun)));
    QVERIFY(s.mostMarksOnALetter <= SafeRichText::MaxCombiningMarks);
    QVERIFY(s.mostTabsInABlock <= SafeRichText::MaxTabs);
    QVERIFY(s.fontFamilies.size() <= SafeRichText::MaxFontFamilies);
    QCOMPARE(int(s.text.count(QLatin1Char('y'))), ys);
    // The style sheet's rules are not kept beyond their bound (nor drawn as text).
    QVERIFY(s.text.size() < 2 * ys + 200);
}

void tst_SafeRendering::ordinaryStructureIsKept_data()
{
    QTest::addColumn<QString>("html");
    QTest::newRow("3 x 3 table") << "<table border=1>" + repeated("<tr><td>a</td><td>b</td><td>c</td></tr>", 3) + "</table>";
    QTest::newRow("header cells and a span")
        << "<table><tr><th colspan=2>head</th></tr><tr><td rowspan=2>a</td><td>b</td></tr><tr><td>c</td></tr></table>";
    QTest::newRow("a table in a table") << "<table><tr><td>a</td><td>" + nestedTables(1, "b") + "</td></tr></table>";
    QTest::newRow("tables three deep") << nestedTables(3, "deep");
    QTest::newRow("lists three deep") << "<ul><li>one<ol><li>two<ul><li>three</li></ul></li></ol></li><li>four</li></ul>";
    QTest::newRow("unclosed items and cells") << "<ul><li>a<li>b</ul><table><tr><td>c<td>d<tr><td>e</table>";
    QTest::newRow("entities") << "if a &lt; b &amp;&amp; b &gt; c<br>then <b>a <i>&lt; c</i></b>&nbsp;&#x263A;";
    QTest::newRow("unknown tags") << "x <blink>y</blink> <foo bar=1>z</foo>";
    QTest::newRow("comment and doctype") << "<!DOCTYPE html><!-- hidden <table> -->shown";
    QTest::newRow("attribute with > inside") << R"h(<a href="http://x/?a>b">link</a> after)h";
    QTest::newRow("paragraphs never closed") << "<p>one<p>two<p>three";
    QTest::newRow("Qt's own message")
        << "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
           "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\np, li { white-space: pre-wrap; }\n"
           "</style></head><body style=\" font-family:'Sans Serif'; font-size:9pt; font-weight:400; font-style:normal;\">\n"
           "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; "
           "text-indent:0px;\"><span style=\" color:#0000ff;\">hello</span>   <b>you</b></p>\n"
           "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px;\"><br /></p></body></html>";
}

// Ordinary markup keeps its tables, lists and text as Qt itself reads them.
void tst_SafeRendering::ordinaryStructureIsKept()
{
    QFETCH(QString, html);
    SafeTextDocument ours;
    QTextCursor(&ours).insertFragment(SafeRichText::fragmentFromHtml(html));
    QTextDocument theirs;
    QTextCursor(&theirs).insertFragment(QTextDocumentFragment::fromHtml(html));
    QCOMPARE(ours.toPlainText(), theirs.toPlainText());
    QCOMPARE(shapeOf(ours), shapeOf(theirs));
}

void tst_SafeRendering::boundedMarkupIsBoundedAgainUnchanged_data()
{
    QTest::addColumn<QString>("html");
    QTest::newRow("a paragraph after a row outside any table") << "<p>a<tr>b<p>c";
    QTest::newRow("a paragraph after a cell outside any table") << "<p>a<td>b<p>c";
    QTest::newRow("tables beyond the bounds") << repeated("<table><tr><td>y<td>", 6) + "<table>" + repeated("<tr><td>z", 40);
}

// What the bounds write is what Qt reads: bounded again, it stays as it is. A difference means
// Qt reads a structure other than the one the bounds counted.
void tst_SafeRendering::boundedMarkupIsBoundedAgainUnchanged()
{
    QFETCH(QString, html);
    const QString bounded = SafeRichText::boundMarkup(html);
    QCOMPARE(SafeRichText::boundMarkup(bounded), bounded);
}

void tst_SafeRendering::wordsStayApart_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("words");
    const QString elementsSpent = repeated(QStringLiteral("<b></b>"), SafeRichText::MaxElements);
    QTest::newRow("a paragraph beyond the element bound") << elementsSpent + "<p>x</p>y" << QStringList{"x", "y"};
    QTest::newRow("a list beyond the element bound") << elementsSpent + "<ul><li>x</ul>y" << QStringList{"x", "y"};
    QTest::newRow("text after a cell of a table too deep")
        << nestedTables(3, "<table><tr><td>x</td>y</tr><tr><td>z</td></tr></table>") << QStringList{"x", "y", "z"};
    QTest::newRow("text in a table too deep, then its row closed") << nestedTables(3, "<table>x</tr>y</table>")
                                                                  << QStringList{"x", "y"};
    QTest::newRow("a cell beyond all open elements") << repeated(QStringLiteral("<span>"), 100) + "<td>x</td>y"
                                                     << QStringList{"x", "y"};
    QTest::newRow("a paragraph between cells") << "<table><tr><td>x</td><p>y</p>z</tr></table>"
                                               << QStringList{"x", "y", "z"};
}

// Where the bounds drop a block, a table or a cell, a break or a space stands for it, and
// what they move into a cell keeps its own: the words on either side stay apart.
void tst_SafeRendering::wordsStayApart()
{
    QFETCH(QString, html);
    QFETCH(QStringList, words);
    SafeTextDocument document;
    QTextCursor(&document).insertFragment(SafeRichText::fragmentFromHtml(html));
    QString text = document.toPlainText();
    text.remove(QChar(0x200B));
    QStringList shown;
    QString word;
    for (QChar c : std::as_const(text)) {
        if (!c.isSpace()) {
            word += c;
        } else if (!word.isEmpty()) {
            shown << word;
            word.clear();
        }
    }
    if (!word.isEmpty())
        shown << word;
    QCOMPARE(shown, words);
}

void tst_SafeRendering::linkBox_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("openable");
    QTest::newRow("https") << QUrl("https://example.org/page?q=1") << true;
    QTest::newRow("http") << QUrl("http://example.i2p/") << true;
    QTest::newRow("file") << QUrl("file:///etc/passwd") << false;
    QTest::newRow("local path") << QUrl("/etc/passwd") << false;
    QTest::newRow("relative") << QUrl("index.html") << false;
    QTest::newRow("javascript") << QUrl("javascript:alert(1)") << false;
    QTest::newRow("smb") << QUrl("smb://server/share") << false;
    QTest::newRow("ftp") << QUrl("ftp://example.org/") << false;
    QTest::newRow("http without host") << QUrl("http:/etc/passwd") << false;
}

void tst_SafeRendering::linkBox()
{
    QFETCH(QUrl, url);
    QFETCH(bool, openable);
    for (const char* scheme : {"http", "https", "file", "ftp", "smb", "javascript"})
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    catcher.opened.clear();
    QWidget parent;
    parent.show();

    QMessageBox* box = LinkBox::ask(&parent, url);
    QVERIFY(box->isVisible());
    QCOMPARE(box->text(), QString::fromLatin1(url.toEncoded()));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(!box->informativeText().isEmpty());
    const QStringList expected = openable ? QStringList{"Cancel", "Copy link", "Open"} : QStringList{"Cancel", "Copy link"};
    QCOMPARE(buttonTexts(box), expected);
    QCOMPARE(box->defaultButton(), buttonNamed(box, "Cancel"));
    QVERIFY(catcher.opened.isEmpty()); // nothing before the answer

    buttonNamed(box, "Copy link")->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(url.toEncoded()));
    QVERIFY(catcher.opened.isEmpty());

    box = LinkBox::ask(&parent, url);
    buttonNamed(box, "Cancel")->click();
    QVERIFY(catcher.opened.isEmpty());

    if (openable) {
        box = LinkBox::ask(&parent, url);
        buttonNamed(box, "Open")->click();
        QCOMPARE(catcher.opened, QList<QUrl>{url});
    }
}

void tst_SafeRendering::clickOnALinkAsksFirst()
{
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    catcher.opened.clear();
    ChatView view;
    view.resize(400, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendEntry(R"h(Mallory(12:00:00): <a href="http://tracker.example/">click me</a><br>)h");

    QTextCursor c = view.document()->find("click me");
    QVERIFY(!c.isNull());
    c.setPosition(c.selectionStart() + 2);
    const QPoint at = view.cursorRect(c).center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);

    QTRY_VERIFY(!openWindows<QMessageBox>().isEmpty());
    QMessageBox* box = openWindows<QMessageBox>().constFirst();
    QCOMPARE(box->text(), QString("http://tracker.example/"));
    QVERIFY(catcher.opened.isEmpty());
    QVERIFY(view.toPlainText().contains("click me")); // the view did not navigate away
}

QTEST_MAIN(tst_SafeRendering)
#include "tst_saferendering.moc"
