// The stored history in the windows, as a user meets it: the chat window's search over the
// contact's stored messages (plain text, newest first, markup not searched), its "Delete
// history…" that asks first and takes only what is stored, and the main window's delete of a
// contact, which asks then whether its stored history goes too.

#include "GuiFixture.h"

#include "core/cHistoryRecorder.h"
#include "core/cHistorySession.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "history/cHistoryStore.h"

#include <QAbstractTextDocumentLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

namespace {

template <typename T>
T* child(QWidget* parent, const char* name)
{
    T* found = parent->findChild<T*>(QLatin1String(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// A main window with bob as a contact and the history unlocked; with onWindow, the window
// records into it too (else a test's own recorder does, and only that one).
struct HistoryWindow
{
    MainWindowFixture f;
    cHistorySession session{f.dir.path(), f.ui, cHistoryStore::KeyCost::cheap()};
    cUser* bob = nullptr;

    explicit HistoryWindow(bool onWindow = false)
    {
        if (session.unlock(QStringLiteral("passphrase")) != cHistorySession::Unlock::Unlocked)
            qFatal("the history does not open");
        if (onWindow)
            f.window->setHistory(&session);
        f.goOnline();
        bob = f.addContact(1, QStringLiteral("bob"));
    }
    ~HistoryWindow() { f.window->setHistory(nullptr); }

    cHistoryStore& store() { return *session.store(); }
    void store(cHistoryStore::Direction direction, const QString& text)
    {
        QVERIFY(store().appendMessage(testDestination(1), direction, QDateTime::currentDateTimeUtc(), text, 0,
                                      QByteArray()) > 0);
    }
};

QStringList itemTexts(QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

} // namespace

class tst_ChatHistory : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { closeEverything(); }
    void searchListsStoredMessages_data();
    void searchListsStoredMessages();
    void noBarWithoutHistory();
    void deleteHistoryAsksFirst_data();
    void deleteHistoryAsksFirst();
    void deletingAContactAsksAboutItsHistory_data();
    void deletingAContactAsksAboutItsHistory();
    void switchedOnAndDeletedDuringTheRun();
    void scrollingUpPutsAPageOnTop();
};

void tst_ChatHistory::searchListsStoredMessages_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<QStringList>("found"); // the ends of the result lines, newest first
    QTest::newRow("two of them") << "apple" << QStringList{"Me: an apple pie", "bob: apples here"};
    QTest::newRow("any case") << "APPLE" << QStringList{"Me: an apple pie", "bob: apples here"};
    QTest::newRow("text inside markup") << "bold" << QStringList{"bob: really bold"};
    QTest::newRow("markup itself is not text") << "<b>" << QStringList{};
    QTest::newRow("nothing") << "pear" << QStringList{};
}

void tst_ChatHistory::searchListsStoredMessages()
{
    QFETCH(QString, needle);
    QFETCH(QStringList, found);
    HistoryWindow h;
    h.store(cHistoryStore::Direction::Incoming, QStringLiteral("apples here"));
    h.store(cHistoryStore::Direction::Incoming, QStringLiteral("really <b>bold</b>"));
    h.store(cHistoryStore::Direction::Outgoing, QStringLiteral("an apple pie"));
    cHistoryRecorder recorder(*h.f.core(), h.session, h.f.ui);
    form_ChatWidget window(h.bob);
    window.setStoredHistory(&recorder);
    window.show();

    auto* results = child<QListWidget>(&window, "historySearchResults");
    QVERIFY(!results->isVisible());
    auto* field = child<QLineEdit>(&window, "historySearchField");
    field->setText(needle);
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(results->isVisible());
    const QStringList shown = itemTexts(results);
    if (found.isEmpty()) {
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().startsWith(QLatin1String("No stored message contains")), qPrintable(shown.first()));
        QCOMPARE(results->item(0)->flags(), Qt::NoItemFlags);
    } else {
        QCOMPARE(shown.size(), found.size());
        for (int i = 0; i < found.size(); ++i)
            QVERIFY2(shown.at(i).endsWith(found.at(i)), qPrintable(shown.at(i)));
    }
    // Emptied, the field hides the list again.
    field->clear();
    QVERIFY(!results->isVisible());
}

void tst_ChatHistory::noBarWithoutHistory()
{
    MainWindowFixture f;
    cUser* bob = f.addContact(1);
    form_ChatWidget window(bob);
    window.setStoredHistory(nullptr);
    window.show();
    QVERIFY(!window.findChild<QLineEdit*>(QStringLiteral("historySearchField")));
    QVERIFY(!window.findChild<QToolButton*>(QStringLiteral("deleteHistoryButton")));
}

void tst_ChatHistory::deleteHistoryAsksFirst_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
}

