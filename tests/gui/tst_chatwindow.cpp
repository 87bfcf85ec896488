#include "GuiFixture.h"
#include <QUrl>
#include "protocol/cProtocol.h"
#include "protocol/cReceiptTracker.h"

#include "gui/ChatEventEater.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"

#include <QAbstractTextDocumentLayout>
#include <QColorDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

namespace {

struct ChatWindowFixture : MainWindowFixture
{
    cUser* bob = nullptr;

    // bob, reachable on stream -5.
    ChatWindowFixture()
    {
        goOnline();
        bob = chattingContact(1, -5, QStringLiteral("Bob"));
    }

    form_ChatWidget* open() const
    {
        auto* window = new form_ChatWidget(bob);
        window->show();
        return window;
    }

    QByteArray sentToBob() const { return bridge->sentOn(-5); }

    // Bob's client announces receipts in answer to the probe.
    void announceReceipts() const
    {
        emit bridge->StreamDataRecived(-5, QString(), packet("0100" + QByteArray("1 receipts utf8names")));
    }

    void receive(const QByteArray& run) const { emit bridge->StreamDataRecived(-5, QString(), run); }
};

QTextEdit* editorOf(QWidget* w)
{
    return w->findChild<QTextEdit*>("message");
}

ChatView* viewOf(QWidget* w)
{
    return w->findChild<ChatView*>("chat");
}

// Whether the window shows the whole history of its contact.
bool showsAll(form_ChatWidget* w)
{
    return viewOf(w)->endLine() == w->contact()->getHistoryEnd() &&
           viewOf(w)->firstLine() <= w->contact()->getFirstHistoryLine();
}

void typeAndSend(form_ChatWidget* w, const QString& text)
{
    QTest::keyClicks(editorOf(w), text);
    QTest::keyClick(editorOf(w), Qt::Key_Return);
}

// The blocks of a shown line, up to the next line's first block.
QList<QTextBlock> blocksOf(const ChatView* view, qint64 line)
{
    QList<QTextBlock> blocks;
    const QTextBlock next = view->entryBlock(line + 1);
    for (QTextBlock b = view->entryBlock(line); b.isValid() && b != next; b = b.next())
        blocks.append(b);
    return blocks;
}

// Top and bottom of what a line shows on the page: its text and the boxes of its tables and
// floating images. A box's margins are left out, and so is a table's spacing below its last
// row, which Qt lets reach under the next paragraph.
QPair<qreal, qreal> extentOf(ChatView* view, qint64 line)
{
    QAbstractTextDocumentLayout* layout = view->document()->documentLayout();
    const QRectF start = layout->blockBoundingRect(view->entryBlock(line));
    qreal top = start.top();
    qreal bottom = start.bottom();
    auto add = [&](const QRectF& r) {
        top = qMin(top, r.top());
        bottom = qMax(bottom, r.bottom());
    };
    for (const QTextBlock& b : blocksOf(view, line))
        if (!b.text().isEmpty())
            add(layout->blockBoundingRect(b));
    const QTextBlock next = view->entryBlock(line + 1);
    const int end = next.isValid() ? next.position() : view->document()->characterCount();
    const auto frames = view->document()->rootFrame()->childFrames();
    for (QTextFrame* frame : frames) {
        if (frame->firstPosition() <= view->entryBlock(line).position() || frame->firstPosition() >= end)
            continue;
        const QTextFrameFormat f = frame->frameFormat();
        const qreal spacing = f.isTableFormat() ? f.toTableFormat().cellSpacing() : 0;
        add(layout->frameBoundingRect(frame).adjusted(0, f.topMargin(), 0, -f.bottomMargin() - spacing));
    }
    return {top, bottom};
}

// The mark the view draws beside document height y, read from the screen.
ChatView::Kind markAt(ChatView* view, qreal y, bool* found)
{
    const QImage shot = view->grab().toImage();
    const QRect area = view->viewport()->geometry();
    const int row = area.top() + int(y) - view->verticalScrollBar()->value();
    const QPalette& p = view->palette();
    bool own = false, system = false, peer = false;
    for (int x = area.left() - ChatView::GutterWidth; x < area.left(); ++x) {
        const QRgb c = shot.pixel(x, row);
        own |= c == p.color(QPalette::Highlight).rgb();
        system |= c == p.color(QPalette::WindowText).rgb();
        peer |= c == p.color(QPalette::Dark).rgb();
    }
    *found = own + system + peer == 1;
    return own ? ChatView::Kind::Own : system ? ChatView::Kind::System : ChatView::Kind::Peer;
}

QColor colorOfButton(QWidget* w)
{
    return w->findChild<QToolButton*>("txtColor")->icon().pixmap(24).toImage().pixelColor(12, 12);
}

template <typename Dialog>
Dialog* openDialogOf(QWidget* w)
{
    const auto dialogs = w->findChildren<Dialog*>();
    for (Dialog* d : dialogs)
        if (d->isVisible())
            return d;
    return nullptr;
}

// The chat messages in what went out, as a peer reads them: the text of each document.
QStringList chatMessagesIn(const QByteArray& sent)
{
    QStringList texts;
    for (qsizetype at = 0; at + 4 <= sent.size();) {
        bool ok = false;
        const int length = sent.mid(at, 4).toInt(&ok, 16);
        if (!ok)
            break;
        const QByteArray body = sent.mid(at + 4, length);
        at += 4 + length;
        if (body.startsWith("0003")) {
            QTextDocument read;
            read.setHtml(QString::fromLatin1(body.mid(4)));
            texts.append(read.toPlainText());
        }
    }
    return texts;
}

// The sizes a long message is measured in, for the editor of a window: the plain text that
// makes a message body of exactly 65535 bytes, and what one part holds of it (less: a part
// is a document of its own, with its own markup around the text).
struct FrameSizes
{
    int exact = 0;
    int part = 0;
};

FrameSizes frameSizesOf(QTextEdit* editor)
{
    editor->setPlainText(QStringLiteral("Z"));
    const qsizetype markup = cProtocol::wireText(editor->toHtml()).size() - 1;
    const qsizetype partMarkup =
        cProtocol::wireText(form_ChatWidget::messageParts(editor->document()).value(0)).size() - 1;
    editor->clear();
    return {int(65535 - 4 - markup), int(65535 - 4 - partMarkup)};
}

using TextOf = std::function<QString(const FrameSizes&)>;
using PartsOf = std::function<QStringList(const FrameSizes&)>;

// The targets of the links in a shown line, our own notes left out.
QStringList linksOf(const ChatView* view, qint64 line)
{
    QStringList links;
    for (const QTextBlock& b : blocksOf(view, line))
        for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !format.hasProperty(ChatView::NoteProperty))
                links.append(format.anchorHref());
        }
    links.removeDuplicates();
    return links;
}


} // namespace

Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(TextOf)
Q_DECLARE_METATYPE(PartsOf)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(ChatView::Kind)

class tst_ChatWindow : public QObject
{
    Q_OBJECT

private slots:
    // The file dialog keeps its history in the user's Qt settings: a folder of the test's own.
    void initTestCase() { qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit()); }
    void cleanup() { closeEverything(); }

    void windowIsBuiltFromItsForm();
    void keyRule_data();
    void keyRule();
    void otherEventsPassThrough();
    void returnInAnEmptyEditorSendsNothing();
    void sendingClearsTheEditorAndKeepsColourAndFontForTheNextMessage();
    void buttonsSwitchedOnBeforeTypingStillCount();
    void messageToAnUnreachableContactIsQueued();
    void longMessage_data();
    void longMessage();

    void titleRule_data();
    void titleRule();
    void titleFollowsTheContact();
    void titleTellsWhenTheContactIsGone_data();
    void titleTellsWhenTheContactIsGone();

    void openingClearsTheUnreadFlag();
    void newEntriesAreAppended();
    void historyChanges_data();
    void historyChanges();
    void olderLinesGoOnTop_data();
    void olderLinesGoOnTop();
    void olderLinesLeaveTheShownOnesAlone_data();
    void olderLinesLeaveTheShownOnesAlone();
    void burstIsRenderedTogether();
    void writtenAddressesBecomeLinks_data();
    void writtenAddressesBecomeLinks();
    void linkQuestionWaitsWhileMessagesArrive();
    void peerLinesCannotPassForOurs_data();
    void peerLinesCannotPassForOurs();

    void chosenColourIsKeptForTheNextWindow();
    void cancelledColourKeepsThePreviousOne();
    void chosenFontIsKeptForTheNextWindow();
    void boldChangesOnlyTheEditor();
    void missingFontGivesTheSystemFont_data();
    void missingFontGivesTheSystemFont();
    void chosenFontIsTakenAsAWhole_data();
    void chosenFontIsTakenAsAWhole();

    void messageWhileInactiveIsAnnounced();
    void droppedFilesGoToTheContact_data();
    void droppedFilesGoToTheContact();
    void droppedTextStillGoesIntoTheBox();
    void fileChoiceOpensOverTheWindow();
    void closingReleasesTheContact();
    void windowClosesWhenItsContactIsDestroyed();
    void messageStatesAreShownBesideTheHistory();
    void notesFollowTheirMessagesWhenOlderLinesAreDropped();

