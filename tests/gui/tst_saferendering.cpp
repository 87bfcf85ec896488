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
#include <QtTest>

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

// Receives what QDesktopServices would hand to the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text)
{
    const auto buttons = box->buttons();
    for (QAbstractButton* b : buttons)
        if (b->text() == text)
            return b;
    return nullptr;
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
