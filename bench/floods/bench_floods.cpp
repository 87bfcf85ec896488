// Memory a hostile peer can make us hold. A core runs over samloopback, a process of its own as
// a router is; the hostile peers run in another process and flood the core with one kind of
// input each row. Printed: the growth of our resident memory after 64 and after 256 MiB sent
// (in all, over every peer of the row), and once the peers have closed their streams. Every row
// runs in a fresh process, so memory an earlier row freed but kept cannot hide a later one's
// growth. Goal: under 32 MiB for one peer and under 64 MiB for ten, and flat between the marks.
//
// What the peers send, over and over, after a proper identification line:
//   ignored     00047777, a tag nobody knows; they read what we send
//   requests    00041002 ("your client's name?"); they never read a byte of the answers
//   chat        00050003x, tiny chat messages; they read
//   receipts    they announce receipts, then numbered messages 0101<n> + 0003y; they read
//   empty       00040003, an empty chat message, no chat window open; they read
// A row ending in 10 has ten peers at once. Rows marked "history" also measure the contact's
// chat history; their goal holds only where the history itself is bounded.
//
// --history: a core with 1000 contacts, ten of them with 10 000 lines of about 80 characters;
// the resident memory of the whole process (goal under 48 MiB).
//
//   bench_floods [--transport 2.0,3.1] [--rows ignored,requests,...] [--marks 64,256]
//                [--history | --history-only]

#include "BenchSupport.h"
#include "Destinations.h"
#include "FakeTransport.h"
#include "FakeUserInterface.h"

#include "core/cCore.h"
#include "protocol/cUser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <sys/prctl.h>

namespace {

// Goals are compared with growth since the baseline taken in runVictim, not with the whole process
// size; only the history goal below is measured against the total.
constexpr double GoalOnePeerMiB = 32;
constexpr double GoalTenPeersMiB = 64;
// Between the marks: more than this is growth, not noise of the allocator.
constexpr double FlatMiB = 8;
constexpr double GoalHistoryMiB = 48;
// A row that grows past this is stopped: the machine must survive the old code.
constexpr double CapMiB = 1536;
// No byte left the peers for this long: TCP pushes back on them for good.
constexpr int StallMs = 5000;
// The core answers a ping after everything sent before it; a slow core may take this long.
constexpr int PongWaitMs = 600000;
// Typed as qint64 so that products such as 256 * MiB and the byte totals built from them are
// computed in 64 bits.
constexpr qint64 MiB = 1024 * 1024;
// Counted per peer: refill() tops a socket's write queue up to this and waits for bytesWritten, so
// the flooding process does not itself queue the whole flood in memory.
constexpr qint64 PeerHighWater = 256 * 1024;
// Sent by each peer and also expected back: parse() compares the core's first line with exactly
// these bytes, newline included.
const QByteArray Hello = "CHATSYSTEM\t0.2\n";

// One line of the table. The name travels as a command line argument to the victim and the flooder
// processes, and its prefix picks the packets in Generator, so a new row needs a matching branch
// there.
struct Row
{
    const char* name;
    int peers;
    // False makes the peer stop reading once identified. Such a row cannot use pings to learn that
    // the core has caught up, so written() reports its marks at once.
    bool peersRead;
    bool only31;   // the 2.0 link carries every stream on one socket: no peer of its own to stop
    bool history;  // the growth includes the contact's chat history
};

const Row Rows[] = {
    {"ignored", 1, true, false, false},  {"ignored10", 10, true, false, false},
    {"requests", 1, false, true, false}, {"requests10", 10, false, true, false},
    {"chat", 1, true, false, true},      {"chat10", 10, true, false, true},
    {"receipts", 1, true, false, true},  {"empty", 1, true, false, true},
};

// Exact match, null for an unknown name. The result points into the static table, which is why
// Flooder can keep a reference to it for its whole life.
const Row* rowNamed(const QString& name)
{
    for (const Row& row : Rows)
        if (name == QLatin1String(row.name))
            return &row;
    return nullptr;
}

// Prefixes the body with its length in bytes as hex digits, padded with zeros to four.
// frame("7777") gives "00047777"; a body of 14 bytes gets "000e". A body over 65535 bytes would
// need a fifth digit, so bodies must stay below that.
QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size(), 16).rightJustified(4, '0') + body;
}

// Reads the VmRSS line, which the kernel gives in kB: "VmRSS:  20480 kB" loses its six character
// label, is trimmed and cut at the space, and 20480 / 1024 gives 20 MiB. Returns 0 if the file or
// the line is absent.
double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Listening without a port number lets the system choose an unused one. The probe closes on
// return, so the bridge can then bind that port.
QString freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QString::number(probe.serverPort());
}

// ---------------------------------------------------------------- the hostile peers

// About 64 KiB of whole packets of the row, so a ping can go between two of them.
class Generator
{
public:
    explicit Generator(const Row& row) : name(row.name) {}

