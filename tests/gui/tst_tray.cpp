#include "GuiFixture.h"

#include "gui/form_ChatWidget.h"

#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

QSystemTrayIcon* trayOf(const form_MainWindow& window)
{
    return window.findChild<QSystemTrayIcon*>();
}

bool xclick(const QPoint& at)
{
    return QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
                                         "1"}) == 0;
}

// A real click on the tray icon, as the X server delivers it to the tray host.
bool clickTrayIcon(const QSystemTrayIcon* tray)
{
    return xclick(tray->geometry().center());
}

// The notification Qt shows at the tray icon where the desktop has no notification service.
QWidget* balloon()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QBalloonTip") && w->isVisible())
            return w;
    return nullptr;
}

} // namespace

// Runs under Xvfb with trayer as tray host (with_tray.sh), where a real tray exists.
class tst_Tray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup() { closeEverything(); }
    void closingHidesToTheTray();
    void clickOnTheIconTogglesTheWindow();
    void quitFromTheTrayEndsTheApplication();
    void messageIsNotifiedAtTheTrayAndTheNoticeOpensTheChat();
};

void tst_Tray::initTestCase()
{
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 5000);
}

void tst_Tray::closingHidesToTheTray()
{
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QTRY_VERIFY(trayOf(*f.window)->geometry().isValid());

    QVERIFY(!f.window->close()); // refused: it goes to the tray instead
    QVERIFY(f.window->isHidden());
    QVERIFY(f.window->getCore());
}

void tst_Tray::clickOnTheIconTogglesTheWindow()
{
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is missing");
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QSystemTrayIcon* tray = trayOf(*f.window);
    QTRY_VERIFY(tray->geometry().isValid());
    QSignalSpy activations(tray, &QSystemTrayIcon::activated);

    // The tray host may still be placing the icon when Qt reports its geometry, and a click
    // there then misses it; a click that found no icon is tried again.
    for (int attempt = 0; attempt < 5 && activations.isEmpty(); ++attempt) {
        QVERIFY(clickTrayIcon(tray));
        if (QTest::qWaitFor([&] { return !activations.isEmpty(); }, 2000))
            break;
    }
    QCOMPARE(activations.size(), 1);
    QTRY_VERIFY(f.window->isHidden());

    QTest::qWait(600); // not a double click
    QVERIFY(clickTrayIcon(tray));
    QTRY_VERIFY(f.window->isVisible());
}

void tst_Tray::quitFromTheTrayEndsTheApplication()
{
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QMenu* menu = trayOf(*f.window)->contextMenu();
    QAction* quit = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "&Quit")
            quit = a;
    QVERIFY(quit);
    quit->trigger();
    QVERIFY(!f.window->getCore());
    QVERIFY(!f.window->isVisible());
    QVERIFY(!trayOf(*f.window));
}

void tst_Tray::messageIsNotifiedAtTheTrayAndTheNoticeOpensTheChat()
{
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is missing");
    MainWindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QTRY_VERIFY(trayOf(*f.window)->geometry().isValid());
    f.goOnline();
    cUser* bob = f.chattingContact(1, -5, "Bob");
    QWidget elsewhere; // the user is in another window
    elsewhere.show();
    QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
    elsewhere.activateWindow();
    QTRY_VERIFY(elsewhere.isActiveWindow());

    emit f.bridge->StreamDataRecived(-5, QString(), MainWindowFixture::packet("0003<b>are you there?</b>"));

    QTRY_VERIFY_WITH_TIMEOUT(balloon(), 5000);
    QWidget* notice = balloon();
    QVERIFY(QTest::qWaitForWindowExposed(notice));
    QCOMPARE(f.window->unreadCount(bob->getI2PDestination()), 1);
    QCOMPARE(openWindows<form_ChatWidget>().size(), 0);

    QVERIFY(xclick(notice->mapToGlobal(notice->rect().center())));
    QTRY_COMPARE(openWindows<form_ChatWidget>().size(), 1);
    QCOMPARE(openWindows<form_ChatWidget>().constFirst()->contact(), bob);
    QCOMPARE(f.window->unreadCount(bob->getI2PDestination()), 0);
}

QTEST_MAIN(tst_Tray)
#include "tst_tray.moc"
