#pragma once

#include "workspace/QuorlPaneTerminal.h"

#include <memory>

namespace kestrow::test {

// The start fallback's wait, ended by the test.
struct ManualStartTimer final : PaneStartTimer {
    struct State {
        std::optional<std::chrono::milliseconds> pending;
        std::function<void()> done;
        int starts = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void start(std::chrono::milliseconds wait, std::function<void()> done) override
    {
        state->pending = wait;
        state->done = std::move(done);
        ++state->starts;
    }
    void cancel() override
    {
        state->pending.reset();
        state->done = nullptr;
    }
    // Ends the pending wait as if its time had passed.
    static void fire(const std::shared_ptr<State> &s)
    {
        s->pending.reset();
        if (auto done = std::exchange(s->done, nullptr))
            done();
    }
};

} // namespace kestrow::test
