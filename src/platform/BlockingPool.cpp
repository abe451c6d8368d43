#include "platform/BlockingPool.h"

namespace kestrow::BlockingPool {

QThreadPool &instance()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // Waiting costs no core: more threads than cores, so a few hung calls
        // still leave room for the others.
        p->setMaxThreadCount(16);
        p->setExpiryTimeout(30000);
        p->setObjectName(QStringLiteral("kestrow.blocking"));
        return p;
    }();
    return *pool;
}

} // namespace kestrow::BlockingPool