    // Sent once per peer, after identification and before the flood. The two literals join into
    // one body, "01001 receipts". Other rows get an empty array, which send() drops.
    QByteArray preamble() const
    {
        return name.startsWith("receipts") ? frame("0100" "1 receipts") : QByteArray();
    }

    // Matching by prefix lets "chat" and "chat10" share a branch. Only whole packets are appended,
    // so a chunk may end slightly past 64 KiB: 8192 packets of 8 bytes fit exactly, while 9 byte
    // chat packets take 7282 and give 65538 bytes.
    QByteArray next()
    {
        QByteArray chunk;
        // The extra 64 bytes cover the overshoot of the last append. The longest receipts pair,
        // with a 20 digit number, is 28 + 9 = 37 bytes, so the chunk never reallocates while it
        // grows.
        chunk.reserve(64 * 1024 + 64);
        if (name.startsWith("receipts")) {
            // The number goes up with each pair and carries on from chunk to chunk, so no message
            // number repeats within a run.
            while (chunk.size() < 64 * 1024)
                chunk += frame("0101" + QByteArray::number(++counter)) + frame("0003y");
            return chunk;
        }
        const QByteArray unit = name.startsWith("ignored")    ? frame("7777")
                                : name.startsWith("requests") ? frame("1002")
                                : name.startsWith("chat")     ? frame("0003x")
                                                              : frame("0003");
        while (chunk.size() < 64 * 1024)
            chunk += unit;
        return chunk;
    }

private:
    QByteArray name;
    quint64 counter = 0;
};

// State of one peer. The socket handlers capture a reference to it, so it must stay at one address
// while its sockets live; Flooder therefore keeps peers behind unique_ptr, and growing the vector
// moves only the pointers.
struct FloodPeer
{
    QByteArray name;
    std::unique_ptr<QTcpSocket> control;
    std::unique_ptr<QTcpSocket> stream;  // SAM 3.1 only; on 2.0 the control socket carries it
    QByteArray controlIn;
    QList<QByteArray> bridgeLines;       // 2.0: reply lines; 3.1: the stream socket's own lines
    QByteArray streamIn;                 // what the core sent us on the stream, not parsed yet
    // Offset in streamIn of the first packet not yet parsed. It lets parse() walk over many
    // packets and cut the buffer once at the end, instead of shifting it after each packet.
    qsizetype parsedUpTo = 0;
    bool open = false;
    bool identified = false;
    // Pings sent and answers counted since the start, never reset. A peer has caught up when pongs
    // has reached pings.
    qint64 pings = 0;
    qint64 pongs = 0;
    // Flood bytes given to send(). The identification, the preamble, the pings and the 2.0 command
    // lines are not counted.
    qint64 handed = 0;

    // The socket that carries the flood; its write queue and bytesWritten signal pace the peer on
    // either version.
    QTcpSocket* data() const { return stream ? stream.get() : control.get(); }
};

// Runs in the process of its own that holds the peers. setUp() must succeed before run(). From
// then on bytesWritten drives refill() until a mark is passed, and stdout and stdin form a line
// protocol with runVictim: each "mark" or "stalled" line is followed by a blocking wait for "go",
// so the flood stands still while the victim measures itself.
class Flooder
{
public:
    Flooder(const Row& row, const QString& sam, quint16 port, const QByteArray& target, const QList<qint64>& marks)
        : row(row), v3(sam != QLatin1String("2.0")), port(port), target(target), marks(marks), generator(row)
    {
    }

    bool setUp()
    {
        // Peers open one after another, and a single failure gives up the whole row, since a row
        // with fewer peers would not measure what its name says.
        for (int i = 0; i < row.peers; ++i) {
            auto p = std::make_unique<FloodPeer>();
            p->name = "flood" + QByteArray::number(i);
            if (!(v3 ? open31(*p) : open20(*p))) {
                std::fprintf(stderr, "flooder: %s could not open its stream\n", p->name.constData());
                return false;
            }
            peers.push_back(std::move(p));
        }
        for (auto& p : peers)
            send(*p, Hello);
        // The flood must not start before each peer has seen the core's identification line: it
        // has to follow a proper start of the stream, and rows that do not read stop reading from
        // that moment.
        if (!pumpUntil([&] { return allOf([](FloodPeer& p) { return p.identified; }); }, 10000)) {
            std::fprintf(stderr, "flooder: the core did not answer the identification\n");
            return false;
        }
        for (auto& p : peers)
            send(*p, generator.preamble());
        return true;
    }

