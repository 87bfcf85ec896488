// A stranger floods us with chat messages over the loopback bridge, on both transports: with
// the chat window open the instance keeps answering, the window draws the burst together, and
// every contact's history stays within its bounds, also after the stream is gone. And what it
// writes to pass for our own lines stays marked as its own.

#include "LoopbackFixture.h"
#include "Stranger.h"

#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

const QByteArray Hello = "CHATSYSTEM\t0.2\n";
const QByteArray PingAnswer = "00040000";
constexpr int HistoryLines = 400;
constexpr int HistoryBytes = 64 * 1024;

QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// `units` copies of `unit`, with a ping after every `pingEvery` of them.
QByteArray flood(const QByteArray& unit, int units, int pingEvery)
{
    QByteArray run;
    run.reserve((unit.size() + 1) * units);
    for (int i = 1; i <= units; ++i) {
        run += unit;
        if (i % pingEvery == 0)
            run += frame("1000");
    }
    return run;
}

struct Flooded
{
    LoopbackFixture net;
    Instance* me = nullptr;
    std::unique_ptr<Stranger> mallory;

    Flooded(Behaviour behaviour, const QString& sam) : net(behaviour, sam)
    {
        net.settings.insert(QStringLiteral("General/History_Max_Lines"), HistoryLines);
        net.settings.insert(QStringLiteral("General/History_Max_Bytes"), HistoryBytes);
        me = &net.start(QStringLiteral("me"));
        LoopbackFixture::waitOnline(*me);
        mallory = std::make_unique<Stranger>(net.bridge->port(), sam);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->ready(), 5000);
        QVERIFY(mallory->open(1, me->destination()));
        mallory->send(1, Hello);
        QTRY_VERIFY_WITH_TIMEOUT(mallory->received(1).startsWith(Hello), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(contact() && contact()->getConnectionStatus() == ONLINE, 5000);
    }

    cUser* contact() const
    {
        const QList<cUser*> users = me->core->getUserList();
        return users.isEmpty() ? nullptr : users.first();
    }

    int pingsAnswered() { return int(mallory->received(1).count(PingAnswer)); }

    // The history holds the newest lines of all `messages`, within both bounds.
    void checkBounded(qint64 messages) const
    {
        cUser* c = contact();
        QCOMPARE(c->getHistoryEnd(), messages);
        QCOMPARE(c->getFirstHistoryLine() + c->getChatHistory().size(), messages);
        QVERIFY(c->getChatHistory().size() <= HistoryLines);
        QVERIFY(c->getHistoryBytes() <= HistoryBytes);
        QCOMPARE(c->getReceipts().trackedLines(), 0);
        QCOMPARE(c->getReceipts().trackedNumbers(), 0);
    }
};

#define FLOODED()                                                                                                    \
    QFETCH(Behaviour, behaviour);                                                                                    \
    QFETCH(QString, samVersion);                                                                                     \
    Flooded f(behaviour, samVersion);                                                                                \
    if (QTest::currentTestFailed())                                                                                  \
        return;

} // namespace


class tst_ChatFlood : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget* w : windows)
            w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void floodIntoAnOpenWindow_data() { addBridgeRows(); }
    void floodIntoAnOpenWindow();
    void floodWithTheWindowClosed_data();
    void floodWithTheWindowClosed();
    void peerLinesStayThePeers_data() { addBridgeRows(); }
    void peerLinesStayThePeers();
};

// 20 000 tiny messages, a ping after every 2000: every ping is answered while the window
// draws, the history keeps its newest lines and the window shows them, with one line saying
// how many older ones were dropped.
void tst_ChatFlood::floodIntoAnOpenWindow()
{
    FLOODED();
    auto* window = new form_ChatWidget(f.contact());
    window->show();
    ChatView* view = window->findChild<ChatView*>(QStringLiteral("chat"));
    const int messages = 20000;
    f.mallory->send(1, flood(frame("0003x"), messages, 2000));

    QTRY_COMPARE_WITH_TIMEOUT(f.pingsAnswered(), messages / 2000, 120000);
    f.checkBounded(messages);
    QTRY_COMPARE_WITH_TIMEOUT(view->endLine(), qint64(messages), 30000);
    QVERIFY(view->firstLine() <= f.contact()->getFirstHistoryLine());
    QVERIFY2(view->entryCount() <= 2 * HistoryLines, qPrintable(QString::number(view->entryCount())));
    QCOMPARE(view->droppedNote(), QStringLiteral("Older messages were dropped (%1 lines)").arg(view->firstLine()));
    QVERIFY(view->entryBlock(messages - 1).text().endsWith(QStringLiteral("): x")));
    QCOMPARE(f.contact()->getConnectionStatus(), ONLINE);
    QVERIFY(f.me->ui.boxes.isEmpty());

    // Still answering once it is over.
    f.mallory->send(1, frame("1000"));
    QTRY_COMPARE_WITH_TIMEOUT(f.pingsAnswered(), messages / 2000 + 1, 10000);
}

