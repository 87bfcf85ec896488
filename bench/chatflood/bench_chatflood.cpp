// A peer floods an open chat window: the three figures the window must meet, measured through
// a real core (packet framing, chat protocol, contact) on a transport without a bridge.
//  - one message into a window that shows a full history (of formatted messages, and of tiny
//    ones), from the read that brings it until it is on screen, each after a pause (goal:
//    under 10 ms); the 800 of them make the history drop as many old lines, so the window
//    removes its oldest entries once among them, the dearest step;
//  - many tiny messages ("00050003x") arriving in one read into an open window: the CPU time
//    of the whole process until the last one is on screen (goal: 20 000 in under 2 s);
//  - the longest the event loop stood still meanwhile, seen by a 5 ms timer (goal: under
//    100 ms), with the part the read itself took beside it.
// Opening a window on the full history is measured the same way.
//
//   QT_QPA_PLATFORM=offscreen bench_chatflood [--messages N] [--history N] [--singles N]

#include "BenchSupport.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"

#include "core/cCore.h"
#include "gui/ChatView.h"
#include "gui/form_ChatWidget.h"
#include "protocol/ProtocolConstants.h"
#include "protocol/cUser.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr qint32 StreamID = -7;
constexpr double GoalSingleMs = 10;
constexpr double GoalFloodCpuS = 2;
constexpr double GoalStallMs = 100;

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// A peer's message as the protocol hands it over: a whole HTML document.
QByteArray peerMessage(int i)
{
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\"><html><head><meta name=\"qrichtext\" content=\"1\" />"
           "</head><body style=\"font-family:'Comic Sans MS'; font-size:10pt;\"><p><span style=\"color:#0000ff;\">"
           "message number " +
           QByteArray::number(i) + ", with <b>some</b> formatting</span></p></body></html>";
}

// The longest gap between the ticks of a 5 ms timer, less its interval.
class StallProbe
{
public:
    StallProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = qMax(longest, clock.restart());
        });
    }
    void start()
    {
        longest = 0;
        clock.start();
        timer.start(IntervalMs);
    }
    double stop()
    {
        timer.stop();
        longest = qMax(longest, clock.elapsed());
        return double(qMax<qint64>(0, longest - IntervalMs));
    }

private:
    static constexpr int IntervalMs = 5;
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

// A core whose contact "Unknown" chats on stream StreamID, and its open window.
struct Setup
{
    QTemporaryDir dir;
    FakeUserInterface ui;
    FakeTransport* transport = new FakeTransport; // owned by the core
    std::unique_ptr<cCore> core;
    cUser* contact = nullptr;
    std::unique_ptr<form_ChatWidget> window;

    Setup()
    {
        core = std::make_unique<cCore>(dir.path(), ui, transport);
        emit transport->StreamConnectedRecived(QString(512, QLatin1Char('m')) + QStringLiteral("AAAA"), StreamID);
        receive(CHAT_IDENTIFICATION.toLatin1());
        contact = core->getUserByI2PStreamID(StreamID);
        if (!contact)
            qFatal("no contact for the stream");
    }
    ~Setup()
    {
        window.reset();
        core.reset();
    }

    void receive(const QByteArray& run) { emit transport->StreamDataRecived(StreamID, QString::number(run.size()), run); }

    void openWindow()
    {
        window = std::make_unique<form_ChatWidget>(contact);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
    }

    ChatView* view() const { return window->findChild<ChatView*>(QStringLiteral("chat")); }
    // Whether the last lines on screen end with `text` (line separators and empty blocks aside).
    bool shows(const QString& text) const
    {
        QString tail;
        QTextBlock block = view()->document()->lastBlock();
        for (int i = 0; i < 3 && block.isValid(); ++i, block = block.previous())
            tail.prepend(block.text());
        while (!tail.isEmpty() && (tail.back() == QChar::LineSeparator || tail.back().isSpace()))
            tail.chop(1);
        return tail.endsWith(text);
    }
};

bool pumpUntilShown(const Setup& s, const QString& text, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!s.shows(text)) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void waitMs(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, ms);
}

// A message with its number, as a whole HTML document or as bare text, and how it ends on screen.
QByteArray message(bool tiny, int i)
{
    return tiny ? "m" + QByteArray::number(i) : peerMessage(i);
}

QString shownEnd(bool tiny, int i)
{
    return tiny ? QStringLiteral("): m%1").arg(i) : QStringLiteral("message number %1, with some formatting").arg(i);
}

