#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrow {

// Decides when a viewer's held picture is encoded, when a round-trip probe
// goes out, and how many frames may be in flight for the measured round trip.
class ScreenStreamPacer {
public:
    struct Limits {
        double frameInterval = 0.033;
        int minWindow = 2, maxWindow = 8, maxQueuedFrames = 1;
        int64_t maxUnwrittenBytes = 1048576;
        double heartbeat = 1.0;
        bool operator==(const Limits &) const = default;
    };
    struct Probe {
        int64_t time = 0;
        double sentAt = 0;
        bool followsFrame = false;
        int serial = 0;
    };
    struct Decision {
        enum class Kind { encode, wait, probe } kind = Kind::wait;
        bool key = false;                 // encode
        std::optional<double> until;      // wait
        bool operator==(const Decision &) const = default;
    };

    ScreenStreamPacer(Limits limits, double now, bool holdsPicture);

    void pictureArrived() { m_holdsPicture = m_fresh = true; }
    void requestKeyFrame();
    Decision decide(int queuedFrames, int64_t unwrittenBytes, double now);
    void probeSent(int64_t time, double now);
    void frameSent(int64_t time, double now);
    void encodeAbandoned();
    void acknowledge(int64_t time, double now);
    uint32_t roundTripMilliseconds() const;
    void restartVideo();
    void encoderReplaced();

    int window() const;
    const std::vector<Probe> &probes() const { return m_probes; }
    std::optional<double> smoothedRoundTrip() const { return m_smoothed; }
    bool keyPending() const { return m_keyPending; }
    bool encoding() const { return m_encoding; }

private:
    Limits m_limits;
    std::optional<double> m_smoothed, m_last;
    bool m_holdsPicture, m_fresh, m_keyPending = true, m_encoding = false, m_encodingKey = false;
    std::optional<int> m_unconfirmedKey;
    std::vector<Probe> m_probes;
    int m_serial = 0;
    std::optional<double> m_lastVideo;
    double m_lastProbe;
};

} // namespace kestrow
