// Throughput of one file between two PalaverKit cores through the loopback bridge, beside
// the same bytes relayed by two plain SAM clients in the same 1 KiB lockstep: on SAM 2.0
// against both bridge behaviours, and on SAM 3.1 (a socket per stream), with the file-send
// rate cap off. Prints MB/s and peak memory.
//
// Both sides are timed alike: from the moment the receiver takes the data (our receiver has
// accepted the offer; the plain receiver is connected) until the whole file is in a file on
// disk, and both receivers write every payload into a file. Each core first sends a small
// file, so it has learnt how its bridge answers STREAM SEND, as a core does once per run;
// the time that first file took is printed apart (on a silent bridge it includes the
// one-off wait for a reply that never comes).
//
//   bench_filetransfer [MiB] [row]     (default 64 MiB, every row; row: a name as printed,
//                                       such as 3.1 or "2.0 router")

#include "BenchSupport.h"
#include "FakeUserInterface.h"

#include "SamLoopbackBridge.h"
#include "core/cCore.h"
#include "filetransfer/cFileTransferRecive.h"
#include "filetransfer/cFileTransferSend.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using Behaviour = SamLoopbackBridge::Behaviour;

namespace {

constexpr qint64 Piece = 1024;


QByteArray fileHash(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

void requireSameContent(const QString& received, const QString& source, const char* what)
{
    if (fileHash(received) != fileHash(source))
        qFatal("%s: received file differs from the source", what);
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

void startPeer(Peer& p, quint16 port, const char* name, const char* samVersion)
{
    QSettings ini(p.dir.filePath("application.ini"), QSettings::IniFormat);
    ini.setValue("Network/SamPort", port);
    ini.setValue("Network/Destination", name);
    // The same SAM version as the plain clients it is compared with.
    ini.setValue("Network/SamVersion", samVersion);
    ini.setValue("Network/FileSendRateLimit", 0);
    ini.setValue("General/Debug_Max_Message_count", 0);
    ini.sync();
    p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
    if (!waitUntil([&] { return !p.core->getOwnDestination().isEmpty(); }, 10000))
        qFatal("%s did not come online", name);
}

// Offers source from alice to bob, who accepts and saves it as target; returns the seconds
// from the acceptance until bob reports the file complete.
double sendFile(Peer& alice, Peer& bob, const QString& source, const QString& target)
{
    bob.ui.boxAnswers.enqueue(cUserInterface::Yes);
    bob.ui.saveAnswers.enqueue(target);
    bool finished = false;
    QElapsedTimer clock;
    bob.ui.onReciveWindow = [&](cFileTransferRecive* transfer) {
        clock.start();
        QObject::connect(transfer, &cFileTransferRecive::event_FileRecivedFinishedOK, [&] { finished = true; });
    };
    alice.core->addNewFileSend(source, bob.core->getOwnDestination());
    if (!waitUntil([&] { return finished; }, 600000))
        qFatal("transfer did not finish");
    const double seconds = clock.nsecsElapsed() / 1e9;
    bob.ui.onReciveWindow = nullptr;
    requireSameContent(target, source, "cores");
    return seconds;
}

struct CoresResult
{
    double firstFileSeconds = 0;
    double mbps = 0;
};

CoresResult coresMBps(Behaviour behaviour, const char* samVersion, const QString& source, const QString& firstFile,
                      qint64 size)
{
    auto bridge = startBridge(behaviour);
    Peer alice, bob;
    startPeer(alice, bridge->port(), "alice", samVersion);
    startPeer(bob, bridge->port(), "bob", samVersion);
    CoresResult result;
    result.firstFileSeconds = sendFile(alice, bob, firstFile, bob.dir.filePath("first.bin"));
    result.mbps = size / 1e6 / sendFile(alice, bob, source, bob.dir.filePath("received.bin"));
    return result;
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
    // Where received payloads go, like a receiver that saves the file.
    QFile* sink = nullptr;
    QByteArray lastLine;
    qint64 payloadBytes = 0;

private:
    void readAll()
    {
        buffer += socket.readAll();
        for (;;) {
            if (pendingPayload > 0) {
                const qint64 take = qMin<qint64>(pendingPayload, buffer.size());
                if (sink && sink->write(buffer.constData(), take) != take)
                    qFatal("raw receiver cannot write");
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
    QTemporaryDir dir;
    QFile sink(dir.filePath("received.bin"));
    if (!sink.open(QIODevice::WriteOnly))
        qFatal("raw receiver cannot create its file");
    receiver.sink = &sink;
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
    if (!sink.flush())
        qFatal("raw receiver cannot write");
    const double seconds = clock.nsecsElapsed() / 1e9;
    sink.close();
    requireSameContent(sink.fileName(), source, "plain SAM");
    return size / 1e6 / seconds;
}

// ---------------------------------------------------------------- two plain SAM 3.1 clients

// One SAM 3.1 socket: HELLO, then one command; afterwards, for a stream socket, raw bytes.
class Raw31Socket : public QObject
{
public:
    Raw31Socket(quint16 port, const QByteArray& commandLine)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForConnected(3000))
            qFatal("raw 3.1 client cannot connect");
        exchange("HELLO VERSION MIN=3.1 MAX=3.1\n", "HELLO REPLY RESULT=OK");
        if (!commandLine.isEmpty())
            exchange(commandLine, "STREAM STATUS RESULT=OK");
    }

    QByteArray exchange(const QByteArray& line, const QByteArray& expectPrefix)
    {
        socket.write(line);
        QByteArray reply;
        if (!waitUntil([&] { return socket.canReadLine() && !(reply = socket.readLine()).isEmpty(); }, 10000) ||
            !reply.startsWith(expectPrefix))
            qFatal("no '%s' after '%s'", expectPrefix.constData(), line.trimmed().constData());
        return reply.trimmed();
    }

    QTcpSocket socket;
};

double raw31MBps(const QString& source, qint64 size)
{
    auto bridge = startBridge(Behaviour::Router);
    Raw31Socket senderSession(bridge->port(), QByteArray());
    senderSession.exchange("SESSION CREATE STYLE=STREAM ID=rawsender DESTINATION=TRANSIENT SIGNATURE_TYPE=DSA_SHA1\n",
                           "SESSION STATUS RESULT=OK");
    Raw31Socket receiverSession(bridge->port(), QByteArray());
    receiverSession.exchange(
        "SESSION CREATE STYLE=STREAM ID=rawreceiver DESTINATION=TRANSIENT SIGNATURE_TYPE=DSA_SHA1\n",
        "SESSION STATUS RESULT=OK");
    const QByteArray lookup = receiverSession.exchange("NAMING LOOKUP NAME=ME\n", "NAMING REPLY RESULT=OK");
    const QByteArray destination = lookup.mid(lookup.indexOf("VALUE=") + 6);

    Raw31Socket acceptor(bridge->port(), "STREAM ACCEPT ID=rawreceiver SILENT=false\n");
    Raw31Socket stream(bridge->port(), "STREAM CONNECT ID=rawsender DESTINATION=" + destination + " SILENT=false\n");

    QTemporaryDir dir;
    QFile sink(dir.filePath("received.bin"));
    if (!sink.open(QIODevice::WriteOnly))
        qFatal("raw receiver cannot create its file");
    qint64 received = 0;
    bool pastDestinationLine = false;
    QObject::connect(&acceptor.socket, &QTcpSocket::readyRead, &acceptor, [&] {
        if (!pastDestinationLine) {
            if (!acceptor.socket.canReadLine())
                return;
            acceptor.socket.readLine();
            pastDestinationLine = true;
        }
        const QByteArray bytes = acceptor.socket.readAll();
        if (sink.write(bytes) != bytes.size())
            qFatal("raw receiver cannot write");
        received += bytes.size();
    });

    QFile file(source);
    file.open(QIODevice::ReadOnly);
    qint64 sent = 0;
    auto sendNext = [&] {
        if (sent == size)
            return;
        const QByteArray piece = file.read(Piece);
        sent += piece.size();
        stream.socket.write(piece);
    };
    QObject::connect(&stream.socket, &QTcpSocket::bytesWritten, &stream, [&] {
        if (stream.socket.bytesToWrite() == 0)
            QTimer::singleShot(0, &stream, sendNext);
    });
    QElapsedTimer clock;
    clock.start();
    sendNext();
    if (!waitUntil([&] { return received >= size; }, 600000))
        qFatal("raw 3.1 relay did not finish");
    if (!sink.flush())
        qFatal("raw receiver cannot write");
    const double seconds = clock.nsecsElapsed() / 1e9;
    sink.close();
    requireSameContent(sink.fileName(), source, "plain SAM 3.1");
    return size / 1e6 / seconds;
}

void writeSource(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
    QByteArray block(1024 * 1024, '\0');
    quint32 x = 1;
    for (qint64 done = 0; done < size; done += block.size()) {
        for (char& c : block) {
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        f.write(block.constData(), qMin<qint64>(block.size(), size - done));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 64;
    const qint64 size = mib * 1024 * 1024;
    const QByteArray onlyRow = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    struct Row
    {
        const char* name;
        Behaviour behaviour;
        const char* samVersion;
    };
    const Row rows[] = {Row{"2.0 router", Behaviour::Router, "2.0"}, Row{"2.0 documented", Behaviour::Documented, "2.0"},
                        Row{"3.1", Behaviour::Router, "3.1"}};
    const auto selected = [&](const Row& row) { return onlyRow.isEmpty() || onlyRow == row.name; };
    if (std::none_of(std::begin(rows), std::end(rows), selected))
        qFatal("no row '%s'", onlyRow.constData());

    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    const QString firstFile = dir.filePath("first.bin");
    writeSource(source, size);
    writeSource(firstFile, 64 * 1024);

    std::printf("file: %lld MiB, pieces of %lld bytes, rate cap off\n", mib, Piece);
    std::printf("%-16s %14s %18s %10s %16s\n", "transport", "cores MB/s", "plain SAM MB/s", "ratio", "first 64 KiB s");
    const long startRss = peakRssKiB();
    long coresRss = startRss;
    for (const Row& row : rows) {
        if (!selected(row))
            continue;
        const CoresResult cores = coresMBps(row.behaviour, row.samVersion, source, firstFile, size);
        coresRss = std::max(coresRss, peakRssKiB());
        const double raw = QByteArray(row.samVersion) == "3.1" ? raw31MBps(source, size)
                                                               : rawMBps(row.behaviour, source, size);
        std::printf("%-16s %14.2f %18.2f %10.2f %16.3f\n", row.name, cores.mbps, raw, cores.mbps / raw,
                    cores.firstFileSeconds);
        std::fflush(stdout);
    }
    std::printf("peak RSS: %ld KiB at start, %ld KiB after the core transfers, %ld KiB at the end\n", startRss,
                coresRss, peakRssKiB());
    return 0;
}
