// The chat window as a user meets it on a real X server (Xvfb, no window manager), with real
// pointer and key events from xdotool: a double click on a contact opens the chat, and what
// the user then types lands in its input box and reaches the peer over the loopback bridge.

#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_MainWindow.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

struct WindowInstance
{
    TestAppDir dir;
    FakeUserInterface ui;
    std::unique_ptr<form_MainWindow> window;

    cCore* core() const { return window->getCore(); }
    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("listWidget")); }
    QString destination() const { return core()->getOwnDestination(); }

    QListWidgetItem* rowOf(const QString& destination) const
    {
        for (int i = 0; i < list()->count(); ++i)
            if (list()->item(i)->data(Qt::UserRole).toString() == destination)
                return list()->item(i);
        return nullptr;
    }
};

bool reachable(const cUser* contact)
{
    return contact && contact->getConnectionStatus() == ONLINE && contact->getOnlineState() == USERONLINE;
}

form_ChatWidget* chatWindowFor(const cUser* contact)
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (auto* chat = qobject_cast<form_ChatWidget*>(w); chat && chat->isVisible() && chat->contact() == contact)
            return chat;
    return nullptr;
}

// Runs xdotool and lets the event loop take what it did.
bool xdotool(const QStringList& arguments)
{
    const int code = QProcess::execute(QStringLiteral("xdotool"), arguments);
    QTest::qWait(50);
    return code == 0;
}

} // namespace

class tst_ChatInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void doubleClickThenTypeLandsInTheInputBox();

private:
    WindowInstance& start(const QString& name, const QPoint& at);

    std::unique_ptr<SamLoopbackBridge> bridge;
    std::vector<std::unique_ptr<WindowInstance>> instances;
};

void tst_ChatInput::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real X server (run through with_tray.sh)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is missing (scripts/install-deps.sh --test)");
}

void tst_ChatInput::init()
{
    SamLoopbackBridge::Options options;
    options.closeNoticeDelayMs = 300;
    options.unreachableDelayMs = 200;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    bridge = std::make_unique<SamLoopbackBridge>(options);
    QVERIFY2(bridge->start(), qPrintable(bridge->errorString()));
}

void tst_ChatInput::cleanup()
{
    for (auto& i : instances)
        i->window->closeApplication();
    instances.clear();
    bridge.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

WindowInstance& tst_ChatInput::start(const QString& name, const QPoint& at)
{
    auto instance = std::make_unique<WindowInstance>();
    instance->dir.setValue(QStringLiteral("Network/SamPort"), bridge->port());
    instance->dir.setValue(QStringLiteral("Network/Destination"), name);
    instance->dir.setValue(QStringLiteral("Network/SamVersion"), QStringLiteral("2.0"));
    instance->window = std::make_unique<form_MainWindow>(instance->dir.path(), instance->ui);
    instance->window->setWindowTitle(name);
    instance->window->move(at);
    instance->window->show();
    instances.push_back(std::move(instance));
    return *instances.back();
}

void tst_ChatInput::doubleClickThenTypeLandsInTheInputBox()
{
    WindowInstance& alice = start(QStringLiteral("alice"), QPoint(20, 40));
    WindowInstance& bob = start(QStringLiteral("bob"), QPoint(600, 40));
    for (WindowInstance* i : {&alice, &bob}) {
        QVERIFY(QTest::qWaitForWindowExposed(i->window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(!i->destination().isEmpty(), 10000);
    }
    QVERIFY(alice.core()->addNewUser(QStringLiteral("Bob"), bob.destination()));
    cUser* bobAtAlice = alice.core()->getUserByI2PDestination(bob.destination());
    alice.core()->getUserConnectThread()->update();
    QTRY_VERIFY_WITH_TIMEOUT(reachable(bobAtAlice), 10000);
    QTRY_VERIFY(alice.rowOf(bob.destination()));

    // The keyboard starts with Alice's contact list, as after a click there.
    alice.window->activateWindow();
    alice.list()->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(alice.window->isActiveWindow(), 5000);

    QListWidgetItem* row = alice.rowOf(bob.destination());
    const QPoint at = alice.list()->viewport()->mapToGlobal(alice.list()->visualItemRect(row).center());
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                     QString::number(at.y())}));
    QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                     QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("1")}));
    form_ChatWidget* chat = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((chat = chatWindowFor(bobAtAlice)) != nullptr, 5000);
    QVERIFY(QTest::qWaitForWindowExposed(chat));
    auto* input = chat->findChild<QTextEdit*>(QStringLiteral("message"));
    QTRY_VERIFY_WITH_TIMEOUT(chat->isActiveWindow(), 5000);
    QCOMPARE(QApplication::focusWidget(), input);

    // Real keys, typed where X sends them now.
    QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                     QStringLiteral("hello bob")}));
    QTRY_COMPARE_WITH_TIMEOUT(input->toPlainText(), QStringLiteral("hello bob"), 5000);
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    QTRY_VERIFY_WITH_TIMEOUT(input->toPlainText().isEmpty(), 5000);
    QTRY_VERIFY(chat->findChild<ChatView*>(QStringLiteral("chat"))->toPlainText().contains(QStringLiteral("hello bob")));
    cUser* aliceAtBob = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((aliceAtBob = bob.core()->getUserByI2PDestination(alice.destination())) &&
                                 aliceAtBob->getChatHistory().join(QString()).contains(QStringLiteral("hello bob")),
                             10000);
}

QTEST_MAIN(tst_ChatInput)
#include "tst_chatinput.moc"
