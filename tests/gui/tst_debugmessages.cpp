/*
 * Checks the debug log window against a core whose log lines the test feeds in through a fake
 * transport. Core::log() emits the bridge's signal, the core's message manager stores the line up
 * to a configured bound, and each open window redraws itself from that store before the emit
 * returns. The window thus holds a copy of the log: long lines are cut in the view alone, and
 * whatever was typed into it is lost at the next line. The last test uses a loopback router in
 * place of the fake, to look for private key text in a real session's log.
 */
#include "gui/form_DebugMessages.h"

#include "../e2e/LoopbackFixture.h"
#include "FakeTransport.h"
#include "sam/SamLogMarkers.h"
#include "sam/cConnectionSam31.h"

#include <QPointer>
#include <QtTest>
#include <QtWidgets>

namespace {

// A core whose bridge the test plays, with the log bound written before it starts.
struct Core
{
    // Declared before core, so the folder and the user interface outlive it: members are destroyed
    // in reverse order, and the core was given both.
    TestAppDir dir;
    FakeUserInterface ui;
    FakeTransport* bridge = new FakeTransport; // owned by the core
    std::unique_ptr<cCore> core;

    explicit Core(int bound = 20)
    {
        // Has to come before the core is built in the next line, since the tests expect the bound
        // to hold from the first message.
        dir.setValue("General/Debug_Max_Message_count", bound);
        core = std::make_unique<cCore>(dir.path(), ui, bridge);
    }
    void log(const QString& line) const { emit bridge->debugMessages(line); }
};

struct Window
{
    // Guarded because the form deletes itself when closed. The destructor then deletes a null
    // pointer, which does nothing, while the other helpers need the form to be alive.
    QPointer<form_DebugMessages> window;

    explicit Window(cCore* core) : window(new form_DebugMessages(core)) { window->show(); }
    ~Window() { delete window.data(); }

    QPlainTextEdit* view() const { return window->findChild<QPlainTextEdit*>("textEdit"); }
    QStringList shown() const
    {
        const QString text = view()->toPlainText();
        // split() on an empty string gives a list holding one empty string, so an empty view is
        // turned into an empty list here.
        return text.isEmpty() ? QStringList() : text.split('\n');
    }
    void click(const char* button) const { window->findChild<QPushButton*>(button)->click(); }
    QMessageBox* box() const { return window->findChild<QMessageBox*>(); }
};

QStringList numbered(int from, int to) // "line <to>" ... "line <from>", newest first
{
    QStringList lines;
    for (int i = to; i >= from; --i)
        lines << QStringLiteral("line %1").arg(i);
    return lines;
}

} // namespace

class tst_DebugMessages : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void emptyLogThenFirstLineAtOnce();
    void boundAndOrder_data();
    void boundAndOrder();
    void everyNewLineRedrawsTheWholeLog();
    void linesAreShownAsText();
    void longLinesAreCutInTheViewOnly();
    void clearEmptiesViewAndLog();
    void connectionDumpInANonModalBox();
    void coreGoneLeavesTheWindowUsable();
    void closeDeletesTheWindow();
    void privateKeyStaysMasked();
};

void tst_DebugMessages::form()
{
    Core c;
    Window w(c.core.get());
    QCOMPARE(w.window->windowTitle(), QStringLiteral("DebugMessages"));
    QCOMPARE(w.window->findChild<QPushButton*>("cmd_connectionDump")->text(), QStringLiteral("ConnectionDump"));
    QCOMPARE(w.window->findChild<QPushButton*>("cmd_clear")->text(), QStringLiteral("&Clear"));
    QCOMPARE(w.window->findChild<QPushButton*>("cmd_close")->text(), QStringLiteral("C&lose"));
    // The view accepts typing, which everyNewLineRedrawsTheWholeLog() makes use of.
    QVERIFY(!w.view()->isReadOnly());
}

