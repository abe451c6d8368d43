#pragma once

#include <functional>

namespace kestrow {

// The one selection of the application: who holds it, by identity only (an
// address, never a reference, so a holder is not kept alive by it), and how
// to end that holder's selection. Main thread only.
class TerminalSelectionArbiter {
public:
    using Holder = const void *;

    // The process's one arbiter.
    static TerminalSelectionArbiter &shared();

    // Makes `holder` current. A different previous holder is ended (its
    // callback runs after the new holder is installed); for the same holder,
    // or none, only the callback is replaced.
    void claim(Holder holder, std::function<void()> endHolder);
    // Clears the record without running the callback, if `holder` is current.
    void release(Holder holder);

    Holder holder() const { return m_holder; }

private:
    Holder m_holder = nullptr;
    std::function<void()> m_endHolder;
};

} // namespace kestrow
