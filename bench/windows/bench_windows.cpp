// The two costs of the windows that grow with the user's data:
//  - one new chat message shown in an open chat window, against the length of the history:
//    the window's rendering step for it, which appends (the window batches messages that
//    arrive close together, so the step runs at once here; bench_chatflood measures the
//    whole way from the read); rendering the whole history again is measured beside it;
//  - one rebuild of the contact list, against the number of contacts, and a burst of 200
//    core events (a reconnect tick bringing 200 contacts online), which must rebuild once.
//
//   QT_QPA_PLATFORM=offscreen bench_windows [QtTest options, e.g. -iterations 20]

#include "BenchSupport.h"
#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "TestAppDir.h"

#include "core/cCore.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "gui/form_MainWindow.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QtTest>
#include <map>
#include <memory>

namespace {

// A history entry as a peer's message looks after the protocol: a whole HTML document.
QString peerMessage(int i)
{
    return QStringLiteral("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\"><html><head><meta name=\"qrichtext\" "
                          "content=\"1\" /></head><body style=\"font-family:'Comic Sans MS'; font-size:10pt;\">"
                          "<p><span style=\"color:#0000ff;\">message number %1, with <b>some</b> formatting"
                          "</span></p></body></html>")
        .arg(i);
}

struct ListFixture
{
    TestAppDir dir;
    FakeUserInterface ui;
    std::unique_ptr<form_MainWindow> window;

    explicit ListFixture(int contacts)
    {
        // Written at once instead of one contact at a time (each addition rewrites the file).
        QByteArray list;
        for (int i = 0; i < contacts; ++i)
            list += "Nick:\tcontact " + QByteArray::number(i) + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n";
        dir.writeFile(QStringLiteral("users.config"), list);
        window = std::make_unique<form_MainWindow>(dir.path(), ui, new FakeTransport);
        window->show();
    }

    QListWidget* list() const { return window->findChild<QListWidget*>(QStringLiteral("listWidget")); }
};

// A contact with a long history and its open chat window.
struct ChatFixture
{
    cUser contact{nullptr, QStringLiteral("peer"), testDestination(1), 0};
    std::unique_ptr<form_ChatWidget> window;
    int next = 0;

    explicit ChatFixture(int entries) : next(entries)
    {
        // Longer than a contact keeps by default, so the rows can go beyond it.
        contact.setHistoryLimits(1 << 20, qint64(1) << 40);
        for (int i = 0; i < entries; ++i)
            contact.IncomingNewChatMessage(peerMessage(i));
        QElapsedTimer opening;
        opening.start();
        window = std::make_unique<form_ChatWidget>(&contact);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        // A long history goes in slices, one per event-loop turn.
        if (!pumpUntil([this] { return view()->endLine() == contact.getHistoryEnd(); }, 600000))
            qFatal("the window did not show its history");
        qInfo("opening the window on %d entries: %lld ms", entries, opening.elapsed());
    }

    ChatView* view() const { return window->findChild<ChatView*>(QStringLiteral("chat")); }
};

} // namespace

// QBENCHMARK calls a function several times to settle on an iteration count, so the
// fixtures, which take seconds to build for the large cases, are built once and kept.
class bench_Windows : public QObject
{
    Q_OBJECT

    std::map<int, std::unique_ptr<ChatFixture>> chats;
    std::map<int, std::unique_ptr<ListFixture>> lists;

    ChatFixture& chat(int entries)
    {
        auto& f = chats[entries];
        if (!f)
            f = std::make_unique<ChatFixture>(entries);
        return *f;
    }
    ListFixture& list(int contacts)
    {
        auto& f = lists[contacts];
        if (!f)
            f = std::make_unique<ListFixture>(contacts);
        return *f;
    }

private slots:
    void cleanupTestCase()
    {
        chats.clear();
        lists.clear();
    }
    void newMessageIntoHistory_data();
    void newMessageIntoHistory();
    void renderWholeHistory_data();
    void renderWholeHistory();
    void contactListRebuild_data();
    void contactListRebuild();
    void burstOfCoreEvents();
};

void bench_Windows::newMessageIntoHistory_data()
{
    QTest::addColumn<int>("entries");
    for (int n : {100, 1000, 10000})
        QTest::addRow("%d entries", n) << n;
}

void bench_Windows::newMessageIntoHistory()
{
    QFETCH(int, entries);
    ChatFixture& f = chat(entries);
    const auto peer = [](qsizetype) { return ChatView::Kind::Peer; };
    QBENCHMARK {
        f.contact.IncomingNewChatMessage(peerMessage(f.next++));
        f.view()->showEntries(f.contact.getChatHistory(), f.contact.getFirstHistoryLine(), peer);
    }
    QCOMPARE(f.view()->endLine(), qint64(f.next));
}

void bench_Windows::renderWholeHistory_data()
{
    QTest::addColumn<int>("entries");
    for (int n : {100, 1000, 10000})
        QTest::addRow("%d entries", n) << n;
}

// What every new message cost when the whole history was rendered again.
void bench_Windows::renderWholeHistory()
{
    QFETCH(int, entries);
    QStringList history;
    for (int i = 0; i < entries; ++i)
        history << QStringLiteral("peer(12:00:00): ") + peerMessage(i) + QStringLiteral("<br>");
    ChatView view;
    view.resize(450, 300);
    view.show();
    QBENCHMARK {
        view.clearEntries();
        view.showEntries(history);
    }
}

void bench_Windows::contactListRebuild_data()
{
    QTest::addColumn<int>("contacts");
    for (int n : {100, 1000})
        QTest::addRow("%d contacts", n) << n;
}

void bench_Windows::contactListRebuild()
{
    QFETCH(int, contacts);
    ListFixture& f = list(contacts);
    QCOMPARE(f.list()->count(), contacts);
    QBENCHMARK {
        f.window->eventUserChanged();
        QCoreApplication::processEvents();
    }
    QCOMPARE(f.list()->count(), contacts);
}

void bench_Windows::burstOfCoreEvents()
{
    ListFixture& f = list(1000);
    QSignalSpy rebuilds(f.list()->model(), &QAbstractItemModel::modelReset);
    int bursts = 0;
    QBENCHMARK {
        for (int i = 0; i < 200; ++i)
            emit f.window->getCore()->eventUserChanged();
        QCoreApplication::processEvents();
        ++bursts;
    }
    QCOMPARE(rebuilds.size(), bursts); // one rebuild per burst, not 200
}

QTEST_MAIN(bench_Windows)
#include "bench_windows.moc"
