#pragma once

#include "link/app/GosswayError.h"
#include "link/app/GosswayRecords.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrow {

// One running client tunnel of the link library: a port on 127.0.0.1 whose
// connections reach `remotePort` of the destination's server. Shared by
// reference; it is stopped exactly once, by the first `stop` or, failing
// that, when the last reference goes.
class GosswayTunnel {
public:
    // How the library is told to stop a handle; tests put a recorder here.
    using StopCall = std::function<void(qint64 handle)>;
    // How the library's status of a handle is read (none: unknown handle).
    using StatusCall = std::function<std::optional<GosswayTunnelStatus>(qint64 handle)>;

    GosswayTunnel(qint64 handle, int localPort, QString destination, int remotePort, StopCall stopCall = {},
                  StatusCall statusCall = {});
    ~GosswayTunnel();
    GosswayTunnel(const GosswayTunnel &) = delete;
    GosswayTunnel &operator=(const GosswayTunnel &) = delete;

    // Blocks up to the time-out (milliseconds, 0 or less: the library's
    // default); callers run it through `blocking`. An empty client key makes
    // the library use a throwaway identity.
    static GosswayResult<std::shared_ptr<GosswayTunnel>> start(const QString &destination, const QString &clientKey,
                                                               int remotePort, int timeoutMs);

    qint64 handle() const { return m_handle; }
    int localPort() const { return m_localPort; }
    const QString &destination() const { return m_destination; }
    int remotePort() const { return m_remotePort; }

    bool isStopped() const;
    // Returns at once; the library's stop (which may wait for connections to
    // drain) runs later on the thread pool, never on the caller's thread.
    void stop();
    // The library's status of the handle; none when the handle is no longer
    // known or the answer does not decode. Quick: safe on any thread.
    std::optional<GosswayTunnelStatus> status() const;

private:
    const qint64 m_handle;
    const int m_localPort;
    const QString m_destination;
    const int m_remotePort;
    StopCall m_stopCall;
    StatusCall m_statusCall;
    mutable std::mutex m_lock;
    bool m_stopped = false;
};

// The status of any tunnel handle, as `GosswayTunnel::status` reads it.
std::optional<GosswayTunnelStatus> gosswayTunnelStatus(qint64 handle);

} // namespace kestrow
