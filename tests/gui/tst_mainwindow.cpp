/*
 * Tests the main window from its form to its shutdown: state selector, contact list, context menu,
 * file drops, tray and status line. MainWindowFixture supplies the window, its core, a bridge the
 * test plays and a fake user interface. Tests push events in through the bridge's signals or the
 * window's slots, then read back widgets, core state and the commands the bridge recorded. List
 * changes caused by core events are gathered and drawn later, so f.settle() stands between such an
 * event and a look at the rows. Questions to the user go to the fake, which answers from a queue
 * or on demand.
 */
#include "GuiFixture.h"

#include "base/AppConfig.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_DebugMessages.h"
#include "gui/form_HelpDialog.h"
#include "gui/form_settingsgui.h"
#include "gui/form_RenameWindow.h"
#include "gui/form_newUserWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QToolBar>
#include <QWindow>
#include <QtTest>

namespace {

// A loopback port nobody listens on, so the core's connect attempt fails at once.
quint16 closedLoopbackPort()
{
    // Listening on port 0 lets the system pick a free port. The server is closed again before the
    // number is returned, so nothing answers there; if listening fails, port 1 is used instead.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// For tests that build the window without the fixture, and so without its fake bridge. It must run
// before the window is constructed, because the core is to find these values when it starts.
void pointAtNoBridge(const TestAppDir& dir)
{
    dir.setValue("Network/SamHost", "127.0.0.1");
    dir.setValue("Network/SamPort", closedLoopbackPort());
}

// The point is in the list's viewport; below the last row the menu is for the current row.
QMenu* openContextMenu(MainWindowFixture& f, const QPoint& at = QPoint(5, 300))
{
    // Emits the signal a right click would cause, which makes the menu open without a mouse event.
    emit f.list()->customContextMenuRequested(at);
    const auto menus = f.window->findChildren<QMenu*>();
    // The window may own menus that are not open, so the visible one is picked. Null means that no
    // menu opened.
    for (QMenu* menu : menus)
        if (menu->isVisible())
            return menu;
    return nullptr;
}

QStringList actionTexts(const QMenu* menu)
{
    QStringList texts;
    const auto actions = menu->actions();
    for (const QAction* a : actions)
        if (!a->isSeparator())
            texts << a->text();
    return texts;
}

// Takes the first action with exactly this text, an ampersand included, as in "&Quit". It returns
// null if there is none, and many callers use the result unchecked.
QAction* actionNamed(const QWidget* owner, const QString& text)
{
    const auto actions = owner->actions();
    for (QAction* a : actions)
        if (a->text() == text)
            return a;
    return nullptr;
}

// Null once the application has been closed, as the shutdown test checks; the menu lookup below
// allows for that.
QSystemTrayIcon* trayOf(const form_MainWindow& window)
{
    return window.findChild<QSystemTrayIcon*>();
}

QMenu* trayMenuOf(const form_MainWindow& window)
{
    QSystemTrayIcon* tray = trayOf(window);
    return tray ? tray->contextMenu() : nullptr;
}

// Compared letter for letter with the box the window shows, so its spelling has to stay in step
// with the program's text.
const QString transferActive = QStringLiteral("Sorry a Filetransfer or Filerecive ist active,\nClosing aborted");

// Starts a file send to the contact: from then on the core has a transfer running.
void startTransfer(MainWindowFixture& f, const cUser* contact)
{
    // The file has to exist before the core is asked to send it.
    f.dir.writeFile("payload.bin", QByteArray(1000, 'x'));
    f.core()->addNewFileSend(f.dir.file("payload.bin"), contact->getI2PDestination());
    // A QVERIFY in a helper leaves only the helper: the calling test is marked as failed but goes
    // on with its next line.
    QVERIFY(f.core()->isFileTransferActive());
}

} // namespace

// Lets these types be used as test data columns. The macro has to stand outside any namespace and
// before the first use of the type in addColumn() or QFETCH.
Q_DECLARE_METATYPE(ONLINESTATE)
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)
Q_DECLARE_METATYPE(cUserInterface::Button)

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void iconResourceIsLinkedIn_data();
    void iconResourceIsLinkedIn();
    void windowIsBuiltFromItsForm();
    void selectorStartsWithTryToConnect();
    void startAppliesTheConfiguredStyleSheet();
    void toolBarActions();

    void selectorFollowsTheCoreState_data();
    void selectorFollowsTheCoreState();
    void choosingAState_data();
    void choosingAState();
    void offlineIsRefusedDuringATransfer();

    void contactRowShowsNameAndStateIcon_data();
    void contactRowShowsNameAndStateIcon();
    void unreadMessagesShowInListAndTray();
    void burstOfCoreEventsRebuildsOnce();
    void selectionSurvivesARebuild();

    void contextMenuOnEmptyListOpensNothing();
    void contextMenuKeepsItsEntries_data();
    void contextMenuKeepsItsEntries();
    void contextMenuActsOnItsContactAfterARebuild();
    void actionsWithoutCurrentRowDoNothing_data();
    void actionsWithoutCurrentRowDoNothing();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void deleteAppliesToTheContactAskedAbout_data();
    void deleteAppliesToTheContactAskedAbout();
    void copyDestinationUsesTheClipboard();
    void meBeforeAndAfterTheOwnDestinationIsKnown();
    void sendFileStartsATransferToTheContact();

    void droppingFilesOnAContact_data();
    void droppingFilesOnAContact();
    void dropsThatFindNoOnlineContactSendNothing_data();
    void dropsThatFindNoOnlineContactSendNothing();

    void chatOpensOncePerContact();
    void openingAChatTriesAnOfflineContactAtOnce();
    void openingAChatClearsTheUnreadIcon();

    void muteSwitchesTextIconAndSound();
    void trayMenuNamesTheVisibility();
    void trayActivation_data();
    void trayActivation();

    void dialogsOpenOverTheWindow();
    void closeAllWindowsClosesAllButRename();
    void statusBarSaysWhyNotOnline();
    void statusTextLongerThanTheWindowIsElidedWithItAllInTheToolTip();
    void selectorShowsTryToConnectWhileTheRouterIsGone();
    void closeApplicationEndsCoreAndWindow();
    void closeIsRefusedDuringATransfer();
    void closingWithoutATrayEndsTheApplication();
    void demoNameMarksTheWindow();
};

void tst_MainWindow::cleanup()
{
    closeEverything();
    // The style sheet belongs to the application, not to a window, so the one set by a test would
    // otherwise stay for those that follow.
    qApp->setStyleSheet(QString());
    // Several tests expect an empty clipboard to prove that nothing was copied.
    QGuiApplication::clipboard()->clear();
}

void tst_MainWindow::iconResourceIsLinkedIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    // The bare names serve twice, as row names and as part of the resource path: "about" becomes
    // ":/icons/about.png".
    const char* const small[] = {"about", "add_user", "chatty", "dnd", "editcopy", "exit", "green",
                                 "invisible", "red", "send", "settings", "sound", "sound_off",
                                 "status_unknown", "xa", "yellow"};
    const char* const large[] = {"encrypted24", "looknfeel24", "socket24", "userblue24"};
    for (const char* name : small)
        QTest::newRow(name) << QStringLiteral(":/icons/%1.png").arg(QLatin1String(name)) << 16;
    for (const char* name : large)
        QTest::newRow(name) << QStringLiteral(":/icons/%1.png").arg(QLatin1String(name)) << 24;
    QTest::newRow("info16") << ":/images/info16.png" << 16;
}