    void run()
    {
        QTimer watch;
        qint64 lastSent = -1;
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        // Checks every half second whether bytes still leave the peers. Any change restarts the
        // clock and is reported as progress, which gives the victim a recent figure should it have
        // to stop the row.
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const qint64 now = sent();
            // While the core works through what it was sent, nothing leaves us: that is no stall.
            const int allowedMs = waitingForPongs ? PongWaitMs : StallMs;
            if (now != lastSent) {
                lastSent = now;
                sinceProgress.start();
                std::printf("progress %lld\n", now);
                std::fflush(stdout);
            } else if (sinceProgress.elapsed() > allowedMs && !finished) {
                // A stall is a result, not an error: the core has stopped taking data. The victim
                // measures once more and the row ends here, without trying the remaining marks.
                std::printf("stalled %lld\n", now);
                waitForGo();
                finish();
            }
        });
        watch.start(500);
        // Connected only now, so the traffic of setUp() does not start the flood. The first
        // refill() is needed because bytesWritten comes only after something was written.
        for (auto& p : peers) {
            FloodPeer* peer = p.get();
            QObject::connect(peer->data(), &QTcpSocket::bytesWritten, [this, peer] { written(*peer); });
            refill(*peer);
        }
        pumpUntil([&] { return finished; }, 3600 * 1000);
        // abort() drops whatever is still queued and closes at once; an orderly close would first
        // try to deliver the rest, which a peer that was pushed back could not do.
        for (auto& p : peers) {
            if (p->stream)
                p->stream->abort();
            p->control->abort();
        }
    }

