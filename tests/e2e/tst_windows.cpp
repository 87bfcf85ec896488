/*
 * Drives the chat program's windows end to end: contacts are added and deleted, messages travel
 * both ways and files go from one instance to the other. The helpers look up open menus and
 * question boxes among the live widgets and send either Qt key events or pointer clicks made by
 * xdotool. init() starts the bridge, each test then starts its own instances, and cleanup() closes
 * them. All instances share one process and one event loop, so effects that cross the bridge are
 * awaited with the QTRY macros. The tests that need real pointer events skip themselves without an
 * X server and xdotool.
 */
#include "WindowFixture.h"

#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "gui/ChatView.h"
#include "gui/cMessageBoxUserInterface.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_MainWindow.h"
#include "gui/form_newUserWindow.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QDrag>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QtTest>
#include <memory>

namespace {

// A null window gives an empty text, so a check with contains() fails cleanly. The view is found
// by its object name, which must stay "chat".
QString viewText(form_ChatWidget* chat)
{
    return chat ? chat->findChild<ChatView*>("chat")->toPlainText() : QString();
}

// The key events go straight to the editor widget, so the window need not have the keyboard focus.
// Return is what sends the text: callers then look for it in the chat view.
void typeAndReturn(form_ChatWidget* chat, const QString& text)
{
    auto* editor = chat->findChild<QTextEdit*>("message");
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
}

// A real pointer event, as the X server delivers it: move there, press and release.
bool xclick(const QPoint& global, int button = 1)
{
    // execute() blocks this event loop until xdotool has ended, so the click is handled only
    // afterwards and callers must wait for its effect. A tool that cannot start or fails gives a
    // code other than 0, hence false.
    return QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(global.x()),
                                         QString::number(global.y()), "click", QString::number(button)}) == 0;
}

// Goes by visibility because a window may own several menus; null means that none is open at the
// moment.
QMenu* openMenuOf(const WindowInstance& i)
{
    for (QMenu* m : i.window->findChildren<QMenu*>())
        if (m->isVisible())
            return m;
    return nullptr;
}

// Searches the top-level widgets of the whole process, so it can't tell which instance asked: a
// test should have one question open at a time. The icon check passes over warnings and other
// boxes.
QMessageBox* openQuestion()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->icon() == QMessageBox::Question)
            return box;
    return nullptr;
}

// Right-clicks the contact's row and picks `entry` from the menu, both with real clicks.
bool chooseFromContextMenu(const WindowInstance& i, const QString& destination, const QString& entry)
{
    QListWidgetItem* row = i.rowOf(destination);
    if (!row)
        return false;
    // visualItemRect() is in viewport coordinates, so the viewport has to map it, not the list.
    // The point is worked out right before the click, as a rebuilt list may move the row.
    const QPoint at = i.list()->viewport()->mapToGlobal(i.list()->visualItemRect(row).center());
    if (!xclick(at, 3) || !QTest::qWaitFor([&] { return openMenuOf(i) != nullptr; }, 5000))
        return false;
    QMenu* menu = openMenuOf(i);
    // A click sent before the menu is on screen would land on whatever lies under it.
    if (!QTest::qWaitForWindowExposed(menu))
        return false;
    // True means that the click was delivered, not that the action ran; the caller still waits for
    // the effect. An entry that isn't in the menu gives false.
    for (QAction* a : menu->actions())
        if (a->text() == entry)
            return xclick(menu->mapToGlobal(menu->actionGeometry(a).center()));
    return false;
}

// A window of this process that starts a drag of one file when pressed, as a file manager does.
class FileDragSource : public QWidget
{
public:
    explicit FileDragSource(const QString& path) : path(path)
    {
        setWindowTitle("files");
        resize(120, 120);
    }
    // Stays IgnoreAction until exec() returns, and afterwards if no target took the drop; the test
    // waits for CopyAction here.
    Qt::DropAction result = Qt::IgnoreAction;

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        // The drag object takes ownership of the mime data given to setMimeData().
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        drag->setMimeData(data);
        // exec() runs its own event loop and returns when the drag is over, so `result` is set
        // only after the button was released.
        result = drag->exec(Qt::CopyAction);
    }

