// Throughput of cPacketManager::addData: packets/s, MB/s and ns per byte for chat frames
// arriving in runs that do not respect packet boundaries. The cost per byte must stay flat
// however much is waiting in the buffer: with 64 KiB runs the backlog stays small, with one
// packet fed in tiny runs or a whole stream in one run it grows, and neither may cost more
// per byte.
//
//   bench_packetframing [--quick]     (--quick drops the cases of 64 MiB and more)

#include "FakeUserInterface.h"

#include "protocol/cPacketManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;
constexpr int Repeats = 5;

// Frames of `frameSize` bytes in total (four-digit hex length, then the body), `total` bytes.
QByteArray frames(qsizetype frameSize, qsizetype total)
{
    const int body = int(frameSize - 4);
    char field[5];
    std::snprintf(field, sizeof field, "%04X", body);
    QByteArray frame(frameSize, 'x');
    std::memcpy(frame.data(), field, 4);
    frame[4] = '0'; // a chat message tag, as the protocol would see it
    frame[5] = '0';
    frame[6] = '0';
    frame[7] = '0';
    QByteArray out;
    out.reserve(total);
    while (out.size() + frameSize <= total)
        out.append(frame);
    return out;
}

// The stream cut into runs: the first `firstRun` bytes, then `runSize` bytes each.
std::vector<QByteArray> cut(const QByteArray& stream, qsizetype firstRun, qsizetype runSize)
{
    std::vector<QByteArray> runs;
    qsizetype at = 0;
    qsizetype size = firstRun > 0 ? firstRun : runSize;
    while (at < stream.size()) {
        const qsizetype n = std::min(size, stream.size() - at);
        runs.push_back(stream.mid(at, n));
        at += n;
        size = runSize;
    }
    return runs;
}

struct Result
{
    qint64 packets = 0;
    qint64 bytes = 0;
    double seconds = 0;
};

// Feeds the runs to a fresh manager; the time is the median of the repeats, after one warm-up.
Result feed(const std::vector<QByteArray>& runs, qint64 expectedPackets)
{
    FakeUserInterface ui;
    std::vector<double> times;
    Result r;
    for (int round = 0; round < Repeats + 1; ++round) {
        cPacketManager manager(1, ui);
        qint64 packets = 0;
        qint64 bodyBytes = 0;
        QObject::connect(&manager, &cPacketManager::aPacketIsComplead, [&](qint32, const QByteArray& body) {
            ++packets;
            bodyBytes += body.size();
        });
        QElapsedTimer clock;
        clock.start();
        for (const QByteArray& run : runs)
            manager.addData(run);
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (packets != expectedPackets || !ui.boxes.isEmpty())
            qFatal("expected %lld packets, got %lld (%lld boxes)", expectedPackets, packets, qint64(ui.boxes.size()));
        if (round > 0)
            times.push_back(seconds);
        r.packets = packets;
    }
    for (const QByteArray& run : runs)
        r.bytes += run.size();
    std::sort(times.begin(), times.end());
    r.seconds = times[times.size() / 2];
    return r;
}

QString sizeText(qsizetype bytes)
{
    if (bytes >= MiB && bytes % MiB == 0)
        return QString::number(bytes / MiB) + QStringLiteral(" MiB");
    if (bytes >= KiB && bytes % KiB == 0)
        return QString::number(bytes / KiB) + QStringLiteral(" KiB");
    return QString::number(bytes) + QStringLiteral(" B");
}

void row(const char* label, const Result& r)
{
    std::printf("%-44s %10lld %12.0f %9.1f %9.3f\n", label, r.packets, r.packets / r.seconds, r.bytes / 1e6 / r.seconds,
                r.seconds * 1e9 / double(r.bytes));
    std::fflush(stdout);
}

void header(const char* title)
{
    std::printf("\n%s\n%-44s %10s %12s %9s %9s\n", title, "case", "packets", "packets/s", "MB/s", "ns/byte");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    std::printf("cPacketManager::addData, median of %d rounds after one warm-up\n", Repeats);

    header("1 KiB frames in 64 KiB runs (first run 333 B, so every cut falls inside a frame)");
    std::vector<qsizetype> totals{1 * MiB, 16 * MiB};
    if (!quick)
        totals.push_back(64 * MiB);
    for (qsizetype total : totals) {
        const QByteArray stream = frames(KiB, total);
        const Result r = feed(cut(stream, 333, 64 * KiB), stream.size() / KiB);
        row(qPrintable(QStringLiteral("total ") + sizeText(total)), r);
    }

    header("one large frame split into many runs (the backlog grows until the frame is complete)");
    for (qsizetype frameSize : {qsizetype(KiB), qsizetype(4 + 0xFFFF)}) {
        for (qsizetype runSize : {qsizetype(1), qsizetype(100)}) {
            // Enough frames for about 4 MiB of input, so the timer sees more than noise.
            const qsizetype count = std::max<qsizetype>(1, 4 * MiB / frameSize / (runSize == 1 ? 4 : 1));
            const QByteArray stream = frames(frameSize, frameSize * count);
            const Result r = feed(cut(stream, 0, runSize), count);
            row(qPrintable(QString::number(count) + QStringLiteral(" x ") + sizeText(frameSize - 4) +
                           QStringLiteral(" body in ") + sizeText(runSize) + QStringLiteral(" runs")),
                r);
        }
    }

    header("many 1 KiB frames in a single run (the whole backlog arrives at once)");
    std::vector<qsizetype> singles{1 * MiB, 4 * MiB, 16 * MiB, 32 * MiB};
    if (!quick)
        singles.insert(singles.end(), {64 * MiB, 128 * MiB});
    for (qsizetype total : singles) {
        const QByteArray stream = frames(KiB, total);
        const Result r = feed({stream}, stream.size() / KiB);
        row(qPrintable(QStringLiteral("one run of ") + sizeText(total)), r);
    }
    return 0;
}
