// Cost of one reconnect tick with many offline contacts: one cUserConnectThread::update()
// (a STREAM CONNECT per contact) and the handling of the STREAM STATUS CANT_REACH_PEER reply
// to each. Then the attempts an hour of unreachable contacts costs: the back-off after the
// session's round, beside a round every reconnect period as before (goal: at most 12 000 for
// 1000 contacts, a tenth of before), with the core's CPU share over that hour. The core talks to a FakeTransport, so only the core's own work is timed; with
// --bridge the same tick also runs against the loopback bridge. Goal: each phase under 50 ms.
// Adding the contacts one by one is timed separately (every addNewUser rewrites users.config,
// O(n^2) bytes written, as every add is saved at once), and only up to OneByOneLimit contacts: beyond that the
// contact list is written as a file and loaded.
//
//   bench_reconnecttick [--contacts N] [--bridge] [--idle | --idle-only]

#include "Destinations.h"
#include "FakeTransport.h"
#include "BenchSupport.h"
#include "FakeUserInterface.h"

#include "SamLoopbackBridge.h"
#include "base/AppConfig.h"
#include "core/cCore.h"
#include "core/cUserConnectThread.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTcpServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

using namespace SAM_Message_Types;

namespace {

constexpr int Repeats = 7;
constexpr int WarmUps = 2;
constexpr double GoalMs = 50.0;

// CPU time of this process (the core and the in-process bridge together), in ms.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The kernel's share of our CPU time: socket calls, and on loopback part of the peer's receiving.
double kernelMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

double msSince(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool allOffline(const cCore& core)
{
    const QList<cUser*> users = core.getUserList();
    return std::all_of(users.begin(), users.end(), [](const cUser* u) { return u->getConnectionStatus() == OFFLINE; });
}

constexpr int OneByOneLimit = 1000;

void writeContactFile(const QString& dir, int contacts)
{
    QFile file(dir + QStringLiteral("/users.config"));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the contact list");
    for (int i = 0; i < contacts; ++i)
        file.write("Nick:\tcontact " + QByteArray::number(i) + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n");
}

void addContacts(cCore& core, int contacts)
{
    for (int i = 0; i < contacts; ++i)
        if (!core.addNewUser(QStringLiteral("contact %1").arg(i), testDestination(i)))
            qFatal("contact %d was refused", i);
}

void printPhase(const char* label, double ms, bool goal)
{
    if (goal)
        std::printf("%-52s %10.2f   %s\n", label, ms, ms < GoalMs ? "met" : "MISSED");
    else
        std::printf("%-52s %10.2f\n", label, ms);
    std::fflush(stdout);
}

void runWithFakeTransport(int contacts)
{
    QTemporaryDir dir;
    const bool oneByOne = contacts <= OneByOneLimit;
    if (!oneByOne)
        writeContactFile(dir.path(), contacts);
    FakeUserInterface ui;
    auto* transport = new FakeTransport;
    cCore core(dir.path(), ui, transport);

    QElapsedTimer clock;
    clock.start();
    if (oneByOne)
        addContacts(core, contacts);
    const double addMs = msSince(clock);
    if (core.getUserList().size() != contacts)
        qFatal("the core lists %lld contacts", qint64(core.getUserList().size()));

    // A second core reading the file back (bench_contactlist times that on its own).
    double loadMs = 0;
    {
        FakeUserInterface ui2;
        clock.start();
        cCore reader(dir.path(), ui2, new FakeTransport);
        loadMs = msSince(clock);
        if (reader.getUserList().size() != contacts)
            qFatal("reload found %lld contacts", qint64(reader.getUserList().size()));
    }

    // Replies in the order of the connects, the reverse, and shuffled as a router's would be.
    struct Order
    {
        const char* label;
        std::function<void(std::vector<qint32>&)> arrange;
    };
    const std::vector<Order> orders{
        {"routing the replies, in connect order", [](std::vector<qint32>&) {}},
        {"routing the replies, in reverse order",
         [](std::vector<qint32>& ids) { std::reverse(ids.begin(), ids.end()); }},
        {"routing the replies, shuffled",
         [](std::vector<qint32>& ids) { std::shuffle(ids.begin(), ids.end(), std::mt19937(42)); }},
    };
    std::vector<double> updates;
    std::vector<std::vector<double>> replies(orders.size());
    for (size_t order = 0; order < orders.size(); ++order) {
        for (int round = 0; round < WarmUps + Repeats; ++round) {
            transport->clear();
            std::vector<qint32> ids(contacts);
            std::iota(ids.begin(), ids.end(), transport->nextFreeStreamID);
            orders[order].arrange(ids);
            clock.start();
            core.getUserConnectThread()->update();
            const double updateMs = msSince(clock);
            if (transport->commands.size() != contacts)
                qFatal("update() sent %lld commands", qint64(transport->commands.size()));

            clock.start();
            for (qint32 id : ids)
                emit transport->StreamStatusRecived(CANT_REACH_PEER, id, QString());
            const double repliesMs = msSince(clock);
            if (!allOffline(core) || !core.getUnknownIDs().isEmpty())
                qFatal("the replies did not set every contact offline");

            if (round >= WarmUps) {
                updates.push_back(updateMs);
                replies[order].push_back(repliesMs);
            }
        }
    }

    std::printf("\ncore on a FakeTransport, %d offline contacts (each row: median of %d ticks after %d warm-up)\n",
                contacts, Repeats, WarmUps);
    std::printf("%-52s %10s   goal: < %.0f ms\n", "phase", "ms", GoalMs);
    if (oneByOne)
        printPhase("add contacts one by one (addNewUser, O(n^2) writes)", addMs, false);
    printPhase("start a core that loads them", loadMs, false);
    printPhase("update(): one STREAM CONNECT per contact", median(updates), true);
    for (size_t order = 0; order < orders.size(); ++order)
        printPhase(orders[order].label, median(replies[order]), true);
}


// The same tick against the loopback bridge, which fails every connect to an unknown
// destination at once: the time covers the commands, the bridge and all replies.
void runWithBridge(int contacts, SamLoopbackBridge::Behaviour behaviour)
{
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    options.unreachableDelayMs = 0;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    SamLoopbackBridge bridge(options);
    if (!bridge.start())
        qFatal("bridge: %s", qPrintable(bridge.errorString()));

    QTemporaryDir dir;
    {
        QSettings ini(dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Network/SamPort"), bridge.port());
        ini.setValue(QStringLiteral("Network/Destination"), QStringLiteral("ticker"));
        ini.setValue(QStringLiteral("General/Debug_Max_Message_count"), 0);
    }
    FakeUserInterface ui;
    cCore core(dir.path(), ui);
    if (!pumpUntil([&] { return core.getOnlineStatus() == USERONLINE && !core.getOwnDestination().isEmpty(); }, 10000))
        qFatal("the core did not come online");
    core.getUserConnectThread()->stop(); // ticks are ours
    addContacts(core, std::min(contacts, OneByOneLimit));

    std::vector<double> updates, totals;
    for (int round = 0; round < WarmUps + Repeats; ++round) {
        QElapsedTimer clock;
        clock.start();
        core.getUserConnectThread()->update();
        const double updateMs = msSince(clock);
        if (!pumpUntil([&] { return allOffline(core) && core.getUnknownIDs().isEmpty(); }, 60000))
            qFatal("the replies did not all arrive");
        const double totalMs = msSince(clock);
        if (round >= WarmUps) {
            updates.push_back(updateMs);
            totals.push_back(totalMs);
        }
    }
    const char* name = behaviour == SamLoopbackBridge::Behaviour::Router ? "Router" : "Documented";
    std::printf("\ncore on the loopback bridge (%s), %d offline contacts, connects fail at once\n", name, contacts);
    printPhase("update(): one STREAM CONNECT per contact", median(updates), true);
    printPhase("update() until every reply is handled", median(totals), false);

}

struct HourFigures
{
    double attemptsFirstHour = 0;
    double attemptsLaterHour = 0;
    double attemptsFixedPeriod = 0;
};

// Connect IDs of the commands from `from` on.
QList<qint32> connectIDs(const FakeTransport& transport, qsizetype from)
{
    QList<qint32> ids;
    for (qsizetype i = from; i < transport.commands.size(); ++i) {
        const QByteArray& c = transport.commands.at(i);
        if (c.startsWith("STREAM CONNECT ID="))
            ids.append(c.mid(18, c.indexOf(' ', 18) - 18).toInt());
    }
    return ids;
}

// Two hours with every contact unreachable, the core on a FakeTransport and its waits on a
// clock moved a second at a time (the timer's wake-ups, at most one a second); every connect
// fails as soon as it is made. The same hour with a round every period, as before, beside it.
// CPU share: our CPU time over the simulated hour, so the socket work a real bridge adds is
// not in it (--idle measures that).
HourFigures runHourOfAttempts(int contacts)
{
    constexpr qint64 Hour = 3600000;
    constexpr qint64 Step = 1000;
    HourFigures figures;
    double backoffCpu = 0;
    double fixedCpu = 0;
    const int period = QByteArray(AppConfig::General::ReconnectPeriod.defaultValue).toInt();
    for (const bool backoff : {true, false}) {
        QTemporaryDir dir;
        writeContactFile(dir.path(), contacts);
        FakeUserInterface ui;
        auto* transport = new FakeTransport;
        cCore core(dir.path(), ui, transport);
        cUserConnectThread* retries = core.getUserConnectThread();
        qint64 now = 0;
        retries->setClock([&now] { return now; });
        retries->setJitterSeed(1);

        qint64 attempts = 0;
        // Fails what was tried since the last look, and counts it.
        const auto failNew = [&] {
            const QList<qint32> ids = connectIDs(*transport, 0);
            transport->commands.clear();
            attempts += ids.size();
            for (const qint32 id : ids)
                emit transport->StreamStatusRecived(CANT_REACH_PEER, id, QString());
        };
        const double before = cpuMs();
        emit transport->SessionStatusRecived(OK, QStringLiteral("test"), QString()); // the round
        failNew();
        if (backoff) {
            for (int hour = 0; hour < 2; ++hour) {
                attempts = hour == 0 ? attempts : 0;
                for (const qint64 end = (hour + 1) * Hour; now + Step < end;) {
                    now += Step;
                    retries->runDue();
                    failNew();
                }
                if (hour == 0) {
                    figures.attemptsFirstHour = double(attempts);
                    backoffCpu = cpuMs() - before;
                } else {
                    figures.attemptsLaterHour = double(attempts);
                }
            }
        } else {
            retries->stop(); // rounds are ours, one a period
            for (now = period; now < Hour; now += period) {
                retries->update();
                failNew();
            }
            figures.attemptsFixedPeriod = double(attempts);
            fixedCpu = cpuMs() - before;
        }
    }

    const double goal = contacts * 12.0;
    std::printf("\nan hour with %d contacts unreachable (FakeTransport, the clock moved by hand)\n", contacts);
    std::printf("%-52s %10.0f\n", "attempts, a round every 30 s (before)", figures.attemptsFixedPeriod);
    std::printf("%-52s %10.0f   goal: <= %.0f   %s\n", "attempts in the first hour, back-off", figures.attemptsFirstHour,
                goal, figures.attemptsFirstHour <= goal ? "met" : "MISSED");
    std::printf("%-52s %10.0f\n", "attempts in the second hour, back-off", figures.attemptsLaterHour);
    std::printf("%-52s %9.4f %%\n", "our CPU share over the hour, before", 100.0 * fixedCpu / double(Hour));
    std::printf("%-52s %9.4f %%\n", "our CPU share over the first hour, back-off", 100.0 * backoffCpu / double(Hour));
    std::fflush(stdout);
    return figures;
}

// Waits in the event loop as the application does, looking at `done` every 100 ms: each look
// wakes the loop, and that CPU would be counted as the round's.
bool waitIdly(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The floor under a round: the same attempts (HELLO, STREAM CONNECT, the refusal, a reset) by a
// bare client on the same bridge, with as many pending at once as the core allows and nothing
// else: one loopback TCP connection per attempt, as SAM 3.1 requires. Returns our CPU ms and
// kernel ms for it.
std::pair<double, double> bareRound(quint16 port, const QList<QByteArray>& commands, int pendingCap)
{
    const int contacts = int(commands.size());
    const double before = cpuMs();
    const double kernelBefore = kernelMs();
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    struct Attempt
    {
        int fd = -1;
        int contact = 0;
        bool helloSent = false;
        bool helloDone = false;
        QByteArray in;
    };
    std::vector<Attempt> attempts(static_cast<size_t>(contacts));
    int started = 0;
    int pending = 0;
    int ended = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray hello = "HELLO VERSION MIN=3.1 MAX=3.1\n";
    const auto finish = [&](Attempt& a) {
        const linger reset{1, 0};
        setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(a.fd);
        a.fd = -1;
        --pending;
        ++ended;
    };
    const auto startMore = [&] {
        while (pending < pendingCap && started < contacts) {
            Attempt& a = attempts[size_t(started)];
            a.contact = started++;
            a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(a.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            // A connect the bridge's full queue holds back takes the HELLO once it is made.
            a.helloSent = send(a.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) == hello.size();
            epoll_event event{};
            event.events = a.helloSent ? EPOLLIN : EPOLLIN | EPOLLOUT;
            event.data.ptr = &a;
            epoll_ctl(poll, EPOLL_CTL_ADD, a.fd, &event);
            ++pending;
        }
    };
    startMore();
    epoll_event events[64];
    while (ended < contacts) {
        const int count = epoll_wait(poll, events, 64, 60000);
        if (count <= 0)
            qFatal("the bare round stalled");
        for (int i = 0; i < count; ++i) {
            Attempt& a = *static_cast<Attempt*>(events[i].data.ptr);
            if (!a.helloSent && (events[i].events & EPOLLOUT) && !(events[i].events & (EPOLLERR | EPOLLHUP))) {
                a.helloSent = send(a.fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) == hello.size();
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.ptr = &a;
                epoll_ctl(poll, EPOLL_CTL_MOD, a.fd, &event);
                continue;
            }
            char buffer[4096];
            const ssize_t got = recv(a.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                finish(a);
                continue;
            }
            a.in.append(buffer, got);
            if (!a.in.contains('\n'))
                continue;
            a.in.clear();
            if (a.helloDone) {
                finish(a);
                continue;
            }
            a.helloDone = true;
            const QByteArray& command = commands.at(a.contact);
            send(a.fd, command.constData(), size_t(command.size()), MSG_NOSIGNAL);
        }
        startMore();
    }
    close(poll);
    return {cpuMs() - before, kernelMs() - kernelBefore};
}

// Idle cost: online, every contact offline, one round per default reconnect period. The bridge
// is a process of its own (as a router is), so only our own CPU time is counted.
void runIdleCost(int contacts, const HourFigures& hour)
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess bridge;
    // A benchmark stopped by qFatal() runs no destructor: the bridge must not outlive it.
    bridge.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bridge.start(QStringLiteral(PK_SAMLOOPBACK),
                 {QStringLiteral("--port"), QString::number(port), QStringLiteral("--unreachable-delay"), QStringLiteral("200")});
    if (!bridge.waitForStarted(5000))
        qFatal("samloopback did not start");
    QTcpSocket knock;
    if (!pumpUntil(
            [&] {
                if (knock.state() == QAbstractSocket::ConnectedState)
                    return true;
                knock.abort();
                knock.connectToHost(QHostAddress::LocalHost, port);
                return knock.waitForConnected(100);
            },
            5000))
        qFatal("samloopback does not listen");
    knock.abort();

    QTemporaryDir dir;
    {
        QSettings ini(dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Network/SamPort"), port);
        ini.setValue(QStringLiteral("Network/Destination"), QStringLiteral("idle"));
        ini.setValue(QStringLiteral("General/Debug_Max_Message_count"), 20);
    }
    writeContactFile(dir.path(), contacts);
    FakeUserInterface ui;
    cCore core(dir.path(), ui);
    if (!pumpUntil([&] { return core.getOnlineStatus() == USERONLINE && !core.getOwnDestination().isEmpty(); }, 10000))
        qFatal("the core did not come online");
    core.getUserConnectThread()->stop(); // rounds are ours

    QList<QByteArray> bareCommands;
    for (int i = 0; i < contacts; ++i)
        bareCommands.append("STREAM CONNECT ID=idle DESTINATION=" + testDestination(i).toLatin1() + " SILENT=false\n");
    std::vector<double> cpu, kernel, wall, bare, bareKernel;
    // Five measured rounds: this kind of figure varies by tens of percent from round to round.
    // Each is followed by a bare round, so both see the machine in the same mood.
    for (int round = 0; round < 1 + 5; ++round) {
        const double before = cpuMs();
        const double kernelBefore = kernelMs();
        QElapsedTimer clock;
        clock.start();
        core.getUserConnectThread()->update();
        if (!waitIdly([&] { return core.getUserConnectThread()->waitingInRound() == 0 && allOffline(core) &&
                                   core.getUnknownIDs().isEmpty(); },
                      120000))
            qFatal("the round did not end");
        if (round > 0) {
            cpu.push_back(cpuMs() - before);
            kernel.push_back(kernelMs() - kernelBefore);
            wall.push_back(msSince(clock));
        }
        const auto [bareCpu, bareKernelMs] = bareRound(port, bareCommands, cUserConnectThread::MaxPendingConnects);
        if (round > 0) {
            bare.push_back(bareCpu);
            bareKernel.push_back(bareKernelMs);
        }
    }
    bridge.terminate();
    bridge.waitForFinished(5000);

    const double period = QByteArray(AppConfig::General::ReconnectPeriod.defaultValue).toDouble();
    std::printf("\nidle cost: online over samloopback (a process of its own), %d offline contacts\n", contacts);
    printPhase("one round until every contact was tried (wall)", median(wall), false);
    printPhase("our CPU for that round (median of 5)", median(cpu), false);
    printPhase("  the least of the 5", *std::min_element(cpu.begin(), cpu.end()), false);
    printPhase("  of which in the kernel (median)", median(kernel), false);
    printPhase("a bare client's same attempts (median)", median(bare), false);
    printPhase("  of which in the kernel (median)", median(bareKernel), false);
    std::printf("%-52s %9.3f %%\n", "share of one core, a round every period (before)", 100.0 * median(cpu) / period);
    std::printf("%-52s %9.3f %%\n", "  the bare client's share (the floor)", 100.0 * median(bare) / period);
    // The same attempts, as many as the back-off makes in its first hour.
    const double perAttempt = median(cpu) / contacts;
    std::printf("%-52s %9.3f %%   goal: < 0.5 %%\n", "share of one core, back-off (first hour)",
                100.0 * perAttempt * hour.attemptsFirstHour / 3600000.0);
    std::printf("%-52s %9.3f %%\n", "share of one core, back-off (later hours)",
                100.0 * perAttempt * hour.attemptsLaterHour / 3600000.0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One reconnect tick with many offline contacts."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption contactsOption(QStringLiteral("contacts"), QStringLiteral("Contacts (default 1000)."),
                                            QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption bridgeOption(QStringLiteral("bridge"),
                                          QStringLiteral("Also run the tick against the loopback bridge."));
    const QCommandLineOption idleOption(QStringLiteral("idle"),
                                        QStringLiteral("Also measure the idle cost of reconnect rounds (samloopback)."));
    const QCommandLineOption idleOnlyOption(QStringLiteral("idle-only"),
                                            QStringLiteral("Measure only the idle cost (for a profiler)."));
    parser.addOptions({contactsOption, bridgeOption, idleOption, idleOnlyOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    const int contacts = std::max(1, parser.value(contactsOption).toInt());

    if (parser.isSet(idleOnlyOption)) {
        runIdleCost(contacts, runHourOfAttempts(contacts));
        return 0;
    }
    runWithFakeTransport(contacts);
    const HourFigures hour = runHourOfAttempts(contacts);
    if (parser.isSet(bridgeOption)) {
        runWithBridge(contacts, SamLoopbackBridge::Behaviour::Router);
        runWithBridge(contacts, SamLoopbackBridge::Behaviour::Documented);
    }
    if (parser.isSet(idleOption))
        runIdleCost(contacts, hour);
    return 0;
}