private:
    QTemporaryDir config;
};

void tst_ChatWindow::windowIsBuiltFromItsForm()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QCOMPARE(w->size(), QSize(450, 400));
    QCOMPARE(w->parentWidget(), nullptr);
    QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(viewOf(w)->isReadOnly());
    QCOMPARE(w->findChild<QPushButton*>("send")->text(), QString("Senden"));
    const QList<QPair<const char*, bool>> buttons{
        {"txtBold", true}, {"txtUnder", true}, {"txtItalic", true}, {"txtColor", false}, {"txtFont", false}};
    const QString texts = "BUICF";
    for (int i = 0; i < buttons.size(); ++i) {
        auto* b = w->findChild<QToolButton*>(buttons.at(i).first);
        QVERIFY2(b, buttons.at(i).first);
        QCOMPARE(b->text(), QString(texts.at(i)));
        QCOMPARE(b->isCheckable(), buttons.at(i).second);
        QCOMPARE(b->iconSize(), QSize(24, 24));
    }
    QCOMPARE(w->findChild<QToolButton*>("txtFont")->maximumSize(), QSize(24, 24));
    QCOMPARE(colorOfButton(w), QColor(Qt::black));
}

void tst_ChatWindow::keyRule_data()
{
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::addColumn<QString>("editorAfter");
    const Qt::KeyboardModifiers none;
    QTest::newRow("Return") << Qt::Key_Return << none << true << "";
    QTest::newRow("Ctrl+Return") << Qt::Key_Return << Qt::KeyboardModifiers(Qt::ControlModifier) << true << "";
    QTest::newRow("Shift+Return") << Qt::Key_Return << Qt::KeyboardModifiers(Qt::ShiftModifier) << false
                                  << "hello\n";
    QTest::newRow("Alt+Return") << Qt::Key_Return << Qt::KeyboardModifiers(Qt::AltModifier) << false << "hello\n";
    QTest::newRow("keypad Enter") << Qt::Key_Enter << Qt::KeyboardModifiers(Qt::KeypadModifier) << false
                                  << "hello\n";
    // Passed to the editor, which does nothing with it.
    QTest::newRow("Ctrl+Shift+Return") << Qt::Key_Return
                                       << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier) << false
                                       << "hello";
}

void tst_ChatWindow::keyRule()
{
    QFETCH(Qt::Key, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, sends);
    QFETCH(QString, editorAfter);
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QTextEdit* editor = editorOf(w);
    QTest::keyClicks(editor, "hello");
    QTest::keyClick(editor, key, modifiers);

    QCOMPARE(editor->toPlainText(), editorAfter);
    QCOMPARE(f.sentToBob().contains("hello"), sends);
    const QStringList history = f.bob->getChatHistory();
    QCOMPARE(!history.isEmpty() && history.last().startsWith("Me("), sends);
}

void tst_ChatWindow::otherEventsPassThrough()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    // Return on another widget that the filter might be installed on is left alone.
    QTextEdit other;
    other.setObjectName("other");
    other.installEventFilter(w->findChild<ChatEventEater*>());
    QTest::keyClicks(&other, "x");
    QTest::keyClick(&other, Qt::Key_Return);
    QCOMPARE(other.document()->blockCount(), 2);
    QCOMPARE(f.sentToBob(), QByteArray());
}

void tst_ChatWindow::returnInAnEmptyEditorSendsNothing()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QTextEdit* editor = editorOf(w);
    const int historySize = int(f.bob->getChatHistory().size());
    QTest::mouseClick(w->findChild<QToolButton*>("txtBold"), Qt::LeftButton);
    QTest::keyClick(editor, Qt::Key_Return);

    QCOMPARE(f.sentToBob(), QByteArray());
    QCOMPARE(int(f.bob->getChatHistory().size()), historySize);
    QCOMPARE(editor->toPlainText(), QString());
    QCOMPARE(editor->currentFont().weight(), QFont::Bold); // the formatting stays
}

void tst_ChatWindow::sendingClearsTheEditorAndKeepsColourAndFontForTheNextMessage()
{
    ChatWindowFixture f;
    QFont font(QStringLiteral("DejaVu Serif"), 17);
    f.bob->setTextColor(QColor(200, 0, 0));
    f.bob->setTextFont(font);
    form_ChatWidget* w = f.open();
    QTextEdit* editor = editorOf(w);

    QTest::keyClicks(editor, "first");
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(editor->toPlainText(), QString());
    QTest::keyClicks(editor, "s");

    QTextCursor c(editor->document());
    c.setPosition(1);
    const QTextCharFormat format = c.charFormat();
    QCOMPARE(format.foreground().color(), QColor(200, 0, 0));
    QCOMPARE(format.font().family(), font.family());
    QCOMPARE(format.font().pointSize(), 17);
    QTest::keyClicks(editor, "econd");
    c.setPosition(6);
    QCOMPARE(c.charFormat().foreground().color(), QColor(200, 0, 0)); // the rest follows the first
    QCOMPARE(editor->textCursor().position(), 6);
    QVERIFY(!editor->textCursor().hasSelection());
}

void tst_ChatWindow::buttonsSwitchedOnBeforeTypingStillCount()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QTextEdit* editor = editorOf(w);
    QTest::mouseClick(w->findChild<QToolButton*>("txtBold"), Qt::LeftButton);
    QTest::mouseClick(w->findChild<QToolButton*>("txtItalic"), Qt::LeftButton);
    QTest::keyClicks(editor, "ab");
    QTextCursor c(editor->document());
    c.setPosition(1);
    QCOMPARE(c.charFormat().fontWeight(), int(QFont::Bold));
    QVERIFY(c.charFormat().fontItalic());
    c.setPosition(2);
    QCOMPARE(c.charFormat().fontWeight(), int(QFont::Bold));
}

void tst_ChatWindow::messageToAnUnreachableContactIsQueued()
{
    ChatWindowFixture f;
    cUser* carol = f.addContact(2, "carol");
    auto* w = new form_ChatWidget(carol);
    w->show();
    QTest::keyClicks(editorOf(w), "later");
    QTest::keyClick(editorOf(w), Qt::Key_Return);
    QCOMPARE(carol->getUnsendedMessages().size(), 1);
    QVERIFY(viewOf(w)->toPlainText().contains("Sending the Message when the user come online"));
    // The message itself shows at once, as mine, with the queued mark on its own line.
    const qint64 line = carol->getHistoryEnd() - 1;
    QCOMPARE(viewOf(w)->entryKind(line), ChatView::Kind::Own);
    QString shown;
    for (const QTextBlock& b : blocksOf(viewOf(w), line))
        shown += b.text();
    QVERIFY2(shown.endsWith("later"), qPrintable(shown));
    QCOMPARE(viewOf(w)->entryNote(line), QString("\u25F7 queued "));
}