private:
    QString path;
};

// False if the box has no such button or the click could not be sent. The box must be exposed
// already, since the point is a place on the screen.
bool clickButton(QMessageBox* box, QMessageBox::StandardButton which)
{
    QAbstractButton* button = box->button(which);
    return button && xclick(button->mapToGlobal(button->rect().center()));
}

} // namespace

// Two instances on the loopback bridge, used only through their windows.
class tst_Windows : public QObject, protected WindowBench
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void addChatQueueAndSendAFile();
    void deleteAsksAndWaitsWhileTheContactComesOnline();
    void deleteOfAContactThatVanishedMeanwhileIsRefused();
    void aFileDraggedOntoAContactIsSent();
};

void tst_Windows::init()
{
    startBridge();
}

// QtTest calls this after a failed test too, so instances of a test that returned early at a check
// are closed as well.
void tst_Windows::cleanup()
{
    closeAll();
}

void tst_Windows::addChatQueueAndSendAFile()
{
    WindowInstance& alice = start("alice");
    WindowInstance& bob = start("bob");
    // The tests below use the destinations as contact addresses, so both must be known before
    // anything else is done.
    for (WindowInstance* i : {&alice, &bob}) {
        QVERIFY(QTest::qWaitForWindowExposed(i->window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(!i->destination().isEmpty(), 5000);
        QTRY_COMPARE(i->selector()->currentText(), QString("Online"));
    }

    // Alice adds Bob through the dialog, pasting his address with a line break after it.
    alice.toolBarAction("add User")->trigger();
    QTRY_VERIFY(alice.window->isVisible());
    // The dialog is its own top-level window and is picked by type and visibility.
    form_newUserWindow* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<form_newUserWindow*>(w); d && d->isVisible())
            dialog = d;
    QVERIFY(dialog);
    QTest::keyClicks(dialog->findChild<QLineEdit*>("lineEdit"), "Bob");
    QTest::keyClicks(dialog->findChild<QTextEdit*>("textEdit"), bob.destination());
    // Return puts a line break after the address in this multi-line field; the lookup below must
    // still find the contact under the plain address.
    QTest::keyClick(dialog->findChild<QTextEdit*>("textEdit"), Qt::Key_Return);
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    cUser* bobAtAlice = alice.core()->getUserByI2PDestination(bob.destination());
    QVERIFY(bobAtAlice);
    QTRY_VERIFY(alice.rowOf(bob.destination()));
    QCOMPARE(alice.rowOf(bob.destination())->text(), QString("Bob"));

    alice.core()->getUserConnectThread()->update(); // the reconnect timer's next tick
    QTRY_VERIFY_WITH_TIMEOUT(reachable(bobAtAlice), 5000);
    // Bob added nobody: his core made this contact by itself when Alice's stream arrived, which is
    // why his chat names her "Unknown(" further down.
    cUser* aliceAtBob = bob.core()->getUserByI2PDestination(alice.destination());
    QVERIFY(aliceAtBob);
    QTRY_VERIFY_WITH_TIMEOUT(reachable(aliceAtBob), 5000);
    QTRY_VERIFY(bob.rowOf(alice.destination()));

    // A double click opens the chat; typed text and Return reach Bob's chat view.
    alice.doubleClick(alice.rowOf(bob.destination()));
    form_ChatWidget* aliceChat = chatWindowFor(bobAtAlice);
    QVERIFY(aliceChat);
    typeAndReturn(aliceChat, "hello bob");
    QTRY_VERIFY(viewText(aliceChat).contains("hello bob"));
    // The unread flag shows that the message has arrived, so Bob's view can be checked below
    // without waiting once he opens the chat.
    QTRY_VERIFY_WITH_TIMEOUT(aliceAtBob->getHaveNewUnreadMessages(), 5000);
    bob.doubleClick(bob.rowOf(alice.destination()));
    form_ChatWidget* bobChat = chatWindowFor(aliceAtBob);
    QVERIFY(bobChat);
    QVERIFY(viewText(bobChat).contains("Unknown("));
    QVERIFY(viewText(bobChat).contains("hello bob"));

    // Bob goes offline through his selector; what Alice writes meanwhile waits for him.
    bob.choose("Offline");
    // Bob's own status changes within choose(), while Alice learns of it over the connection and
    // has to be waited for.
    QCOMPARE(bob.core()->getOnlineStatus(), USEROFFLINE);
    // Alice must know that Bob is offline before she types, or the message might go out at once
    // instead of being queued.
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getOnlineState(), USEROFFLINE, 5000);
    typeAndReturn(aliceChat, "while you were away");
    QVERIFY(viewText(aliceChat).contains("Sending the Message when the user come online"));
    QTRY_COMPARE_WITH_TIMEOUT(bobAtAlice->getConnectionStatus(), OFFLINE, 5000);

    bob.choose("TryToConnect");
    QTRY_COMPARE_WITH_TIMEOUT(bob.selector()->currentText(), QString("Online"), 5000);
    // Runs the reconnect round now instead of waiting for the timer; the queued message goes out
    // once the connection stands.
    alice.core()->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(viewText(bobChat).contains("while you were away"), 5000);
    QTRY_VERIFY(viewText(aliceChat).contains("All unsended Messages were sended"));
    QTRY_VERIFY_WITH_TIMEOUT(reachable(bobAtAlice), 5000);

    // "SendFile" from the context menu; Bob accepts and the file arrives byte for byte.
    QByteArray payload(300 * 1024, Qt::Uninitialized);
    // Gives varied bytes: i = 1 makes 7919 >> 3 = 989, cut to the byte 0xDD. The product reaches
    // 2,432,708,881 at the last index, which fits quint32 but would overflow a signed int.
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char((quint32(i) * 7919u) >> 3);
    alice.dir.writeFile("photo.bin", payload);
    const QString saved = bob.dir.file("received.bin");
    // Both answers are queued before the offer is made, so they are there when Bob's side asks.
    bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
    bob.ui.saveAnswers.enqueue(saved);

    // Rows are looked up anew each time, since a list rebuild replaces the items and would leave a
    // kept pointer dangling.
    QTRY_VERIFY(alice.rowOf(bob.destination()));
    alice.list()->setCurrentItem(alice.rowOf(bob.destination()));
    // The signal is emitted by hand instead of by a right click, so this test needs no X server.
    // The menu must open without blocking, because the search for it starts as soon as emit
    // returns.
    emit alice.list()->customContextMenuRequested(alice.list()->visualItemRect(alice.list()->currentItem()).center());
    QMenu* menu = nullptr;
    for (QMenu* m : alice.window->findChildren<QMenu*>())
        if (m->isVisible())
            menu = m;
    QVERIFY(menu);
    QAction* sendFile = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "SendFile")
            sendFile = a;
    QVERIFY(sendFile);
    sendFile->trigger();
    auto* fileDialog = alice.window->findChild<QFileDialog*>();
    QVERIFY(fileDialog);
    fileDialog->selectFile(alice.dir.file("photo.bin"));
    // accept() is protected in QFileDialog, so it is called by name through the meta object.
    QMetaObject::invokeMethod(fileDialog, "accept");

    QTRY_COMPARE_WITH_TIMEOUT(bob.ui.saveRequests.size(), 1, 10000);
    // The save request only shows that Bob chose a file; both ends must be finished before the
    // content is compared.
    QTRY_VERIFY_WITH_TIMEOUT(!bob.core()->isFileTransferActive() && !alice.core()->isFileTransferActive(), 20000);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), payload);
}

