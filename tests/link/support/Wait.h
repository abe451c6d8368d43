#pragma once

// Waiting for a condition that another thread makes true, in tests of the
// link library (no Qt event loop there).

#include <chrono>
#include <functional>
#include <thread>

namespace gossway::test {

// Checks `done` every few milliseconds until it holds; the time limit only
// stops a test whose event never comes and lies far beyond any loaded machine.
inline bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace gossway::test