void tst_MainWindow::iconResourceIsLinkedIn()
{
    QFETCH(QString, path);
    QFETCH(int, size);
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), QSize(size, size));
    // Not blank: some pixel is drawn.
    bool drawn = false;
    // Both loops stop at the first pixel that is more than half opaque. An image that loads with
    // the right size but is fully transparent would fail.
    for (int y = 0; y < size && !drawn; ++y)
        for (int x = 0; x < size && !drawn; ++x)
            drawn = qAlpha(image.pixel(x, y)) > 128;
    QVERIFY(drawn);
}

void tst_MainWindow::windowIsBuiltFromItsForm()
{
    TestAppDir dir;
    // This test builds the window itself to see it as a plain start makes it, so the core is
    // pointed at a port where nobody answers.
    pointAtNoBridge(dir);
    FakeUserInterface ui;
    form_MainWindow window(dir.path(), ui);

    QCOMPARE(window.objectName(), QString("form_MainWindow"));
    QCOMPARE(window.windowTitle(), QString("PalaverKit \u2013 test")); // the session's name
    QVERIFY(!window.windowIcon().isNull());
    QCOMPARE(window.size(), QSize(233, 427));
    QCOMPARE(window.parentWidget(), nullptr);
    QVERIFY(window.findChild<QListWidget*>("listWidget"));
    QVERIFY(window.findChild<QStatusBar*>("statusbar"));
    auto* toolBar = window.findChild<QToolBar*>("toolBar");
    QVERIFY(toolBar);
    QVERIFY(!toolBar->isMovable());
    QCOMPARE(window.toolBarArea(toolBar), Qt::TopToolBarArea);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Even with no bridge to reach, the start must not put a message box in the user's way.
    QVERIFY(ui.boxes.isEmpty());

    // A right click on the bar offers no menu that would hide the bar for good.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), toolBar->mapToGlobal(QPoint(5, 5)));
    // Sent straight to the tool bar. The events processed next give a menu the chance to appear,
    // and the loop after that looks through all top-level widgets for a visible one.
    QApplication::sendEvent(toolBar, &click);
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<QMenu*>(w) || !w->isVisible(), "a menu opened on the tool bar");
    QVERIFY(toolBar->isVisible());
}

void tst_MainWindow::selectorStartsWithTryToConnect()
{
    TestAppDir dir;
    pointAtNoBridge(dir);
    FakeUserInterface ui;
    form_MainWindow window(dir.path(), ui);

    auto* combo = window.findChild<QComboBox*>("comboBox");
    QVERIFY(combo);
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), QString("TryToConnect"));
    QCOMPARE(combo->itemText(1), QString("Offline"));
    QCOMPARE(combo->currentIndex(), 0);
    // QIcon has no comparison of its own, so both icons are drawn at 16 pixels and the images are
    // compared.
    QCOMPARE(combo->itemIcon(0).pixmap(16).toImage(), QIcon(":/icons/yellow.png").pixmap(16).toImage());
    QCOMPARE(combo->itemIcon(1).pixmap(16).toImage(), QIcon(":/icons/red.png").pixmap(16).toImage());
    QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
}

void tst_MainWindow::startAppliesTheConfiguredStyleSheet()
{
    TestAppDir dir;
    pointAtNoBridge(dir);
    QDir(dir.path()).mkdir("qss");
    dir.writeFile("qss/Night.qss", "QListWidget { background: black; }");
    // The setting holds the bare name: "Night" leads to qss/Night.qss in the folder. File and
    // setting are both in place before the window is built, as the sheet is applied during the
    // start.
    dir.setValue("General/current_Style_sheet", "Night");
    FakeUserInterface ui;

    form_MainWindow window(dir.path(), ui);

    QCOMPARE(qApp->styleSheet(), QString("QListWidget { background: black; }"));
}

void tst_MainWindow::toolBarActions()
{
    MainWindowFixture f;
    auto* toolBar = f.window->findChild<QToolBar*>("toolBar");
    // Listed in the order of the bar, since the loop compares position by position.
    const QList<QPair<QString, QString>> expected{
        {"add User", ":/icons/add_user.png"}, {"Settings", ":/icons/settings.png"},
        {"DebugMessages", ":/icons/status_unknown.png"}, {"ME", ":/icons/editcopy.png"},
        {"My address", ":/icons/my_address.png"},
        {"Close", ":/icons/exit.png"}, {"About", ":/icons/about.png"}};
    const auto actions = toolBar->actions();
    QCOMPARE(actions.size(), expected.size());
    QSet<QString> toolTips;
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(actions.at(i)->text(), expected.at(i).first);
        QVERIFY2(sameIcon(actions.at(i)->icon(), expected.at(i).second), qPrintable(expected.at(i).first));
        toolTips.insert(actions.at(i)->toolTip());
    }
    // An icon-only bar is readable through its tool tips: each says what its action does
    // (Qt's default tip is the action's own text, such as "ME").
    for (const QAction* a : actions)
        QVERIFY2(a->toolTip() != a->text(), qPrintable(a->text()));
    // A set drops duplicates, so the sizes match only if no two actions share a tool tip.
    QCOMPARE(toolTips.size(), expected.size());
    QVERIFY(actionNamed(toolBar, "add User")->toolTip().startsWith("Add a contact"));
    QVERIFY(actionNamed(toolBar, "ME")->toolTip().startsWith("Copy your own I2P destination"));
}

void tst_MainWindow::selectorFollowsTheCoreState_data()
{
    QTest::addColumn<ONLINESTATE>("state");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("current");
    // Online states offer all six entries. Offline has a list of its own with two, where
    // "TryToConnect" is the way back.
    const QStringList six{"Online", "WantToChat", "Away", "don't disturb", "Invisible", "Offline"};
    QTest::newRow("online") << USERONLINE << six << "Online";
    QTest::newRow("want to chat") << USERWANTTOCHAT << six << "WantToChat";
    QTest::newRow("away") << USERAWAY << six << "Away";
    QTest::newRow("don't disturb") << USERDONT_DISTURB << six << "don't disturb";
    QTest::newRow("invisible") << USERINVISIBLE << six << "Invisible";
    QTest::newRow("offline") << USEROFFLINE << QStringList{"Offline", "TryToConnect"} << "Offline";
}

void tst_MainWindow::selectorFollowsTheCoreState()
{
    QFETCH(ONLINESTATE, state);
    QFETCH(QStringList, entries);
    QFETCH(QString, current);
    MainWindowFixture f;
    f.goOnline();
    // Sets the state in the core, not in the selector, to test that direction alone.
    // choosingAState() covers the other one.
    f.core()->setOnlineStatus(state);

    QStringList texts;
    for (int i = 0; i < f.selector()->count(); ++i)
        texts << f.selector()->itemText(i);
    QCOMPARE(texts, entries);
    QCOMPARE(f.selector()->currentText(), current);
    QCOMPARE(f.core()->getOnlineStatus(), state); // refilling the selector chose nothing
    QVERIFY(sameIcon(f.selector()->itemIcon(f.selector()->findText("Offline")), ":/icons/red.png"));
}