private:
    template <typename Pred>
    bool allOf(Pred pred)
    {
        for (auto& p : peers)
            if (!pred(*p))
                return false;
        return true;
    }

    // SAM 3.1 uses two sockets: control creates the session and must stay open to keep it, stream
    // is connected to the core and then carries raw bytes. Returns false if a step is refused or
    // takes more than 10 seconds.
    bool open31(FloodPeer& p)
    {
        p.control = std::make_unique<QTcpSocket>();
        QObject::connect(p.control.get(), &QTcpSocket::readyRead, [&p] { p.controlIn += p.control->readAll(); });
        p.control->connectToHost(QHostAddress::LocalHost, port);
        p.control->write("HELLO VERSION MIN=3.1 MAX=3.1\nSESSION CREATE STYLE=STREAM ID=" + p.name +
                         " DESTINATION=TRANSIENT\n");
        if (!pumpUntil([&] { return p.controlIn.contains("SESSION STATUS"); }, 10000) ||
            !p.controlIn.contains("SESSION STATUS RESULT=OK"))
            return false;
        p.stream = std::make_unique<QTcpSocket>();
        // A peer that never reads must not read on our behalf either: TCP is to push back.
        if (!row.peersRead)
            p.stream->setReadBufferSize(4096);
        // Handles three phases: bridge lines until the stream is open, then the core's
        // identification, then packets. A row that does not read leaves everything after the
        // identification in the socket, so Qt's capped buffer and then the kernel's fill up.
        QObject::connect(p.stream.get(), &QTcpSocket::readyRead, [this, &p] {
            if (p.open && p.identified && !row.peersRead)
                return;
            p.streamIn += p.stream->readAll();
            if (!p.open)
                takeBridgeLines(p);
            if (p.open)
                parse(p);
        });
        p.stream->connectToHost(QHostAddress::LocalHost, port);
        p.stream->write("HELLO VERSION MIN=3.1 MAX=3.1\n");
        if (!pumpUntil([&] { return !p.bridgeLines.isEmpty(); }, 10000) ||
            !p.bridgeLines.first().startsWith("HELLO REPLY RESULT=OK"))
            return false;
        p.stream->write("STREAM CONNECT ID=" + p.name + " DESTINATION=" + target + " SILENT=false\n");
        // takeBridgeLines() has already set open when the status was OK, because data of the core
        // can arrive in the same read as that line; the assignment here only makes the expression
        // end in true.
        return pumpUntil([&] { return p.bridgeLines.size() > 1; }, 10000) &&
               p.bridgeLines.at(1).startsWith("STREAM STATUS RESULT=OK") && (p.open = true);
    }

    // 3.1: the stream socket's lines before it is open.
    void takeBridgeLines(FloodPeer& p)
    {
        qsizetype newline;
        // Stops after two lines, the HELLO reply and the STREAM status. Bytes behind the second
        // belong to the core's stream and must stay in streamIn for parse().
        while (p.bridgeLines.size() < 2 && (newline = p.streamIn.indexOf('\n')) >= 0) {
            p.bridgeLines.append(p.streamIn.left(newline));
            p.streamIn.remove(0, newline + 1);
            if (p.bridgeLines.size() == 2 && p.bridgeLines.last().startsWith("STREAM STATUS RESULT=OK"))
                p.open = true;
        }
    }

    // SAM 2.0 runs everything over the control socket: commands, replies and stream data in both
    // directions. Each step waits for its own reply before the next command goes out.
    bool open20(FloodPeer& p)
    {
        p.control = std::make_unique<QTcpSocket>();
        QObject::connect(p.control.get(), &QTcpSocket::readyRead, [this, &p] {
            p.controlIn += p.control->readAll();
            cut20(p);
        });
        p.control->connectToHost(QHostAddress::LocalHost, port);
        // Pumps events until some kept reply starts with the prefix, at most 10 seconds. It
        // searches all kept lines, so other lines in between do no harm. A refusal does not match
        // either and shows up as a timeout.
        const auto line = [&](const QByteArray& prefix) {
            return pumpUntil(
                [&] {
                    for (const QByteArray& l : std::as_const(p.bridgeLines))
                        if (l.startsWith(prefix))
                            return true;
                    return false;
                },
                10000);
        };
        p.control->write("HELLO VERSION MIN=2.0 MAX=2.0\n");
        if (!line("HELLO REPLY RESULT=OK"))
            return false;
        p.control->write("SESSION CREATE STYLE=STREAM DESTINATION=" + p.name + " DIRECTION=BOTH\n");
        if (!line("SESSION STATUS RESULT=OK"))
            return false;
        p.control->write("STREAM CONNECT ID=1 DESTINATION=" + target + "\n");
        if (!line("STREAM STATUS RESULT=OK ID=1"))
            return false;
        // Asks the bridge to pass on what the core sends without a limit; the identification line
        // and the answers to pings arrive this way.
        p.control->write("STREAM RECEIVE ID=1 LIMIT=NONE\n");
        p.open = true;
        return true;
    }

    // 2.0: reply lines, and STREAM RECEIVED payloads of our one stream.
    void cut20(FloodPeer& p)
    {
        // Takes apart as many complete items as the buffer holds and leaves an incomplete tail for
        // the next readyRead.
        for (;;) {
            const qsizetype newline = p.controlIn.indexOf('\n');
            if (newline < 0)
                break;
            const QByteArray line = p.controlIn.left(newline);
            static const QByteArray received = "STREAM RECEIVED ID=1 SIZE=";
            if (line.startsWith(received)) {
                // The payload follows the header's newline and may contain newlines itself, so it
                // is cut by size. With SIZE=8 the newline is at index 27, and nothing is taken
                // until 27 + 1 + 8 = 36 bytes are there.
                const qsizetype size = line.mid(received.size()).toLongLong();
                if (p.controlIn.size() < newline + 1 + size)
                    break;
                p.streamIn += p.controlIn.mid(newline + 1, size);
                p.controlIn.remove(0, newline + 1 + size);
                continue;
            }
            // The handshake needs only the first few replies. Later ones are dropped, but still
            // removed from the buffer, so a long flood does not pile them up here.
            if (p.bridgeLines.size() < 100)
                p.bridgeLines.append(line);
            p.controlIn.remove(0, newline + 1);
        }
        parse(p);
    }

    // Our identification line, then packets: counts the answers to our pings.
    void parse(FloodPeer& p)
    {
        // Nothing is parsed as a packet before the first full line has come. If that line differs
        // from Hello, identified stays false and setUp() does not go on.
        if (!p.identified) {
            const qsizetype newline = p.streamIn.indexOf('\n');
            if (newline < 0)
                return;
            p.identified = p.streamIn.left(newline + 1) == Hello;
            p.parsedUpTo = newline + 1;
        }
        // Walks over whole packets only. For "00040000" the length is 4, so 8 bytes are needed and
        // consumed; a packet cut off by the end of the buffer waits for more data.
        while (p.streamIn.size() - p.parsedUpTo >= 4) {
            const int length = p.streamIn.mid(p.parsedUpTo, 4).toInt(nullptr, 16);
            if (p.streamIn.size() - p.parsedUpTo < 4 + length)
                break;
            // The answer to a ping is a packet with the bare tag 0000. Other packets are skipped
            // by their length, whatever they hold.
            if (length == 4 && p.streamIn.mid(p.parsedUpTo + 4, 4) == "0000")
                ++p.pongs;
            p.parsedUpTo += 4 + length;
        }
        p.streamIn.remove(0, p.parsedUpTo);
        p.parsedUpTo = 0;
        // Every peer must have caught up, not just this one, as the mark covers the bytes of all
        // peers. The flag is cleared first, so one round of pings reports one mark.
        if (waitingForPongs && allOf([](FloodPeer& q) { return q.pongs >= q.pings; })) {
            waitingForPongs = false;
            markReached();
        }
    }

    // On 3.1 the bytes go out as they are. On 2.0 they are split into pieces of at most 32768
    // bytes, each with a header line and a closing newline: 65538 bytes become two full pieces and
    // one of 2 bytes. A packet may be split across pieces, since the pieces form one stream.
    void send(FloodPeer& p, const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        if (v3) {
            p.stream->write(bytes);
            return;
        }
        for (qsizetype at = 0; at < bytes.size(); at += 32768) {
            const QByteArray piece = bytes.mid(at, 32768);
            p.control->write("STREAM SEND ID=1 SIZE=" + QByteArray::number(piece.size()) + "\n" + piece + "\n");
        }
    }

    // Flood bytes that have left our queues for the kernel, over all peers; the core need not have
    // read them yet. The queue can also hold bytes that handed does not count, such as the
    // identification line, so a difference below zero counts as 0.
    qint64 sent() const
    {
        qint64 total = 0;
        for (const auto& p : peers)
            total += std::max<qint64>(0, p->handed - p->data()->bytesToWrite());
        return total;
    }

    void refill(FloodPeer& p)
    {
        // The level is checked before a chunk is added, so the queue may end up to about one chunk
        // above it. From an empty queue on 3.1, four chunks of 65536 bytes reach 262144 and stop
        // the loop.
        while (!paused && !finished && p.data()->bytesToWrite() < PeerHighWater) {
            const QByteArray chunk = generator.next();
            send(p, chunk);
            p.handed += chunk.size();
        }
    }

    // Runs each time the kernel has taken bytes from a peer. The early return matters: the rest of
    // the queue and the pings raise this signal too, and must not report the mark again or restart
    // the flood.
    void written(FloodPeer& p)
    {
        if (paused || finished)
            return;
        // The mark is a total over all peers, so ten peers reach 64 MiB after about 6.4 MiB each.
        if (sent() >= marks.at(nextMark)) {
            paused = true;
            if (!row.peersRead) {
                markReached();
                return;
            }
            // Whatever the core answers after everything before it proves it was all taken.
            waitingForPongs = true;
            // Each ping is queued behind the flood bytes still waiting on the same socket, so its
            // answer covers these as well.
            for (auto& q : peers) {
                send(*q, frame("1000"));
                ++q->pings;
            }
            return;
        }
        refill(p);
    }

    // Reports what was handed over rather than sent(), because the bytes still queued at the mark
    // belong to this round. Then it either ends the run after the last mark or lets all peers go
    // on.
    void markReached()
    {
        qint64 total = 0;
        for (const auto& p : peers)
            total += p->handed;
        std::printf("mark %lld\n", total);
        waitForGo();
        if (++nextMark == marks.size()) {
            finish();
            return;
        }
        // Has to be cleared before the loop, as refill() adds nothing while paused is set.
        paused = false;
        for (auto& p : peers)
            refill(*p);
    }

    void finish()
    {
        finished = true;
        std::printf("done\n");
        std::fflush(stdout);
    }

    // Blocks the whole process, event loop included, until the victim answers. The flush comes
    // first: stdout is a pipe here and buffered, so without it each side would wait for the other.
    // End of input means the victim is gone, and this process ends too.
    static void waitForGo()
    {
        std::fflush(stdout);
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            std::exit(0);
    }

    const Row& row;
    bool v3;
    quint16 port;
    QByteArray target;
    QList<qint64> marks;
    Generator generator;
    std::vector<std::unique_ptr<FloodPeer>> peers;
    // Index into marks of the next total to reach; written() relies on it staying in range, which
    // holds because finish() is called as soon as it equals the size.
    int nextMark = 0;
    // Set from the moment a mark is passed until the victim has measured; no flood bytes are added
    // meanwhile.
    bool paused = false;
    bool waitingForPongs = false;
    bool finished = false;
};