void tst_ChatHistory::deleteHistoryAsksFirst()
{
    QFETCH(int, answer);
    QFETCH(bool, deleted);
    HistoryWindow h;
    h.store(cHistoryStore::Direction::Incoming, QStringLiteral("stored before"));
    h.store(cHistoryStore::Direction::Outgoing, QStringLiteral("stored reply"));
    cHistoryRecorder recorder(*h.f.core(), h.session, h.f.ui);
    // Made after the recorder, it is not sent again here: it only lies in the stored queue.
    h.store().enqueue(testDestination(1), QStringLiteral("waiting"), QByteArray(32, 'a'));
    form_ChatWidget window(h.bob);
    window.setStoredHistory(&recorder);
    window.show();
    ChatView* view = window.findChild<ChatView*>(QStringLiteral("chat"));
    const int before = view->entryCount(); // the stored two and this run's notices
    h.bob->IncomingNewChatMessage(QStringLiteral("this run"));
    QTRY_COMPARE(view->entryCount(), before + 1);
    QCOMPARE(window.storedLineCount(), 2);

    child<QToolButton>(&window, "deleteHistoryButton")->click();
    QMessageBox* question = window.deleteHistoryQuestion();
    QVERIFY(question);
    QVERIFY(question->isVisible());
    QCOMPARE(question->text(), QStringLiteral("Delete the stored history of bob on this computer? This cannot be undone."));
    QCOMPARE(question->defaultButton(), question->button(QMessageBox::No));
    // Nothing goes while the question is open.
    QTest::qWait(20);
    QCOMPARE(h.store().messageCount(testDestination(1)), 3);

    question->button(QMessageBox::StandardButton(answer))->click();
    QTRY_VERIFY(!window.deleteHistoryQuestion());
    QCOMPARE(h.store().messageCount(testDestination(1)), deleted ? 0 : 3);
    QCOMPARE(h.store().queued(testDestination(1)).isEmpty(), deleted);
    QCOMPARE(window.storedLineCount(), deleted ? 0 : 2);
    // This run's line stays on screen either way.
    QCOMPARE(view->entryCount(), deleted ? before + 1 - 2 : before + 1);
    QVERIFY(view->toPlainText().contains(QLatin1String("this run")));
    QCOMPARE(view->toPlainText().contains(QLatin1String("stored before")), !deleted);
}

void tst_ChatHistory::deletingAContactAsksAboutItsHistory_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<cUserInterface::Button>("answer");
    QTest::addColumn<bool>("historyGone");
    QTest::newRow("stored, yes") << true << cUserInterface::Yes << true;
    QTest::newRow("stored, no") << true << cUserInterface::No << false;
    QTest::newRow("stored, box closed") << true << cUserInterface::NoButton << false;
    QTest::newRow("nothing stored: no question") << false << cUserInterface::NoButton << true;
}

void tst_ChatHistory::deletingAContactAsksAboutItsHistory()
{
    QFETCH(bool, stored);
    QFETCH(cUserInterface::Button, answer);
    QFETCH(bool, historyGone);
    HistoryWindow h(true);
    // Another contact's history is never touched.
    QVERIFY(h.store().appendMessage(testDestination(2), cHistoryStore::Direction::Incoming,
                                    QDateTime::currentDateTimeUtc(), QStringLiteral("carol's"), 0, QByteArray()) > 0);
    if (stored)
        h.store(cHistoryStore::Direction::Incoming, QStringLiteral("kept or not"));
    h.f.list()->setCurrentRow(h.f.rowOf(testDestination(1)));
    h.f.ui.autoAnswer = false;

    h.f.window->deleteUserClicked();
    h.f.settle();
    QCOMPARE(h.f.ui.openQuestions(), 1);
    QVERIFY(h.f.ui.answer(cUserInterface::Yes));
    h.f.settle();
    QCOMPARE(h.f.core()->getUserList().size(), 0);
    if (stored) {
        QTRY_COMPARE(h.f.ui.openQuestions(), 1);
        const cUserInterface::MessageBox& box = h.f.ui.boxes.last();
        QCOMPARE(box.icon, cUserInterface::Icon::Question);
        QCOMPARE(box.text, QStringLiteral("Delete the stored history of bob as well?"));
        QCOMPARE(box.buttons, cUserInterface::Yes | cUserInterface::No);
        QCOMPARE(box.defaultButton, cUserInterface::No);
        QVERIFY(box.modal);
        QCOMPARE(h.store().messageCount(testDestination(1)), 1); // not before the answer
        QVERIFY(h.f.ui.answer(answer));
        h.f.settle();
    } else {
        QTest::qWait(20);
        QCOMPARE(h.f.ui.openQuestions(), 0);
        QCOMPARE(h.f.ui.boxes.size(), 1);
    }
    QCOMPARE(h.store().messageCount(testDestination(1)), historyGone ? 0 : 1);
    QCOMPARE(h.store().messageCount(testDestination(2)), 1);
}

