#include "GuiFixture.h"
#include <QUrl>
#include "protocol/cReceiptTracker.h"

#include "gui/ChatEventEater.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"

#include <QColorDialog>
#include <QFontDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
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
};

QTextEdit* editorOf(QWidget* w)
{
    return w->findChild<QTextEdit*>("message");
}

ChatView* viewOf(QWidget* w)
{
    return w->findChild<ChatView*>("chat");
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

} // namespace

Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

class tst_ChatWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }

    void windowIsBuiltFromItsForm();
    void keyRule_data();
    void keyRule();
    void otherEventsPassThrough();
    void returnInAnEmptyEditorSendsNothing();
    void sendingClearsTheEditorAndKeepsColourAndFontForTheNextMessage();
    void buttonsSwitchedOnBeforeTypingStillCount();
    void messageToAnUnreachableContactIsQueued();

    void titleRule_data();
    void titleRule();
    void titleFollowsTheContact();

    void openingClearsTheUnreadFlag();
    void newEntriesAreAppended();
    void historyThatChangedOtherwiseIsRenderedAgain();

    void chosenColourIsKeptForTheNextWindow();
    void cancelledColourKeepsThePreviousOne();
    void chosenFontIsKeptForTheNextWindow();
    void boldChangesOnlyTheEditor();

    void closingReleasesTheContact();
    void windowClosesWhenItsContactIsDestroyed();
    void messageStatesAreShownBesideTheHistory();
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

void tst_ChatWindow::historyThatChangedOtherwiseIsRenderedAgain()
{
    ChatView view;
    QStringList entries{"a<br>", "b<br>", "c<br>"};
    view.showEntries(entries);
    entries[1] = "B<br>";
    entries.append("d<br>");
    view.showEntries(entries);
    ChatView fresh;
    fresh.showEntries(entries);
    QCOMPARE(view.toPlainText(), fresh.toPlainText());
    QCOMPARE(view.entryCount(), 4);

    entries.removeFirst();
    view.showEntries(entries);
    QCOMPARE(view.toPlainText(), QString("B\nc\nd\n"));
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
    QCOMPARE(cancelled->currentFont().pointSize(), before.pointSize());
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
    QVERIFY(viewOf(next)->toPlainText().contains("still works"));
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
    // bob's client announces receipts in answer to the probe.
    emit f.bridge->StreamDataRecived(-5, QString(), f.packet("0100" + QByteArray("1 receipts utf8names")));
    form_ChatWidget* w = f.open();
    ChatView* view = viewOf(w);

    f.bob->sendChatMessage(QStringLiteral("first"));
    const int line = view->entryCount() - 1;
    QCOMPARE(view->entryNote(line), QStringLiteral("\u2713 "));
    QVERIFY(view->toPlainText().contains(QStringLiteral("\u2713 Me(")));
    QVERIFY(f.sentToBob().contains("01011"));

    emit f.bridge->StreamDataRecived(-5, QString(), f.packet("01021"));
    QCOMPARE(view->entryNote(line), QStringLiteral("\u2713\u2713 "));
    QCOMPARE(f.bob->getChatHistory().at(line).left(3), QStringLiteral("Me("));

    // A second message whose stream dies before its receipt.
    f.bob->sendChatMessage(QStringLiteral("second"));
    const int second = view->entryCount() - 1;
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

QTEST_MAIN(tst_ChatWindow)
#include "tst_chatwindow.moc"