// ---------------------------------------------------------------- the core under attack

struct Sample
{
    double sentMiB = -1;
    double growthMiB = 0;
    bool stalled = false;
};

// Hosts the core in this process, so residentMiB() measures exactly the memory in question, and
// starts the flooder as a child whose buffers do not count. It answers the flooder's lines,
// collects one sample per mark or stall, waits for the streams to end and prints one line of the
// table.
void runVictim(const Row& row, const QString& sam, const QString& port, const QList<qint64>& marks)
{
    QTemporaryDir dir;
    {
        // Everything else as the user has it, the SAM log's default length included.
        QSettings ini(dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
        // The settings object lives in a block of its own: its destructor writes the file, which
        // has to be there before the core starts.
        ini.setValue(QStringLiteral("Network/SamPort"), port);
        ini.setValue(QStringLiteral("Network/Destination"), QStringLiteral("victim"));
        ini.setValue(QStringLiteral("Network/SamVersion"), sam);
    }
    FakeUserInterface ui;
    cCore core(dir.path(), ui);
    // The flooder needs the core's destination as its target, so being online is not enough; the
    // destination must be known too.
    if (!pumpUntil([&] { return core.getOnlineStatus() == USERONLINE && !core.getOwnDestination().isEmpty(); }, 10000))
        qFatal("the core did not come online");

    QProcess flooder;
    // Has the kernel end the flooder when this process dies, for example through qFatal, so no
    // flood is left running.
    flooder.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    flooder.setReadChannel(QProcess::StandardOutput);
    flooder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList markText;
    for (const qint64 m : marks)
        markText << QString::number(m / MiB);
    flooder.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--flooder"), QLatin1String(row.name), QStringLiteral("--sam"), sam,
                   QStringLiteral("--port"), port, QStringLiteral("--target"), core.getOwnDestination(),
                   QStringLiteral("--marks"), markText.join(QLatin1Char(','))});
    if (!flooder.waitForStarted(5000))
        qFatal("the flooder did not start");

    // Only provisional; the "ready" line replaces it with the value that counts.
    double baseline = residentMiB();
    double lastSentMiB = 0;
    std::vector<Sample> samples;
    Sample cappedAt;
    bool ready = false, done = false, capped = false;
    QElapsedTimer clock;
    // Reads whole lines only. Numbers arrive in bytes and are turned into MiB; "ready" and "done"
    // carry none and give 0.
    QObject::connect(&flooder, &QProcess::readyReadStandardOutput, [&] {
        while (flooder.canReadLine()) {
            const QByteArray line = flooder.readLine().trimmed();
            const QList<QByteArray> words = line.split(' ');
            const double value = words.value(1).toDouble() / double(MiB);
            if (words.first() == "ready") {
                ready = true;
                // Taken after all peers are connected and identified, so the cost of their
                // connections is not counted as growth from the flood.
                baseline = residentMiB();
                clock.start();
                flooder.write("go\n");
            } else if (words.first() == "progress") {
                lastSentMiB = value;
            } else if (words.first() == "mark" || words.first() == "stalled") {
                // Measured before "go" is written, while the flooder is still blocked; the other
                // order would let new data in during the measurement.
                samples.push_back({value, residentMiB() - baseline, words.first() == "stalled"});
                std::fprintf(stderr, "  %s %s: %.1f MiB sent, %.1f s, growth %.1f MiB\n", row.name, words.first().constData(),
                             value, clock.elapsed() / 1000.0, samples.back().growthMiB);
                lastSentMiB = value;
                flooder.write("go\n");
            } else if (words.first() == "done") {
                done = true;
            }
        }
    });
    // Looks at memory between the marks as well, since a row may grow far beyond the cap before
    // the next mark. Killing the flooder means that no "done" will come, so the flag is set here.
    QTimer cap;
    QObject::connect(&cap, &QTimer::timeout, [&] {
        if (ready && !done && residentMiB() - baseline > CapMiB) {
            capped = true;
            cappedAt = {lastSentMiB, residentMiB() - baseline, false};
            flooder.kill();
            done = true;
        }
    });
    cap.start(200);
    // The second condition covers a flooder that fails during its set-up and exits without ever
    // saying "done".
    if (!pumpUntil([&] { return done || flooder.state() == QProcess::NotRunning; }, 3600 * 1000))
        qFatal("the row did not end");
    const double seconds = clock.isValid() ? clock.elapsed() / 1000.0 : 0;
    flooder.waitForFinished(10000);
    // The bridge ends every stream of the peers' sessions; whatever we keep after that is kept.
    const auto anyOnline = [&] {
        // Goes by the contact list: a peer's stream counts as ended once its contact is no longer
        // ONLINE.
        for (const cUser* u : core.getUserList())
            if (u->getConnectionStatus() == ONLINE)
                return true;
        return false;
    };
    // A stream we no longer read ends only when the bridge gives up handing it over (30 s).
    const bool closed = pumpUntil([&] { return !anyOnline(); }, row.peersRead ? 20000 : 45000);
    // The predicate never holds, so this simply runs the event loop for half a second and lets
    // work still pending after the close finish before memory is read.
    pumpUntil([] { return false; }, 500);
    // Printed in the "closed" column for information; it plays no part in whether the goal is met.
    const double afterClose = residentMiB() - baseline;

    const double goal = row.peers > 1 ? GoalTenPeersMiB : GoalOnePeerMiB;
    QString cells;
    // A row that stalled or was stopped early has fewer samples than marks; dashes keep its
    // columns in place.
    for (int i = 0; i < marks.size(); ++i) {
        if (i < int(samples.size()))
            cells += QString::asprintf("%9.1f %9.1f", samples[i].sentMiB, samples[i].growthMiB);
        else
            cells += QString::asprintf("%9s %9s", "-", "-");
    }
    // Needs at least one sample and no stop at the cap, and each sample must stay below the goal.
    // With two or more, the last may exceed the first by less than FlatMiB: 10 then 17 MiB is met,
    // 10 then 19 is missed although both are under 32.
    bool met = !samples.empty() && !capped;
    for (const Sample& s : samples)
        met = met && s.growthMiB < goal;
    if (samples.size() >= 2)
        met = met && samples.back().growthMiB - samples.front().growthMiB < FlatMiB;
    QString note;
    if (!ready)
        note = "the peers never got going";
    else if (capped)
        note = QString::asprintf("stopped: %.1f MiB after %.1f MiB sent", cappedAt.growthMiB, cappedAt.sentMiB);
    else if (!samples.empty() && samples.back().stalled)
        note = QString::asprintf("pushed back after %.1f MiB", samples.back().sentMiB);
    if (!closed)
        note += note.isEmpty() ? QStringLiteral("streams still open") : QStringLiteral(", streams still open");
    std::printf("%-4s %-11s %5d %s %10.1f %8.1f   %s%s%s\n", qPrintable(sam), row.name, row.peers, qPrintable(cells),
                afterClose, seconds, met ? "met" : "MISSED", row.history ? " (history)" : "",
                qPrintable(note.isEmpty() ? note : QStringLiteral("  ") + note));
    std::fflush(stdout);
}