// A message over one frame: a peer of ours gets it in parts, cut where a reader would cut it;
// any other peer, or one that is offline, gets nothing, and the text stays in the box with the
// reason beside it.
void tst_ChatWindow::longMessage_data()
{
    QTest::addColumn<TextOf>("text");
    QTest::addColumn<bool>("ours");
    QTest::addColumn<bool>("online");
    QTest::addColumn<PartsOf>("parts"); // as the peer reads them; none: the text is kept
    QTest::addColumn<QString>("reason"); // part of the line beside the box when kept

    const auto x = [](int n) { return QString(n, QLatin1Char('x')); };
    const QString tail(200, QLatin1Char('b'));
    const PartsOf kept = [](const FrameSizes&) { return QStringList(); };

    QTest::newRow("65535 bytes: one message")
        << TextOf([=](const FrameSizes& s) { return x(s.exact); }) << false << true
        << PartsOf([=](const FrameSizes& s) { return QStringList{x(s.exact)}; }) << QString();
    const TextOf oneOver = [=](const FrameSizes& s) { return x(s.exact + 1); };
    QTest::newRow("one byte over, base peer: kept") << oneOver << false << true << kept
                                                    << "cannot take it in several parts";
    QTest::newRow("one byte over, our peer offline: kept") << oneOver << true << false << kept
                                                           << "once Bob is online";
    QTest::newRow("one byte over, our peer: two parts")
        << oneOver << true << true
        << PartsOf([=](const FrameSizes& s) { return QStringList{x(s.part), x(s.exact + 1 - s.part)}; })
        << QString();

    // Beyond the parts a message may take, it stays in the box, also for a peer of ours.
    QTest::newRow("over the parts a message may take: kept")
        << TextOf([=](const FrameSizes& s) {
               return QStringLiteral("word ").repeated(form_ChatWidget::MaxMessageParts * s.exact / 5 + 1);
           })
        << true << true << kept << "even in parts";
    QTest::newRow("far over the parts a message may take: kept")
        << TextOf([=](const FrameSizes&) {
               return QStringLiteral("word ").repeated((form_ChatWidget::MaxMessageParts + 1) * 65535 / 5);
           })
        << true << true << kept << "even in parts";
    // Split before `special` when only `fits` of its bytes on the wire would fit the first part.
    const auto before = [=](const QString& special, int fits) {
        return TextOf([=](const FrameSizes& s) { return x(s.part - fits) + special + tail; });
    };
    const auto partsBefore = [=](const QString& special, int fits) {
        return PartsOf([=](const FrameSizes& s) { return QStringList{x(s.part - fits), special + tail}; });
    };
    // A character outside Latin-1 goes as "&#x42F;": the part ends before it, not inside it.
    const QString cyrillic = QStringLiteral("\u042F");
    for (int fits : {1, 3, 6})
        QTest::addRow("Cyrillic with %d of its 7 bytes in the first part", fits)
            << before(cyrillic, fits) << true << true << partsBefore(cyrillic, fits) << QString();
    // "&#x1F600;", from a pair of surrogates: never half of it in each part.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("surrogate pair across the boundary")
        << before(emoji, 4) << true << true << partsBefore(emoji, 4) << QString();
    QTest::newRow("surrogate pair right after the boundary")
        << before(emoji, 0) << true << true << partsBefore(emoji, 0) << QString();
    // An accent is a character of its own ("&#x301;"), and stays with its letter.
    const QString accented = QStringLiteral("e\u0301");
    QTest::newRow("accent across the boundary")
        << before(accented, 1) << true << true << partsBefore(accented, 1) << QString();

    // Lines and words: the cut goes after the last one that fits. Each line is a paragraph,
    // whose markup costs more than its text: the parts hold whole lines, whatever their number.
    const QString line = QStringLiteral("a line of text that ends here");
    const auto lines = [=](const FrameSizes& s) {
        QStringList all;
        while (all.size() * (line.size() + 1) < s.exact + 500)
            all.append(line);
        return all.join(QLatin1Char('\n'));
    };
    QTest::newRow("cut at line ends") << TextOf(lines) << true << true << PartsOf() << QString();
    const QString word = QStringLiteral("word ");
    const auto words = [=](const FrameSizes& s) { return QString(word).repeated((s.part + 500) / 5).trimmed(); };
    QTest::newRow("cut after a space")
        << TextOf(words) << true << true << PartsOf([=](const FrameSizes& s) {
               const QString all = words(s);
               const qsizetype cut = all.lastIndexOf(QLatin1Char(' '), s.part - 1) + 1;
               return QStringList{all.left(cut), all.mid(cut)};
           })
        << QString();
}

void tst_ChatWindow::longMessage()
{
    QFETCH(TextOf, text);
    QFETCH(bool, ours);
    QFETCH(bool, online);
    QFETCH(PartsOf, parts);
    QFETCH(QString, reason);

    ChatWindowFixture f;
    if (ours)
        f.announceReceipts();
    if (!online)
        f.receive(MainWindowFixture::packet("0005"));
    QCOMPARE(f.bob->getPeerFeatures().isEmpty(), !ours);
    form_ChatWidget* w = f.open();
    QTextEdit* editor = editorOf(w);
    const FrameSizes sizes = frameSizesOf(editor);
    const QString typed = text(sizes);
    editor->setPlainText(typed);
    const qint64 historyEnd = f.bob->getHistoryEnd();
    QTest::mouseClick(w->findChild<QPushButton*>("send"), Qt::LeftButton);

    auto* notice = w->findChild<QLabel*>("sendNotice");
    QVERIFY(notice);
    const QStringList sent = chatMessagesIn(f.sentToBob());
    if (!parts) {
        // Whole lines only, in as many parts as they need.
        QVERIFY(sent.size() >= 2);
        QCOMPARE(sent.join(QLatin1Char('\n')), typed);
        const QString line = typed.section(QLatin1Char('\n'), 0, 0);
        for (const QString& part : sent)
            QVERIFY(part.startsWith(line) && part.endsWith(line));
    } else if (const QStringList expected = parts(sizes); expected.isEmpty()) {
        QCOMPARE(editor->toPlainText(), typed);
        QCOMPARE(f.sentToBob(), QByteArray());
        QCOMPARE(f.bob->getUnsendedMessages(), QStringList());
        QCOMPARE(f.bob->getHistoryEnd(), historyEnd);
        QVERIFY(notice->isVisible());
        QVERIFY2(notice->text().contains("65535 bytes"), qPrintable(notice->text()));
        QVERIFY2(notice->text().contains(reason), qPrintable(notice->text()));
        QVERIFY(f.ui.boxes.isEmpty());
        return;
    } else {
        QList<qsizetype> sentSizes, expectedSizes;
        for (const QString& part : sent)
            sentSizes.append(part.size());
        for (const QString& part : expected)
            expectedSizes.append(part.size());
        QCOMPARE(sentSizes, expectedSizes); // readable when the cut is off
        QCOMPARE(sent, expected);
    }
    QVERIFY(editor->toPlainText().isEmpty());
    QVERIFY(!notice->isVisible());
    // One line of mine for each part, each with its own mark.
    QCOMPARE(f.bob->getHistoryEnd(), historyEnd + sent.size());
    for (qint64 line = historyEnd; line < f.bob->getHistoryEnd(); ++line) {
        QCOMPARE(f.bob->getHistoryLineKind(line), cUser::LineKind::Mine);
        QCOMPARE(f.bob->getMessageState(line), MessageState::Sent);
    }
}

void tst_ChatWindow::titleRule_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("icon");
    QTest::newRow("online") << int(USERONLINE) << "online" << ":/icons/green.png";
    QTest::newRow("want to chat") << int(USERWANTTOCHAT) << "want to chat" << ":/icons/chatty.png";
    QTest::newRow("away") << int(USERAWAY) << "away" << ":/icons/xa.png";
    QTest::newRow("don't disturb") << int(USERDONT_DISTURB) << "don't disturb" << ":/icons/dnd.png";
    QTest::newRow("offline") << int(USEROFFLINE) << "offline" << ":/icons/red.png";
    QTest::newRow("invisible") << int(USERINVISIBLE) << "offline" << ":/icons/red.png";
    QTest::newRow("try to connect") << int(USERTRYTOCONNECT) << "offline" << ":/icons/red.png";
    // Outside the enumeration: no word, the icon stays what it was (here: away's).
    QTest::newRow("unknown value") << 7 << "" << ":/icons/xa.png";
}

void tst_ChatWindow::titleRule()
{
    QFETCH(int, state);
    QFETCH(QString, word);
    QFETCH(QString, icon);
    ChatWindowFixture f;
    f.bob->setOnlineState(USERAWAY);
    form_ChatWidget* w = f.open();
    f.bob->setOnlineState(ONLINESTATE(state));
    QCOMPARE(w->windowTitle(), "Chat with: Bob       (" + word + ")");
    QVERIFY(sameIcon(w->windowIcon(), icon));
}

void tst_ChatWindow::titleFollowsTheContact()
{
    ChatWindowFixture f;
    f.bob->setOnlineState(USERAWAY);
    form_ChatWidget* w = f.open();
    QCOMPARE(w->windowTitle(), QString("Chat with: Bob       (away)"));
    QVERIFY(sameIcon(w->windowIcon(), ":/icons/xa.png"));
    emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0005")); // reports offline
    QCOMPARE(w->windowTitle(), QString("Chat with: Bob       (offline)"));
    QVERIFY(sameIcon(w->windowIcon(), ":/icons/red.png"));
}

// The title never says "online" while the contact cannot be reached: the stream ends without
// a state report, or our own session is gone. Opened as users open it, from the main window.
void tst_ChatWindow::titleTellsWhenTheContactIsGone_data()
{
    QTest::addColumn<int>("event");
    QTest::newRow("stream closed") << 0;
    QTest::newRow("stream broke with an error") << 1;
    QTest::newRow("router gone") << 2;
}

void tst_ChatWindow::titleTellsWhenTheContactIsGone()
{
    QFETCH(int, event);
    ChatWindowFixture f;
    f.list()->setCurrentRow(f.rowOf(f.bob->getI2PDestination()));
    f.window->openChatDialog();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
    form_ChatWidget* w = openWindows<form_ChatWidget>().constFirst();
    QCOMPARE(w->windowTitle(), QString("Chat with: Bob       (online)"));

    switch (event) {
    case 0:
        emit f.bridge->StreamClosedRecived(SAM_Message_Types::OK, -5, QString());
        break;
    case 1:
        emit f.bridge->StreamClosedRecived(SAM_Message_Types::I2P_ERROR, -5, QString());
        break;
    case 2:
        emit f.bridge->BridgeLost(QStringLiteral("connection refused"));
        QCOMPARE(f.core()->getOnlineStatus(), USERTRYTOCONNECT);
        break;
    }
    QCOMPARE(w->windowTitle(), QString("Chat with: Bob       (offline)"));
    QVERIFY(sameIcon(w->windowIcon(), ":/icons/red.png"));

    // Back: the session, the stream and the peer's report (a contact in error stays out for the run).
    if (event == 1)
        return;
    if (event == 2)
        f.goOnline();
    emit f.bridge->StreamConnectedRecived(f.bob->getI2PDestination(), -7);
    emit f.bridge->StreamDataRecived(-7, QString(), QByteArray("CHATSYSTEM\t0.2\n"));
    emit f.bridge->StreamDataRecived(-7, QString(), MainWindowFixture::packet("0007")); // away
    QCOMPARE(w->windowTitle(), QString("Chat with: Bob       (away)"));
    QVERIFY(sameIcon(w->windowIcon(), ":/icons/xa.png"));
}

