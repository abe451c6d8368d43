#include "link/app/GosswayTunnel.h"

#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"

#include <QThreadPool>

namespace kestrow {

GosswayTunnel::GosswayTunnel(qint64 handle, int localPort, QString destination, int remotePort, StopCall stopCall,
                             StatusCall statusCall)
    : m_handle(handle)
    , m_localPort(localPort)
    , m_destination(std::move(destination))
    , m_remotePort(remotePort)
    , m_stopCall(stopCall ? std::move(stopCall) : StopCall([](qint64 h) { gossway_forward_stop(h); }))
    , m_statusCall(statusCall ? std::move(statusCall) : StatusCall(&gosswayTunnelStatus))
{
}

GosswayTunnel::~GosswayTunnel()
{
    stop();
}

GosswayResult<std::shared_ptr<GosswayTunnel>> GosswayTunnel::start(const QString &destination,
                                                                   const QString &clientKey, int remotePort,
                                                                   int timeoutMs)
{
    const QByteArray dest = destination.toUtf8();
    const QByteArray key = clientKey.toUtf8();
    int localPort = 0;
    char *error = nullptr;
    const int64_t handle = gossway_forward_start(dest.constData(), key.constData(), remotePort, timeoutMs,
                                                 &localPort, &error);
    if (error) {
        auto message = takeGosswayResult(nullptr, error);
        if (handle > 0)
            gossway_forward_stop(handle); // an error wins; never leave its tunnel running
        return std::unexpected(message.error());
    }
    if (handle <= 0)
        return std::unexpected(GosswayError::invalidResponse());
    return std::make_shared<GosswayTunnel>(handle, localPort, destination, remotePort);
}

bool GosswayTunnel::isStopped() const
{
    std::lock_guard lock(m_lock);
    return m_stopped;
}

void GosswayTunnel::stop()
{
    {
        std::lock_guard lock(m_lock);
        if (std::exchange(m_stopped, true))
            return;
    }
    // The block holds the handle and the call, not the tunnel. A tunnel
    // dropped while the process ends, after the thread pool, stops here.
    if (QThreadPool *pool = QThreadPool::globalInstance())
        pool->start([call = m_stopCall, handle = m_handle] { call(handle); });
    else
        m_stopCall(m_handle);
}

std::optional<GosswayTunnelStatus> GosswayTunnel::status() const
{
    return m_statusCall(m_handle);
}

std::optional<GosswayTunnelStatus> gosswayTunnelStatus(qint64 handle)
{
    char *json = gossway_forward_status(handle);
    if (!json)
        return std::nullopt;
    const QString text = QString::fromUtf8(json);
    gossway_free(json);
    auto decoded = decodeGosswayJSON<GosswayTunnelStatus>(text);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

} // namespace kestrow
