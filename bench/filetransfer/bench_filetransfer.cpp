// Throughput of one file between two PalaverKit cores, beside the same bytes blasted by plain
// SAM clients in the same run through the same bridge, with the file-send rate cap off. Prints
// MB/s, the ratio to the best plain figure, and peak memory.
//
// Loopback rows (the default) use our loopback bridge: SAM 2.0 against both bridge behaviours,
// SAM 3.1 (a socket per stream), and both again with slow reads (the bridge reads a stream's
// socket once per millisecond, as a real bridge reads with a turnaround of its own), against
// which a sender that waits for each piece moves only what it had ready at each read. With
// --sam the rows run against real bridges.
//
// Plain clients: 3.1 writes to the raw stream socket in 1 KiB and in 32 KiB writes (through
// real routers the 32 KiB sessions then carry a second stream, "2nd stream": the cores' file
// is the second stream between their two destinations, and i2pd 2.45.1 carries such a later
// stream much slower, retransmitting most of its packets, whoever the client is); 2.0 blasts
// STREAM SEND of 1 KiB and 32 KiB without waiting for replies (a bridge that answers them
// instead gets one 1 KiB send per reply, the most it allows).
//
// Both sides are timed alike: from the moment the receiver takes the data (our receiver has
// accepted the offer; the plain receiver is connected) until the whole file is in a file on
// disk, and both receivers write every payload into a file. Each core first sends a small
// file, so it has learnt how its bridge answers STREAM SEND, as a core does once per run;
// the time that first file took is printed apart (on a silent bridge it includes the
// one-off wait for a reply that never comes).
//
//   bench_filetransfer [MiB] [row]     (default 64 MiB, every loopback row; row: a name as
//                                       printed, such as 3.1 or "3.1 slow reads")
//   bench_filetransfer [MiB] --sam HOST:PORT[,HOST:PORT] [--versions 3.1,2.0]
//                      [--options "SESSION OPTIONS"]
//       against real SAM bridges: with two, the sender's core and plain clients use the first
//       and the receiver's the second (two routers); --options go into every SESSION CREATE,
//       e.g. "inbound.length=0 outbound.length=0 inbound.quantity=1 outbound.quantity=1".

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

constexpr qint64 KiB = 1024;
// Slow-read rows: the bridge takes at most this much per read, one read per millisecond
// (a turnaround of its own per read, as a real bridge has, with a small kernel buffer behind
// it), so what the sender has ready at each read is what moves.
constexpr int SlowReadMs = 1;
constexpr int SlowReadSize = 256 * 1024;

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

// Where the two sides reach their bridge, and what every session is created with.
struct Endpoint
{
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
};

struct Setup
{
    Endpoint sender;
    Endpoint receiver;
    QString sessionOptions;
    int sessionTimeoutMs = 10000;
};

int runCounter = 0;

// A name no earlier session of this run (or of an earlier run on a real router) has used.
QByteArray uniqueName(const char* role)
{
    return QByteArray(role) + QByteArray::number(QCoreApplication::applicationPid()) + "x" +
           QByteArray::number(++runCounter);
}