// The rows with made-up entries test how a text is matched. "Offline or Online" counts as Online,
// which is already the state, so nothing changes and the made-up entry stays selected.
void tst_MainWindow::choosingAState_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("choice"); // selected entry; added to the selector if it has none
    QTest::addColumn<ONLINESTATE>("expected");
    QTest::addColumn<QString>("selectorAfter");

    QTest::newRow("online again calls nothing") << true << "Online" << USERONLINE << "Online";
    QTest::newRow("want to chat") << true << "WantToChat" << USERWANTTOCHAT << "WantToChat";
    QTest::newRow("away") << true << "Away" << USERAWAY << "Away";
    QTest::newRow("don't disturb") << true << "don't disturb" << USERDONT_DISTURB << "don't disturb";
    QTest::newRow("invisible") << true << "Invisible" << USERINVISIBLE << "Invisible";
    QTest::newRow("offline") << true << "Offline" << USEROFFLINE << "Offline";
    QTest::newRow("offline at start") << false << "Offline" << USEROFFLINE << "Offline";
    QTest::newRow("try to connect at start calls nothing")
        << false << "TryToConnect" << USERTRYTOCONNECT << "TryToConnect";
    // The first text an entry contains decides, in the order Online, WantToChat, Away,
    // don't disturb, Invisible, Offline, TryToConnect.
    QTest::newRow("order: Online before Offline") << true << "Offline or Online" << USERONLINE << "Offline or Online";
    // Away is looked for before Invisible, so the state becomes away. That change refills the
    // selector, which then shows the plain "Away" in place of the made-up entry.
    QTest::newRow("order: Away before Invisible") << true << "Invisible, Away" << USERAWAY << "Away";
    // Matches no state, so the core is not called: it stays online and the entry stays selected.
    QTest::newRow("no known text") << true << "Sleeping" << USERONLINE << "Sleeping";
}

void tst_MainWindow::choosingAState()
{
    QFETCH(bool, online);
    QFETCH(QString, choice);
    QFETCH(ONLINESTATE, expected);
    QFETCH(QString, selectorAfter);
    MainWindowFixture f;
    if (online)
        f.goOnline();
    // A chatting contact needs a connected core, so the two rows that begin before connecting have
    // no peer.
    cUser* peer = online ? f.chattingContact(1, -5) : nullptr;
    // Created after going online, so that first change of state is not counted.
    QSignalSpy stateChanges(f.core(), &cCore::eventOnlineStatusChanged);

    // findText() gives -1 for a made-up entry, which is then added at the end. The selection moves
    // only with setCurrentIndex() below.
    int index = f.selector()->findText(choice);
    if (index < 0) {
        f.selector()->addItem(choice);
        index = f.selector()->count() - 1;
    }
    f.selector()->setCurrentIndex(index);

    QCOMPARE(f.core()->getOnlineStatus(), expected);
    QCOMPARE(f.selector()->currentText(), selectorAfter);
    // The starting state is online or trying to connect, depending on the row. "offline at start"
    // goes from trying to offline and expects one change; "online again" expects none.
    const bool changed = expected != (online ? USERONLINE : USERTRYTOCONNECT);
    QCOMPARE(stateChanges.size(), changed ? 1 : 0);
    if (peer && !changed)
        QCOMPARE(f.bridge->sentOn(-5), QByteArray()); // nothing announced to the peer
}

void tst_MainWindow::offlineIsRefusedDuringATransfer()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* peer = f.chattingContact(1, -5);
    // Away and not Online, so a selector that fell back to its first entry after the refusal would
    // be noticed.
    f.core()->setOnlineStatus(USERAWAY);
    startTransfer(f, peer);

    f.selector()->setCurrentIndex(f.selector()->findText("Offline"));

    QCOMPARE(f.core()->getOnlineStatus(), USERAWAY);
    QCOMPARE(f.selector()->currentText(), QString("Away"));
    QMessageBox* box = WindowBoxes::find(QString(), transferActive);
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), nullptr);
    QCOMPARE(box->icon(), QMessageBox::Information);
    // Not modal, so the transfer and the rest of the window can go on while the box is open.
    QVERIFY(!box->isModal());

    // Choosing it again raises the same box instead of piling up another.
    f.selector()->setCurrentIndex(f.selector()->findText("Offline"));
    QCOMPARE(openWindows<QMessageBox>().size(), 1);
}

void tst_MainWindow::contactRowShowsNameAndStateIcon_data()
{
    // A plain int, so that the last row can pass 7, a number the window has no icon for.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::newRow("online") << int(USERONLINE) << ":/icons/green.png";
    QTest::newRow("want to chat") << int(USERWANTTOCHAT) << ":/icons/chatty.png";
    QTest::newRow("away") << int(USERAWAY) << ":/icons/xa.png";
    QTest::newRow("don't disturb") << int(USERDONT_DISTURB) << ":/icons/dnd.png";
    QTest::newRow("offline") << int(USEROFFLINE) << ":/icons/red.png";
    // A contact that is invisible or still being tried looks the same as one that is offline.
    QTest::newRow("invisible") << int(USERINVISIBLE) << ":/icons/red.png";
    QTest::newRow("try to connect") << int(USERTRYTOCONNECT) << ":/icons/red.png";
    QTest::newRow("unknown value") << 7 << "";
}

void tst_MainWindow::contactRowShowsNameAndStateIcon()
{
    QFETCH(int, state);
    QFETCH(QString, icon);
    MainWindowFixture f;
    // Puts another contact in the first row, whose text is checked at the end to show that only
    // the row meant has changed.
    f.addContact(1, "alice");
    // The leading blanks are part of the name and must show up in the row unchanged.
    cUser* bob = f.addContact(2, "  bob");
    bob->setOnlineState(ONLINESTATE(state));
    // The state was set on the contact directly, so the core's change signal is raised by hand to
    // have the list redrawn.
    f.core()->eventUserChanged();
    f.settle();

    QCOMPARE(f.list()->count(), 2);
    QListWidgetItem* row = f.list()->item(1);
    QCOMPARE(row->text(), QString("  bob"));
    // Each row carries the contact's address as user data. That ties a row to its contact,
    // whatever its name or position.
    QCOMPARE(row->data(Qt::UserRole).toString(), testDestination(2));
    // An exact match: the row can be selected but not edited or dragged.
    QCOMPARE(row->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QVERIFY(sameIcon(row->icon(), icon));
    QCOMPARE(f.list()->item(0)->text(), QString("alice"));
}

void tst_MainWindow::unreadMessagesShowInListAndTray()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5);
    cUser* carol = f.chattingContact(2, -6, "carol");
    QVERIFY(sameIcon(trayOf(*f.window)->icon(), ":/icons/userblue24.png"));

    emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0003hi"));
    // Carol's state changes in the same round without a message from her, so her row must get the
    // away icon while bob's gets the envelope.
    emit f.bridge->StreamDataRecived(-6, QString(), MainWindowFixture::packet("0007")); // carol: away
    f.settle();
    // Rows are looked up by address, as the test does not rely on their order.
    QVERIFY(sameIcon(f.list()->item(f.rowOf(bob->getI2PDestination()))->icon(), ":/icons/send.png"));
    QVERIFY(sameIcon(f.list()->item(f.rowOf(carol->getI2PDestination()))->icon(), ":/icons/xa.png"));
    QVERIFY(sameIcon(trayOf(*f.window)->icon(), ":/icons/send.png"));

    // Read: its chat opened (and closed again).
    f.list()->setCurrentRow(f.rowOf(bob->getI2PDestination()));
    // Works on the current row, which the line above has set to bob.
    f.window->openChatDialog();
    openWindows<form_ChatWidget>().constFirst()->close();
    f.settle();
    QVERIFY(sameIcon(f.list()->item(f.rowOf(bob->getI2PDestination()))->icon(), ":/icons/green.png"));
    // With bob's message read nobody has unread ones left, so the tray goes back to its usual
    // icon.
    QVERIFY(sameIcon(trayOf(*f.window)->icon(), ":/icons/userblue24.png"));
}

