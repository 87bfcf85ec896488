// Throughput of one file between two PalaverKit cores through the loopback bridge, beside
// the same bytes relayed by two plain SAM clients in the same 1 KiB lockstep, for both
// bridge behaviours, with the file-send rate cap off. Prints MB/s and peak memory.
//
//   bench_filetransfer [MiB]     (default 64)

#include "FakeUserInterface.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

constexpr qint64 Piece = 1024;

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::unique_ptr<SamLoopbackBridge> startBridge(Behaviour behaviour)
{
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    auto bridge = std::make_unique<SamLoopbackBridge>(options);
    if (!bridge->start())
        qFatal("bridge: %s", qPrintable(bridge->errorString()));
    return bridge;
}

// ---------------------------------------------------------------- two PalaverKit cores

struct Peer
{
    QTemporaryDir dir;
    FakeUserInterface ui;
    std::unique_ptr<cCore> core;
};

void startPeer(Peer& p, quint16 port, const char* name)
{
    QSettings ini(p.dir.filePath("application.ini"), QSettings::IniFormat);
    ini.setValue("Network/SamPort", port);
    ini.setValue("Network/Destination", name);
    ini.setValue("Network/FileSendRateLimit", 0);
    ini.setValue("General/Debug_Max_Message_count", 0);
    ini.sync();
    p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
    if (!waitUntil([&] { return !p.core->getOwnDestination().isEmpty(); }, 10000))
        qFatal("%s did not come online", name);
}

double coresMBps(Behaviour behaviour, const QString& source, qint64 size)
{
    auto bridge = startBridge(behaviour);
    Peer alice, bob;
    startPeer(alice, bridge->port(), "alice");
    startPeer(bob, bridge->port(), "bob");
    bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
    bob.ui.saveAnswers.enqueue(bob.dir.filePath("received.bin"));

    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    alice.core->addNewFileSend(source, bob.core->getOwnDestination());
    if (!waitUntil([&] { return !bob.ui.reciveWindows.isEmpty(); }, 10000))
        qFatal("offer did not arrive");
    QObject::connect(bob.ui.reciveWindows.last(), &cFileTransferRecive::event_FileRecivedFinishedOK,
                     [&] { finished = true; });
    if (!waitUntil([&] { return finished; }, 600000))
        qFatal("transfer did not finish");
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (QFileInfo(bob.dir.filePath("received.bin")).size() != size)
        qFatal("received size differs");
    return size / 1e6 / seconds;
}

// ---------------------------------------------------------------- two plain SAM clients

class RawClient : public QObject
{
public:
    explicit RawClient(quint16 port, const QByteArray& name)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { readAll(); });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(3000))
            qFatal("raw client cannot connect");
        command("HELLO VERSION MIN=2.0 MAX=2.0\n", "HELLO REPLY RESULT=OK");
        command("SESSION CREATE STYLE=STREAM DESTINATION=" + name + " DIRECTION=BOTH\n", "SESSION STATUS RESULT=OK");
    }

    void command(const QByteArray& line, const QByteArray& expectPrefix)
    {
        lastLine.clear();
        socket.write(line);
        if (!waitUntil([&] { return lastLine.startsWith(expectPrefix); }, 10000))
            qFatal("no '%s' after '%s'", expectPrefix.constData(), line.trimmed().constData());
    }

    QByteArray ownDestination()
    {
        command("NAMING LOOKUP NAME=ME\n", "NAMING REPLY RESULT=OK");
        return lastLine.mid(lastLine.indexOf("VALUE=") + 6).trimmed();
    }

    std::function<void(const QByteArray&)> onLine;
    QTcpSocket socket;
    QByteArray lastLine;
    qint64 payloadBytes = 0;