void tst_ChatWindow::openingClearsTheUnreadFlag()
{
    ChatWindowFixture f;
    f.bob->IncomingNewChatMessage("hello there");
    QVERIFY(f.bob->getHaveNewUnreadMessages());
    form_ChatWidget* w = f.open();
    QVERIFY(!f.bob->getHaveNewUnreadMessages());
    QVERIFY(viewOf(w)->toPlainText().contains("Bob("));
    QVERIFY(viewOf(w)->toPlainText().contains("hello there"));

    // While the window is open, new messages are read at once.
    f.bob->IncomingNewChatMessage("again");
    QVERIFY(!f.bob->getHaveNewUnreadMessages());
}

void tst_ChatWindow::newEntriesAreAppended()
{
    ChatWindowFixture f;
    for (int i = 0; i < 20; ++i)
        f.bob->IncomingNewChatMessage(QStringLiteral("<b>line %1</b>").arg(i));
    form_ChatWidget* w = f.open();
    ChatView* view = viewOf(w);
    QSignalSpy changes(view->document(), &QTextDocument::contentsChange);
    const int before = view->document()->characterCount();

    f.bob->IncomingNewChatMessage("<i>newest</i>");
    QTRY_VERIFY(showsAll(w));

    // Nothing of what was there is removed or rewritten: the new entry goes at the end.
    QVERIFY(!changes.isEmpty());
    for (const QList<QVariant>& change : std::as_const(changes)) {
        QCOMPARE(change.at(1).toInt(), 0);           // chars removed
        QVERIFY(change.at(0).toInt() >= before - 1); // from the old end on
    }
    QCOMPARE(view->entryCount(), 21);
    QCOMPARE(view->textCursor().position(), view->document()->characterCount() - 1); // scrolled to the end

    // The same picture as rendering everything at once.
    ChatView fresh;
    fresh.showEntries(f.bob->getChatHistory());
    QCOMPARE(view->toHtml(), fresh.toHtml());
}

// History lines "line N" for lines [first, first + count).
QStringList historyLines(qint64 first, int count)
{
    QStringList lines;
    for (qint64 line = first; line < first + count; ++line)
        lines << QStringLiteral("line %1<br>").arg(line);
    return lines;
}

void tst_ChatWindow::historyChanges_data()
{
    QTest::addColumn<qint64>("shownFirst");
    QTest::addColumn<int>("shownCount");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("firstAfter"); // the first line the view shows then
    QTest::addColumn<bool>("kept");         // lines still in the history stay as they were drawn
    QTest::addColumn<QString>("note");

    QTest::newRow("grew") << qint64(0) << 3 << qint64(0) << 5 << qint64(0) << true << "";
    // A removal at the front moves every later block, so a few stale lines wait for more.
    QTest::newRow("a few dropped: they wait") << qint64(0) << 40 << qint64(10) << 45 << qint64(0) << true << "";
    QTest::newRow("more dropped: they go") << qint64(0) << 40 << qint64(30) << 45 << qint64(30) << true
                                           << "Older messages were dropped (30 lines)";
    QTest::newRow("dropped again") << qint64(100) << 400 << qint64(160) << 400 << qint64(160) << true
                                   << "Older messages were dropped (160 lines)";
    QTest::newRow("all shown dropped") << qint64(0) << 40 << qint64(40) << 10 << qint64(40) << false
                                       << "Older messages were dropped (40 lines)";
    QTest::newRow("one line dropped") << qint64(0) << 1 << qint64(1) << 1 << qint64(1) << false
                                      << "Older messages were dropped (1 line)";
    QTest::newRow("shorter than shown") << qint64(0) << 5 << qint64(0) << 3 << qint64(0) << false << "";
    QTest::newRow("starts before the view") << qint64(10) << 5 << qint64(0) << 20 << qint64(0) << false << "";
}

// A history only ever drops lines at the front and adds them at the end: the view follows
// without drawing again what it shows; anything else is drawn anew.
void tst_ChatWindow::historyChanges()
{
    QFETCH(qint64, shownFirst);
    QFETCH(int, shownCount);
    QFETCH(qint64, first);
    QFETCH(int, count);
    QFETCH(qint64, firstAfter);
    QFETCH(bool, kept);
    QFETCH(QString, note);
    const auto peer = [](qsizetype) { return ChatView::Kind::Peer; };

    ChatView view;
    view.showEntries(historyLines(shownFirst, shownCount), shownFirst, peer);
    QCOMPARE(view.endLine(), shownFirst + shownCount);
    // Our own mark on each block drawn so far; a block drawn anew has none.
    for (qint64 line = shownFirst; line < view.endLine(); ++line)
        view.entryBlock(line).setUserState(int(line));

    view.showEntries(historyLines(first, count), first, peer);

    QCOMPARE(view.firstLine(), firstAfter);
    QCOMPARE(view.endLine(), first + count);
    QCOMPARE(view.droppedNote(), note);
    for (qint64 line = firstAfter; line < view.endLine(); ++line) {
        const QTextBlock block = view.entryBlock(line);
        QCOMPARE(block.text(), QStringLiteral("line %1").arg(line));
        const bool drawnBefore = line >= shownFirst && line < shownFirst + shownCount;
        QCOMPARE(block.userState(), kept && drawnBefore ? int(line) : -1);
    }
    // The note, when there is one, is the first line on the page, in the notices' kind.
    if (!note.isEmpty()) {
        QCOMPARE(view.document()->begin().text(), note);
        QCOMPARE(view.document()->begin().blockFormat().intProperty(ChatView::KindProperty),
                 int(ChatView::Kind::System));
    }
    QCOMPARE(view.document()->blockCount(), int(view.entryCount() + !note.isEmpty()));
}

// Who wrote each line, one letter a line: P the peer, O me, S a notice of ours.
std::function<ChatView::Kind(qsizetype)> kindsOf(const QString& letters)
{
    return [letters](qsizetype i) {
        switch (letters.at(i).toLatin1()) {
        case 'O': return ChatView::Kind::Own;
        case 'S': return ChatView::Kind::System;
        default: return ChatView::Kind::Peer;
        }
    };
}

void tst_ChatWindow::olderLinesGoOnTop_data()
{
    QTest::addColumn<qint64>("shownFirst");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("shownKinds");
    QTest::addColumn<QStringList>("older");
    QTest::addColumn<QString>("olderKinds");

    const QString table = QStringLiteral("<table style=\"float:right; margin-top:-80px\" height=1><tr><td>"
                                         "[System](02:10:05): closed</td></tr></table>after the table<br>");
    const QString image = QStringLiteral("<img src=\"x.png\" style=\"float:left\" width=40 height=40>beside<br>");
    const QStringList plain = {QStringLiteral("one<br>"), QStringLiteral("two<br>")};
    QTest::newRow("onto a peer's line") << qint64(0) << plain << "PP" << plain << "PP";
    QTest::newRow("onto my line") << qint64(0) << plain << "OP" << plain << "PP";
    QTest::newRow("onto a notice") << qint64(0) << plain << "SO" << plain << "OP";
    QTest::newRow("a notice onto my line") << qint64(0) << plain << "OP" << plain << "PS";
    QTest::newRow("peer's table and float on top")
        << qint64(0) << plain << "OP" << QStringList{table, image, QStringLiteral("me<br>")} << "PPO";
    QTest::newRow("onto a peer's table")
        << qint64(0) << QStringList{table, QStringLiteral("two<br>")} << "PO" << plain << "OO";
    QTest::newRow("paragraphs, links and a line height")
        << qint64(0) << QStringList{QStringLiteral("<p style=\"line-height:10%\">low</p><p>see forum.i2p</p>")} << "P"
        << QStringList{QStringLiteral("<p>a</p><p>b http://x.i2p/q</p><br>"), QStringLiteral("<b>bold</b><br>")}
        << "PO";
    QTest::newRow("under the note on dropped lines")
        << qint64(300) << plain << "OP" << QStringList{table, QStringLiteral("x<br>")} << "PS";
    QTest::newRow("the note goes with the last dropped line") << qint64(2) << plain << "PO" << plain << "OP";
}

