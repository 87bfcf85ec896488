// The chat window as a user meets it on a real X server (Xvfb, no window manager), with real
// pointer and key events from xdotool: a double click on a contact opens the chat, and what
// the user then types lands in its input box and reaches the peer over the loopback bridge.

#include "WindowFixture.h"

#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_MainWindow.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// Runs xdotool and lets the event loop take what it did.
bool xdotool(const QStringList& arguments)
{
    const int code = QProcess::execute(QStringLiteral("xdotool"), arguments);
    QTest::qWait(50);
    return code == 0;
}

// Offers one local file (or folder) for dragging, as a file manager does.
class FileSource : public QLabel
{
public:
    FileSource() : QLabel(QStringLiteral("drag me")) {}

    QString path;
    int drags = 0;

protected:
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!(event->buttons() & Qt::LeftButton) || path.isEmpty())
            return;
        ++drags;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction);
    }
};

} // namespace

class tst_ChatInput : public QObject, protected WindowBench
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void doubleClickThenTypeLandsInTheInputBox();
    void fileDraggedOntoTheChatIsOffered();

private:
    WindowInstance& startAt(const QString& name, const QPoint& at);
    form_ChatWidget* openChatByDoubleClick(WindowInstance*& alice, WindowInstance*& bob);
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
    startBridge();
}

void tst_ChatInput::cleanup()
{
    closeAll();
}

WindowInstance& tst_ChatInput::startAt(const QString& name, const QPoint& at)
{
    WindowInstance& instance = start(name);
    instance.window->move(at);
    return instance;
}

// Alice and Bob online, Bob on Alice's list and reachable; Alice's chat with Bob opened by a
// real double click on his row.
form_ChatWidget* tst_ChatInput::openChatByDoubleClick(WindowInstance*& alice, WindowInstance*& bob)
{
    alice = &startAt(QStringLiteral("alice"), QPoint(20, 40));
    bob = &startAt(QStringLiteral("bob"), QPoint(600, 40));
    for (WindowInstance* i : {alice, bob}) {
        if (!QTest::qWaitForWindowExposed(i->window.get()))
            return nullptr;
        if (!QTest::qWaitFor([i] { return !i->destination().isEmpty(); }, 10000))
            return nullptr;
    }
    if (!alice->core()->addNewUser(QStringLiteral("Bob"), bob->destination()))
        return nullptr;
    cUser* bobAtAlice = alice->core()->getUserByI2PDestination(bob->destination());
    alice->core()->getUserConnectThread()->update();
    if (!QTest::qWaitFor([&] { return reachable(bobAtAlice) && alice->rowOf(bob->destination()); }, 10000))
        return nullptr;

    // The keyboard starts with Alice's contact list, as after a click there.
    alice->window->activateWindow();
    alice->list()->setFocus();
    if (!QTest::qWaitFor([&] { return alice->window->isActiveWindow(); }, 5000))
        return nullptr;

    QListWidgetItem* row = alice->rowOf(bob->destination());
    const QPoint at = alice->list()->viewport()->mapToGlobal(alice->list()->visualItemRect(row).center());
    // Without --sync: it waits for a move, and the pointer may be there already.
    if (!xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}) ||
        !xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                  QStringLiteral("60"), QStringLiteral("1")}))
        return nullptr;
    form_ChatWidget* chat = nullptr;
    if (!QTest::qWaitFor([&] { return (chat = chatWindowFor(bobAtAlice)) != nullptr; }, 5000))
        return nullptr;
    return QTest::qWaitForWindowExposed(chat) ? chat : nullptr;
}

void tst_ChatInput::doubleClickThenTypeLandsInTheInputBox()
{
    WindowInstance* alice = nullptr;
    WindowInstance* bob = nullptr;
    form_ChatWidget* chat = openChatByDoubleClick(alice, bob);
    QVERIFY(chat);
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
    QTRY_VERIFY_WITH_TIMEOUT((aliceAtBob = bob->core()->getUserByI2PDestination(alice->destination())) &&
                                 aliceAtBob->getChatHistory().join(QString()).contains(QStringLiteral("hello bob")),
                             10000);
}

// A real drag and drop (the X server's own protocol between two windows) of a file from a
// window that offers it, the way a file manager does, onto the chat's history: Bob is asked
// whether he takes it. A folder dropped the same way is refused beside the send button.
void tst_ChatInput::fileDraggedOntoTheChatIsOffered()
{
    WindowInstance* alice = nullptr;
    WindowInstance* bob = nullptr;
    form_ChatWidget* chat = openChatByDoubleClick(alice, bob);
    QVERIFY(chat);
    alice->dir.writeFile(QStringLiteral("photo.bin"), QByteArray(4096, 'p'));
    QVERIFY(QDir(alice->dir.path()).mkpath(QStringLiteral("holiday")));
    bob->ui.autoAnswer = false; // the offer stays open: its question is what we look for

    FileSource source;
    source.setGeometry(300, 500, 160, 60);
    source.show();
    QVERIFY(QTest::qWaitForWindowExposed(&source));
    auto* view = chat->findChild<ChatView*>(QStringLiteral("chat"));

    auto drag = [&](const QString& path) {
        source.path = path;
        const QPoint from = source.mapToGlobal(source.rect().center());
        const QPoint to = view->viewport()->mapToGlobal(view->viewport()->rect().center());
        // One xdotool run, started and left alone: the drag runs its own event loop meanwhile.
        QProcess script;
        script.start(QStringLiteral("xdotool"),
                     {QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
                      QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("mousedown"), QStringLiteral("1"),
                      QStringLiteral("sleep"), QStringLiteral("0.3"), QStringLiteral("mousemove"),
                      QString::number(from.x() + 30), QString::number(from.y() - 30), QStringLiteral("sleep"),
                      QStringLiteral("0.3"), QStringLiteral("mousemove"), QString::number(to.x() - 10),
                      QString::number(to.y()), QStringLiteral("sleep"), QStringLiteral("0.3"),
                      QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y()),
                      QStringLiteral("sleep"), QStringLiteral("0.5"), QStringLiteral("mouseup"), QStringLiteral("1")});
        const bool done = QTest::qWaitFor([&] { return script.state() == QProcess::NotRunning; }, 20000);
        QTest::qWait(200);
        return done && script.exitCode() == 0 && source.drags > 0;
    };

    QVERIFY(drag(alice->dir.file(QStringLiteral("holiday"))));
    auto* notice = chat->findChild<QLabel*>(QStringLiteral("sendNotice"));
    QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
    QCOMPARE(notice->text(), QStringLiteral("Folders cannot be sent, only files: holiday."));
    QVERIFY(!alice->core()->isFileTransferActive());

    QVERIFY(drag(alice->dir.file(QStringLiteral("photo.bin"))));
    QTRY_VERIFY_WITH_TIMEOUT(alice->core()->isFileTransferActive(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bob->ui.openQuestions(), 1, 10000);
    QVERIFY(notice->isHidden());
}

QTEST_MAIN(tst_ChatInput)
#include "tst_chatinput.moc"
