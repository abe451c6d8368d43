#include "terminal/TerminalSelectionArbiter.h"

#include <utility>

namespace kestrow {

TerminalSelectionArbiter &TerminalSelectionArbiter::shared()
{
    static TerminalSelectionArbiter arbiter;
    return arbiter;
}

void TerminalSelectionArbiter::claim(Holder holder, std::function<void()> endHolder)
{
    const Holder previous = std::exchange(m_holder, holder);
    std::function<void()> previousEnd = std::exchange(m_endHolder, std::move(endHolder));
    if (previous && previous != holder && previousEnd)
        previousEnd();
}

void TerminalSelectionArbiter::release(Holder holder)
{
    if (holder && m_holder == holder) {
        m_holder = nullptr;
        m_endHolder = nullptr;
    }
}

} // namespace kestrow