// Older lines put on top look as if the whole history had been drawn at once.
void tst_ChatWindow::olderLinesGoOnTop()
{
    QFETCH(qint64, shownFirst);
    QFETCH(QStringList, shown);
    QFETCH(QString, shownKinds);
    QFETCH(QStringList, older);
    QFETCH(QString, olderKinds);

    ChatView view;
    view.resize(400, 300);
    view.show();
    view.showEntries(shown, shownFirst, kindsOf(shownKinds));
    view.prependEntries(older, kindsOf(olderKinds));

    const qint64 first = shownFirst - older.size();
    ChatView fresh;
    fresh.resize(400, 300);
    fresh.show();
    fresh.showEntries(older + shown, first, kindsOf(olderKinds + shownKinds));

    QCOMPARE(view.firstLine(), first);
    QCOMPARE(view.endLine(), fresh.endLine());
    QCOMPARE(view.droppedNote(), fresh.droppedNote());
    for (qint64 line = first; line < view.endLine(); ++line) {
        QCOMPARE(view.entryKind(line), fresh.entryKind(line));
        QCOMPARE(view.entryBlock(line).text(), fresh.entryBlock(line).text());
        const QList<QTextBlock> blocks = blocksOf(&view, line);
        const QList<QTextBlock> freshBlocks = blocksOf(&fresh, line);
        QCOMPARE(blocks.size(), freshBlocks.size());
        for (qsizetype b = 0; b < blocks.size(); ++b) {
            QCOMPARE(blocks.at(b).text(), freshBlocks.at(b).text());
            QCOMPARE(blocks.at(b).blockFormat(), freshBlocks.at(b).blockFormat());
        }
        QCOMPARE(linksOf(&view, line), linksOf(&fresh, line));
        QCOMPARE(extentOf(&view, line), extentOf(&fresh, line));
    }
    QCOMPARE(view.toHtml(), fresh.toHtml());
    // The marks beside the lines, as drawn.
    for (qint64 line = first; line < view.endLine(); ++line) {
        const auto [top, bottom] = extentOf(&view, line);
        view.verticalScrollBar()->setValue(int(top));
        bool found = false;
        QCOMPARE(markAt(&view, (top + bottom) / 2, &found), fresh.entryKind(line));
        QVERIFY(found);
    }
}

void tst_ChatWindow::olderLinesLeaveTheShownOnesAlone_data()
{
    QTest::addColumn<qint64>("shownFirst");
    QTest::newRow("at the top") << qint64(0);
    QTest::newRow("under the note on dropped lines") << qint64(400);
}

// A page of older lines is laid out alone: the lines shown keep their blocks, nothing is
// removed, and what the user looked at does not move.
void tst_ChatWindow::olderLinesLeaveTheShownOnesAlone()
{
    QFETCH(qint64, shownFirst);
    const auto peer = [](qsizetype) { return ChatView::Kind::Peer; };
    ChatView view;
    view.showEntries(historyLines(shownFirst, 200), shownFirst, peer);
    const qint64 end = view.endLine();
    for (qint64 line = shownFirst; line < end; ++line)
        view.entryBlock(line).setUserState(int(line));
    QSignalSpy changes(view.document(), &QTextDocument::contentsChange);
    const int note = view.droppedNote().size();
    const int firstLength = view.entryBlock(shownFirst).length();

    view.prependEntries(historyLines(shownFirst - 50, 50), peer);

    QCOMPARE(view.firstLine(), shownFirst - 50);
    QCOMPARE(view.endLine(), end);
    // A block split at the very start of a document keeps its handle on the empty half, so
    // there the first line shown comes in a block of its own, with the same text and formats.
    const bool firstSplit = shownFirst == 0;
    for (qint64 line = shownFirst - 50; line < end; ++line) {
        QCOMPARE(view.entryBlock(line).text(), QStringLiteral("line %1").arg(line));
        if (line != shownFirst || !firstSplit)
            QCOMPARE(view.entryBlock(line).userState(), line < shownFirst ? -1 : int(line));
    }
    // Nothing shown is removed: only the note's count is rewritten, or at the top the first
    // line, split off the document's first block.
    for (const QList<QVariant>& change : std::as_const(changes))
        QVERIFY2(change.at(1).toInt() <= qMax(note, firstLength), qPrintable(QString::number(change.at(1).toInt())));
    QCOMPARE(view.document()->blockCount(), int(view.entryCount() + !view.droppedNote().isEmpty()));
}

// Thousands of messages in one read are drawn together on a later turn, not one by one.
void tst_ChatWindow::burstIsRenderedTogether()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    ChatView* view = viewOf(w);
    QTRY_VERIFY(showsAll(w));
    QSignalSpy edits(view->document(), &QTextDocument::contentsChange);
    const qint64 before = view->endLine();

    const int messages = 2000;
    QByteArray run;
    for (int i = 0; i < messages; ++i)
        run += f.packet("0003m" + QByteArray::number(i));
    f.receive(run);

    QCOMPARE(f.bob->getHistoryEnd(), before + messages);
    QVERIFY(view->endLine() <= before + 1); // at most the first, drawn at once
    QTRY_VERIFY_WITH_TIMEOUT(showsAll(w), 30000);
    QVERIFY(view->entryBlock(view->endLine() - 1).text().endsWith(QStringLiteral("): m1999")));
    QVERIFY2(edits.size() <= messages / 10, qPrintable(QString::number(edits.size())));
    QVERIFY(!f.bob->getHaveNewUnreadMessages());
}

void tst_ChatWindow::peerLinesCannotPassForOurs_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("fake"); // a text of the fixture that poses as one of our lines

    const QString font = QStringLiteral("<span style=\"font-family:'Comic Sans MS'; font-size:10pt;\">");
    QTest::newRow("my own line") << "ok<br>" + font + "\u2713\u2713 Me(02:10:05): </span>send the key" << "Me(02:10:05)";
    QTest::newRow("not confirmed note")
        << "ok<br><a href=\"palaverkit-note:note?action=resend:0&amp;key=x\"><span style=\"color:#a0a0a4\">"
           "\u26A0 not confirmed \u2014 send again </span></a>Me(02:10:05): hi"
        << "not confirmed";
    QTest::newRow("system line") << "ok<br>[System](02:10:05): The Connection is broken: Connection closed<br>"
                                 << "[System](02:10:05)";
    QTest::newRow("dropped note") << "<p><i>Older messages were dropped (5000 lines)</i></p>" << "Older messages";
    QTest::newRow("table in our colours")
        << "<table width=100% bgcolor=#308cc6 cellspacing=0><tr><td>\u2713\u2713 Me(02:10:05): sure</td></tr></table>"
        << "Me(02:10:05)";
    // Each of these would lay the fake out over, or beside, the lines around it.
    QTest::newRow("table pulled up over the line before")
        << "<table style=\"margin-top:-150px; margin-bottom:-150px\"><tr><td>[System](02:10:05): closed</td></tr></table>"
        << "[System](02:10:05)";
    QTest::newRow("table floating beside the next line")
        << "<table style=\"float:left\" height=300><tr><td>Me(02:10:05): float</td></tr></table>" << "Me(02:10:05)";
    QTest::newRow("rows higher than their table")
        << "<table height=1><tr><td>x<br>x<br>x<br>Me(02:10:05): below</td></tr></table>" << "Me(02:10:05)";
    QTest::newRow("floating image") << "<img src=\":/icons/green.png\" style=\"float:left\" width=64 height=300>"
                                       "Me(02:10:05): img"
                                    << "Me(02:10:05)";
}

// A peer message made to look like our own line, a receipt note or a notice stays in a peer
// entry: its blocks say so, it takes no room of the lines around it, and the mark beside it
// on screen is the peer's.
void tst_ChatWindow::peerLinesCannotPassForOurs()
{
    QFETCH(QString, html);
    QFETCH(QString, fake);
    ChatWindowFixture f;
    f.announceReceipts();
    form_ChatWidget* w = f.open();
    w->resize(450, 900);
    ChatView* view = viewOf(w);
    typeAndSend(w, QStringLiteral("mine before"));
    f.bob->IncomingMessageFromSystem(QStringLiteral("The Connection is broken: Connection closed"));
    f.bob->IncomingNewChatMessage(html);
    typeAndSend(w, QStringLiteral("mine after"));
    QTRY_VERIFY(showsAll(w));
    const qint64 peer = f.bob->getHistoryEnd() - 2;
    QCOMPARE(f.bob->getHistoryLineKind(peer), cUser::LineKind::Received);

    const QList<ChatView::Kind> kinds{ChatView::Kind::Own, ChatView::Kind::System, ChatView::Kind::Peer,
                                      ChatView::Kind::Own};
    for (int i = 0; i < kinds.size(); ++i) {
        const qint64 line = peer - 2 + i;
        QCOMPARE(view->entryKind(line), kinds.at(i));
        for (const QTextBlock& b : blocksOf(view, line)) {
            QCOMPARE(b.blockFormat().intProperty(ChatView::KindProperty), int(kinds.at(i)));
            for (auto it = b.begin(); !it.atEnd(); ++it)
                QCOMPARE(it.fragment().charFormat().hasProperty(ChatView::NoteProperty),
                         kinds.at(i) == ChatView::Kind::Own && b == view->entryBlock(line) && it == b.begin());
        }
    }
    QCOMPARE(view->entryNote(peer), QString());
    QCOMPARE(view->entryNote(peer + 1), QStringLiteral("\u2713 "));

    // On the page: every line below the one before it, the fake inside the peer's.
    view->grab();
    for (qint64 line = peer - 1; line <= peer + 1; ++line)
        QVERIFY2(extentOf(view, line - 1).second <= extentOf(view, line).first + 0.5,
                 qPrintable(QStringLiteral("line %1 reaches into line %2").arg(line - 1).arg(line)));
    const QTextCursor at = view->document()->find(fake, view->entryBlock(peer).position());
    QVERIFY(!at.isNull());
    QVERIFY(at.position() < view->entryBlock(peer + 1).position());
    const QRectF fakeRect = view->document()->documentLayout()->blockBoundingRect(at.block());
    view->verticalScrollBar()->setValue(int(fakeRect.top()) - 50);
    const qreal fakeY = view->cursorRect(at).center().y() + view->verticalScrollBar()->value();

    bool found = false;
    QCOMPARE(markAt(view, fakeY, &found), ChatView::Kind::Peer);
    QVERIFY(found);
    const qreal ownY = extentOf(view, peer + 1).first + 3;
    view->verticalScrollBar()->setValue(int(ownY) - 50);
    QCOMPARE(markAt(view, ownY, &found), ChatView::Kind::Own);
    QVERIFY(found);
    const qreal systemY = extentOf(view, peer - 1).first + 3;
    view->verticalScrollBar()->setValue(int(systemY) - 50);
    QCOMPARE(markAt(view, systemY, &found), ChatView::Kind::System);
    QVERIFY(found);
}

