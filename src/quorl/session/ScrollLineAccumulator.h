#pragma once

#include <optional>

namespace kestrow {

// Turns scrolled distance in points into whole terminal lines, carrying the
// rest; a positive carry scrolls up.
struct ScrollLineAccumulator {
    double lineHeight = 16;
    double carry = 0;

    struct Lines {
        bool up = false;
        int lines = 0;
        bool operator==(const Lines &) const = default;
    };
    std::optional<Lines> takeLines();
};

// Turns row counts into whole wheel notches, carrying the rest; a change of
// direction drops the carry.
struct WheelNotchAccumulator {
    int rowsPerNotch = 3;
    int carry = 0;

    int take(int rows);
};

// A pane terminal's scroller, and the rule that keeps the reading position
// when the row count changes.
struct ScrollTrack {
    int maxLines = 0;
    int line = 0;
    double unit = 16;
    bool operator==(const ScrollTrack &) const = default;

    struct Adjustment {
        int count = 0;
        bool jump = false;
        bool operator==(const Adjustment &) const = default;
    };
    // jump: count 1 goes to the live bottom, 0 stays; otherwise count lines
    // are scrolled, positive towards earlier output.
    static Adjustment resizeAdjustment(int oldRows, int newRows, int offsetFromBottom);
};

} // namespace kestrow