void tst_MainWindow::burstOfCoreEventsRebuildsOnce()
{
    MainWindowFixture f;
    f.goOnline();
    QList<cUser*> contacts;
    for (int i = 0; i < 200; ++i)
        contacts << f.addContact(i + 1, QStringLiteral("c%1").arg(i));
    // Created after the 200 contacts were added, so the rebuilds those caused are not counted.
    QSignalSpy resets(f.list()->model(), &QAbstractItemModel::modelReset);

    // Every contact reports itself online in one burst, each with its own core event.
    for (int i = 0; i < contacts.size(); ++i) {
        // Contact i has address i + 1 and stream -(i + 1), so the streams run from -1 to -200 and
        // none is used twice.
        emit f.bridge->StreamConnectedRecived(testDestination(i + 1), -(i + 1));
        emit f.bridge->StreamDataRecived(-(i + 1), QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
        emit f.bridge->StreamDataRecived(-(i + 1), QString(), MainWindowFixture::packet("0004"));
    }
    // No rebuild may happen inside the signals. Rebuilding for each event would redraw 200 rows
    // hundreds of times.
    QCOMPARE(resets.size(), 0);
    f.settle();

    QCOMPARE(resets.size(), 1);
    QCOMPARE(f.list()->count(), 200);
    for (int i = 0; i < 200; ++i) {
        // The rows follow the order of adding: c10 comes after c9, where sorting by name would put
        // it after c1.
        QCOMPARE(f.list()->item(i)->text(), QStringLiteral("c%1").arg(i));
        QVERIFY(sameIcon(f.list()->item(i)->icon(), ":/icons/green.png"));
    }
}

void tst_MainWindow::selectionSurvivesARebuild()
{
    MainWindowFixture f;
    f.addContact(1, "alice");
    cUser* bob = f.addContact(2, "bob");
    f.list()->setCurrentRow(1);
    // Adding a contact rebuilds the list, which drops its items. The selection has to be found
    // again by address.
    f.addContact(3, "carol");
    QCOMPARE(f.list()->count(), 3);
    QCOMPARE(f.list()->currentItem()->data(Qt::UserRole).toString(), bob->getI2PDestination());
}

void tst_MainWindow::contextMenuOnEmptyListOpensNothing()
{
    MainWindowFixture f;
    QVERIFY(!openContextMenu(f));
}

void tst_MainWindow::contextMenuKeepsItsEntries_data()
{
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QStringList>("entries");
    // One flag for each entry, in order and without the separator. Only the second one, SendFile,
    // depends on the contact being online.
    QTest::addColumn<QList<bool>>("enabled");
    const QStringList all{"Chat", "SendFile", "Rename", "Delete", "Copy Destination"};
    QTest::newRow("online") << "online" << all << QList<bool>{true, true, true, true, true};
    QTest::newRow("offline") << "offline" << all << QList<bool>{true, false, true, true, true};
    QTest::newRow("a stranger listed as Unknown") << "Unknown" << all << QList<bool>{true, true, true, true, true};
    QTest::newRow("Unknown, gone offline") << "Unknown offline" << all << QList<bool>{true, false, true, true, true};
}

void tst_MainWindow::contextMenuKeepsItsEntries()
{
    QFETCH(QString, contact);
    QFETCH(QStringList, entries);
    QFETCH(QList<bool>, enabled);
    MainWindowFixture f;
    f.goOnline();
    cUser* peer = nullptr;
    if (contact == "online") {
        peer = f.chattingContact(1, -5);
    } else if (contact == "offline") {
        peer = f.addContact(1);
    } else {
        // A stranger opens a chat: the core lists it as "Unknown".
        emit f.bridge->StreamConnectedRecived(testDestination(1), -5);
        emit f.bridge->StreamDataRecived(-5, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
        emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0004"));
        f.settle();
        peer = f.core()->getUserByI2PDestination(testDestination(1));
        QVERIFY(peer);
        QCOMPARE(peer->getName(), QString("Unknown"));
        // Only the row "Unknown offline" goes on to close the stream; the contact stays listed and
        // just loses its connection.
        if (contact.endsWith("offline")) {
            emit f.bridge->StreamClosedRecived(SAM_Message_Types::OK, -5, QString());
            f.settle();
        }
    }
    // The menu is opened below the rows, where it belongs to the current one, so the contact has
    // to be made current first.
    f.list()->setCurrentRow(f.rowOf(peer->getI2PDestination()));

    QMenu* menu = openContextMenu(f);
    QVERIFY(menu);
    QCOMPARE(actionTexts(menu), entries);
    QList<bool> states;
    for (const QAction* a : menu->actions())
        if (!a->isSeparator())
            states << a->isEnabled();
    QCOMPARE(states, enabled);
    // Separated where it always was: after SendFile.
    QVERIFY(menu->actions().at(2)->isSeparator());
}

void tst_MainWindow::contextMenuActsOnItsContactAfterARebuild()
{
    MainWindowFixture f;
    f.addContact(1, "alice");
    cUser* bob = f.addContact(2, "bob");
    f.list()->setCurrentRow(1);
    QMenu* menu = openContextMenu(f, QPoint(5, 300)); // below the rows: the current contact
    QVERIFY(menu);

    // While the menu is open the list is rebuilt with another contact in front.
    f.core()->deleteUserByI2PDestination(testDestination(1));
    f.addContact(3, "aaron");
    f.list()->setCurrentRow(0);

    // Delete asks before it acts, so the answer has to be waiting before the action is triggered.
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    actionNamed(menu, "Delete")->trigger();
    QVERIFY(f.ui.settle());
    // The menu must keep the contact it was opened for and not look up the current row when an
    // entry is chosen.
    QCOMPARE(f.core()->getUserByI2PDestination(bob->getI2PDestination()), nullptr);
    QVERIFY(f.core()->getUserByI2PDestination(testDestination(3)));
}

void tst_MainWindow::actionsWithoutCurrentRowDoNothing_data()
{
    QTest::addColumn<QString>("slot");
    // These are slot names, looked up at run time, so they must match the window's spelling letter
    // by letter, odd capitals included.
    for (const char* slot : {"openChatDialog", "deleteUserClicked", "userRenameCLicked", "copyDestination", "SendFile"})
        QTest::newRow(slot) << QString::fromLatin1(slot);
}

void tst_MainWindow::actionsWithoutCurrentRowDoNothing()
{
    QFETCH(QString, slot);
    MainWindowFixture f;
    f.addContact(1, "alice");
    f.addContact(2, "bob");
    // A list can have rows without a current one. The window then reports row -1, which each slot
    // has to cope with.
    f.list()->setCurrentItem(nullptr);
    QCOMPARE(f.list()->currentRow(), -1);

    // Returns false for a slot that does not exist, so a renamed slot fails here and does not pass
    // as one that did nothing.
    QVERIFY(QMetaObject::invokeMethod(f.window.get(), slot.toLatin1().constData()));

    QCOMPARE(f.core()->getUserList().size(), 2);
    QCOMPARE(openWindows<form_ChatWidget>().size(), 0);
    QCOMPARE(openWindows<form_RenameWindow>().size(), 0);
    QCOMPARE(openWindows<QMessageBox>().size(), 0);
    // The file dialog is a child of the window, so it is searched for there.
    QVERIFY(!f.window->findChild<QFileDialog*>());
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
}

void tst_MainWindow::deleteAsksFirst_data()
{
    QTest::addColumn<cUserInterface::Button>("answer");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("yes") << cUserInterface::Yes << true;
    QTest::newRow("no") << cUserInterface::No << false;
    // Closing the box gives no button at all, which must count the same as No.
    QTest::newRow("box closed without a button") << cUserInterface::NoButton << false;
}

void tst_MainWindow::deleteAsksFirst()
{
    QFETCH(cUserInterface::Button, answer);
    QFETCH(bool, deleted);
    MainWindowFixture f;
    f.addContact(1, "alice");
    f.list()->setCurrentRow(0);
    // Keeps the question open until answer() is called, so the state in between can be looked at.
    f.ui.autoAnswer = false;

    f.window->deleteUserClicked();
    f.settle();

    // Nothing is gone while the question is open.
    QCOMPARE(f.ui.openQuestions(), 1);
    QCOMPARE(f.core()->getUserList().size(), 1);
    const cUserInterface::MessageBox& box = f.ui.boxes.last();
    QCOMPARE(box.icon, cUserInterface::Icon::Question);
    // Only the first eight characters of the address are quoted, enough to tell apart contacts of
    // the same name without filling the box.
    QCOMPARE(box.text, "Delete the contact alice (" + testDestination(1).left(8) + "…)?");
    QCOMPARE(box.informativeText, QString("Their address cannot be recovered."));
    QCOMPARE(box.buttons, cUserInterface::Yes | cUserInterface::No);
    // No is the default, so pressing Enter by habit does not delete a contact.
    QCOMPARE(box.defaultButton, cUserInterface::No);
    QVERIFY(box.modal);

    QVERIFY(f.ui.answer(answer));
    f.settle();
    QCOMPARE(f.core()->getUserList().size(), deleted ? 0 : 1);
    QCOMPARE(f.list()->count(), deleted ? 0 : 1);
}

// Each row changes the contact list while the question is open. Yes may delete the very entry that
// was asked about and nothing else, even if another entry now has its address.
void tst_MainWindow::deleteAppliesToTheContactAskedAbout_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("bobDeleted");
    QTest::newRow("bob comes online, the list is rebuilt") << "online" << true;
    QTest::newRow("another contact is added in front") << "added" << true;
    QTest::newRow("bob was deleted elsewhere") << "vanished" << false;
    QTest::newRow("bob was deleted and came back as a stranger") << "replaced" << false;
}

void tst_MainWindow::deleteAppliesToTheContactAskedAbout()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, bobDeleted);
    MainWindowFixture f;
    f.goOnline();
    f.addContact(1, "alice");
    cUser* bob = f.addContact(2, "bob");
    f.list()->setCurrentRow(f.rowOf(testDestination(2)));
    f.ui.boxAnswers.enqueue(cUserInterface::Yes);
    // Runs from the event loop while the question is on screen.
    f.ui.whileBoxOpen = [&](const cUserInterface::MessageBox&) {
        if (meanwhile == "online") {
            emit f.bridge->StreamConnectedRecived(testDestination(2), -5);
            emit f.bridge->StreamDataRecived(-5, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
            emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0004"));
        } else if (meanwhile == "added") {
            f.core()->addNewUser("aaron", testDestination(3));
        } else {
            f.core()->deleteUserByI2PDestination(testDestination(2));
            // The same address comes back through an incoming stream, so the core lists it as a
            // new entry. Looking it up by address alone would find and delete this stranger.
            if (meanwhile == "replaced") {
                emit f.bridge->StreamConnectedRecived(testDestination(2), -6);
                emit f.bridge->StreamDataRecived(-6, QStringLiteral("15"), QByteArray("CHATSYSTEM\t0.2\n"));
            }
        }
        f.settle();
        // Moves the current row away from where it was when the question was asked, so a delete
        // that read the row after the answer would hit the wrong contact.
        f.list()->setCurrentRow(0);
    };

    f.window->deleteUserClicked();
    QVERIFY(f.ui.settle());
    f.settle();

    QVERIFY(f.core()->getUserByI2PDestination(testDestination(1))); // alice is never touched
    if (meanwhile == "online")
        QCOMPARE(bob->getConnectionStatus(), ONLINE);
    if (meanwhile == "added")
        QVERIFY(f.core()->getUserByI2PDestination(testDestination(3)));
    if (bobDeleted) {
        QCOMPARE(f.core()->getUserByI2PDestination(testDestination(2)), nullptr);
        return;
    }
    // Refused, with a line that says why; whoever now has that address stays.
    QVERIFY(f.window->statusBar()->currentMessage().contains("nothing was deleted"));
    // The new entry under the old address must have survived the Yes.
    if (meanwhile == "replaced")
        QVERIFY(f.core()->getUserByI2PDestination(testDestination(2)));
}