void tst_Windows::deleteAsksAndWaitsWhileTheContactComesOnline()
{
    if (QGuiApplication::platformName() != "xcb" || QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("needs an X server and xdotool");
    // The tests that pass true here are those that look for a real QMessageBox on the screen.
    WindowInstance& alice = start("alice", true);
    WindowInstance& bob = start("bob");
    for (WindowInstance* i : {&alice, &bob})
        QTRY_VERIFY_WITH_TIMEOUT(!i->destination().isEmpty(), 5000);
    // Aaron's made-up address has 4 + 508 + 4 = 516 characters and begins like Bob's. He is there
    // to show that the right contact is deleted and the other one stays.
    alice.core()->addNewUser("Aaron", bob.destination().left(4) + QString(512 - 4, 'B') + "AAAA");
    alice.core()->addNewUser("Bob", bob.destination());
    QTRY_VERIFY(alice.rowOf(bob.destination()));
    cUser* bobAtAlice = alice.core()->getUserByI2PDestination(bob.destination());
    QCOMPARE(bobAtAlice->getConnectionStatus(), OFFLINE);
    // xdotool clicks at a place on the screen, so Alice's window must lie above Bob's.
    alice.window->raise();
    alice.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(alice.window.get()));

    QVERIFY(chooseFromContextMenu(alice, bob.destination(), "Delete"));
    QTRY_VERIFY_WITH_TIMEOUT(openQuestion(), 5000);
    QMessageBox* box = openQuestion();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QCOMPARE(box->text(), "Delete the contact Bob (" + bob.destination().left(8) + "…)?");
    // With No as the default, a stray Return deletes nothing.
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    // Over the window that asked, not somewhere on the screen.
    QCOMPARE(box->windowHandle()->transientParent(), alice.window->windowHandle());
    QVERIFY(alice.window->frameGeometry().intersects(box->frameGeometry()));

    // While the box waits, Bob is reached and the list is rebuilt under it.
    alice.core()->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(reachable(bobAtAlice), 5000);
    // The row is back after the rebuild, yet the box must still be open and both contacts must
    // still exist until it is answered.
    QTRY_VERIFY(alice.rowOf(bob.destination()));
    QVERIFY(box->isVisible());
    QCOMPARE(alice.core()->getUserList().size(), 2);

    QVERIFY(clickButton(box, QMessageBox::Yes));
    // The answer still applies to Bob although his row was rebuilt and his state changed since the
    // question was asked.
    QTRY_COMPARE(alice.core()->getUserByI2PDestination(bob.destination()), nullptr);
    QCOMPARE(alice.core()->getUserList().size(), 1);
    QCOMPARE(alice.core()->getUserList().first()->getName(), QString("Aaron"));
    QTRY_VERIFY(!openQuestion());
}

