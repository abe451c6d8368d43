#pragma once

#include <QObject>
#include <chrono>
#include <memory>

class QSocketNotifier;

namespace kestrow {

// Time on CLOCK_BOOTTIME: it keeps counting while the machine is suspended,
// so a wait that spans a suspend counts the time spent asleep.
std::chrono::nanoseconds bootTimeNow();

// A single-shot or repeating timer on CLOCK_BOOTTIME (a timerfd watched by
// the event loop of the thread that made it).
class BootTimer : public QObject {
    Q_OBJECT
public:
    explicit BootTimer(QObject *parent = nullptr);
    ~BootTimer() override;

    void start(std::chrono::milliseconds interval, bool repeating = false);
    void stop();
    bool isActive() const { return m_active; }

Q_SIGNALS:
    void fired();

private:
    void readExpirations();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;
    bool m_repeating = false;
};

} // namespace kestrow
