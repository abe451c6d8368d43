#include "link/library/Context.h"

namespace gossway {

Context Context::withTimeout(std::chrono::milliseconds timeout) const
{
    return withDeadline(Clock::now() + timeout);
}

Context Context::withDeadline(Clock::time_point deadline) const
{
    Context c = *this;
    if (!c.m_deadline || deadline < *c.m_deadline)
        c.m_deadline = deadline;
    return c;
}

Context Context::withCancel() const
{
    Context c = *this;
    c.m_parentCancelled = m_cancelled ? m_cancelled : m_parentCancelled;
    c.m_cancelled = std::make_shared<std::atomic<bool>>(false);
    return c;
}

std::optional<std::chrono::milliseconds> Context::remaining() const
{
    if (!m_deadline)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void Context::cancel() const
{
    if (m_cancelled)
        m_cancelled->store(true);
}

bool Context::done() const
{
    return !err().message.empty();
}

Error Context::err() const
{
    if ((m_cancelled && m_cancelled->load()) || (m_parentCancelled && m_parentCancelled->load()))
        return Error{"context canceled"};
    if (m_deadline && Clock::now() >= *m_deadline)
        return Error{"context deadline exceeded"};
    return Error{};
}

} // namespace gossway
