// What one hostile chat message costs to show: SafeRichText::fragmentFromHtml ("parse": the
// bounds on the markup, Qt's HTML parser and the clamps), its insertion into a document as
// wide as a chat window's view with the whole layout ("layout"), and the drawing of the part
// on screen ("paint"). Goal: every row under 10 ms in all. The nested tables are the 760-byte
// message at depths 5 to 23; most other rows fill a whole chat packet (64 KiB), where Qt's
// own cost for that many characters or lines is the floor: "words of one letter" shows it
// for plain text.
//
//   QT_QPA_PLATFORM=offscreen bench_richtext [--rows SUBSTRING] [--skip SUBSTRING] [--repeats N]
//                                            [--depths 5,10,...] [--bytes N] [--dump FOLDER]
//                                            [--framed frame|table]

#include "gui/SafeRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextTable>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr double GoalMs = 10.0;
// A chat packet's length is four hex digits: no message is longer.
int MessageBytes = 65531;
// The chat window's view is about this wide and high at its default size.
constexpr int ViewWidth = 430;
constexpr int ViewHeight = 250;

QString repeat(const QString& piece, int times)
{
    QString s;
    s.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// As many copies of open + close around `inner` as fit a message.
QString nested(const QString& open, const QString& inner, const QString& close, int depth = -1)
{
    if (depth < 0)
        depth = int((MessageBytes - inner.size()) / (open.size() + close.size()));
    return repeat(open, depth) + inner + repeat(close, depth);
}

// As many copies of `piece` as fit a message, between `head` and `tail`.
QString filled(const QString& piece, const QString& head = QString(), const QString& tail = QString())
{
    const int times = int((MessageBytes - head.size() - tail.size()) / piece.size());
    return head + repeat(piece, times) + tail;
}

struct Row
{
    QString name;
    QString html;
};

// Each a message a peer could send; "y" stands for the text a reader would look for.
std::vector<Row> rows(const QList<int>& depths)
{
    std::vector<Row> r;
    const auto add = [&](const char* name, const QString& html) { r.push_back({QString::fromUtf8(name), html}); };
    const auto spans = [](const char* style) {
        QString s;
        for (int i = 0; s.size() < MessageBytes - 60; ++i)
            s += QStringLiteral("<span style=\"%1\">x</span>").arg(QString::fromLatin1(style).arg(i));
        return s;
    };
    const QString table = QStringLiteral("<table><tr><td>"), untable = QStringLiteral("</td></tr></table>");
    const QString y = QStringLiteral("y");

    for (int d : depths)
        r.push_back({QStringLiteral("nested tables, depth %1").arg(d), nested(table, y, untable, d)});
    for (int d : {1, 2, 3, 4})
        r.push_back({QStringLiteral("side by side nests of depth %1").arg(d), filled(nested(table, y, untable, d))});
    add("tables never closed", filled(table) + y);
    add("64 columns x many rows", filled("<tr>" + repeat(QStringLiteral("<td>y"), 64), QStringLiteral("<table>")));
    add("1 column x many rows", filled(QStringLiteral("<tr><td>y"), QStringLiteral("<table>")));
    add("one row of many cells", filled(QStringLiteral("<td>y"), QStringLiteral("<table><tr>")));
    add("cells pushed right by spans", filled(QStringLiteral("<tr><td colspan=64 rowspan=100000>y"), QStringLiteral("<table>")));
    add("rowspan 100000", QStringLiteral("<table><tr><td rowspan=100000>y</td></tr></table>"));
    add("many tables", filled(table + y + untable));
    add("floating tables", filled(QStringLiteral("<table align=left><tr><td>y</td></tr></table>")));
    add("nested lists", nested(QStringLiteral("<ul><li>"), y, QStringLiteral("</li></ul>")));
    add("nested ol in ul", nested(QStringLiteral("<ul><li><ol><li>"), y, QStringLiteral("</li></ol></li></ul>")));
    add("lists never closed", filled(QStringLiteral("<ul><li>y")));
    add("nested blockquotes", nested(QStringLiteral("<blockquote>"), y, QStringLiteral("</blockquote>")));
    add("nested divs", nested(QStringLiteral("<div>"), y, QStringLiteral("</div>")));
    add("divs never closed", filled(QStringLiteral("<div>y")));
    add("nested spans", nested(QStringLiteral("<span>"), y, QStringLiteral("</span>")));
    add("nested styled spans", nested(QStringLiteral("<span style=\"color:red\">"), y, QStringLiteral("</span>")));
    add("nested b, i, u", nested(QStringLiteral("<b><i><u>"), y, QStringLiteral("</u></i></b>")));
    add("spans never closed", filled(QStringLiteral("<span>y")));
    add("font tags never closed", filled(QStringLiteral("<font color=red>y")));
    add("paragraphs", filled(QStringLiteral("<p>y</p>")));
    add("line breaks", filled(QStringLiteral("y<br>")));
    add("horizontal rules", filled(QStringLiteral("<hr>")));
    add("inline images", filled(QStringLiteral("<img src=\":/icons/green.png\">")));
    add("floating images", filled(QStringLiteral("<img src=\":/icons/green.png\" style=\"float:left\" width=8 height=8>")));
    add("missing images", filled(QStringLiteral("<img src=\"x\">")));
    add("distinct font families", spans("font-family:f%1"));
    add("distinct font sizes", spans("font-size:%1pt"));
    add("letter spacing per letter", spans("letter-spacing:%1px"));
    add("words of one letter", filled(QStringLiteral("y ")));
    add("one word without a break", filled(y));
    add("CJK without spaces", repeat(QString(QChar(0x4E00)), 21000));
    add("combining marks on one letter", y + repeat(QString(QChar(0x0301)), 30000));
    add("alternating right-to-left", repeat(y + QChar(0x05D0), 30000));
    add("bidi embeddings", repeat(QString(QChar(0x202B)) + QChar(0x05D0) + QChar(0x202A) + y, 15000));
    add("tabs in pre", filled(QStringLiteral("\ty"), QStringLiteral("<pre>")));
    add("descendant selectors on deep spans",
        "<style>" + repeat(QStringLiteral("* "), 22) + "{ color: red }</style>" +
            filled(nested(QStringLiteral("<span>"), y, QStringLiteral("</span>"), 24)));
    add("tags that never end", filled(QStringLiteral("<a x ")));
    add("closing tags that never end", filled(QStringLiteral("</a ")));
    add("quotes that never close", filled(QStringLiteral("<a x='y\" ")));
    add("ordinary message", QStringLiteral("<p><span style=\"color:#0000ff;\">hello, with <b>some</b> formatting</span></p>"));
    return r;
}

struct Times
{
    double parse = 0, layout = 0, paint = 0;
    double total() const { return parse + layout + paint; }
};

// How the view may frame each peer message: not at all, in a frame, or in a one-cell table.
enum class Framing { None, Frame, Table };

Times measure(const QString& html, Framing framing)
{
    Times t;
    QElapsedTimer clock;
    SafeTextDocument document;
    document.setUndoRedoEnabled(false);
    document.setTextWidth(ViewWidth);
    document.documentLayout(); // the view's layout exists before any entry comes
    clock.start();
    const QTextDocumentFragment fragment = SafeRichText::fragmentFromHtml(html);
    t.parse = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    if (framing == Framing::Frame) {
        QTextFrameFormat frame;
        frame.setBorder(1);
        frame.setPadding(4);
        cursor.insertFrame(frame);
    } else if (framing == Framing::Table) {
        cursor = cursor.insertTable(1, 1)->cellAt(0, 0).firstCursorPosition();
    }
    cursor.insertFragment(fragment); // laid out here already, as in the view
    const QSizeF size = document.documentLayout()->documentSize();
    t.layout = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    QImage view(ViewWidth, ViewHeight, QImage::Format_RGB32);
    view.fill(Qt::white);
    QPainter painter(&view);
    // Scrolled to the end, as the view is after a new entry.
    const qreal top = std::max<qreal>(0, size.height() - ViewHeight);
    painter.translate(0, -top);
    document.drawContents(&painter, QRectF(0, top, ViewWidth, ViewHeight));
    painter.end();
    t.paint = double(clock.nsecsElapsed()) / 1e6;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption rowOption(QStringLiteral("rows"), QStringLiteral("Only rows whose name contains this."),
                                       QStringLiteral("substring"));
    const QCommandLineOption repeatOption(QStringLiteral("repeats"), QStringLiteral("Runs per row (median)."),
                                          QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption depthOption(QStringLiteral("depths"), QStringLiteral("Nesting depths of the table rows."),
                                         QStringLiteral("list"), QStringLiteral("5,10,15,18,20,23"));
    const QCommandLineOption bytesOption(QStringLiteral("bytes"), QStringLiteral("Length of the filled rows."),
                                         QStringLiteral("n"), QString::number(MessageBytes));
    const QCommandLineOption dumpOption(QStringLiteral("dump"), QStringLiteral("Write each row's html into this folder."),
                                         QStringLiteral("dir"));
    const QCommandLineOption skipOption(QStringLiteral("skip"), QStringLiteral("Skip rows whose name contains this."),
                                         QStringLiteral("substring"));
    const QCommandLineOption framingOption(QStringLiteral("framed"),
                                           QStringLiteral("Put each message in a frame or a one-cell table."),
                                           QStringLiteral("frame|table"));
    parser.addOptions({rowOption, repeatOption, depthOption, bytesOption, skipOption, dumpOption, framingOption});
    parser.process(app);
    QList<int> depths;
    for (const QString& d : parser.value(depthOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
        depths << d.toInt();
    MessageBytes = parser.value(bytesOption).toInt();
    const int repeats = std::max(1, parser.value(repeatOption).toInt());
    const QString framed = parser.value(framingOption);
    const Framing framing = framed == QLatin1String("table") ? Framing::Table
                            : framed == QLatin1String("frame") ? Framing::Frame
                                                               : Framing::None;

    std::printf("%-44s %7s %9s %9s %9s %9s   goal: total < %.0f ms\n", "message", "bytes", "parse ms", "layout ms",
                "paint ms", "total ms", GoalMs);
    bool allMet = true;
    for (const Row& row : rows(depths)) {
        if (parser.isSet(rowOption) && !row.name.contains(parser.value(rowOption)))
            continue;
        if (parser.isSet(skipOption) && row.name.contains(parser.value(skipOption)))
            continue;
        if (parser.isSet(dumpOption)) {
            // For a look with other tools: one file per row, named after it.
            QString file = row.name;
            file.replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char('/')).remove(QLatin1Char(','));
            QFile f(parser.value(dumpOption) + QLatin1Char('/') + file + QStringLiteral(".html"));
            if (!f.open(QIODevice::WriteOnly) || f.write(row.html.toUtf8()) < 0) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
                return 1;
            }
            continue;
        }
        std::vector<Times> runs;
        for (int i = 0; i < repeats; ++i) {
            runs.push_back(measure(row.html, framing));
            if (runs.back().total() > 1000)
                break; // one run of a slow row says enough
        }
        std::sort(runs.begin(), runs.end(), [](const Times& a, const Times& b) { return a.total() < b.total(); });
        const Times& t = runs[runs.size() / 2];
        const bool met = t.total() < GoalMs;
        allMet = allMet && met;
        std::printf("%-44s %7lld %9.2f %9.2f %9.2f %9.2f   %s\n", qPrintable(row.name),
                    qlonglong(row.html.toUtf8().size()), t.parse, t.layout, t.paint, t.total(),
                    met ? "met" : "MISSED");
        std::fflush(stdout);
    }
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    return 0;
}