// ---------------------------------------------------------------- history

void runHistory()
{
    // Printed for comparison only; the goal is checked against the full resident size at the end.
    const double start = residentMiB();
    QTemporaryDir dir;
    {
        QSettings ini(dir.filePath(QStringLiteral("application.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Network/Destination"), QStringLiteral("history"));
    }
    QFile file(dir.filePath(QStringLiteral("users.config")));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the contact list");
    // The contact list is written straight to the core's own file, and must be complete and closed
    // before the core is created, which reads it on start.
    for (int i = 0; i < 1000; ++i)
        file.write("Nick:\tcontact " + QByteArray::number(i) + "\nI2PDest:\t" + testDestination(i).toLatin1() + "\n");
    file.close();
    FakeUserInterface ui;
    cCore core(dir.path(), ui, new FakeTransport);
    const QList<cUser*> users = core.getUserList();
    // With fewer contacts loaded the figure would look better than it is, so the run stops here.
    if (users.size() != 1000)
        qFatal("the core lists %lld contacts", qint64(users.size()));
    const double loaded = residentMiB();
    for (int c = 0; c < 10; ++c) {
        for (int n = 0; n < 10000; ++n) {
            QString line = QStringLiteral("line %1 of contact %2: ").arg(n).arg(c);
            line += QString(80 - line.size(), QLatin1Char('x'));
            users.at(c * 100)->IncomingNewChatMessage(line);
        }
    }
    // Lets events queued by the messages run first, so that their memory is settled before the
    // last reading.
    QCoreApplication::processEvents();
    const double filled = residentMiB();
    std::printf("history: resident %.1f MiB at start, %.1f MiB with 1000 contacts, %.1f MiB with 10 x 10000 lines  "
                "goal < %.0f MiB: %s\n",
                start, loaded, filled, GoalHistoryMiB, filled < GoalHistoryMiB ? "met" : "MISSED");
    std::fflush(stdout);
}

// ---------------------------------------------------------------- the rows, each in a process

bool waitListening(quint16 port)
{
    // Knocks until something accepts on the port, at most about 5 seconds. A started process may
    // not be listening yet, and the core must not try to connect before that.
    QTcpSocket knock;
    return pumpUntil(
        [&] {
            if (knock.state() == QAbstractSocket::ConnectedState)
                return true;
            // Resets the socket after a failed attempt; connectToHost() needs an unconnected one.
            knock.abort();
            knock.connectToHost(QHostAddress::LocalHost, port);
            return knock.waitForConnected(100);
        },
        5000);
}

// Gives the row a bridge on a port of its own and a fresh victim process, which in turn starts the
// flooder. The bridge has to listen before the victim starts, and to outlive it, since the victim
// waits for the bridge to end the peers' streams.
void runRow(const Row& row, const QString& sam, const QString& marks)
{
    const QString port = freePort();
    QProcess bridge;
    bridge.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bridge.setStandardOutputFile(QProcess::nullDevice());
    bridge.setStandardErrorFile(QProcess::nullDevice());
    bridge.start(QStringLiteral(PK_SAMLOOPBACK),
                 {QStringLiteral("--port"), port, QStringLiteral("--unreachable-delay"), QStringLiteral("200"),
                  QStringLiteral("--close-delay"), QStringLiteral("300")});
    if (!bridge.waitForStarted(5000) || !waitListening(quint16(port.toInt())))
        qFatal("samloopback did not start");
    QProcess victim;
    victim.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The victim prints its line of the table directly to our stdout, so anything printed before
    // must already be flushed.
    victim.setProcessChannelMode(QProcess::ForwardedChannels);
    victim.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--victim"), QLatin1String(row.name), QStringLiteral("--sam"), sam,
                  QStringLiteral("--port"), port, QStringLiteral("--marks"), marks});
    if (!victim.waitForStarted(5000))
        qFatal("the victim did not start");
    // No limit here: the victim's own waits are bounded, and a slow row may take long.
    victim.waitForFinished(-1);
    bridge.terminate();
    bridge.waitForFinished(5000);
}

} // namespace