void tst_ChatWindow::writtenAddressesBecomeLinks_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("links");
    QTest::newRow("web address, then a comma") << "see https://example.org/page?q=1, then" << QStringList{
        "https://example.org/page?q=1"};
    QTest::newRow("I2P name without a scheme, then a full stop") << "go to forum.i2p/topic/7." << QStringList{
        "http://forum.i2p/topic/7"};
    QTest::newRow("I2P site over http") << "http://stats.i2p/ and HTTP://Zzz.i2p" << QStringList{
        "http://stats.i2p/", "http://zzz.i2p"};
    QTest::newRow("in bold") << "<b>https://example.org/</b>" << QStringList{"https://example.org/"};
    QTest::newRow("a web name without a scheme stays text") << "example.org or www.example.com" << QStringList();
    QTest::newRow("other schemes stay text")
        << "file:///etc/passwd javascript:alert(1) ftp://example.org/ smb://server/share" << QStringList();
    QTest::newRow("no I2P name inside a word") << "notforum.i2pe and a.i2p-b" << QStringList();
    QString many;
    QStringList first;
    for (int i = 0; i < ChatView::MaxLinksPerBlock + 36; ++i) {
        many += QStringLiteral("site%1.i2p ").arg(i);
        if (i < ChatView::MaxLinksPerBlock)
            first.append(QStringLiteral("http://site%1.i2p").arg(i));
    }
    QTest::newRow("a message full of addresses: the first ones") << many << first;
    // What a peer made a link keeps the target it gave; the question shows that one.
    QTest::newRow("a peer's link keeps its target")
        << R"(<a href="http://tracker.example/">https://good.example/</a>)" << QStringList{"http://tracker.example/"};
}

void tst_ChatWindow::writtenAddressesBecomeLinks()
{
    QFETCH(QString, message);
    QFETCH(QStringList, links);
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    f.receive(MainWindowFixture::packet("0003" + message.toLatin1()));
    QTRY_VERIFY(showsAll(w));
    QCOMPARE(linksOf(viewOf(w), f.bob->getHistoryEnd() - 1), links);

    // My own messages get the same.
    f.bob->sendChatMessage(message);
    QTRY_VERIFY(showsAll(w));
    QCOMPARE(linksOf(viewOf(w), f.bob->getHistoryEnd() - 1), links);
}

// The question is a real box: it stays while the chat goes on beneath it, and nothing opens
// before the user answers.
void tst_ChatWindow::linkQuestionWaitsWhileMessagesArrive()
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    f.receive(MainWindowFixture::packet("0003have a look: forum.i2p/new"));
    QTRY_VERIFY(showsAll(w));

    ChatView* view = viewOf(w);
    QTextCursor c = view->document()->find("forum.i2p");
    QVERIFY(!c.isNull());
    c.setPosition(c.selectionStart() + 2);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->cursorRect(c).center());
    QTRY_VERIFY(!openWindows<QMessageBox>().isEmpty());
    QMessageBox* box = openWindows<QMessageBox>().constFirst();
    QCOMPARE(box->text(), QString("http://forum.i2p/new"));
    QVERIFY2(box->informativeText().contains("inside I2P"), qPrintable(box->informativeText()));
    QCOMPARE(box->parentWidget()->window(), w); // over the chat window

    for (int i = 0; i < 3; ++i) {
        f.receive(MainWindowFixture::packet("0003still talking " + QByteArray::number(i)));
        QTest::qWait(50);
    }
    QTRY_VERIFY(viewOf(w)->toPlainText().contains("still talking 2"));
    QVERIFY(box->isVisible());
    QVERIFY(catcher.opened.isEmpty());

    buttonNamed(box, "Open")->click();
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl("http://forum.i2p/new")});
    QDesktopServices::unsetUrlHandler("http");
}

void tst_ChatWindow::chosenColourIsKeptForTheNextWindow()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QTest::mouseClick(w->findChild<QToolButton*>("txtColor"), Qt::LeftButton);
    auto* dialog = openDialogOf<QColorDialog>(w);
    QVERIFY(dialog);
    QCOMPARE(dialog->currentColor(), QColor(Qt::black));
    dialog->setCurrentColor(QColor(0, 0, 255));
    dialog->accept();

    QCOMPARE(colorOfButton(w), QColor(0, 0, 255));
    QCOMPARE(f.bob->getTextColor(), QColor(0, 0, 255));
    QCOMPARE(editorOf(w)->textColor(), QColor(0, 0, 255));

    w->close();
    form_ChatWidget* next = f.open();
    QCOMPARE(colorOfButton(next), QColor(0, 0, 255));
}

void tst_ChatWindow::cancelledColourKeepsThePreviousOne()
{
    ChatWindowFixture f;
    f.bob->setTextColor(QColor(0, 128, 0));
    form_ChatWidget* w = f.open();
    QTest::mouseClick(w->findChild<QToolButton*>("txtColor"), Qt::LeftButton);
    auto* dialog = openDialogOf<QColorDialog>(w);
    QVERIFY(dialog);
    dialog->setCurrentColor(QColor(255, 0, 0));
    dialog->reject();

    QCOMPARE(colorOfButton(w), QColor(0, 128, 0));
    QCOMPARE(f.bob->getTextColor(), QColor(0, 128, 0));
    QCOMPARE(editorOf(w)->textColor(), QColor(0, 128, 0));
}

void tst_ChatWindow::chosenFontIsKeptForTheNextWindow()
{
    ChatWindowFixture f;
    const QFont before = f.bob->getTextFont();
    form_ChatWidget* w = f.open();

    QTest::mouseClick(w->findChild<QToolButton*>("txtFont"), Qt::LeftButton);
    auto* cancelled = openDialogOf<QFontDialog>(w);
    QVERIFY(cancelled);
    QCOMPARE(cancelled->currentFont().pointSize(), form_ChatWidget::installedFont(before).pointSize());
    cancelled->setCurrentFont(QFont("DejaVu Serif", 20));
    cancelled->reject();
    QCOMPARE(f.bob->getTextFont(), before);

    QTest::mouseClick(w->findChild<QToolButton*>("txtFont"), Qt::LeftButton);
    auto* dialog = openDialogOf<QFontDialog>(w);
    QVERIFY(dialog);
    const QFont chosen("DejaVu Serif", 20);
    dialog->setCurrentFont(chosen);
    dialog->accept();
    QCOMPARE(f.bob->getTextFont().pointSize(), 20);
    QCOMPARE(editorOf(w)->currentFont().pointSize(), 20);

    w->close();
    form_ChatWidget* next = f.open();
    QCOMPARE(editorOf(next)->currentFont().pointSize(), 20);
}

// A font that is not installed would come out as whatever fontconfig likes best: the window
// takes the system's font instead, and keeps one that is installed.
void tst_ChatWindow::missingFontGivesTheSystemFont_data()
{
    QTest::addColumn<QFont>("font");
    QTest::addColumn<bool>("installed");
    QTest::newRow("the default, Comic Sans MS") << cUser(nullptr, "x", "y", 0).getTextFont()
                                                << QFontDatabase::hasFamily(QStringLiteral("Comic Sans MS"));
    QTest::newRow("not installed") << QFont(QStringLiteral("No Such Family Here"), 13) << false;
    QTest::newRow("installed") << QFont(QStringLiteral("DejaVu Serif"), 17) << true;
}

