#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrow {

// The session's timers (heartbeat waits, reconnect waits, the probe's limit),
// replaceable so tests move time by hand. Main thread.
class ConnectionClock {
public:
    virtual ~ConnectionClock() = default;
    // Calls `fire` once `delay` has passed on the monotonic clock.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Precise Qt timers on the main thread.
    static std::shared_ptr<ConnectionClock> standard();
};

} // namespace kestrow