void tst_MainWindow::copyDestinationUsesTheClipboard()
{
    MainWindowFixture f;
    f.addContact(1, "alice");
    f.list()->setCurrentRow(0);
    f.window->copyDestination();
    // The full address is copied, not the shortened form used in the delete question.
    QCOMPARE(QGuiApplication::clipboard()->text(), testDestination(1));
    QMessageBox* box = WindowBoxes::find("The Destination is in the clipboard", QString());
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString());
    QCOMPARE(box->standardButtons(), QMessageBox::Close);
    QCOMPARE(box->parentWidget(), f.window.get());
}

void tst_MainWindow::meBeforeAndAfterTheOwnDestinationIsKnown()
{
    MainWindowFixture f;
    f.window->namingMe();
    QVERIFY(WindowBoxes::find("Your Client must be Online for that", QString()));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());
    // Closes the first box, so the search at the end runs with the earlier notice out of the way.
    for (QMessageBox* box : openWindows<QMessageBox>())
        box->close();

    f.goOnline(testDestination(77));
    // The first call went to the slot directly; this one goes through the tool bar action and so
    // tests its connection as well.
    actionNamed(f.window->findChild<QToolBar*>("toolBar"), "ME")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), testDestination(77));
    QVERIFY(WindowBoxes::find("Your Destination is in the clipboard", QString()));
}

void tst_MainWindow::sendFileStartsATransferToTheContact()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5);
    // A name without a dot shows whether the dialog's filter lets all files through: "*.*" would
    // hide it when matched as a plain pattern.
    f.dir.writeFile("no-dot-in-this-name", "data");
    f.list()->setCurrentRow(0);
    QMenu* menu = openContextMenu(f);
    actionNamed(menu, "SendFile")->trigger();

    auto* dialog = f.window->findChild<QFileDialog*>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Open File"));
    // Takes the pattern out of the filter text. From "Files (*)", section() leaves "*)", and
    // chopped(1) removes the bracket, so "*" is matched against the name.
    QVERIFY(QDir::match(dialog->nameFilters().value(0).section('(', 1).chopped(1), "no-dot-in-this-name"));
    QVERIFY(!f.core()->isFileTransferActive());
    dialog->selectFile(f.dir.file("no-dot-in-this-name"));
    // accept() is protected in QFileDialog, so it is called by name through the meta-object. It
    // does what the Open button would do.
    QMetaObject::invokeMethod(dialog, "accept");

    QVERIFY(f.core()->isFileTransferActive());
    QVERIFY(f.bridge->commands.last().endsWith("DESTINATION=" + bob->getI2PDestination().toLatin1()));
}

