// What one hostile chat message costs to show: SafeRichText::fragmentFromHtml, the insertion
// into a document as wide as a chat window's view, its whole layout and the drawing of the
// part on screen. Goal: every row under 10 ms in all.
//
//   QT_QPA_PLATFORM=offscreen bench_richtext [--rows SUBSTRING] [--repeats N] [--depths 5,10,...]

#include "gui/SafeRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTextCursor>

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

std::vector<Row> rows(const QList<int>& depths)
{
    std::vector<Row> r;
    for (int d : depths)
        r.push_back({QStringLiteral("nested tables, depth %1").arg(d),
                     nested(QStringLiteral("<table><tr><td>"), QStringLiteral("y"), QStringLiteral("</td></tr></table>"), d)});
    const QString table = QStringLiteral("<table><tr><td>"), untable = QStringLiteral("</td></tr></table>");
    for (int d : {1, 2, 3, 4})
        r.push_back({QStringLiteral("side by side nests of depth %1").arg(d), filled(nested(table, QStringLiteral("y"), untable, d))});
    r.push_back({QStringLiteral("tables never closed"), filled(table) + QStringLiteral("y")});
    r.push_back({QStringLiteral("64 columns x many rows"), filled(QStringLiteral("<tr>") + repeat(QStringLiteral("<td>y"), 64), QStringLiteral("<table>"))});
    r.push_back({QStringLiteral("1 column x many rows"), filled(QStringLiteral("<tr><td>y"), QStringLiteral("<table>"))});
    r.push_back({QStringLiteral("one row of many cells"), filled(QStringLiteral("<td>y"), QStringLiteral("<table><tr>"))});
    r.push_back({QStringLiteral("huge colspan and rowspan"), filled(QStringLiteral("<tr><td colspan=64 rowspan=100000>y"), QStringLiteral("<table>"))});
    r.push_back({QStringLiteral("rowspan 100000"), QStringLiteral("<table><tr><td rowspan=100000>y</td></tr></table>")});
    r.push_back({QStringLiteral("colspan 64, rowspan 60000"), QStringLiteral("<table><tr><td colspan=64 rowspan=60000>y</td></tr></table>")});
    r.push_back({QStringLiteral("many tables"), filled(QStringLiteral("<table><tr><td>y</td></tr></table>"))});
    r.push_back({QStringLiteral("nested lists"), nested(QStringLiteral("<ul><li>"), QStringLiteral("y"), QStringLiteral("</li></ul>"))});
    r.push_back({QStringLiteral("nested ol in ul"), nested(QStringLiteral("<ul><li><ol><li>"), QStringLiteral("y"), QStringLiteral("</li></ol></li></ul>"))});
    r.push_back({QStringLiteral("lists never closed"), filled(QStringLiteral("<ul><li>y"))});
    r.push_back({QStringLiteral("nested blockquotes"), nested(QStringLiteral("<blockquote>"), QStringLiteral("y"), QStringLiteral("</blockquote>"))});
    r.push_back({QStringLiteral("nested divs"), nested(QStringLiteral("<div>"), QStringLiteral("y"), QStringLiteral("</div>"))});
    r.push_back({QStringLiteral("nested divs never closed"), filled(QStringLiteral("<div>y"))});
    r.push_back({QStringLiteral("nested spans"), nested(QStringLiteral("<span>"), QStringLiteral("y"), QStringLiteral("</span>"))});
    r.push_back({QStringLiteral("nested styled spans"), nested(QStringLiteral("<span style=\"color:red\">"), QStringLiteral("y"), QStringLiteral("</span>"))});
    r.push_back({QStringLiteral("nested b/i/u"), nested(QStringLiteral("<b><i><u>"), QStringLiteral("y"), QStringLiteral("</u></i></b>"))});
    r.push_back({QStringLiteral("spans never closed"), filled(QStringLiteral("<span>y"))});
    r.push_back({QStringLiteral("font tags never closed"), filled(QStringLiteral("<font color=red>y"))});
    r.push_back({QStringLiteral("one word without a break"), filled(QStringLiteral("x"))});
    r.push_back({QStringLiteral("words of one letter"), filled(QStringLiteral("x "))});
    r.push_back({QStringLiteral("combining marks on one letter"), QStringLiteral("a") + repeat(QString(QChar(0x0301)), 30000)});
    r.push_back({QStringLiteral("CJK without spaces"), repeat(QString(QChar(0x4E00)), 21000)});
    r.push_back({QStringLiteral("line breaks"), filled(QStringLiteral("x<br>"))});
    r.push_back({QStringLiteral("paragraphs"), filled(QStringLiteral("<p>x</p>"))});
    r.push_back({QStringLiteral("horizontal rules"), filled(QStringLiteral("<hr>"))});
    r.push_back({QStringLiteral("floating images"), filled(QStringLiteral("<img src=\":/icons/green.png\" style=\"float:left\" width=8 height=8>"))});
    r.push_back({QStringLiteral("floating tables"), filled(QStringLiteral("<table align=left><tr><td>y</td></tr></table>"))});
    r.push_back({QStringLiteral("inline images"), filled(QStringLiteral("<img src=\":/icons/green.png\">"))});
    r.push_back({QStringLiteral("missing images"), filled(QStringLiteral("<img src=\"x\">"))});
    r.push_back({QStringLiteral("distinct font families"), [] { QString s; for (int i = 0; s.size() < MessageBytes - 60; ++i) s += QStringLiteral("<span style=\"font-family:f%1\">x</span>").arg(i); return s; }()});
    r.push_back({QStringLiteral("distinct font sizes"), [] { QString s; for (int i = 0; s.size() < MessageBytes - 60; ++i) s += QStringLiteral("<span style=\"font-size:%1pt\">x</span>").arg(1 + i % 48); return s; }()});
    r.push_back({QStringLiteral("alternating right-to-left"), repeat(QStringLiteral("a") + QChar(0x05D0), 30000)});
    r.push_back({QStringLiteral("bidi embeddings"), repeat(QString(QChar(0x202B)) + QChar(0x05D0) + QChar(0x202A) + QLatin1Char('a'), 15000)});
    r.push_back({QStringLiteral("tabs in pre"), filled(QStringLiteral("\tx"), QStringLiteral("<pre>"))});
    r.push_back({QStringLiteral("letter spacing per letter"), [] { QString s; for (int i = 0; s.size() < MessageBytes - 60; ++i) s += QStringLiteral("<span style=\"letter-spacing:%1px\">x</span>").arg(i % 20); return s; }()});
    r.push_back({QStringLiteral("ordinary message"), QStringLiteral("<p><span style=\"color:#0000ff;\">hello, with <b>some</b> formatting</span></p>")});
    return r;
}

