/*
 * Works out when bytes handed to one direction of a stream arrive, from a delay drawn once, the
 * queue under a rate cap and fresh jitter.
 */
#include "SamLoopbackLink.h"

#include "SamLoopbackBridge.h"

SamLoopbackLink::SamLoopbackLink(const SamLoopbackOptions& options, quint32 seed) : m_random(seed)
{
    const int low = qMax(0, options.oneWayDelayMinMs);
    const int high = qMax(low, options.oneWayDelayMaxMs);
    m_delayMs = low + int(m_random.bounded(quint32(high - low) + 1));
    m_jitterMs = qMax(0, options.deliveryJitterMs);
    if (options.streamRateLimit > 0)
        m_msPerByte = 1000.0 / double(options.streamRateLimit);
}

qint64 SamLoopbackLink::arrival(qint64 now, qint64 bytes)
{
    // Sent once the link is free, taking bytes / rate; then the delay, then the jitter.
    m_linkFree = qMax(m_linkFree, double(now)) + double(bytes) * m_msPerByte;
    qint64 at = qint64(m_linkFree + 0.5) + m_delayMs;
    if (m_jitterMs > 0)
        at += m_random.bounded(quint32(m_jitterMs) + 1);
    // Without a rate cap and with a delay of 50, jitter draws of 20 and 0 for sends at 0 and 5
    // give 70 and 70, not 70 and 55.
    m_lastArrival = qMax(m_lastArrival, at);
    return m_lastArrival;
}