// Sends a drag of these URLs over the list's viewport at `at` and drops it there, as Qt
// delivers a drag from another application; true when the drop was accepted.
bool dropOnList(MainWindowFixture& f, const QList<QUrl>& urls, const QPoint& at, bool withUrls = true)
{
    // With withUrls false the drag carries plain text only, to show that the list turns down what
    // is not a file.
    QMimeData data;
    if (withUrls)
        data.setUrls(urls);
    else
        data.setText(QStringLiteral("some text"));
    // Drag events for a list arrive at its viewport, and the position is in the viewport's
    // coordinates.
    QWidget* viewport = f.list()->viewport();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    // A drag that is not accepted on entering or moving is not followed by a drop, so the helper
    // stops there and reports false.
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    if (!move.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    return drop.isAccepted();
}

// Counts the connects to this address whatever they are for, so a result of 0 also rules out a
// chat connect.
int fileSendsTo(const MainWindowFixture& f, const QString& destination)
{
    int sends = 0;
    for (const QByteArray& command : f.bridge->commands)
        if (command.startsWith("STREAM CONNECT") && command.endsWith("DESTINATION=" + destination.toLatin1()))
            ++sends;
    return sends;
}

void tst_MainWindow::droppingFilesOnAContact_data()
{
    QTest::addColumn<QStringList>("dropped"); // names in the test folder; "url:" a URL as it is
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("note"); // the status line; empty: none
    QTest::newRow("a file") << QStringList{"photo.jpg"} << 1 << "";
    // When all files can be sent the status line stays empty, as there is nothing to explain.
    QTest::newRow("two files") << QStringList{"photo.jpg", "notes"} << 2 << "";
    QTest::newRow("a folder") << QStringList{"folder"} << 0 << "folder is a folder; only files can be sent; nothing was sent.";
    QTest::newRow("a device") << QStringList{"url:file:///dev/null"} << 0
                              << "null is not a regular file; nothing was sent.";
    QTest::newRow("a file that is gone") << QStringList{"gone.txt"} << 0 << "gone.txt does not exist; nothing was sent.";
    QTest::newRow("a web address") << QStringList{"url:https://example.org/a.png"} << 0
                                   << "https://example.org/a.png is not a file on this computer; nothing was sent.";
    // Three items, one of them sent: the note names the first refusal in full, counts the device
    // as "1 more", and ends with the one file that went to bob.
    QTest::newRow("files and folders") << QStringList{"folder", "photo.jpg", "url:file:///dev/null"} << 1
                                       << "folder is a folder; only files can be sent (and 1 more not sent); 1 file "
                                          "sent to bob.";
}

void tst_MainWindow::droppingFilesOnAContact()
{
    QFETCH(QStringList, dropped);
    QFETCH(int, sent);
    QFETCH(QString, note);
    MainWindowFixture f;
    f.goOnline();
    // A second contact in the list, to prove that a drop reaches the row under the pointer and no
    // other.
    f.addContact(2, "alice");
    cUser* bob = f.chattingContact(1, -5);
    f.dir.writeFile("photo.jpg", QByteArray(2000, 'p'));
    f.dir.writeFile("notes", "no dot in this name");
    QDir(f.dir.path()).mkdir("folder");
    QList<QUrl> urls;
    // A plain name becomes a path in the test folder, whether or not it exists there; "gone.txt"
    // is not created on purpose. After "url:" the rest is taken as the address itself.
    for (const QString& name : dropped)
        urls << (name.startsWith("url:") ? QUrl(name.mid(4)) : QUrl::fromLocalFile(f.dir.file(name)));
    // The row positions used for the drop are only dependable once the window has been laid out on
    // screen.
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const QPoint onBob = f.list()->visualItemRect(f.list()->item(f.rowOf(bob->getI2PDestination()))).center();

    // The drop is accepted even if nothing in it can be sent, because the refusal is told in the
    // status line afterwards.
    QVERIFY(dropOnList(f, urls, onBob));

    QCOMPARE(fileSendsTo(f, bob->getI2PDestination()), sent);
    QCOMPARE(fileSendsTo(f, testDestination(2)), 0);
    QCOMPARE(f.window->statusBar()->currentMessage(), note);
    QCOMPARE(openWindows<QMessageBox>().size(), 0);
}

void tst_MainWindow::dropsThatFindNoOnlineContactSendNothing_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("below the rows") << "below";
    QTest::newRow("on a contact that is not online") << "offline";
    QTest::newRow("text, not files") << "text";
}

void tst_MainWindow::dropsThatFindNoOnlineContactSendNothing()
{
    QFETCH(QString, where);
    MainWindowFixture f;
    f.goOnline();
    cUser* alice = f.addContact(2, "alice");
    cUser* bob = f.chattingContact(1, -5);
    f.dir.writeFile("photo.jpg", QByteArray(2000, 'p'));
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const QList<QUrl> urls{QUrl::fromLocalFile(f.dir.file("photo.jpg"))};
    auto centerOf = [&](const cUser* c) {
        return f.list()->visualItemRect(f.list()->item(f.rowOf(c->getI2PDestination()))).center();
    };

    if (where == "below") {
        // Two pixels above the lower edge of the viewport, well below the two rows, so there is no
        // contact under the pointer.
        QVERIFY(!dropOnList(f, urls, QPoint(5, f.list()->viewport()->height() - 2)));
    } else if (where == "text") {
        QVERIFY(!dropOnList(f, urls, centerOf(bob), false));
    } else {
        // Unlike the other two cases this drop is accepted: there is a contact to name, so the
        // user gets a reason and not just a refused drag.
        QVERIFY(dropOnList(f, urls, centerOf(alice)));
        QCOMPARE(f.window->statusBar()->currentMessage(), QString("alice is not online; nothing was sent."));
    }
    QCOMPARE(fileSendsTo(f, bob->getI2PDestination()), 0);
    QCOMPARE(fileSendsTo(f, alice->getI2PDestination()), 0);
    QVERIFY(!f.core()->isFileTransferActive());
}

void tst_MainWindow::chatOpensOncePerContact()
{
    MainWindowFixture f;
    cUser* bob = f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->openChatDialog();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
    QVERIFY(bob->getHaveAllreadyOneChatWindow());
    // A chat has no parent, which makes it a window of its own next to the main window.
    QCOMPARE(openWindows<form_ChatWidget>().constFirst()->parentWidget(), nullptr);

    f.window->openChatDialog();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
    QMessageBox* box = WindowBoxes::find("Only one Chatwindows for each User", QString());
    QVERIFY(box);
    QCOMPARE(box->standardButtons(), QMessageBox::Close);

    // Closed, the contact can have a window again.
    box->close();
    openWindows<form_ChatWidget>().constFirst()->close();
    // Closing must release the mark at once; otherwise the contact could not be given a window
    // again.
    QVERIFY(!bob->getHaveAllreadyOneChatWindow());
    // Opens the second chat by double click, the other way in besides openChatDialog().
    emit f.list()->itemDoubleClicked(f.list()->item(0));
    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
}

// Its chat opened, an offline contact is tried now, not when its back-off is over.
void tst_MainWindow::openingAChatTriesAnOfflineContactAtOnce()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* bob = f.addContact(1, "bob");
    // Forgets the commands sent so far, so that the comparison below sees only what opening the
    // chat causes.
    f.bridge->clear();
    f.list()->setCurrentRow(0);
    emit f.list()->itemDoubleClicked(f.list()->item(0));
    // Compares the whole list: one connect to bob and nothing more. It is retried because the
    // connect may come from the event loop.
    QTRY_COMPARE(f.bridge->commands,
                 QList<QByteArray>{"STREAM CONNECT ID=1 DESTINATION=" + testDestination(1).toLatin1()});
    QCOMPARE(bob->getConnectionStatus(), TRYTOCONNECT);
}