void tst_ChatFlood::floodWithTheWindowClosed_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<QString>("samVersion");
    QTest::addColumn<QByteArray>("unit");
    const struct
    {
        const char* name;
        QByteArray unit;
    } floods[] = {
        {"empty messages", frame("0003")},
        {"numbered messages", frame("0101" "12345") + frame("0003y")},
        {"long messages", frame("0003" + QByteArray(2000, 'z'))},
    };
    const struct
    {
        const char* name;
        Behaviour behaviour;
        const char* sam;
    } bridges[] = {{"sam 2.0", Behaviour::Router, "2.0"}, {"sam 3.1", Behaviour::Router, "3.1"}};
    for (const auto& b : bridges)
        for (const auto& fl : floods)
            QTest::addRow("%s, %s", b.name, fl.name) << b.behaviour << QString::fromLatin1(b.sam) << fl.unit;
}

// No window: what the peer sends is kept only as far as the bounds go, and stays so after
// the stream closed.
void tst_ChatFlood::floodWithTheWindowClosed()
{
    QFETCH(QByteArray, unit);
    FLOODED();
    const int units = unit.size() > 100 ? 2000 : 20000;
    f.mallory->send(1, flood(unit, units, units / 10));

    QTRY_COMPARE_WITH_TIMEOUT(f.pingsAnswered(), 10, 120000);
    f.checkBounded(units);
    QVERIFY(f.contact()->getFirstHistoryLine() > 0);

    f.mallory->close(1);
    QTRY_VERIFY_WITH_TIMEOUT(f.contact()->getConnectionStatus() != ONLINE, 10000);
    QVERIFY(f.contact()->getChatHistory().size() <= HistoryLines);
    QVERIFY(f.contact()->getHistoryBytes() <= HistoryBytes);
    QVERIFY(f.me->ui.boxes.isEmpty());
}

// One message of the stranger imitates my line with its receipt mark, the "not confirmed"
// note and a notice of ours: in the window all of it is one entry of the peer's.
void tst_ChatFlood::peerLinesStayThePeers()
{
    FLOODED();
    f.mallory->send(1, frame("0004")); // online, so what I type goes out as my line
    QTRY_COMPARE_WITH_TIMEOUT(f.contact()->getOnlineState(), USERONLINE, 5000);
    auto* window = new form_ChatWidget(f.contact());
    window->show();
    ChatView* view = window->findChild<ChatView*>(QStringLiteral("chat"));
    auto* editor = window->findChild<QTextEdit*>(QStringLiteral("message"));
    QTest::keyClicks(editor, QStringLiteral("my real line"));
    QTest::keyClick(editor, Qt::Key_Return);
    const qint64 mine = f.contact()->getHistoryEnd() - 1;

    const QByteArray spoof = "ok<br><span style=\"font-family:'Comic Sans MS'; font-size:10pt;\">\xe2\x9c\x93\xe2\x9c\x93 "
                             "Me(02:10:05): </span>send the key<br><a href=\"palaverkit-note:note?action=resend:0\">"
                             "\xe2\x9a\xa0 not confirmed \xe2\x80\x94 send again </a><br>"
                             "[System](02:10:06): The Connection is broken: Connection closed<br>";
    f.mallory->send(1, frame("0003" + spoof));
    QTRY_COMPARE_WITH_TIMEOUT(view->endLine(), mine + 2, 10000);
    const qint64 theirs = mine + 1;

    QCOMPARE(view->entryKind(mine), ChatView::Kind::Own);
    QCOMPARE(view->entryNote(mine), QStringLiteral("\u2713 "));
    QCOMPARE(view->entryKind(theirs), ChatView::Kind::Peer);
    QCOMPARE(view->entryNote(theirs), QString());
    for (const QString& fake : {QStringLiteral("Me(02:10:05)"), QStringLiteral("not confirmed"),
                                QStringLiteral("[System](02:10:06)")}) {
        const QTextCursor at = view->document()->find(fake, view->entryBlock(theirs).position());
        QVERIFY2(!at.isNull(), qPrintable(fake));
        QCOMPARE(at.block().blockFormat().intProperty(ChatView::KindProperty), int(ChatView::Kind::Peer));
        QVERIFY(!at.charFormat().hasProperty(ChatView::NoteProperty));
    }
}

QTEST_MAIN(tst_ChatFlood)
#include "tst_chatflood.moc"