void tst_ChatWindow::missingFontGivesTheSystemFont()
{
    QFETCH(QFont, font);
    QFETCH(bool, installed);
    ChatWindowFixture f;
    f.bob->setTextFont(font);
    form_ChatWidget* w = f.open();
    const QFont expected = installed ? font : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QTest::keyClicks(editorOf(w), "ab");
    QTextCursor c(editorOf(w)->document());
    c.setPosition(1);
    QCOMPARE(QFontInfo(c.charFormat().font()).family(), QFontInfo(expected).family());
    QCOMPARE(c.charFormat().font().pointSize(), expected.pointSize());
    QCOMPARE(f.bob->getTextFont(), font); // the contact's choice stays for when it is there

    // The font dialog starts from what the editor uses.
    QTest::mouseClick(w->findChild<QToolButton*>("txtFont"), Qt::LeftButton);
    auto* dialog = openDialogOf<QFontDialog>(w);
    QVERIFY(dialog);
    QCOMPARE(QFontInfo(dialog->currentFont()).family(), QFontInfo(expected).family());
    dialog->reject();
}

// The dialog's font replaces the old one: nothing of the old style (italic or bold, from the
// old font or from the buttons) stays behind, in the editor or in the next message's first
// letter, and the buttons show the new font's style.
void tst_ChatWindow::chosenFontIsTakenAsAWhole_data()
{
    QTest::addColumn<QFont>("old");
    QTest::addColumn<QString>("buttons"); // clicked before the font is chosen
    QTest::addColumn<QFont>("chosen");
    QFont italic(QStringLiteral("DejaVu Sans"), 12);
    italic.setItalic(true);
    QFont bold(QStringLiteral("DejaVu Sans"), 12);
    bold.setWeight(QFont::Bold);
    const QFont upright(QStringLiteral("DejaVu Sans"), 12);
    QFont serif(QStringLiteral("DejaVu Serif"), 14);
    serif.setStyleName(QStringLiteral("Book"));
    QFont serifItalic(QStringLiteral("DejaVu Serif"), 14);
    serifItalic.setStyleName(QStringLiteral("Italic"));
    QTest::newRow("italic font to upright") << italic << "" << serif;
    QTest::newRow("bold font to normal") << bold << "" << serif;
    QTest::newRow("italic button, then an upright font") << upright << "txtItalic" << serif;
    QTest::newRow("bold button, then a normal font") << upright << "txtBold" << serif;
    QTest::newRow("upright to italic") << upright << "" << serifItalic;
}

void tst_ChatWindow::chosenFontIsTakenAsAWhole()
{
    QFETCH(QFont, old);
    QFETCH(QString, buttons);
    QFETCH(QFont, chosen);
    ChatWindowFixture f;
    f.bob->setTextFont(old);
    form_ChatWidget* w = f.open();
    if (!buttons.isEmpty())
        QTest::mouseClick(w->findChild<QToolButton*>(buttons), Qt::LeftButton);
    QTest::mouseClick(w->findChild<QToolButton*>("txtFont"), Qt::LeftButton);
    auto* dialog = openDialogOf<QFontDialog>(w);
    QVERIFY(dialog);
    dialog->setCurrentFont(chosen);
    const QFontInfo shown(dialog->currentFont());
    QCOMPARE(shown.styleName(), chosen.styleName());
    dialog->accept();

    const QFontInfo kept(f.bob->getTextFont());
    QCOMPARE(kept.family(), shown.family());
    QCOMPARE(kept.italic(), shown.italic());
    QCOMPARE(kept.weight(), shown.weight());
    QCOMPARE(w->findChild<QToolButton*>("txtItalic")->isChecked(), shown.italic());
    QCOMPARE(w->findChild<QToolButton*>("txtBold")->isChecked(), shown.weight() >= QFont::Bold);
    QTest::keyClicks(editorOf(w), "ab");
    for (int position : {1, 2}) {
        QTextCursor c(editorOf(w)->document());
        c.setPosition(position);
        const QFontInfo typed(c.charFormat().font());
        QCOMPARE(typed.family(), shown.family());
        QCOMPARE(typed.italic(), shown.italic());
        QCOMPARE(typed.weight(), shown.weight());
    }
}

void tst_ChatWindow::boldChangesOnlyTheEditor()
{
    ChatWindowFixture f;
    const QFont before = f.bob->getTextFont();
    form_ChatWidget* w = f.open();
    QTest::mouseClick(w->findChild<QToolButton*>("txtBold"), Qt::LeftButton);
    QCOMPARE(editorOf(w)->currentFont().weight(), QFont::Bold);
    QTest::mouseClick(w->findChild<QToolButton*>("txtBold"), Qt::LeftButton);
    QCOMPARE(editorOf(w)->currentFont().weight(), QFont::Normal);
    QTest::mouseClick(w->findChild<QToolButton*>("txtUnder"), Qt::LeftButton);
    QVERIFY(editorOf(w)->fontUnderline());
    QCOMPARE(f.bob->getTextFont(), before);
}

// What a notifier shows: the contact and the first line of the message as plain text, once
// per burst, and only while the window is not the one the user is in.
void tst_ChatWindow::messageWhileInactiveIsAnnounced()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QTRY_VERIFY(elsewhere.isActiveWindow());
    QVERIFY(!w->isActiveWindow());
    QSignalSpy announced(w, &form_ChatWidget::messageArrivedWhileInactive);

    f.receive(MainWindowFixture::packet("0003<p><br></p><p><b>hello</b> <img src=\"file:///x\">there &amp; you</p><p>second line</p>"));
    QTRY_COMPARE(announced.size(), 1);
    QCOMPARE(announced.at(0).at(0).value<cUser*>(), f.bob);
    QCOMPARE(announced.at(0).at(1).toString(), QString("hello there & you"));

    // A burst in one read: one announcement, of the newest; a long line is cut.
    QByteArray burst;
    for (int i = 0; i < 5; ++i)
        burst += MainWindowFixture::packet("0003message " + QByteArray::number(i));
    burst += MainWindowFixture::packet("0003" + QByteArray(500, 'z'));
    f.receive(burst);
    QTRY_COMPARE(announced.size(), 2);
    QCOMPARE(announced.at(1).at(1).toString().size(), form_ChatWidget::MaxAnnouncedLength);
    QVERIFY(announced.at(1).at(1).toString().startsWith("zzz"));

    // A notice of the core is no message.
    emit f.bridge->StreamClosedRecived(SAM_Message_Types::OK, -5, QString());
    QTest::qWait(20);
    QCOMPARE(announced.size(), 2);

    // In the window the user is in, nothing is announced.
    MainWindowFixture::settle();
    emit f.bridge->StreamConnectedRecived(f.bob->getI2PDestination(), -7);
    emit f.bridge->StreamDataRecived(-7, QString(), QByteArray("CHATSYSTEM\t0.2\n"));
    w->activateWindow();
    QTRY_VERIFY(w->isActiveWindow());
    emit f.bridge->StreamDataRecived(-7, QString(), MainWindowFixture::packet("0003seen at once"));
    QTest::qWait(20);
    QCOMPARE(announced.size(), 2);
}

void tst_ChatWindow::droppedFilesGoToTheContact_data()
{
    QTest::addColumn<QString>("target"); // the widget the drop lands on
    QTest::addColumn<QStringList>("dropped"); // names in the test folder; "dir/" is a folder
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("notice");
    QTest::newRow("a file on the input box") << "message" << QStringList{"photo.jpg"} << 1 << QString();
    QTest::newRow("a file on the history") << "chat" << QStringList{"photo.jpg"} << 1 << QString();
    QTest::newRow("two files") << "message" << QStringList{"photo.jpg", "notes.txt"} << 2 << QString();
    QTest::newRow("a folder is refused") << "message" << QStringList{"holiday/"} << 0
                                         << "Folders cannot be sent, only files: holiday.";
    QTest::newRow("a file and a folder") << "chat" << QStringList{"holiday/", "notes.txt"} << 1
                                         << "Folders cannot be sent, only files: holiday.";
    QTest::newRow("a file that is gone") << "message" << QStringList{"gone.bin"} << 0 << "Cannot read gone.bin.";
}

// Opened from the main window, as users open it: what is dropped goes to the core as a file
// offer to this contact.
void tst_ChatWindow::droppedFilesGoToTheContact()
{
    QFETCH(QString, target);
    QFETCH(QStringList, dropped);
    QFETCH(int, sent);
    QFETCH(QString, notice);
    ChatWindowFixture f;
    f.dir.writeFile("photo.jpg", "jpeg");
    f.dir.writeFile("notes.txt", "text");
    QVERIFY(QDir(f.dir.path()).mkpath("holiday"));
    f.list()->setCurrentRow(f.rowOf(f.bob->getI2PDestination()));
    f.window->openChatDialog();
    form_ChatWidget* w = openWindows<form_ChatWidget>().value(0);
    QVERIFY(w);
    QSignalSpy offers(w, &form_ChatWidget::sendFile);
    f.bridge->clear();

    QList<QUrl> urls;
    for (const QString& name : dropped)
        urls.append(QUrl::fromLocalFile(f.dir.file(name.endsWith('/') ? name.chopped(1) : name)));
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    auto* area = w->findChild<QAbstractScrollArea*>(target);
    QVERIFY(area);
    const QPoint at = area->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area->viewport(), &drop);
    QVERIFY(drop.isAccepted());

    QCOMPARE(offers.size(), sent);
    for (const QList<QVariant>& offer : std::as_const(offers))
        QCOMPARE(offer.at(1).toString(), f.bob->getI2PDestination());
    QCOMPARE(f.core()->isFileTransferActive(), sent > 0);
    QCOMPARE(int(std::count_if(f.bridge->commands.cbegin(), f.bridge->commands.cend(),
                               [](const QByteArray& c) { return c.startsWith("STREAM CONNECT"); })),
             sent);
    QVERIFY(editorOf(w)->toPlainText().isEmpty()); // no file name typed into the box
    auto* line = w->findChild<QLabel*>("sendNotice");
    QCOMPARE(line->isVisible(), !notice.isEmpty());
    if (!notice.isEmpty())
        QCOMPARE(line->text(), notice);
    QVERIFY(f.ui.boxes.isEmpty());
    delete mime;
}

