#pragma once

#include "ssh/client/MainThread.h"

#include <functional>
#include <optional>
#include <utility>

namespace kestrow {

// A task a session started for later work (heartbeat, agent socket link,
// tunnel monitor). Coroutines can't be stopped from outside, so the task
// checks `cancelled` after each suspension; `cancel` also cuts a running wait
// short and runs the task's own clean-up (closing its channel).
struct SessionTaskRun {
    bool cancelled = false;
    std::optional<ssh::Pending<bool>> wake;
    std::function<void()> onCancel;

    void cancel()
    {
        if (cancelled)
            return;
        cancelled = true;
        if (auto cleanUp = std::exchange(onCancel, {}))
            cleanUp();
        // A copy: the woken task clears `wake` before `set` returns.
        if (std::optional<ssh::Pending<bool>> waiting = wake)
            waiting->set(false);
    }
};

} // namespace kestrow
