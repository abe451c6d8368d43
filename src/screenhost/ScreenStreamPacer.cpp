#include "screenhost/ScreenStreamPacer.h"

#include <algorithm>
#include <cmath>

namespace kestrow {

ScreenStreamPacer::ScreenStreamPacer(Limits limits, double now, bool holdsPicture)
    : m_limits(limits), m_holdsPicture(holdsPicture), m_fresh(holdsPicture), m_lastProbe(now)
{
}

int ScreenStreamPacer::window() const
{
    const double rtt = (m_smoothed && *m_smoothed >= 0) ? *m_smoothed : 0.0;
    const int n = int(std::ceil(rtt / m_limits.frameInterval - 0.000000001));
    return std::min(std::max(n + 1, m_limits.minWindow), m_limits.maxWindow);
}

ScreenStreamPacer::Decision ScreenStreamPacer::decide(int queuedFrames, int64_t unwrittenBytes, double now)
{
    const double nextProbe = m_lastProbe + m_limits.heartbeat;
    const int inFlight = int(std::count_if(m_probes.begin(), m_probes.end(), [](const Probe &p) { return p.followsFrame; }));
    const bool may = m_holdsPicture && !m_encoding && queuedFrames < m_limits.maxQueuedFrames
                     && unwrittenBytes <= m_limits.maxUnwrittenBytes && inFlight < window();
    if (may) {
        const double repeatAt = m_lastVideo ? *m_lastVideo + m_limits.heartbeat : now;
        if (m_fresh || m_keyPending || now >= repeatAt) {
            const bool key = m_keyPending;
            m_encoding = true;
            m_encodingKey = key;
            m_fresh = m_keyPending = false;
            return {Decision::Kind::encode, key, std::nullopt};
        }
        return {Decision::Kind::wait, false, std::min(nextProbe, repeatAt)};
    }
    if (now >= nextProbe)
        return {Decision::Kind::probe, false, std::nullopt};
    return {Decision::Kind::wait, false, nextProbe};
}

void ScreenStreamPacer::probeSent(int64_t time, double now)
{
    m_probes.push_back({time, now, false, ++m_serial});
    m_lastProbe = now;
}

void ScreenStreamPacer::frameSent(int64_t time, double now)
{
    if (!m_encoding)
        return;
    m_encoding = false;
    m_probes.push_back({time, now, true, ++m_serial});
    if (m_encodingKey)
        m_unconfirmedKey = m_serial;
    m_lastVideo = now;
    m_lastProbe = now;
    m_encodingKey = false;
}

void ScreenStreamPacer::encodeAbandoned()
{
    if (!m_encoding)
        return;
    m_encoding = false;
    if (m_encodingKey)
        m_keyPending = true;
    m_encodingKey = false;
}

void ScreenStreamPacer::acknowledge(int64_t time, double now)
{
    auto it = std::find_if(m_probes.begin(), m_probes.end(), [&](const Probe &p) { return p.time == time; });
    if (it == m_probes.end())
        return;
    const double sample = std::max(0.0, now - it->sentAt);
    m_last = sample;
    m_smoothed = m_smoothed ? *m_smoothed + (sample - *m_smoothed) * 0.125 : sample;
    if (m_unconfirmedKey && std::any_of(m_probes.begin(), it + 1, [&](const Probe &p) { return p.serial == *m_unconfirmedKey; }))
        m_unconfirmedKey.reset();
    m_probes.erase(m_probes.begin(), it + 1);
}

void ScreenStreamPacer::requestKeyFrame()
{
    if (m_keyPending || (m_encoding && m_encodingKey) || m_unconfirmedKey)
        return;
    m_keyPending = true;
}

uint32_t ScreenStreamPacer::roundTripMilliseconds() const
{
    if (!m_last)
        return 0;
    const double ms = std::round(*m_last * 1000);
    return uint32_t(std::clamp(ms, 0.0, 4294967295.0));
}

void ScreenStreamPacer::restartVideo()
{
    m_holdsPicture = m_fresh = m_encoding = m_encodingKey = false;
    m_keyPending = true;
    m_unconfirmedKey.reset();
}

void ScreenStreamPacer::encoderReplaced()
{
    m_fresh = m_holdsPicture;
    m_keyPending = true;
    m_encoding = m_encodingKey = false;
    m_unconfirmedKey.reset();
}

} // namespace kestrow