struct Times
{
    double parse = 0, insert = 0, layout = 0, paint = 0;
    double total() const { return parse + insert + layout + paint; }
};

Times measure(const QString& html)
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
    cursor.insertFragment(fragment);
    t.insert = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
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
    parser.addOptions({rowOption, repeatOption, depthOption, bytesOption, skipOption, dumpOption});
    parser.process(app);
    QList<int> depths;
    for (const QString& d : parser.value(depthOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
        depths << d.toInt();
    MessageBytes = parser.value(bytesOption).toInt();
    const int repeats = std::max(1, parser.value(repeatOption).toInt());

    std::printf("%-44s %7s %9s %9s %9s %9s %9s   goal: total < %.0f ms\n", "message", "bytes", "parse ms",
                "insert ms", "layout ms", "paint ms", "total ms", GoalMs);
    bool allMet = true;
    for (const Row& row : rows(depths)) {
        if (parser.isSet(rowOption) && !row.name.contains(parser.value(rowOption)))
            continue;
        if (parser.isSet(skipOption) && row.name.contains(parser.value(skipOption)))
            continue;
        if (parser.isSet(dumpOption)) {
            QFile f(parser.value(dumpOption) + QLatin1Char('/') + QString(row.name).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char('/')) + QStringLiteral(".html"));
            f.open(QIODevice::WriteOnly);
            f.write(row.html.toUtf8());
            continue;
        }
        std::vector<Times> runs;
        for (int i = 0; i < repeats; ++i) {
            runs.push_back(measure(row.html));
            if (runs.back().total() > 1000)
                break; // one run of a slow row says enough
        }
        std::sort(runs.begin(), runs.end(), [](const Times& a, const Times& b) { return a.total() < b.total(); });
        const Times& t = runs[runs.size() / 2];
        const bool met = t.total() < GoalMs;
        allMet = allMet && met;
        std::printf("%-44s %7lld %9.2f %9.2f %9.2f %9.2f %9.2f   %s\n", qPrintable(row.name),
                    qlonglong(row.html.toUtf8().size()), t.parse, t.insert, t.layout, t.paint, t.total(),
                    met ? "met" : "MISSED");
        std::fflush(stdout);
    }
    std::printf("goal %s\n", allMet ? "met by every row" : "missed by at least one row");
    return allMet ? 0 : 1;
}