void tst_DebugMessages::emptyLogThenFirstLineAtOnce()
{
    Core c;
    Window w(c.core.get());
    QCOMPARE(w.shown(), QStringList());
    c.log("HELLO VERSION MIN=2.0 MAX=2.0\n");
    // No event processing in between: the refresh runs inside the log's signal.
    QCOMPARE(w.shown(), QStringList{"HELLO VERSION MIN=2.0 MAX=2.0"});
}

void tst_DebugMessages::boundAndOrder_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("logged");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("20 of 25, newest at the top") << 20 << 25 << numbered(6, 25);
    QTest::newRow("bound 3, four lines") << 3 << 4 << numbered(2, 4);
    QTest::newRow("fewer than the bound") << 20 << 2 << numbered(1, 2);
    QTest::newRow("bound 0 keeps nothing") << 0 << 5 << QStringList();
}

void tst_DebugMessages::boundAndOrder()
{
    QFETCH(int, bound);
    QFETCH(int, logged);
    QFETCH(QStringList, shown);
    Core c(bound);
    Window w(c.core.get());
    for (int i = 1; i <= logged; ++i)
        c.log(QStringLiteral("line %1\n").arg(i));
    QCOMPARE(w.shown(), shown);
    QCOMPARE(w.view()->textCursor().position(), 0); // the newest line is in view

    Window later(c.core.get()); // a window opened afterwards shows the same log
    QCOMPARE(later.shown(), shown);
}

void tst_DebugMessages::everyNewLineRedrawsTheWholeLog()
{
    Core c(3);
    c.log("one\n");
    c.log("two\n");
    Window w(c.core.get());
    QCOMPARE(w.shown(), (QStringList{"two", "one"}));
    // Stands in for a user's typing. The next log line must replace it, so the view is rebuilt
    // from the log and not extended at the top.
    w.view()->setPlainText("typed by the user");
    c.log("three\n");
    QCOMPARE(w.shown(), (QStringList{"three", "two", "one"}));
    c.log("four\n");
    QCOMPARE(w.shown(), (QStringList{"four", "three", "two"}));
}

void tst_DebugMessages::linesAreShownAsText()
{
    Core c;
    Window w(c.core.get());
    c.log(SamLogMarkers::AnalyseError);
    c.log("STREAM RECEIVED ID=3 SIZE=22\n<img src=\"/etc/passwd\">\n");
    // Entries are listed newest first, but the lines inside one entry keep their order. Read as
    // rich text, the parts in angle brackets would vanish as tags.
    QCOMPARE(w.shown(), (QStringList{"STREAM RECEIVED ID=3 SIZE=22", "<img src=\"/etc/passwd\">", "<ERROR_IN_ANALYSE>"}));
}

void tst_DebugMessages::longLinesAreCutInTheViewOnly()
{
    Core c;
    Window w(c.core.get());
    const int max = form_DebugMessages::MaxShownLineLength;
    const QString head = QStringLiteral("STREAM SEND ID=1 SIZE=32768\n");
    // The first line counts 28 characters with its line break, so the entry is 28 + 32768 long,
    // plus the final break that the view drops.
    const QString line = head + QString(32768, 'x') + '\n';
    c.log(line);
    c.log(QString(max, 'y') + '\n'); // exactly the limit: shown whole
    const QStringList shown = w.shown();
    QCOMPARE(shown.size(), 3);
    QCOMPARE(shown.at(0), QString(max, 'y'));
    QCOMPARE(shown.at(1), QStringLiteral("STREAM SEND ID=1 SIZE=32768"));
    // The limit covers the whole entry, its first line included. So max - 28 letters x are shown,
    // and 28 + 32768 - max is the number named in the note.
    const int rest = int(head.size() + 32768 - max);
    QCOMPARE(shown.at(2), QString(max - head.size(), 'x') + QStringLiteral(" [... %1 more characters]").arg(rest));
    // Index 1 is the older of the two entries, as the log itself is newest first too. It still
    // holds the full text.
    QCOMPARE(c.core->getDebugMessageManager()->getAllMessages().value(1), line);
}