std::unique_ptr<SamLoopbackBridge> startBridge(Behaviour behaviour, int readDelayMs, int readSize)
{
    SamLoopbackBridge::Options options;
    options.behaviour = behaviour;
    options.closeNoticeDelayMs = 300;
    options.helloTimeoutMs = 0;
    options.commandTimeoutMs = 0;
    options.streamReadDelayMs = readDelayMs;
    options.streamReadSize = readSize;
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

void startPeer(Peer& p, const Setup& setup, const Endpoint& at, const char* role, const char* samVersion)
{
    QSettings ini(p.dir.filePath("application.ini"), QSettings::IniFormat);
    ini.setValue("Network/SamHost", at.host);
    ini.setValue("Network/SamPort", at.port);
    ini.setValue("Network/Destination", QString::fromLatin1(uniqueName(role)));
    ini.setValue("Network/SessionOptionString", setup.sessionOptions);
    // The same SAM version as the plain clients it is compared with.
    ini.setValue("Network/SamVersion", samVersion);
    ini.setValue("Network/FileSendRateLimit", 0);
    ini.setValue("General/Debug_Max_Message_count", 0);
    ini.sync();
    p.core = std::make_unique<cCore>(p.dir.path(), p.ui);
    if (!pumpUntil([&] { return !p.core->getOwnDestination().isEmpty(); }, setup.sessionTimeoutMs))
        qFatal("%s did not come online", role);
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
    if (!pumpUntil([&] { return finished; }, 600000))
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

CoresResult coresMBps(const Setup& setup, const char* samVersion, const QString& source, const QString& firstFile,
                      qint64 size)
{
    Peer alice, bob;
    startPeer(alice, setup, setup.sender, "pkalice", samVersion);
    startPeer(bob, setup, setup.receiver, "pkbob", samVersion);
    CoresResult result;
    result.firstFileSeconds = sendFile(alice, bob, firstFile, bob.dir.filePath("first.bin"));
    result.mbps = size / 1e6 / sendFile(alice, bob, source, bob.dir.filePath("received.bin"));
    return result;
}

// ---------------------------------------------------------------- plain SAM 2.0 clients

class RawClient : public QObject
{
public:
    RawClient(const Setup& setup, const Endpoint& at)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { readAll(); });
        socket.connectToHost(at.host, at.port);
        if (!socket.waitForConnected(3000))
            qFatal("raw client cannot connect");
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        command("HELLO VERSION MIN=2.0 MAX=2.0\n", "HELLO REPLY RESULT=OK");
        QByteArray create = "SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT DIRECTION=BOTH";
        if (!setup.sessionOptions.isEmpty())
            create += ' ' + setup.sessionOptions.toLatin1();
        command(create + '\n', "SESSION STATUS RESULT=OK", setup.sessionTimeoutMs);
    }

    void command(const QByteArray& line, const QByteArray& expectPrefix, int timeoutMs = 30000)
    {
        lastLine.clear();
        socket.write(line);
        if (!pumpUntil([&] { return lastLine.startsWith(expectPrefix); }, timeoutMs))
            qFatal("no '%s' after '%s'", expectPrefix.constData(), line.left(60).trimmed().constData());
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
        qsizetype at = 0;
        for (;;) {
            if (pendingPayload > 0) {
                const qint64 take = qMin<qint64>(pendingPayload, buffer.size() - at);
                if (sink && sink->write(buffer.constData() + at, take) != take)
                    qFatal("raw receiver cannot write");
                payloadBytes += take;
                pendingPayload -= take;
                at += take;
                if (pendingPayload > 0)
                    break;
            }
            const qsizetype end = buffer.indexOf('\n', at);
            if (end < 0)
                break;
            const QByteArray line = buffer.mid(at, end - at);
            at = end + 1;
            if (line.startsWith("STREAM RECEIVED")) {
                pendingPayload = line.mid(line.indexOf("SIZE=") + 5).toLongLong();
                continue;
            }
            lastLine = line;
            if (onLine)
                onLine(line);
        }
        buffer.remove(0, at);
    }

    QByteArray buffer;
    qint64 pendingPayload = 0;
};

