#pragma once

#include <QRandomGenerator>
#include <QtGlobal>

struct SamLoopbackOptions;

// One direction of one stream through the imitated network: the time at which the bytes a
// client hands in arrive at the far end. Its one-way delay is drawn once when the stream
// opens; each delivery may come up to Options::deliveryJitterMs later, but never before the
// one handed in before it, so a stream's bytes keep their order. Under a rate cap the bytes
// also queue behind each other, as on a link of that speed. No sockets, no timers: the
// bridge schedules the deliveries this computes.
class SamLoopbackLink
{
public:
    // Deliveries under a rate cap are cut into pieces of at most this, so they trickle in.
    static constexpr qint64 PieceSize = 4096;

    // seed: this stream direction's own draws, so one stream's traffic does not move
    // another's figures.
    SamLoopbackLink(const SamLoopbackOptions& options, quint32 seed);

    // Bridge-clock time (ms) at which `bytes` handed in at `now` arrive.
    qint64 arrival(qint64 now, qint64 bytes);
    // When the last delivery handed in so far arrives (never before `now`).
    qint64 drained(qint64 now) const { return qMax(now, m_lastArrival); }
    // The one-way delay drawn for this direction.
    int delayMs() const { return m_delayMs; }

    // Bytes handed in that have not arrived yet; kept by the bridge.
    qint64 inFlight = 0;

private:
    QRandomGenerator m_random;
    int m_delayMs = 0;
    int m_jitterMs = 0;
    double m_msPerByte = 0;  // 0: no rate cap
    double m_linkFree = 0;   // when the link has sent everything handed in so far
    qint64 m_lastArrival = 0;
};
