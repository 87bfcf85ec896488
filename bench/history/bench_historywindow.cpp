// The stored history in the chat window, as the user meets it: a real core with 100 contacts, a
// stored history filled as bench_history fills it (one contact with a tenth of the messages),
// the window made with it. Measured under the offscreen platform:
//  - opening a chat: from making the window (setStoredHistory) until its newest 50 stored lines
//    are laid out and painted, for each of the 100 contacts;
//  - one page back: from the scroll to the top (the scroll bar at its minimum, which loads the
//    next page) until the page is shown and painted, for the 1st to the 50th page back of the
//    big contact. The window draws its whole view anew for each page, so the cost grows with
//    the lines above: the rows show how.
// Goals: opening < 50 ms, one page back < 20 ms.
//
//   QT_QPA_PLATFORM=offscreen bench_historywindow [--messages N] [--runs N]

#include "BenchSupport.h"
#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"
#include "HistoryFill.h"

#include "core/cCore.h"
#include "core/cHistoryRecorder.h"
#include "core/cHistorySession.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int Contacts = 100;
constexpr int PagesBack = 50;
constexpr double GoalOpenMs = 50;
constexpr double GoalPageMs = 20;

ChatView& viewOf(form_ChatWidget& window)
{
    auto* view = window.findChild<ChatView*>(QStringLiteral("chat"));
    if (!view)
        qFatal("no chat view");
    return *view;
}

// What the user sees: pending events handled, then the view painted at once.
void shown(form_ChatWidget& window)
{
    QCoreApplication::processEvents();
    viewOf(window).viewport()->repaint();
}

// Makes the window on contact's stored history; returns the milliseconds until its newest page
// is shown.
double open(std::unique_ptr<form_ChatWidget>& window, cUser* contact, cHistoryRecorder& recorder)
{
    QElapsedTimer clock;
    clock.start();
    window = std::make_unique<form_ChatWidget>(contact);
    window->resize(640, 480);
    window->setStoredHistory(&recorder);
    window->show();
    shown(*window);
    while (window->storedLineCount() < form_ChatWidget::StoredPageSize)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const double ms = clock.nsecsElapsed() / 1e6;
    if (window->storedLineCount() != form_ChatWidget::StoredPageSize ||
        viewOf(*window).entryCount() != form_ChatWidget::StoredPageSize)
        qFatal("opened with %d stored lines", window->storedLineCount());
    return ms;
}

struct Timing
{
    double medianMs = 0;
    double maxMs = 0;
};

Timing timing(const std::vector<double>& ms)
{
    return {percentile(ms, 0.5), percentile(ms, 1.0)};
}

bool row(const char* what, const std::vector<double>& ms, double goal)
{
    const Timing t = timing(ms);
    const bool met = t.maxMs < goal;
    std::printf("%-52s %10.3f %10.3f   < %.0f ms: %s\n", what, t.medianMs, t.maxMs, goal, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption messagesOption(QStringLiteral("messages"),
                                            QStringLiteral("Messages stored (default 100000)."), QStringLiteral("n"),
                                            QStringLiteral("100000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Runs of each row (default 5)."),
                                        QStringLiteral("n"), QStringLiteral("5"));
    parser.addOptions({messagesOption, runsOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    const int runs = std::max(1, parser.value(runsOption).toInt());
    // Enough for the big contact's 50 pages back and every contact's first page.
    const int total = std::max(20 * Contacts * form_ChatWidget::StoredPageSize, parser.value(messagesOption).toInt());

    QTemporaryDir dir;
    FakeUserInterface ui;
    {
        QByteArray list;
        for (int i = 0; i < Contacts; ++i)
            list += "Nick:\t" + contactName(i).toLatin1() + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n";
        QFile file(dir.filePath(QStringLiteral("users.config")));
        if (!file.open(QIODevice::WriteOnly) || file.write(list) != list.size())
            qFatal("cannot write the contact list");
    }
    cHistorySession session(dir.path(), ui, cHistoryStore::KeyCost::cheap());
    if (session.unlock(QStringLiteral("a passphrase")) != cHistorySession::Unlock::Unlocked)
        qFatal("the history does not open");
    QRandomGenerator random(20261226);
    QElapsedTimer clock;
    clock.start();
    fillHistory(*session.store(), random, total, Contacts, testDestination, [](int) {});
    std::printf("%d messages over %d contacts (%s: %d) stored in %.0f s\n", total, Contacts,
                qPrintable(contactName(0)), total / 10, clock.nsecsElapsed() / 1e9);
    // Opened again, as at the next start.
    session.close();
    if (session.unlock(QStringLiteral("a passphrase")) != cHistorySession::Unlock::Unlocked)
        qFatal("the history does not open again");

    cCore core(dir.path(), ui, new FakeTransport);
    cHistoryRecorder recorder(core, session, ui);
    std::vector<cUser*> contacts;
    for (int i = 0; i < Contacts; ++i) {
        cUser* contact = core.getUserByI2PDestination(testDestination(i));
        if (!contact)
            qFatal("no contact %d", i);
        contacts.push_back(contact);
    }

    // The process's first window loads fonts and styles once: told apart, not counted.
    std::unique_ptr<form_ChatWidget> window;
    std::printf("the process's first chat window (fonts, styles): %.1f ms\n", open(window, contacts[1], recorder));
    window.reset();

    std::vector<double> openMs;
    for (int r = 0; r < runs; ++r)
        for (cUser* contact : contacts) {
            openMs.push_back(open(window, contact, recorder));
            window.reset();
        }

    // pageMs[p]: the p-th page back (1-based), one value per run.
    std::map<int, std::vector<double>> pageMs;
    std::vector<double> allPagesMs;
    for (int r = 0; r < runs; ++r) {
        open(window, contacts[0], recorder);
        ChatView& view = viewOf(*window);
        QScrollBar* bar = view.verticalScrollBar();
        for (int p = 1; p <= PagesBack; ++p) {
            const int before = window->storedLineCount();
            if (bar->value() == bar->minimum())
                qFatal("page %d: the view did not keep its place", p);
            clock.start();
            bar->setValue(bar->minimum());
            while (window->storedLineCount() < before + form_ChatWidget::StoredPageSize)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            shown(*window);
            const double ms = clock.nsecsElapsed() / 1e6;
            if (window->storedLineCount() != before + form_ChatWidget::StoredPageSize ||
                view.entryCount() != window->storedLineCount())
                qFatal("page %d: %d stored lines, %d shown", p, window->storedLineCount(), view.entryCount());
            pageMs[p].push_back(ms);
            allPagesMs.push_back(ms);
        }
        window.reset();
    }

    std::printf("\n%-52s %10s %10s   %s\n", "in the chat window (offscreen)", "median ms", "max ms", "goal");
    char label[96];
    std::snprintf(label, sizeof label, "opening a chat: newest 50 shown (%d contacts x %d)", Contacts, runs);
    bool met = row(label, openMs, GoalOpenMs);
    for (const int p : {1, 10, 20, 30, 40, 50}) {
        std::snprintf(label, sizeof label, "page %d back (%d lines shown after it), %d runs", p,
                      (p + 1) * form_ChatWidget::StoredPageSize, runs);
        met = row(label, pageMs[p], GoalPageMs) && met;
    }
    std::snprintf(label, sizeof label, "any of the %d pages back", PagesBack);
    met = row(label, allPagesMs, GoalPageMs) && met;
    std::printf("goal %s\n", met ? "met by every row" : "missed by at least one row");
    return 0;
}