// chunk 0: one 1 KiB STREAM SEND per reply (a bridge that answers sends); otherwise STREAM
// SEND of `chunk` bytes written as fast as the socket takes them.
double raw20MBps(const Setup& setup, const QString& source, qint64 size, qint64 chunk)
{
    RawClient sender(setup, setup.sender);
    RawClient receiver(setup, setup.receiver);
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
    sender.command("STREAM CONNECT ID=1 DESTINATION=" + destination + "\n", "STREAM STATUS RESULT=OK", 120000);

    QFile file(source);
    file.open(QIODevice::ReadOnly);
    qint64 sent = 0;
    bool inFlight = false;
    bool bufferFull = false;
    auto sendPiece = [&](qint64 pieceSize) {
        const QByteArray piece = file.read(qMin(pieceSize, size - sent));
        sent += piece.size();
        sender.socket.write("STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + "\n" + piece);
    };
    std::function<void()> sendNext;
    if (chunk == 0) {
        sendNext = [&] {
            if (inFlight || bufferFull || sent == size)
                return;
            inFlight = true;
            sendPiece(KiB);
        };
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
        sendNext = [&] {
            while (sent < size && sender.socket.bytesToWrite() < 1024 * KiB)
                sendPiece(chunk);
        };
        QObject::connect(&sender.socket, &QTcpSocket::bytesWritten, &sender, [&] { sendNext(); });
    }
    QElapsedTimer clock;
    clock.start();
    sendNext();
    if (!pumpUntil([&] { return receiver.payloadBytes >= size; }, 600000))
        qFatal("raw relay did not finish");
    if (!sink.flush())
        qFatal("raw receiver cannot write");
    const double seconds = clock.nsecsElapsed() / 1e9;
    sink.close();
    requireSameContent(sink.fileName(), source, "plain SAM");
    return size / 1e6 / seconds;
}

// ---------------------------------------------------------------- plain SAM 3.1 clients

// One SAM 3.1 socket: HELLO, then one command; afterwards, for a stream socket, raw bytes.
class Raw31Socket : public QObject
{
public:
    Raw31Socket(const Endpoint& at, const QByteArray& commandLine, int timeoutMs = 120000)
    {
        socket.connectToHost(at.host, at.port);
        if (!socket.waitForConnected(3000))
            qFatal("raw 3.1 client cannot connect");
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        exchange("HELLO VERSION MIN=3.1 MAX=3.1\n", "HELLO REPLY RESULT=OK");
        if (!commandLine.isEmpty())
            exchange(commandLine, "STREAM STATUS RESULT=OK", timeoutMs);
    }

    QByteArray exchange(const QByteArray& line, const QByteArray& expectPrefix, int timeoutMs = 30000)
    {
        const QByteArray reply = replyTo(line, timeoutMs);
        if (!reply.startsWith(expectPrefix))
            qFatal("no '%s' after '%s'", expectPrefix.constData(), line.left(60).trimmed().constData());
        return reply;
    }

    // The bridge's reply line, empty when none came in time.
    QByteArray replyTo(const QByteArray& line, int timeoutMs)
    {
        socket.write(line);
        QByteArray reply;
        pumpUntil([&] { return socket.canReadLine() && !(reply = socket.readLine()).isEmpty(); }, timeoutMs);
        return reply.trimmed();
    }

    QTcpSocket socket;
};

// A stream from the sender's session. i2pd answers CANT_REACH_PEER at once while it has not
// found the peer's LeaseSet yet (with tunnels of several hops, for a while after the session
// came up), so that answer is tried again for a minute.
std::unique_ptr<Raw31Socket> connectStream(const Endpoint& at, const QByteArray& commandLine)
{
    for (int attempt = 0;; ++attempt) {
        auto stream = std::make_unique<Raw31Socket>(at, QByteArray());
        const QByteArray reply = stream->replyTo(commandLine, 120000);
        if (reply.startsWith("STREAM STATUS RESULT=OK"))
            return stream;
        if (!reply.contains("RESULT=CANT_REACH_PEER") || attempt == 60)
            qFatal("no 'STREAM STATUS RESULT=OK' after '%s': %s", commandLine.left(60).constData(), reply.constData());
        pumpUntil([] { return false; }, 1000);
    }
}

QByteArray sessionCreate31(const Setup& setup, const QByteArray& id)
{
    QByteArray line = "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT SIGNATURE_TYPE=DSA_SHA1";
    if (!setup.sessionOptions.isEmpty())
        line += ' ' + setup.sessionOptions.toLatin1();
    return line + '\n';
}

// One stream between the two sessions, carrying the whole source.
double raw31StreamMBps(const Setup& setup, const QByteArray& senderId, const QByteArray& receiverId,
                       const QByteArray& destination, const QString& source, qint64 size, qint64 chunk)
{
    Raw31Socket acceptor(setup.receiver, "STREAM ACCEPT ID=" + receiverId + " SILENT=false\n");
    const std::unique_ptr<Raw31Socket> connected =
        connectStream(setup.sender, "STREAM CONNECT ID=" + senderId + " DESTINATION=" + destination + " SILENT=false\n");
    Raw31Socket& stream = *connected;

    QTemporaryDir dir;
    QFile sink(dir.filePath("received.bin"));
    if (!sink.open(QIODevice::WriteOnly))
        qFatal("raw receiver cannot create its file");
    qint64 received = 0;
    bool pastDestinationLine = false;
    auto take = [&] {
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
    };
    QObject::connect(&acceptor.socket, &QTcpSocket::readyRead, &acceptor, take);

    QFile file(source);
    file.open(QIODevice::ReadOnly);
    qint64 sent = 0;
    auto sendNext = [&] {
        while (sent < size && stream.socket.bytesToWrite() < 1024 * KiB) {
            const QByteArray piece = file.read(qMin(chunk, size - sent));
            sent += piece.size();
            stream.socket.write(piece);
        }
    };
    QObject::connect(&stream.socket, &QTcpSocket::bytesWritten, &stream, sendNext);
    QElapsedTimer clock;
    clock.start();
    take();
    sendNext();
    if (!pumpUntil([&] { return received >= size; }, 600000))
        qFatal("raw 3.1 relay did not finish");
    if (!sink.flush())
        qFatal("raw receiver cannot write");
    const double seconds = clock.nsecsElapsed() / 1e9;
    sink.close();
    requireSameContent(sink.fileName(), source, "plain SAM 3.1");
    return size / 1e6 / seconds;
}

// Writes of `chunk` bytes to the raw stream socket, as fast as the socket takes them, on one
// stream after another between the same two sessions (one figure per stream): a router may
// carry a later stream between two destinations differently from their first, and the cores'
// file is such a later stream (their first carried the small file).
QList<double> raw31MBps(const Setup& setup, const QString& source, qint64 size, qint64 chunk, int streams = 1)
{
    const QByteArray senderId = uniqueName("rawsender");
    const QByteArray receiverId = uniqueName("rawreceiver");
    Raw31Socket senderSession(setup.sender, QByteArray());
    senderSession.exchange(sessionCreate31(setup, senderId), "SESSION STATUS RESULT=OK", setup.sessionTimeoutMs);
    Raw31Socket receiverSession(setup.receiver, QByteArray());
    receiverSession.exchange(sessionCreate31(setup, receiverId), "SESSION STATUS RESULT=OK", setup.sessionTimeoutMs);
    const QByteArray lookup = receiverSession.exchange("NAMING LOOKUP NAME=ME\n", "NAMING REPLY RESULT=OK");
    const QByteArray destination = lookup.mid(lookup.indexOf("VALUE=") + 6);
    QList<double> figures;
    while (figures.size() < streams)
        figures.append(raw31StreamMBps(setup, senderId, receiverId, destination, source, size, chunk));
    return figures;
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

struct Row
{
    QByteArray name;
    const char* samVersion;
    Behaviour behaviour = Behaviour::Router;  // loopback only
    int readDelayMs = 0;                      // loopback only
    int readSize = 0;                         // loopback only, with readDelayMs
};

// Runs one row: the cores, then the plain clients; prints one line.
void runRow(const Row& row, Setup setup, bool loopback, const QString& source, const QString& firstFile, qint64 size,
            long& coresRss)
{
    std::unique_ptr<SamLoopbackBridge> bridge;
    auto freshBridge = [&] {
        if (!loopback)
            return;
        bridge.reset();
        bridge = startBridge(row.behaviour, row.readDelayMs, row.readSize);
        setup.sender.port = setup.receiver.port = bridge->port();
    };
    freshBridge();
    const CoresResult cores = coresMBps(setup, row.samVersion, source, firstFile, size);
    coresRss = std::max(coresRss, peakRssKiB());

    const bool is31 = QByteArray(row.samVersion) == "3.1";
    const bool answers = loopback && row.behaviour == Behaviour::Documented;
    QList<QPair<QByteArray, double>> plain;
    if (answers) {
        freshBridge();
        plain.append({"1 KiB per reply", raw20MBps(setup, source, size, 0)});
    } else {
        for (const qint64 chunk : {KiB, 32 * KiB}) {
            freshBridge();
            const QByteArray what = QByteArray::number(chunk / KiB) + " KiB";
            if (!is31) {
                plain.append({what, raw20MBps(setup, source, size, chunk)});
                continue;
            }
            // Through real routers the 32 KiB sessions also carry a second stream, as the cores do.
            const QList<double> figures = raw31MBps(setup, source, size, chunk, !loopback && chunk > KiB ? 2 : 1);
            plain.append({what, figures.first()});
            if (figures.size() > 1)
                plain.append({what + " 2nd stream", figures.at(1)});
        }
    }
    double best = 0;
    QByteArray plainText;
    for (const auto& [what, mbps] : plain) {
        best = std::max(best, mbps);
        plainText += (plainText.isEmpty() ? "" : ", ") + what + " " + QByteArray::number(mbps, 'f', 2);
    }
    std::printf("%-18s %11.2f   %-34s %7.2f %12.3f\n", row.name.constData(), cores.mbps, plainText.constData(),
                cores.mbps / best, cores.firstFileSeconds);
    std::fflush(stdout);
}

bool parseEndpoint(const QByteArray& text, Endpoint& out)
{
    const qsizetype colon = text.lastIndexOf(':');
    bool ok = false;
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535)
        return false;
    out.host = QString::fromLatin1(text.left(colon));
    out.port = quint16(port);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 mib = 64;
    QByteArray onlyRow;
    QByteArray samEndpoints;
    QByteArray versions = "3.1";
    Setup setup;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (arg == "--sam" && hasValue) {
            samEndpoints = argv[++i];
        } else if (arg == "--options" && hasValue) {
            setup.sessionOptions = QString::fromLatin1(argv[++i]);
        } else if (arg == "--versions" && hasValue) {
            versions = argv[++i];
        } else if (arg.startsWith("--")) {
            qFatal("unknown option %s (see the comment at the top of bench_filetransfer.cpp)", arg.constData());
        } else if (positional++ == 0) {
            mib = arg.toLongLong();
        } else {
            onlyRow = arg;
        }
    }
    if (mib <= 0)
        qFatal("the size must be a positive number of MiB");
    const qint64 size = mib * 1024 * 1024;

    const bool loopback = samEndpoints.isEmpty();
    QList<Row> rows;
    if (loopback) {
        rows = {Row{"2.0 router", "2.0", Behaviour::Router, 0},
                Row{"2.0 documented", "2.0", Behaviour::Documented, 0},
                Row{"3.1", "3.1", Behaviour::Router, 0},
                Row{"2.0 slow reads", "2.0", Behaviour::Router, SlowReadMs, SlowReadSize},
                Row{"3.1 slow reads", "3.1", Behaviour::Router, SlowReadMs, SlowReadSize}};
    } else {
        const QList<QByteArray> endpoints = samEndpoints.split(',');
        if (endpoints.size() > 2 || !parseEndpoint(endpoints.first(), setup.sender) ||
            !parseEndpoint(endpoints.last(), setup.receiver))
            qFatal("--sam wants HOST:PORT or HOST:PORT,HOST:PORT");
        // A real router builds tunnels first (i2pd: 20 s per session).
        setup.sessionTimeoutMs = 180000;
        for (const QByteArray& version : versions.split(',')) {
            if (version != "2.0" && version != "3.1")
                qFatal("--versions takes 2.0 and 3.1");
            rows.append(Row{"sam " + version, version == "2.0" ? "2.0" : "3.1"});
        }
    }
    const auto selected = [&](const Row& row) { return onlyRow.isEmpty() || onlyRow == row.name; };
    if (std::none_of(rows.cbegin(), rows.cend(), selected))
        qFatal("no row '%s'", onlyRow.constData());

    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    const QString firstFile = dir.filePath("first.bin");
    writeSource(source, size);
    writeSource(firstFile, 64 * 1024);

    std::printf("file: %lld MiB, rate cap off%s%s\n", mib, loopback ? ", loopback bridge" : ", SAM bridge ",
                loopback ? "" : samEndpoints.constData());
    if (!setup.sessionOptions.isEmpty())
        std::printf("session options: %s\n", qPrintable(setup.sessionOptions));
    std::printf("%-18s %11s   %-34s %7s %12s\n", "row", "cores MB/s", "plain SAM MB/s", "ratio", "first 64 KiB s");
    const long startRss = peakRssKiB();
    long coresRss = startRss;
    for (const Row& row : std::as_const(rows))
        if (selected(row))
            runRow(row, setup, loopback, source, firstFile, size, coresRss);
    std::printf("ratio: cores / the best plain figure. Peak RSS: %ld KiB at start, %ld KiB after the core "
                "transfers, %ld KiB at the end\n",
                startRss, coresRss, peakRssKiB());
    return 0;
}
