#pragma once

#include "quorl/QuorlClient.h"

#include <QCoroTask>
#include <QList>
#include <chrono>
#include <memory>

namespace kestrow {

// What a session waits on between poll cycles: the system's timers, or a
// clock a test moves by hand so nothing sleeps.
class SessionClock
{
public:
    virtual ~SessionClock() = default;
    // Waits `duration`, or less when `cancel` fires meanwhile.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration, QuorlCancellation cancel) = 0;

    static std::shared_ptr<SessionClock> system();
};

// A clock that stands still until advance() moves it.
class ManualSessionClock final : public SessionClock
{
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration, QuorlCancellation cancel) override;
    // Moves the clock on and wakes every sleep that is due.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return m_now; }
    // Sleeps not yet woken (cancelled ones drop out once they notice).
    int waiting() const;

private:
    struct Sleeper {
        std::chrono::milliseconds due;
        QuorlCancellation wake;
        QuorlCancellation cancel;
    };
    std::chrono::milliseconds m_now{0};
    QList<Sleeper> m_sleepers;
};

} // namespace kestrow
