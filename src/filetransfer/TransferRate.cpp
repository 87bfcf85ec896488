#include "filetransfer/TransferRate.h"

#include <QElapsedTimer>

TransferClock steadyTransferClock()
{
    return [] {
        static const QElapsedTimer started = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return started.elapsed();
    };
}

void TransferRate::sample(qint64 ms, quint64 bytesDone)
{
    if (!samples.isEmpty() && bytesDone < samples.last().bytes)
        samples.clear();
    if (!samples.isEmpty() && ms <= samples.last().ms) {
        samples.last().bytes = bytesDone;
        return;
    }
    // Samples closer together than MinGapMs merge, so MaxSamples of them always span the
    // whole average however often they come.
    if (samples.size() >= 2 && ms - samples.at(samples.size() - 2).ms < MinGapMs)
        samples.last() = {ms, bytesDone};
    else
        samples.append({ms, bytesDone});
    // Keep the newest sample that is at least AverageMs old, so the average spans the
    // whole period once there is one.
    while (samples.size() > 2 && samples.at(1).ms <= ms - AverageMs)
        samples.removeFirst();
    while (samples.size() > MaxSamples)
        samples.removeFirst();
}

std::optional<quint64> TransferRate::bytesPerSecond() const
{
    if (samples.size() < 2)
        return std::nullopt;
    const Sample& first = samples.first();
    const Sample& last = samples.last();
    const qint64 span = last.ms - first.ms;
    if (span < MinSpanMs)
        return std::nullopt;
    return quint64(double(last.bytes - first.bytes) * 1000.0 / double(span));
}

std::optional<qint64> TransferRate::secondsLeft() const
{
    const quint64 done = samples.isEmpty() ? 0 : samples.last().bytes;
    if (done >= total)
        return 0;
    const std::optional<quint64> speed = bytesPerSecond();
    if (!speed || *speed == 0)
        return std::nullopt;
    const quint64 rest = total - done;
    return qint64((rest + *speed - 1) / *speed);
}
