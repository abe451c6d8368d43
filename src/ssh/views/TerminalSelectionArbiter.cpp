#include "ssh/views/TerminalSelectionArbiter.h"

namespace kestrow {

TerminalSelectionArbiter &TerminalSelectionArbiter::shared()
{
    static TerminalSelectionArbiter *instance = new TerminalSelectionArbiter;
    return *instance;
}

void TerminalSelectionArbiter::claim(QObject *holder)
{
    if (m_holder == holder)
        return;
    QObject *previous = m_holder.data();
    m_holder = holder;
    if (previous)
        Q_EMIT displaced(previous);
}

void TerminalSelectionArbiter::release(QObject *holder)
{
    if (m_holder == holder)
        m_holder = nullptr;
}

} // namespace kestrow
