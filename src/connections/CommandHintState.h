#pragma once

#include <chrono>
#include <optional>

namespace kestrow {

// The state of the shortcut-hint overlay that shows while the shortcut
// modifier is held; the key monitor of each window owns one.
struct CommandHintState {
    using Clock = std::chrono::steady_clock;

    bool visible = false;
    // When the modifier went down on its own; the overlay shows once the
    // monitor's delay has passed since then.
    std::optional<Clock::time_point> armedAt;
    bool commandDown = false;
    // Another key was pressed while the modifier was held: stay hidden until
    // it is released.
    bool locked = false;

    bool operator==(const CommandHintState &) const = default;
};

} // namespace kestrow