void tst_MainWindow::openingAChatClearsTheUnreadIcon()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5);
    emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0003hi"));
    f.settle();
    QVERIFY(bob->getHaveNewUnreadMessages());

    f.list()->setCurrentRow(0);
    f.window->openChatDialog();
    QVERIFY(!bob->getHaveNewUnreadMessages());
    // Checked without settling first, so the icons must already be right when openChatDialog()
    // returns.
    QVERIFY(sameIcon(f.list()->item(0)->icon(), ":/icons/green.png"));
    QVERIFY(sameIcon(trayOf(*f.window)->icon(), ":/icons/userblue24.png"));
}

void tst_MainWindow::muteSwitchesTextIconAndSound()
{
    // The settings and the sound file are written by this function, which the fixture is given to
    // prepare the folder before the window reads it.
    MainWindowFixture f([](const TestAppDir& dir) {
        // Four bytes are enough, as the test only counts the plays the fixture records and does
        // not listen to any sound.
        dir.writeFile("message.wav", "RIFF");
        const int newChatMessage = 5;
        dir.setValue(AppConfig::Sound::enablePath(newChatMessage), true);
        dir.setValue(AppConfig::Sound::filePath(newChatMessage), dir.file("message.wav"));
    });
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5);
    QAction* sound = actionNamed(trayMenuOf(*f.window), "Sound on");
    QVERIFY(sound);
    QVERIFY(sameIcon(sound->icon(), ":/icons/sound.png"));

    // The same action object changes its text, so the pointer is kept: a search for "Sound on"
    // would find nothing now.
    sound->trigger();
    QCOMPARE(sound->text(), QString("Sound off"));
    QVERIFY(sameIcon(sound->icon(), ":/icons/sound_off.png"));
    bob->IncomingNewChatMessage("muted");
    QCOMPARE(f.played.size(), 0);

    sound->trigger();
    QCOMPARE(sound->text(), QString("Sound on"));
    bob->IncomingNewChatMessage("heard");
    // A count of 1 stands for "heard" alone. A sound merely held back while muted would make it 2.
    QCOMPARE(f.played.size(), 1);
}

void tst_MainWindow::trayMenuNamesTheVisibility()
{
    MainWindowFixture f;
    QMenu* menu = trayMenuOf(*f.window);
    QVERIFY(menu);
    // "Show/Hide" is the text before the menu has been opened once. From then on it names what the
    // click will do.
    QCOMPARE(actionTexts(menu), (QStringList{"Show/Hide", "Sound on", "My address", "&Quit"}));
    QCOMPARE(trayOf(*f.window)->toolTip(), QString("PalaverKit \u2013 test"));
    QVERIFY(trayOf(*f.window)->isVisible());

    f.window->show();
    // Emitted by hand, as the menu is not really opened here; this signal is what updates the
    // first entry.
    emit menu->aboutToShow();
    QCOMPARE(menu->actions().first()->text(), QString("Hide"));
    menu->actions().first()->trigger();
    QVERIFY(!f.window->isVisible());
    emit menu->aboutToShow();
    QCOMPARE(menu->actions().first()->text(), QString("Show"));
    menu->actions().first()->trigger();
    QVERIFY(f.window->isVisible());
}

void tst_MainWindow::trayActivation_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<bool>("toggles");
    QTest::newRow("single click") << QSystemTrayIcon::Trigger << true;
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << true;
    QTest::newRow("context click") << QSystemTrayIcon::Context << false;
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false;
    QTest::newRow("unknown") << QSystemTrayIcon::Unknown << false;
}

// Activates the tray twice. For a reason that toggles, the window is hidden and then back; for the
// others it is visible throughout, so the final check holds for both.
void tst_MainWindow::trayActivation()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(bool, toggles);
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

    emit trayOf(*f.window)->activated(reason);
    QCOMPARE(f.window->isHidden(), toggles);
    emit trayOf(*f.window)->activated(reason);
    QVERIFY(f.window->isVisible());

    // A minimized window counts as shown: the click hides it, the next brings it back normal.
    if (toggles) {
        f.window->showMinimized();
        emit trayOf(*f.window)->activated(reason);
        QVERIFY(f.window->isHidden());
        emit trayOf(*f.window)->activated(reason);
        QVERIFY(f.window->isVisible());
        // The window system may report the restored state later, so this is retried.
        QTRY_VERIFY(!f.window->isMinimized());
    }
}

// Opens four dialogs and checks that each is a window tied to the main one. The add dialog has no
// parent widget, so the tie is read from the window handles. The main window's own parts are read
// with internalWinId(), which creates nothing, where winId() would make the native window it is
// asked about.
void tst_MainWindow::dialogsOpenOverTheWindow()
{
    MainWindowFixture f;
    f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    f.window->openAdduserWindow();
    f.window->userRenameCLicked();
    f.window->openConfigWindow();
    f.window->openAboutDialog();
    // value(0) gives null for an empty list, so a dialog that failed to open is caught by QVERIFY
    // in the loop and does not crash the test here.
    const QList<QWidget*> dialogs{openWindows<form_newUserWindow>().value(0), openWindows<form_RenameWindow>().value(0),
                                  openWindows<form_settingsgui>().value(0), openWindows<form_HelpDialog>().value(0)};
    for (QWidget* dialog : dialogs) {
        QVERIFY(dialog);
        QVERIFY(dialog->isWindow());
        QCOMPARE(dialog->windowHandle()->transientParent(), f.window->windowHandle());
    }
    // The window's own parts stay drawn into it: none became a native window of its own.
    for (QWidget* part : f.window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!part->isWindow())
            QVERIFY2(!part->internalWinId(), qPrintable(part->objectName()));
}

void tst_MainWindow::closeAllWindowsClosesAllButRename()
{
    MainWindowFixture f;
    f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->openChatDialog();
    f.window->openAdduserWindow();
    f.window->userRenameCLicked();
    // The three tool bar windows, through their actions as a user opens them.
    auto* toolBar = f.window->findChild<QToolBar*>("toolBar");
    for (const char* name : {"Settings", "DebugMessages", "About"})
        for (QAction* action : toolBar->actions())
            if (action->text() == QLatin1String(name))
                action->trigger();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 1);
    QCOMPARE(openWindows<form_newUserWindow>().size(), 1);
    QCOMPARE(openWindows<form_RenameWindow>().size(), 1);
    QCOMPARE(openWindows<form_settingsgui>().size(), 1);
    QCOMPARE(openWindows<form_DebugMessages>().size(), 1);
    QCOMPARE(openWindows<form_HelpDialog>().size(), 1);

    // The signal itself does the closing: the counts below are taken with no event processing in
    // between.
    emit f.window->closeAllWindows();
    QCOMPARE(openWindows<form_ChatWidget>().size(), 0);
    QCOMPARE(openWindows<form_newUserWindow>().size(), 0);
    QCOMPARE(openWindows<form_settingsgui>().size(), 0);
    QCOMPARE(openWindows<form_DebugMessages>().size(), 0);
    QCOMPARE(openWindows<form_HelpDialog>().size(), 0);
    // Rename is the one kind of dialog here that this signal leaves open. It goes away with the
    // core instead, as the shutdown test shows.
    QCOMPARE(openWindows<form_RenameWindow>().size(), 1);
}

