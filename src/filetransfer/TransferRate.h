#pragma once

#include <QList>
#include <QtGlobal>

#include <functional>
#include <optional>

// A monotonic clock in milliseconds; the windows take one so tests can run time by hand.
using TransferClock = std::function<qint64()>;
// The system's monotonic clock.
TransferClock steadyTransferClock();

// Speed and time left of one transfer, from samples of the bytes done taken about once a
// second. The speed is the average over the last AverageMs, so a burst or a pause of the
// bridge does not make the figures jump about. Holds at most MaxSamples samples, however
// long the transfer runs.
class TransferRate
{
public:
    static constexpr qint64 AverageMs = 5000;
    // Until the samples span this long, the speed is not known.
    static constexpr qint64 MinSpanMs = 1000;
    static constexpr int MaxSamples = 16;
    static constexpr qint64 MinGapMs = AverageMs / (MaxSamples - 2);

    explicit TransferRate(quint64 totalBytes) : total(totalBytes) {}

    // `bytesDone` at time `ms`. A sample not later than the last one, or less than MinGapMs
    // after the one before the last, replaces the last; a count that went back (a transfer
    // that starts over) starts the measuring over.
    void sample(qint64 ms, quint64 bytesDone);

    // Bytes per second over the samples kept; nothing until they span MinSpanMs.
    std::optional<quint64> bytesPerSecond() const;
    // Whole seconds until the rest is done at that speed, rounded up; 0 when all is done,
    // nothing while the speed is unknown or 0.
    std::optional<qint64> secondsLeft() const;

    int sampleCount() const { return int(samples.size()); }

private:
    struct Sample
    {
        qint64 ms;
        quint64 bytes;
    };
    quint64 total;
    QList<Sample> samples;
};
