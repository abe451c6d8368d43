#include "link/app/TunnelPool.h"

#include "link/app/GosswayBindings.h"
#include "link/app/GosswayLog.h"
#include "platform/BlockingPool.h"

#include <QCoroFuture>

namespace kestrow {

std::shared_ptr<GosswayTunnelPool> sharedTunnelPool()
{
    static const std::shared_ptr<GosswayTunnelPool> pool =
        GosswayTunnelPool::make(&openGosswayTunnel, [](qint64 handle, const QString &line) {
            GosswayLog::shared().append(GosswayLog::Entry::make(handle, line));
        });
    return pool;
}

QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> openGosswayTunnel(TunnelKey key, double timeoutSeconds)
{
    gosswaySetUp();
    const QString clientKey = key.clientKey.startsWith(QLatin1String("ephemeral:")) ? QString() : key.clientKey;
    const int ms = gosswayMilliseconds(timeoutSeconds);
    QFuture<GosswayResult<std::shared_ptr<GosswayTunnel>>> starting =
        BlockingPool::run([destination = key.destination, clientKey, port = key.remotePort, ms] {
            return GosswayTunnel::start(destination, clientKey, port, ms);
        });
    GosswayResult<std::shared_ptr<GosswayTunnel>> result = co_await starting;
    if (!result)
        co_return std::unexpected(result.error());
    co_return SharedRef<GosswayTunnel>(*result);
}

} // namespace kestrow
