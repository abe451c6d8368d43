#pragma once

#include "link/library/Error.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace gossway {

// A deadline and a cancellation flag that bound one blocking operation.
// Derived contexts keep the earlier of the two deadlines and share the
// parent's cancellation.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    static Context background() { return Context(); }
    Context withTimeout(std::chrono::milliseconds timeout) const;
    Context withDeadline(Clock::time_point deadline) const;
    // A child that can be cancelled on its own; cancelling the parent still reaches it.
    Context withCancel() const;

    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    // Time left until the deadline (never negative), or none without a deadline.
    std::optional<std::chrono::milliseconds> remaining() const;

    void cancel() const;
    bool done() const;
    // "context deadline exceeded" or "context canceled"; empty message while running.
    Error err() const;

private:
    std::optional<Clock::time_point> m_deadline;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    std::shared_ptr<std::atomic<bool>> m_parentCancelled;
};

} // namespace gossway