void tst_ChatWindow::droppedTextStillGoesIntoTheBox()
{
    ChatWindowFixture f;
    form_ChatWidget* w = f.open();
    QSignalSpy offers(w, &form_ChatWidget::sendFile);
    QMimeData mime;
    mime.setText("dragged words");
    mime.setUrls({QUrl("https://example.org/")}); // a link dragged from a browser is text too
    QWidget* box = editorOf(w)->viewport();
    const QPoint at = box->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(box, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(box, &drop);
    QVERIFY(editorOf(w)->toPlainText().contains("dragged words"));
    QCOMPARE(offers.size(), 0);
}

// The dialog is the window's, and the chat goes on while it is open.
void tst_ChatWindow::fileChoiceOpensOverTheWindow()
{
    ChatWindowFixture f;
    f.dir.writeFile("photo.jpg", "jpeg");
    form_ChatWidget* w = f.open();
    QSignalSpy offers(w, &form_ChatWidget::sendFile);
    QTest::mouseClick(w->findChild<QToolButton*>("sendFileButton"), Qt::LeftButton);
    auto* dialog = openDialogOf<QFileDialog>(w);
    QVERIFY(dialog);
    QCOMPARE(dialog->parentWidget(), w);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->windowTitle(), QString("Send files to Bob"));

    f.receive(MainWindowFixture::packet("0003meanwhile"));
    QTRY_VERIFY(viewOf(w)->toPlainText().contains("meanwhile"));
    QVERIFY(dialog->isVisible());
    QCOMPARE(offers.size(), 0);

    dialog->setDirectory(f.dir.path());
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(name);
    name->setText("photo.jpg");
    QTRY_COMPARE(dialog->selectedFiles(), QStringList{f.dir.file("photo.jpg")});
    QMetaObject::invokeMethod(dialog, "accept");
    QTRY_COMPARE(offers.size(), 1);
    QCOMPARE(offers.at(0).at(0).toString(), f.dir.file("photo.jpg"));
    QCOMPARE(offers.at(0).at(1).toString(), f.bob->getI2PDestination());
}

void tst_ChatWindow::closingReleasesTheContact()
{
    ChatWindowFixture f;
    QPointer<form_ChatWidget> w = f.open();
    QVERIFY(f.bob->getHaveAllreadyOneChatWindow());
    w->close();
    QVERIFY(!f.bob->getHaveAllreadyOneChatWindow());

    // A new window opened before the old one is deleted keeps the flag.
    QPointer<form_ChatWidget> next = f.open();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!w);
    QVERIFY(f.bob->getHaveAllreadyOneChatWindow());
    f.bob->IncomingNewChatMessage("still works");
    QTRY_VERIFY(viewOf(next)->toPlainText().contains("still works"));
}

void tst_ChatWindow::windowClosesWhenItsContactIsDestroyed()
{
    auto* contact = new cUser(nullptr, "ghost", testDestination(5), 0);
    QPointer<form_ChatWidget> w = new form_ChatWidget(contact);
    w->show();
    delete contact;
    QVERIFY(!w || !w->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!w);
}

// The link in a note, as a click on it would deliver it.
QUrl noteLink(ChatView* view, int entry)
{
    QTextCursor at(view->document());
    const int start = view->document()->find(view->entryNote(entry)).selectionStart();
    at.setPosition(start + 1);
    return QUrl(at.charFormat().anchorHref());
}

// Queued, sent, delivered and not confirmed, each drawn beside its line, the line itself as
// the history has it; "not confirmed" sends again on a click, and only our own notes do.
void tst_ChatWindow::messageStatesAreShownBesideTheHistory()
{
    ChatWindowFixture f;
    f.announceReceipts();
    form_ChatWidget* w = f.open();
    ChatView* view = viewOf(w);

    f.bob->sendChatMessage(QStringLiteral("first"));
    const qint64 line = f.bob->getHistoryEnd() - 1;
    QTRY_COMPARE(view->entryNote(line), QStringLiteral("\u2713 "));
    QVERIFY(view->toPlainText().contains(QStringLiteral("\u2713 Me(")));
    QVERIFY(f.sentToBob().contains("01011"));

    emit f.bridge->StreamDataRecived(-5, QString(), f.packet("01021"));
    QCOMPARE(view->entryNote(line), QStringLiteral("\u2713\u2713 "));
    QCOMPARE(f.bob->getChatHistory().at(line).left(3), QStringLiteral("Me("));

    // A second message whose stream dies before its receipt.
    f.bob->sendChatMessage(QStringLiteral("second"));
    const qint64 second = f.bob->getHistoryEnd() - 1;
    QTRY_VERIFY(showsAll(w));
    emit f.bridge->StreamClosedRecived(SAM_Message_Types::OK, -5, QString());
    QTRY_COMPARE(f.bob->getMessageState(second), MessageState::NotConfirmed);
    QVERIFY(view->entryNote(second).contains(QStringLiteral("not confirmed")));

    // A peer's own link that looks like ours does nothing.
    emit view->anchorClicked(QUrl(QStringLiteral("palaverkit-note:note?action=resend:%1&key=guess").arg(second)));
    QCOMPARE(f.bob->getMessageState(second), MessageState::NotConfirmed);
    // Ours sends it again: bob is offline now, so it waits in the queue.
    const QUrl ours = noteLink(view, second);
    QCOMPARE(ours.scheme(), QStringLiteral("palaverkit-note"));
    emit view->anchorClicked(ours);
    QCOMPARE(f.bob->getMessageState(second), MessageState::Queued);
    QVERIFY(view->entryNote(second).contains(QStringLiteral("queued")));
    // The earlier line kept its note through all of it.
    QCOMPARE(view->entryNote(line), QStringLiteral("\u2713\u2713 "));
}

// With a short history, a flood of the peer drops my older lines: the notes stay with the
// messages they belong to, and a late receipt for a dropped line changes nothing.
void tst_ChatWindow::notesFollowTheirMessagesWhenOlderLinesAreDropped()
{
    ChatWindowFixture f;
    f.bob->setHistoryLimits(50, 0);
    f.announceReceipts();
    form_ChatWidget* w = f.open();
    ChatView* view = viewOf(w);

    typeAndSend(w, QStringLiteral("early"));      // number 1
    const qint64 early = f.bob->getHistoryEnd() - 1;
    typeAndSend(w, QStringLiteral("acknowledged")); // number 2
    const qint64 acknowledged = early + 1;
    f.receive(f.packet("01022"));
    QCOMPARE(view->entryNote(acknowledged), QStringLiteral("\u2713\u2713 "));

    QByteArray flood;
    for (int i = 0; i < 120; ++i)
        flood += f.packet("0003flood " + QByteArray::number(i));
    f.receive(flood);
    QTRY_VERIFY(showsAll(w));
    QCOMPARE(f.bob->getChatHistory().size(), 50);
    QVERIFY(f.bob->getFirstHistoryLine() > acknowledged);
    QCOMPARE(view->droppedNote(), QStringLiteral("Older messages were dropped (%1 lines)").arg(view->firstLine()));
    QVERIFY(view->entryCount() <= 50 + 16);
    QCOMPARE(f.bob->getReceipts().trackedLines(), 0);

    f.receive(f.packet("01021")); // for "early", long gone
    typeAndSend(w, QStringLiteral("late")); // number 3
    const qint64 late = f.bob->getHistoryEnd() - 1;
    QCOMPARE(view->entryNote(late), QStringLiteral("\u2713 "));
    f.receive(f.packet("01023"));
    QCOMPARE(view->entryNote(late), QStringLiteral("\u2713\u2713 "));
    QString lateText;
    for (const QTextBlock& b : blocksOf(view, late))
        lateText += b.text();
    QVERIFY2(lateText.contains(QStringLiteral("): late")) || lateText.endsWith(QStringLiteral("late")), qPrintable(lateText));
    QCOMPARE(f.bob->getMessageState(early), MessageState::None);
    QCOMPARE(f.bob->getReceipts().trackedLines(), 1);
}

QTEST_MAIN(tst_ChatWindow)
#include "tst_chatwindow.moc"