private:
    void readAll()
    {
        buffer += socket.readAll();
        for (;;) {
            if (pendingPayload > 0) {
                const qint64 take = qMin<qint64>(pendingPayload, buffer.size());
                payloadBytes += take;
                pendingPayload -= take;
                buffer.remove(0, take);
                if (pendingPayload > 0)
                    return;
            }
            const qsizetype end = buffer.indexOf('\n');
            if (end < 0)
                return;
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            if (line.startsWith("STREAM RECEIVED")) {
                pendingPayload = line.mid(line.indexOf("SIZE=") + 5).toLongLong();
                continue;
            }
            lastLine = line;
            if (onLine)
                onLine(line);
        }
    }

    QByteArray buffer;
    qint64 pendingPayload = 0;
};

double rawMBps(Behaviour behaviour, const QString& source, qint64 size)
{
    auto bridge = startBridge(behaviour);
    RawClient sender(bridge->port(), "rawsender");
    RawClient receiver(bridge->port(), "rawreceiver");
    const QByteArray destination = receiver.ownDestination();
    receiver.onLine = [&](const QByteArray& line) {
        if (line.startsWith("STREAM CONNECTED"))
            receiver.socket.write("STREAM RECEIVE ID=" + line.mid(line.indexOf("ID=") + 3).trimmed() + " LIMIT=NONE\n");
    };
    sender.command("STREAM CONNECT ID=1 DESTINATION=" + destination + "\n", "STREAM STATUS RESULT=OK");

    QFile file(source);
    file.open(QIODevice::ReadOnly);
    qint64 sent = 0;
    bool inFlight = false;
    bool bufferFull = false;
    auto sendNext = [&] {
        if (inFlight || bufferFull || sent == size)
            return;
        const QByteArray piece = file.read(Piece);
        sent += piece.size();
        inFlight = true;
        sender.socket.write("STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + "\n" + piece);
    };
    if (behaviour == Behaviour::Documented) {
        sender.onLine = [&](const QByteArray& line) {
            if (line.startsWith("STREAM SEND")) {
                inFlight = false;
                bufferFull = line.contains("BUFFER_FULL");
            } else if (line.startsWith("STREAM READY_TO_SEND")) {
                bufferFull = false;
            }
            sendNext();
        };
    } else {
        QObject::connect(&sender.socket, &QTcpSocket::bytesWritten, &sender, [&] {
            if (sender.socket.bytesToWrite() != 0)
                return;
            inFlight = false;
            QTimer::singleShot(0, &sender, sendNext);
        });
    }
    QElapsedTimer clock;
    clock.start();
    sendNext();
    if (!waitUntil([&] { return receiver.payloadBytes >= size; }, 600000))
        qFatal("raw relay did not finish");
    return size / 1e6 / (clock.nsecsElapsed() / 1e9);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 64;
    const qint64 size = mib * 1024 * 1024;

    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    {
        QFile f(source);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, '\0');
        quint32 x = 1;
        for (qint64 done = 0; done < size; done += block.size()) {
            for (char& c : block) {
                x = x * 1664525u + 1013904223u;
                c = char(x >> 24);
            }
            f.write(block);
        }
    }

    std::printf("file: %lld MiB, pieces of %lld bytes, rate cap off\n", mib, Piece);
    std::printf("%-12s %18s %18s %10s\n", "bridge", "cores MB/s", "plain SAM MB/s", "ratio");
    const long startRss = peakRssKiB();
    long coresRss = startRss;
    for (Behaviour b : {Behaviour::Router, Behaviour::Documented}) {
        const double cores = coresMBps(b, source, size);
        coresRss = peakRssKiB();
        const double raw = rawMBps(b, source, size);
        std::printf("%-12s %18.2f %18.2f %10.2f\n", b == Behaviour::Router ? "router" : "documented", cores, raw,
                    cores / raw);
        std::fflush(stdout);
    }
    std::printf("peak RSS: %ld KiB at start, %ld KiB after the core transfers, %ld KiB at the end\n", startRss,
                coresRss, peakRssKiB());
    return 0;
}