void tst_Windows::deleteOfAContactThatVanishedMeanwhileIsRefused()
{
    if (QGuiApplication::platformName() != "xcb" || QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("needs an X server and xdotool");
    WindowInstance& alice = start("alice", true);
    QTRY_VERIFY_WITH_TIMEOUT(!alice.destination().isEmpty(), 5000);
    // Addresses with nobody behind them: both contacts exist only in Alice's list.
    const QString carol = alice.destination().left(4) + QString(512 - 4, 'C') + "AAAA";
    const QString dave = alice.destination().left(4) + QString(512 - 4, 'D') + "AAAA";
    alice.core()->addNewUser("Carol", carol);
    alice.core()->addNewUser("Dave", dave);
    QTRY_VERIFY(alice.rowOf(carol));
    QVERIFY(QTest::qWaitForWindowExposed(alice.window.get()));

    QVERIFY(chooseFromContextMenu(alice, carol, "Delete"));
    QTRY_VERIFY_WITH_TIMEOUT(openQuestion(), 5000);
    QMessageBox* box = openQuestion();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    // Carol goes while the box waits (another way in: the core itself).
    alice.core()->deleteUserByI2PDestination(carol);
    QTRY_VERIFY(!alice.rowOf(carol));

    QVERIFY(clickButton(box, QMessageBox::Yes));
    QTRY_VERIFY(!openQuestion());
    // Yes for a contact that is gone must not hit the one left in the list, so Dave stays and the
    // status bar says why nothing happened.
    QCOMPARE(alice.core()->getUserList().size(), 1);
    QCOMPARE(alice.core()->getUserList().first()->getName(), QString("Dave"));
    QVERIFY(alice.window->statusBar()->currentMessage().contains("nothing was deleted"));
}

void tst_Windows::aFileDraggedOntoAContactIsSent()
{
    if (QGuiApplication::platformName() != "xcb" || QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("needs an X server and xdotool");
    WindowInstance& alice = start("alice");
    WindowInstance& bob = start("bob");
    for (WindowInstance* i : {&alice, &bob})
        QTRY_VERIFY_WITH_TIMEOUT(!i->destination().isEmpty(), 5000);
    alice.core()->addNewUser("Bob", bob.destination());
    alice.core()->getUserConnectThread()->update();
    cUser* bobAtAlice = alice.core()->getUserByI2PDestination(bob.destination());
    QTRY_VERIFY_WITH_TIMEOUT(reachable(bobAtAlice), 5000);
    QTRY_VERIFY(alice.rowOf(bob.destination()));

    const QByteArray payload(64 * 1024, 'd');
    alice.dir.writeFile("dragged.bin", payload);
    const QString saved = bob.dir.file("dragged-received.bin");
    bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
    bob.ui.saveAnswers.enqueue(saved);

    // The file manager's window beside Alice's; Bob's window out of the way.
    bob.window->move(700, 400);
    // The source window spans x = 20 to 140 and Alice's starts at x = 300, so neither covers the
    // other at the start or the end of the drag.
    alice.window->move(300, 50);
    FileDragSource source(alice.dir.file("dragged.bin"));
    source.move(20, 300);
    source.show();
    QVERIFY(QTest::qWaitForWindowExposed(&source));
    QVERIFY(QTest::qWaitForWindowExposed(alice.window.get()));
    // The window manager moves windows in its own time; the screen points below are right only
    // once the new position holds.
    QTRY_COMPARE(alice.window->pos(), QPoint(300, 50));
    const QPoint from = source.mapToGlobal(source.rect().center());
    QListWidgetItem* row = alice.rowOf(bob.destination());
    const QPoint to = alice.list()->viewport()->mapToGlobal(alice.list()->visualItemRect(row).center());

    // Press, move in steps (a drag starts after a few pixels), release over Bob's row: one
    // xdotool run, started now, delivered while the drag runs its own loop.
    QStringList steps{"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"};
    // Each step covers a tenth of the way and i = 10 lands exactly on `to`. From x = 80 to x = 480
    // the stops would be 120, 160 and so on up to 480.
    for (int i = 1; i <= 10; ++i) {
        const QPoint at = from + (to - from) * i / 10;
        steps << "sleep" << "0.05" << "mousemove" << QString::number(at.x()) << QString::number(at.y());
    }
    // The pause lets the target handle the last move before the button is released.
    steps << "sleep" << "0.3" << "mouseup" << "1";
    QProcess xdotool;
    // start() returns at once, unlike the blocking xclick(): this process must go on handling
    // events, because both the drag source and the drop target live in it.
    xdotool.start("xdotool", steps);
    QVERIFY(xdotool.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(xdotool.state() == QProcess::NotRunning, 20000);
    QCOMPARE(xdotool.exitCode(), 0);
    // CopyAction shows that the list accepted the drop; whether the file arrives is checked below.
    QTRY_COMPARE_WITH_TIMEOUT(source.result, Qt::CopyAction, 5000);

    QTRY_COMPARE_WITH_TIMEOUT(bob.ui.saveRequests.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bob.core()->isFileTransferActive() && !alice.core()->isFileTransferActive(), 20000);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), payload);
}

QTEST_MAIN(tst_Windows)
#include "tst_windows.moc"
