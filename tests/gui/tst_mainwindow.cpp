#include "gui/form_MainWindow.h"

#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QListWidget>
#include <QStatusBar>
#include <QTcpServer>
#include <QToolBar>
#include <QtTest>

namespace {

// A loopback port nobody listens on, so the core's connect attempt fails at once.
quint16 closedLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

void pointAtNoBridge(const TestAppDir& dir)
{
    dir.setValue("Network/SamHost", "127.0.0.1");
    dir.setValue("Network/SamPort", closedLoopbackPort());
}

} // namespace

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
};

void tst_MainWindow::cleanup()
{
    qApp->setStyleSheet(QString());
}

void tst_MainWindow::iconResourceIsLinkedIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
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
    for (int y = 0; y < size && !drawn; ++y)
        for (int x = 0; x < size && !drawn; ++x)
            drawn = qAlpha(image.pixel(x, y)) > 128;
    QVERIFY(drawn);
}

void tst_MainWindow::windowIsBuiltFromItsForm()
{
    TestAppDir dir;
    pointAtNoBridge(dir);
    FakeUserInterface ui;
    form_MainWindow window(dir.path(), ui);

    QCOMPARE(window.objectName(), QString("form_MainWindow"));
    QCOMPARE(window.windowTitle(), QString("PalaverKit"));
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
    QVERIFY(ui.boxes.isEmpty());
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
    dir.setValue("General/current_Style_sheet", "Night");
    FakeUserInterface ui;

    form_MainWindow window(dir.path(), ui);

    QCOMPARE(qApp->styleSheet(), QString("QListWidget { background: black; }"));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
