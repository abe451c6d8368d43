#pragma once

// The application's SSH session, run by a test for a computer that lives in
// a network namespace of the lab: its link tunnel and its SSH connection
// are made inside that namespace, everything else is the session's own.
//
// Both go through points the session already takes from outside: the
// tunnel pool, whose opener starts the tunnel on a thread that entered the
// namespace (the tunnel's loopback port and its engine threads live there),
// and the SSH connect, which starts the SSH worker thread while the calling
// thread is inside (the worker opens its socket to that port).

#include "link/app/GosswayBindings.h"
#include "link/app/GosswayLog.h"
#include "link/app/TunnelPool.h"
#include "link/support/NetnsLab.h"
#include "platform/BlockingPool.h"
#include "ssh/SSHSession.h"
#include "ssh/client/SshClient.h"

#include <QCoroFuture>
#include <string>

namespace kestrow::test {

// Starts one tunnel inside `ns`, off the calling thread.
inline QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> openTunnelIn(const gossway::test::NetnsLab *lab,
                                                                          std::string ns, TunnelKey key,
                                                                          double timeoutSeconds)
{
    QFuture<GosswayResult<std::shared_ptr<GosswayTunnel>>> starting = BlockingPool::run([lab, ns, key, timeoutSeconds] {
        GosswayResult<std::shared_ptr<GosswayTunnel>> started = std::unexpected(GosswayError::invalidResponse());
        lab->in(ns, [&] {
            started = GosswayTunnel::start(key.destination, key.clientKey, key.remotePort,
                                           gosswayMilliseconds(timeoutSeconds));
        });
        return started;
    });
    GosswayResult<std::shared_ptr<GosswayTunnel>> result = co_await starting;
    if (!result)
        co_return std::unexpected(result.error());
    co_return SharedRef<GosswayTunnel>(*result);
}

// `services` with the tunnel pool and SSH connect of namespace `ns`; the
// lab outlives every session made with them. Tunnel lines go to the
// services' own tunnel log, else to the connection log.
inline SSHSession::Services sessionServicesIn(const gossway::test::NetnsLab &lab, const std::string &ns,
                                              SSHSession::Services services)
{
    if (!services.tunnelLog)
        services.tunnelLog = [](qint64 handle, const QString &line) {
            GosswayLog::shared().append(GosswayLog::Entry::make(handle, line));
        };
    services.tunnelPool = GosswayTunnelPool::make(
        [lab = &lab, ns](TunnelKey key, double timeoutSeconds) {
            return openTunnelIn(lab, ns, std::move(key), timeoutSeconds);
        },
        services.tunnelLog);
    services.connectSsh = [ns](ssh::SshConnectOptions options) {
        // The task runs up to its first wait here, which starts the worker.
        const gossway::test::NetnsLab::Entered entered(ns);
        return ssh::SshClient::connect(std::move(options));
    };
    return services;
}

} // namespace kestrow::test