bool measureSingles(int history, int singles, bool tiny)
{
    const char* kind = tiny ? "tiny" : "formatted";
    Setup s;
    QByteArray run;
    for (int i = 0; i < history; ++i) {
        run += frame("0003" + message(tiny, i));
        if (run.size() > 60000) {
            s.receive(run);
            run.clear();
        }
    }
    s.receive(run);

    StallProbe probe;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer opening;
    opening.start();
    probe.start();
    s.openWindow();
    if (!pumpUntilShown(s, shownEnd(tiny, history - 1), 600000)) {
        std::printf("opening the window: not done after 600 s\n");
        return false;
    }
    const double openStall = probe.stop();
    std::printf("opening a window on %d %s lines: %.0f ms (CPU %.2f s), longest stall %.0f ms; %d entries shown\n",
                int(s.contact->getChatHistory().size()), kind, double(opening.elapsed()), cpuSeconds() - cpuBefore,
                openStall, s.view()->entryCount());

    std::vector<double> times;
    for (int i = 0; i < singles; ++i) {
        waitMs(35); // a message after a pause (the window renders at once after 30 ms without one)
        const QString text = shownEnd(tiny, history + i);
        const QByteArray packet = frame("0003" + message(tiny, history + i));
        QElapsedTimer clock;
        clock.start();
        s.receive(packet);
        if (!pumpUntilShown(s, text, 60000)) {
            std::printf("single message %d: not shown after 60 s\n", i);
            return false;
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const double worst = *std::max_element(times.begin(), times.end());
    // The lines the history dropped meanwhile leave the view in a few hundreds at a time.
    std::printf("  the window shows %d entries for the %d lines kept\n", s.view()->entryCount(),
                int(s.contact->getChatHistory().size()));
    std::printf("one %s message into that window, %d times: median %.2f ms, p99 %.2f ms, max %.2f ms (goal < %.0f ms) "
                "%s\n",
                kind, singles, percentile(times, 0.5), percentile(times, 0.99), worst, GoalSingleMs,
                worst < GoalSingleMs ? "ok" : "MISSED");
    return worst < GoalSingleMs;
}

bool measureFlood(int messages)
{
    Setup s;
    s.openWindow();
    QCoreApplication::processEvents();
    QByteArray run;
    run.reserve(qsizetype(messages) * 9);
    for (int i = 0; i < messages - 1; ++i)
        run += frame("0003x");
    run += frame("0003y");

    StallProbe probe;
    double readMs = 0;
    const double rssBefore = residentMiB();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    probe.start();
    // Delivered from the event loop, as a socket's read is, so the probe sees it as one turn.
    QTimer::singleShot(0, [&] {
        QElapsedTimer read;
        read.start();
        s.receive(run);
        readMs = double(read.nsecsElapsed()) / 1e6;
    });
    if (!pumpUntilShown(s, QStringLiteral("): y"), 3600 * 1000)) {
        std::printf("flood: not shown after an hour\n");
        return false;
    }
    const double stall = probe.stop();
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%d tiny messages in one read into an open window: CPU %.2f s, wall %.2f s (goal CPU < %.0f s) %s\n",
                messages, cpu, double(clock.elapsed()) / 1000, GoalFloodCpuS, cpu < GoalFloodCpuS ? "ok" : "MISSED");
    std::printf("  longest event-loop stall %.0f ms (goal < %.0f ms) %s; the read itself took %.0f ms\n", stall,
                GoalStallMs, stall < GoalStallMs ? "ok" : "MISSED", readMs);
    std::printf("  history keeps %d lines, the window shows %d entries; resident +%.1f MiB\n",
                int(s.contact->getChatHistory().size()), s.view()->entryCount(), residentMiB() - rssBefore);
    return cpu < GoalFloodCpuS && stall < GoalStallMs;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption messagesOption(QStringLiteral("messages"), QStringLiteral("Messages in the flood."),
                                            QStringLiteral("N"), QStringLiteral("20000"));
    const QCommandLineOption historyOption(QStringLiteral("history"),
                                           QStringLiteral("Lines of history in the window for single messages."),
                                           QStringLiteral("N"), QStringLiteral("5000"));
    const QCommandLineOption singlesOption(QStringLiteral("singles"), QStringLiteral("Single messages measured."),
                                           QStringLiteral("N"), QStringLiteral("800"));
    parser.addOptions({messagesOption, historyOption, singlesOption});
    parser.process(app);

    bool ok = measureFlood(parser.value(messagesOption).toInt());
    for (const bool tiny : {false, true})
        ok = measureSingles(parser.value(historyOption).toInt(), parser.value(singlesOption).toInt(), tiny) && ok;
    return ok ? 0 : 1;
}