// One executable plays four parts, chosen by option: the flooder, the victim, the history figure
// alone, or, with none of these, the parent that prints the header and starts a process for each
// row.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Memory hostile peers can make a core hold."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption transportOption(QStringLiteral("transport"),
                                             QStringLiteral("SAM versions, comma separated (default 2.0,3.1)."),
                                             QStringLiteral("versions"), QStringLiteral("2.0,3.1"));
    QStringList allRows;
    for (const Row& row : Rows)
        allRows << QLatin1String(row.name);
    const QCommandLineOption rowsOption(QStringLiteral("rows"),
                                        QStringLiteral("Rows, comma separated (default all: %1).")
                                            .arg(allRows.join(QLatin1Char(','))),
                                        QStringLiteral("rows"), allRows.join(QLatin1Char(',')));
    const QCommandLineOption marksOption(QStringLiteral("marks"),
                                         QStringLiteral("MiB sent at which memory is measured (default 64,256)."),
                                         QStringLiteral("mib"), QStringLiteral("64,256"));
    const QCommandLineOption historyOption(QStringLiteral("history"), QStringLiteral("Also the history figure."));
    const QCommandLineOption historyOnlyOption(QStringLiteral("history-only"),
                                               QStringLiteral("Only the history figure, in this process."));
    // Internal: one row's core, and its hostile peers.
    const QCommandLineOption victimOption(QStringLiteral("victim"), QStringLiteral("internal"), QStringLiteral("row"));
    const QCommandLineOption flooderOption(QStringLiteral("flooder"), QStringLiteral("internal"), QStringLiteral("row"));
    const QCommandLineOption samOption(QStringLiteral("sam"), QStringLiteral("internal"), QStringLiteral("version"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("internal"), QStringLiteral("port"));
    const QCommandLineOption targetOption(QStringLiteral("target"), QStringLiteral("internal"), QStringLiteral("dest"));
    parser.addOptions({transportOption, rowsOption, marksOption, historyOption, historyOnlyOption, victimOption,
                       flooderOption, samOption, portOption, targetOption});
    // scripts/bench.sh hands the same arguments to every benchmark: skip what is not ours.
    if (!parser.parse(app.arguments()))
        std::fprintf(stderr, "ignored: %s\n", qPrintable(parser.errorText()));
    if (parser.isSet(helpOption))
        parser.showHelp(0);

    // Turns the list into bytes, "64,256" into 67108864 and 268435456. The marks should rise: the
    // flooder takes them in the order given, and the check for flat growth compares the last
    // sample with the first.
    QList<qint64> marks;
    for (const QString& m : parser.value(marksOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
        marks << qint64(m.toDouble() * double(MiB));
    // The flooder reads its first mark without checking that there is one, so an empty list gets
    // the defaults.
    if (marks.isEmpty())
        marks << 64 * MiB << 256 * MiB;

    // Exit code 2 stands for an unknown row, 1 for a failed set-up. In either case no "ready" is
    // printed, and the victim reports that the peers never got going.
    if (parser.isSet(flooderOption)) {
        const Row* row = rowNamed(parser.value(flooderOption));
        if (!row)
            return 2;
        Flooder flooder(*row, parser.value(samOption), quint16(parser.value(portOption).toInt()),
                        parser.value(targetOption).toLatin1(), marks);
        if (!flooder.setUp())
            return 1;
        // Says that all peers are connected, then waits: the victim takes its baseline before it
        // answers, so no flood byte may leave earlier.
        std::printf("ready\n");
        std::fflush(stdout);
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            return 0;
        flooder.run();
        return 0;
    }
    if (parser.isSet(victimOption)) {
        const Row* row = rowNamed(parser.value(victimOption));
        if (!row)
            return 2;
        runVictim(*row, parser.value(samOption), parser.value(portOption), marks);
        return 0;
    }
    if (parser.isSet(historyOnlyOption)) {
        runHistory();
        return 0;
    }

    QString header;
    for (const qint64 m : marks)
        header += QString::asprintf(" %5lld MiB: sent  growth", m / MiB);
    std::printf("resident memory growth of a core under floods (MiB); goal < %.0f (one peer), < %.0f (ten), flat "
                "(< %.0f more) between the marks\n",
                GoalOnePeerMiB, GoalTenPeersMiB, FlatMiB);
    std::printf("%-4s %-11s %5s%s %10s %8s\n", "SAM", "row", "peers", qPrintable(header), "closed", "s");
    // Flushed before any child starts, or the header could appear after the rows that the children
    // print to the same output.
    std::fflush(stdout);
    // Handed on as text, so that each victim parses the list just as this process did.
    const QString markList = parser.value(marksOption);
    for (const QString& version : parser.value(transportOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const QString& name : parser.value(rowsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const Row* row = rowNamed(name.trimmed());
            if (!row) {
                // A wrong name costs only its own row; the others still run.
                std::fprintf(stderr, "no row %s\n", qPrintable(name));
                continue;
            }
            if (row->only31 && version.trimmed() == QLatin1String("2.0"))
                continue;
            runRow(*row, version.trimmed(), markList);
        }
    }
    // Naming rows leaves the history figure out unless it is asked for: "--rows chat" runs without
    // it, "--rows chat --history" with it, and no options at all runs both.
    if (parser.isSet(historyOption) || !parser.isSet(rowsOption)) {
        QProcess history;
        history.setProcessChannelMode(QProcess::ForwardedChannels);
        // Started as a new process because the figure is the resident size of the whole process,
        // which must not include what this one has already used.
        history.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--history-only")});
        history.waitForFinished(-1);
    }
    return 0;
}
