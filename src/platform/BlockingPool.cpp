#include "platform/BlockingPool.h"

#include <QCoreApplication>

namespace kestrow::BlockingPool {

namespace {
// Like Qt's global pool, which the application's destructor waits for: a call
// still running when the process ends would otherwise use the keyring
// backend, settings or other statics while exit destroys them. Every call
// here has its own deadline, so the wait is bounded too.
void drainAtExit()
{
    instance().waitForDone(30000);
}
} // namespace

QThreadPool &instance()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // Waiting costs no core: more threads than cores, so a few hung calls
        // still leave room for the others.
        p->setMaxThreadCount(16);
        p->setExpiryTimeout(30000);
        p->setObjectName(QStringLiteral("kestrow.blocking"));
        qAddPostRoutine(drainAtExit);
        return p;
    }();
    return *pool;
}

} // namespace kestrow::BlockingPool