// The settings may make, close or delete the store while the window runs: the window's
// recorder writes while one is open, from its opening on, and nothing (without a crash) while none is.
void tst_ChatHistory::switchedOnAndDeletedDuringTheRun()
{
    MainWindowFixture f;
    cHistorySession session(f.dir.path(), f.ui, cHistoryStore::KeyCost::cheap());
    f.window->setHistory(&session);
    f.goOnline();
    cUser* bob = f.addContact(1, QStringLiteral("bob"));
    const QString history = QDir(f.dir.path()).filePath(QLatin1String(cHistoryStore::FileName));

    bob->IncomingNewChatMessage(QStringLiteral("before it was on"));
    QVERIFY(!QFile::exists(history));
    QCOMPARE(session.unlock(QStringLiteral("passphrase")), cHistorySession::Unlock::Unlocked);
    bob->IncomingNewChatMessage(QStringLiteral("while on"));
    QCOMPARE(session.store()->messageCount(testDestination(1)), 1);
    QCOMPARE(session.store()->lastMessages(testDestination(1), 5).first().text, QStringLiteral("while on"));

    QVERIFY(session.deleteStored());
    bob->IncomingNewChatMessage(QStringLiteral("after the delete"));
    QVERIFY(!QFile::exists(history));

    // On again: a new, empty store, and the chat window shows nothing of before.
    QCOMPARE(session.unlock(QStringLiteral("other")), cHistorySession::Unlock::Unlocked);
    bob->IncomingNewChatMessage(QStringLiteral("new store"));
    QCOMPARE(session.store()->messageCount(testDestination(1)), 1);
    f.list()->setCurrentRow(f.rowOf(testDestination(1)));
    f.window->openChatDialog();
    QTRY_COMPARE(openWindows<form_ChatWidget>().size(), 1);
    form_ChatWidget* chat = openWindows<form_ChatWidget>().first();
    // Its one stored message is of this run, and shows once, as this run's line.
    QCOMPARE(chat->storedLineCount(), 0);
    QCOMPARE(chat->findChild<ChatView*>(QStringLiteral("chat"))->toPlainText().count(QLatin1String("new store")), 1);
    f.window->setHistory(nullptr);
}

QTEST_MAIN(tst_ChatHistory)
// Scrolling to the top puts the next page of stored messages above the lines shown, which
// keep their blocks and their place on the screen, and the view reads as if drawn at once.
void tst_ChatHistory::scrollingUpPutsAPageOnTop()
{
    HistoryWindow h;
    const int stored = 2 * form_ChatWidget::StoredPageSize + 20;
    for (int i = 0; i < stored; ++i)
        h.store(i % 3 ? cHistoryStore::Direction::Incoming : cHistoryStore::Direction::Outgoing,
                QStringLiteral("stored %1").arg(i));
    cHistoryRecorder recorder(*h.f.core(), h.session, h.f.ui);
    form_ChatWidget window(h.bob);
    window.resize(500, 400);
    window.setStoredHistory(&recorder);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatView* view = window.findChild<ChatView*>(QStringLiteral("chat"));
    QScrollBar* bar = view->verticalScrollBar();
    QCOMPARE(window.storedLineCount(), form_ChatWidget::StoredPageSize);
    QTRY_VERIFY(bar->value() > bar->minimum());
    const qint64 firstBefore = view->firstLine();
    const qint64 end = view->endLine();
    for (qint64 line = firstBefore; line < end; ++line)
        view->entryBlock(line).setUserState(int(line - firstBefore));
    bar->setValue(bar->minimum() + 1);
    QAbstractTextDocumentLayout* layout = view->document()->documentLayout();
    const qreal topBefore = layout->blockBoundingRect(view->entryBlock(firstBefore)).top() - bar->value();

    bar->setValue(bar->minimum());

    QCOMPARE(window.storedLineCount(), 2 * form_ChatWidget::StoredPageSize);
    QCOMPARE(view->firstLine(), firstBefore - form_ChatWidget::StoredPageSize);
    QCOMPARE(view->endLine(), end);
    // The first line shown is split off the document's first block, which keeps the handle.
    QVERIFY(view->entryBlock(firstBefore).text().endsWith(QStringLiteral("stored 70")));
    for (qint64 line = firstBefore + 1; line < end; ++line)
        QCOMPARE(view->entryBlock(line).userState(), int(line - firstBefore));
    // Within the pixel the scroll bar rounds to.
    const qreal moved = layout->blockBoundingRect(view->entryBlock(firstBefore)).top() - bar->value() - topBefore;
    QVERIFY2(qAbs(moved) <= 1, qPrintable(QString::number(moved)));
    QVERIFY(view->entryBlock(view->firstLine()).text().endsWith(QStringLiteral("stored 20")));

    QStringList lines;
    QList<ChatView::Kind> kinds;
    for (qint64 line = view->firstLine(); line < end; ++line) {
        lines << view->entryBlock(line).text();
        kinds << view->entryKind(line);
    }
    QCOMPARE(kinds.at(0), ChatView::Kind::Peer); // "stored 20"
    QCOMPARE(kinds.at(1), ChatView::Kind::Own);
    QCOMPARE(kinds.at(form_ChatWidget::StoredPageSize - 1), ChatView::Kind::Own); // "stored 69"
    ChatView fresh;
    fresh.showEntries(lines, view->firstLine(), [&kinds](qsizetype i) { return kinds.at(i); });
    for (qint64 line = view->firstLine(); line < end; ++line)
        QCOMPARE(view->entryKind(line), fresh.entryKind(line));
    QCOMPARE(view->droppedNote(), fresh.droppedNote());
}

#include "tst_chathistory.moc"