void tst_MainWindow::statusBarSaysWhyNotOnline()
{
    MainWindowFixture f;
    auto* status = f.window->findChild<StatusLabel*>("statusText");
    QVERIFY(status);
    QCOMPARE(status->getFullText(), QString());
    emit f.bridge->BridgeLost(QStringLiteral("Connection refused"));
    QVERIFY2(status->getFullText().startsWith(QStringLiteral("No I2P router answers at 127.0.0.1:7656")),
             qPrintable(status->getFullText()));
    // The label has to hold the core's own text in full, even where the visible part is shortened.
    QCOMPARE(status->getFullText(), f.core()->getStatusText());
    f.goOnline();
    QCOMPARE(status->getFullText(), QString());
    QCOMPARE(status->text(), QString());
}

void tst_MainWindow::statusTextLongerThanTheWindowIsElidedWithItAllInTheToolTip()
{
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // Remembered before the long text arrives, to compare with afterwards.
    const int width = f.window->width();
    emit f.bridge->BridgeLost(QStringLiteral("Connection refused"));
    const QString whole = f.core()->getStatusText();
    auto* status = f.window->findChild<StatusLabel*>("statusText");
    QVERIFY(status);
    // A precondition: if the text fitted into the window, nothing would be cut and the test would
    // prove nothing.
    QVERIFY2(status->fontMetrics().horizontalAdvance(whole) > width, "the text must not fit for this test");

    QTRY_VERIFY(status->text().endsWith(QChar(0x2026)));
    // Takes off the ellipsis, one character, and checks that what is left is the beginning of the
    // full text.
    QVERIFY(whole.startsWith(status->text().chopped(1)));
    QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width());
    QCOMPARE(status->toolTip(), whole);
    QCOMPARE(f.window->width(), width); // the text does not widen the window

    // A wider window shows more of it, up to all of it.
    f.window->resize(2000, f.window->height());
    // Retried because the label gets its new width, and with it the longer text, through layout
    // events.
    QTRY_COMPARE(status->text(), whole);
}

void tst_MainWindow::selectorShowsTryToConnectWhileTheRouterIsGone()
{
    MainWindowFixture f;
    f.goOnline();
    f.selector()->setCurrentIndex(f.selector()->findText("Away"));
    QCOMPARE(f.core()->getOnlineStatus(), USERAWAY);
    // Created after the change to Away, so the one change counted below is the one caused by
    // losing the bridge.
    QSignalSpy stateChanges(f.core(), &cCore::eventOnlineStatusChanged);

    emit f.bridge->BridgeLost(QStringLiteral("Connection reset"));

    QCOMPARE(f.core()->getOnlineStatus(), USERTRYTOCONNECT);
    QCOMPARE(f.selector()->currentText(), QString("TryToConnect"));
    // The list shrinks from six entries to two, so the selected index would point outside it if it
    // were not set anew.
    QCOMPARE(f.selector()->count(), 2);
    QCOMPARE(f.selector()->itemText(1), QString("Offline"));
    QCOMPARE(stateChanges.size(), 1); // the core's own report; the selector chose nothing

    // Whatever state the core takes on next, the selector shows it, from any list.
    for (const ONLINESTATE next : {USERAWAY, USERTRYTOCONNECT, USERINVISIBLE, USEROFFLINE}) {
        if (next == USERTRYTOCONNECT)
            emit f.bridge->BridgeLost(QStringLiteral("Connection reset"));
        else
            f.core()->setOnlineStatus(next);
        // Read back and not assumed: with the bridge gone, the core may take on another state than
        // the one asked for. The selector has to match what the core really has.
        const ONLINESTATE now = f.core()->getOnlineStatus();
        const QString expected = now == USERONLINE      ? "Online"
                                 : now == USERAWAY      ? "Away"
                                 : now == USERINVISIBLE ? "Invisible"
                                 : now == USEROFFLINE   ? "Offline"
                                                        : "TryToConnect";
        QCOMPARE(f.selector()->currentText(), expected);
    }
}

void tst_MainWindow::closeApplicationEndsCoreAndWindow()
{
    MainWindowFixture f;
    f.addContact(1, "bob");
    f.list()->setCurrentRow(0);
    f.window->show();
    f.window->openChatDialog();
    f.window->userRenameCLicked();
    // Turns null when the core is destroyed, which is how the end of the core is checked after the
    // quit.
    QPointer<cCore> core = f.core();
    QSignalSpy closing(f.window.get(), &form_MainWindow::closeAllWindows);

    actionNamed(trayMenuOf(*f.window), "&Quit")->trigger();

    QCOMPARE(closing.size(), 1);
    QVERIFY(!core);
    QVERIFY(!f.window->getCore());
    QVERIFY(!trayOf(*f.window));
    QVERIFY(!f.window->isVisible());
    QCOMPARE(openWindows<form_ChatWidget>().size(), 0);
    // The rename dialog is not closed by closeAllWindows(), but it must not outlive the core
    // it would rename through.
    QCOMPARE(openWindows<form_RenameWindow>().size(), 0);
    // The contact must still be in the file after the shutdown, so ending the core may not lose
    // the list.
    QVERIFY(f.dir.readFile("users.config").contains("Nick:\tbob\n"));
}

void tst_MainWindow::closeIsRefusedDuringATransfer()
{
    MainWindowFixture f;
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5);
    startTransfer(f, bob);
    f.window->show();
    // Counts the shutdown signal: a refusal that came after it would already have closed the other
    // windows.
    QSignalSpy closing(f.window.get(), &form_MainWindow::closeAllWindows);

    actionNamed(f.window->findChild<QToolBar*>("toolBar"), "Close")->trigger();
    QVERIFY(WindowBoxes::find(QString(), transferActive));
    actionNamed(trayMenuOf(*f.window), "&Quit")->trigger();
    // close() returns false when the window turns the request down. With the tool bar and the tray
    // menu, this is the third way to quit tried here.
    QVERIFY(!f.window->close());

    QCOMPARE(closing.size(), 0);
    QVERIFY(f.window->getCore());
    QVERIFY(f.window->isVisible());
    // Three refusals share one box, which is raised again and not opened anew.
    QCOMPARE(openWindows<QMessageBox>().size(), 1);
}

void tst_MainWindow::closingWithoutATrayEndsTheApplication()
{
    // Offscreen there is no system tray: a hidden window could never come back.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    MainWindowFixture f;
    f.window->show();
    QSignalSpy closing(f.window.get(), &form_MainWindow::closeAllWindows);
    // Here closing succeeds and ends the core. Without a tray there would be no icon to bring a
    // merely hidden window back.
    QVERIFY(f.window->close());
    QCOMPARE(closing.size(), 1);
    QVERIFY(!f.window->getCore());
}

void tst_MainWindow::demoNameMarksTheWindow()
{
    MainWindowFixture f;
    f.window->setDemoName("alice");
    QVERIFY(f.window->windowTitle().startsWith("alice"));
    QVERIFY(f.window->windowTitle().contains("demo"));
    QVERIFY(f.window->windowTitle().contains("NOT anonymous"));
    // The tray tip has to carry the same warning as the title, as it is what remains to be seen
    // when the window is hidden.
    QCOMPARE(trayOf(*f.window)->toolTip(), f.window->windowTitle());
    auto* notice = f.window->findChild<QLabel*>("demoNotice");
    QVERIFY(notice);
    QVERIFY(notice->text().contains("anonymous"));
}

// Supplies main() with a QApplication, which the widgets, the clipboard and the style sheet in
// these tests need.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
