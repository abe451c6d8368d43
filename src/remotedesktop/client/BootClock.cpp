#include "remotedesktop/client/BootClock.h"

#include <QSocketNotifier>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace kestrow {

std::chrono::nanoseconds bootTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

BootTimer::BootTimer(QObject *parent) : QObject(parent)
{
    m_fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &BootTimer::readExpirations);
    }
}

BootTimer::~BootTimer()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void BootTimer::start(std::chrono::milliseconds interval, bool repeating)
{
    if (m_fd < 0)
        return;
    // Zero would disarm the timer: the shortest wait is one nanosecond.
    const auto ns = std::max<std::chrono::nanoseconds>(interval, std::chrono::nanoseconds(1));
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(ns.count() / 1000000000);
    spec.it_value.tv_nsec = long(ns.count() % 1000000000);
    if (repeating)
        spec.it_interval = spec.it_value;
    timerfd_settime(m_fd, 0, &spec, nullptr);
    m_active = true;
    m_repeating = repeating;
}

void BootTimer::stop()
{
    if (m_fd < 0)
        return;
    itimerspec spec{};
    timerfd_settime(m_fd, 0, &spec, nullptr);
    uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &expirations, sizeof expirations);
    m_active = false;
}

void BootTimer::readExpirations()
{
    uint64_t expirations = 0;
    if (::read(m_fd, &expirations, sizeof expirations) != ssize_t(sizeof expirations) || expirations == 0)
        return;
    if (!m_repeating)
        m_active = false;
    Q_EMIT fired();
}

} // namespace kestrow
