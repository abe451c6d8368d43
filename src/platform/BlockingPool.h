#pragma once

#include <QThreadPool>
#include <QtConcurrent>

namespace kestrow::BlockingPool {

// The threads for calls that wait on another program or device (the system
// ssh-agent, a socket, the keyring over D-Bus, the link library, the disk)
// rather than compute. They run apart from
// Qt's global pool, which is sized to the cores for CPU work, so a call that
// hangs holds one of these threads only and never the work queued there.
// Every call run here still carries a deadline of its own.
QThreadPool &instance();

template <class Function>
auto run(Function &&function)
{
    return QtConcurrent::run(&instance(), std::forward<Function>(function));
}

} // namespace kestrow::BlockingPool
