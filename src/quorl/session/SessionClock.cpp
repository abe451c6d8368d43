#include "quorl/session/SessionClock.h"

namespace kestrow {

namespace {
class SystemClock final : public SessionClock
{
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration, QuorlCancellation cancel) override
    {
        return cancel.pause(duration);
    }
};
} // namespace

std::shared_ptr<SessionClock> SessionClock::system()
{
    static const std::shared_ptr<SessionClock> clock = std::make_shared<SystemClock>();
    return clock;
}

QCoro::Task<> ManualSessionClock::sleep(std::chrono::milliseconds duration, QuorlCancellation cancel)
{
    QuorlCancellation wake;
    m_sleepers.append(Sleeper{m_now + duration, wake, cancel});
    // Woken at once by advance(); a cancelled sleep is noticed within a few
    // milliseconds of real time, since it cannot wake `wake` itself.
    while (!wake.isCancelled() && !cancel.isCancelled())
        co_await wake.pause(std::chrono::milliseconds(5));
}

void ManualSessionClock::advance(std::chrono::milliseconds by)
{
    m_now += by;
    QList<Sleeper> due;
    m_sleepers.removeIf([&](const Sleeper &s) {
        if (s.cancel.isCancelled())
            return true;
        if (s.due <= m_now) {
            due.append(s);
            return true;
        }
        return false;
    });
    for (const Sleeper &s : due)
        s.wake.cancel();
}

int ManualSessionClock::waiting() const
{
    int n = 0;
    for (const Sleeper &s : m_sleepers)
        n += s.cancel.isCancelled() ? 0 : 1;
    return n;
}

} // namespace kestrow