void tst_DebugMessages::clearEmptiesViewAndLog()
{
    Core c;
    c.log("one\n");
    c.log("two\n");
    Window first(c.core.get());
    Window second(c.core.get());
    first.click("cmd_clear");
    QCOMPARE(first.shown(), QStringList());
    QCOMPARE(c.core->getDebugMessageManager()->getAllMessages(), QStringList());
    // Clearing redraws only the window whose button was pressed; the other keeps its old text
    // until a new line arrives.
    QCOMPARE(second.shown(), (QStringList{"two", "one"})); // until its next refresh
    Window opened(c.core.get());
    QCOMPARE(opened.shown(), QStringList());

    c.log("three\n");
    for (const Window* w : {&first, &second, &opened})
        QCOMPARE(w->shown(), QStringList{"three"});
}

void tst_DebugMessages::connectionDumpInANonModalBox()
{
    Core c;
    Window w(c.core.get());
    // Taken before the click, so the box can be compared with the core's state at that moment.
    const QString dump = c.core->get_connectionDump();
    w.click("cmd_connectionDump");
    QMessageBox* box = w.box();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QVERIFY(!box->isModal());
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->text(), QStringLiteral("DebugInformations fromCore"));
    QCOMPARE(box->informativeText(), dump);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));

    // The box keeps the dump of the moment it was asked for.
    QVERIFY(c.core->addNewUser("bob", testDestination(7)));
    // Proves that the new contact alters the dump; otherwise the next comparison would pass even
    // if the box followed the core.
    QVERIFY(c.core->get_connectionDump() != dump);
    QCOMPARE(box->informativeText(), dump);
    // Events keep arriving while it is open.
    c.log("later\n");
    QCOMPARE(w.shown().value(0), QStringLiteral("later"));
}

void tst_DebugMessages::coreGoneLeavesTheWindowUsable()
{
    Core c;
    c.log("one\n");
    Window w(c.core.get());
    // Destroys the core while the window is still open. Both buttons must then cope without it: no
    // dump box appears, and the view ends up empty.
    c.core.reset();
    w.click("cmd_connectionDump");
    w.click("cmd_clear");
    QVERIFY(!w.box());
    QCOMPARE(w.shown(), QStringList());
}

void tst_DebugMessages::closeDeletesTheWindow()
{
    Core c;
    Window w(c.core.get());
    w.click("cmd_close");
    // Deletion comes from the event loop, so the check is retried while events are processed.
    QTRY_VERIFY(!w.window);
    c.log("after\n"); // reaches no deleted window
}

void tst_DebugMessages::privateKeyStaysMasked()
{
    LoopbackFixture f(SamLoopbackBridge::Behaviour::Router, QStringLiteral("3.1"));
    Instance& alice = f.startOnline(QStringLiteral("alice"));
    Window w(alice.core.get());
    const QByteArray key = alice.dir.readFile(QLatin1String(cConnectionSam31::KeyFileName)).trimmed();
    // The public part takes 516 characters, so a longer key file has a private part from which the
    // last 64 characters are taken.
    QVERIFY(key.size() > 516);
    const QString secret = QString::fromLatin1(key.right(64)); // beyond the public part

    const QString text = w.view()->toPlainText();
    QVERIFY(text.contains("SESSION CREATE"));
    // Finding the mask as well as the session command shows that the line with the key did reach
    // the log, so the absence of the secret means something.
    QVERIFY(text.contains("[private key]"));
    QVERIFY(!text.contains(secret));

    w.click("cmd_connectionDump");
    QVERIFY(w.box());
    QVERIFY(!w.box()->informativeText().contains(secret));
}

QTEST_MAIN(tst_DebugMessages)
#include "tst_debugmessages.moc"
