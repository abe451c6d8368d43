#pragma once

// Client tunnels: a port of a bridge server made reachable on 127.0.0.1 of
// this machine. Each tunnel owns a link client, a loopback listener, an
// accept loop, a path monitor and one task per local connection.

#include "link/library/LinkClient.h"
#include "link/library/Proxy.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace gossway {

struct TunnelStatus {
    int64_t Handle = 0;
    std::string ServerAddr;
    std::string ServerPublic;
    std::string ClientPublic;
    int LocalPort = 0;
    int RemotePort = 0;
    std::string Path = "unknown";
    std::string Endpoint;
    int64_t DERPRegionID = 0;
    std::string DERPRegionCode;
    double LatencyMs = 0;
    double RelayLatencyMs = 0;
    int ActiveConns = 0;
    int64_t TotalConns = 0;
    std::string LastError;
    bool Running = true;
    int64_t UpdatedAtMs = 0;
};

nlohmann::ordered_json toJson(const TunnelStatus &s);

// Puts a path probe's outcome into the status: the path the data takes, as
// the engine chose it (`peer`: its status of the server), with the probe's
// round trip when the probe's answer came that way. A probe goes over the
// direct path and through the relay at once and the first pong answers it,
// so over a slower direct path the answer comes through the relay while the
// data goes direct. Without the engine's status, the probe's answer.
void applyProbe(TunnelStatus &status, const EnginePingResult &ping, const std::optional<EnginePeerStatus> &peer);

// "first 12 … last 8" for text longer than 24 bytes, else the text.
std::string shortAddr(const std::string &addr);

class ClientTunnel : public std::enable_shared_from_this<ClientTunnel> {
public:
    // The whole start: resolve, handshake, listen. The handle is taken
    // (after the argument checks) whether or not the start succeeds.
    static Result<std::shared_ptr<ClientTunnel>> start(const std::string &destination, const std::string &clientKey,
                                                       int remotePort, int timeoutMs, int *localPort);

    int64_t id() const { return m_id; }
    TunnelStatus snapshot() const;
    // One discovery probe of the path within the time-out.
    Result<TunnelStatus> probe(std::chrono::milliseconds timeout);
    // The link client's backend (its engine knows the path in use at once;
    // the status learns it from the monitor's probes).
    std::shared_ptr<LocoBackend> backend() const { return m_client->backend(); }
    // Idempotent; waits up to 3 s for the connections to drain.
    void close();

    ~ClientTunnel();

private:
    ClientTunnel() = default;
    // The admission handshake, tried again until the time-out; a refusal by
    // the server ends it at once when `refusalIsFinal`.
    Result<std::chrono::duration<double>> pingUntil(std::chrono::milliseconds timeout, bool refusalIsFinal);
    void acceptLoop(int listenFd);
    void monitorLoop();
    void proxy(std::shared_ptr<SocketConn> conn);
    void setError(const std::string &text);
    void relayChanged(bool connected);
    void taskDone();

    int64_t m_id = 0;
    std::unique_ptr<Client> m_client;
    uint16_t m_remotePort = 0;
    Context m_ctx = Context::background().withCancel();

    mutable std::mutex m_mu;
    std::condition_variable m_cv; // task ends and close
    int m_tasks = 0;              // accept loop, monitor, connections
    int m_listenFd = -1;
    std::set<std::shared_ptr<SocketConn>> m_conns;
    int64_t m_total = 0;
    TunnelStatus m_status;
    bool m_closed = false;
    bool m_relayLost = false;    // the home relay's connection is down
    double m_handshakeMs = 0;    // start-up relay round trip, shown again once the relay is back
};

// The process-wide registry of live tunnels.
std::shared_ptr<ClientTunnel> lookupTunnel(int64_t handle);
// Closes every registered tunnel, one after another.
void closeAllTunnels();

} // namespace gossway
