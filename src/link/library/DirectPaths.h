#pragma once

// The engine's direct paths: each peer's discovery state (its disco key,
// the endpoints where it may be reached, the path in use and how long it is
// trusted), the pings in flight, and this end's own endpoints (its
// interfaces' addresses with the UDP port, and what STUN reports). Its lock
// guards all of that; nothing is sent and no callback runs under it. The
// send path reads the table of paths in use without the lock.

#include "link/library/Disco.h"
#include "link/library/Engine.h"
#include "link/library/Keys.h"
#include "link/library/RelayMap.h"
#include "link/library/RelayProtocol.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace gossway {

class EngineRelays;
class EngineSocket;

class DirectPaths : public std::enable_shared_from_this<DirectPaths> {
public:
    // `onChanged` runs (on the thread that saw it) when a path or this end's
    // endpoints change.
    DirectPaths(std::shared_ptr<asio::io_context> io, const EngineSettings &settings, DiscoPublic discoPub,
                std::shared_ptr<EngineSocket> socket, std::shared_ptr<EngineRelays> relays,
                std::function<void()> onChanged);
    ~DirectPaths();
    DirectPaths(const DirectPaths &) = delete;
    DirectPaths &operator=(const DirectPaths &) = delete;

    void setNodeKey(const NodePublic &key);
    // Each peer keeps its state while its disco key stays the same.
    void setPeers(const std::vector<EngineNode> &peers);

    // Sends an outer WireGuard message over the peer's direct path; false
    // when it has none. Any thread, no lock.
    bool transmit(const NodePublic &peer, std::vector<uint8_t> &bytes) const;

    // A discovery message over UDP (`udpFrom`) or through a relay
    // (`relayFrom`, the sender the relay vouches for).
    void handleDisco(std::span<const uint8_t> bytes, std::optional<disco::Endpoint> udpFrom,
                     std::optional<NodePublic> relayFrom);
    void handleStun(std::span<const uint8_t> bytes);

    // A ping over the direct path (or every known endpoint) and through the
    // relay at once; the first pong answers `done`, on the engine's thread.
    void ping(const NodePublic &peer, std::function<void(EnginePingResult)> done, std::chrono::milliseconds timeout);

    // Heartbeats, fallback to the relay when a path stops answering, probes
    // while relayed. On the engine's thread.
    void tick();
    // Looks at the interfaces and asks STUN at the home region again.
    void refreshEndpoints();

    // This end's endpoints, sorted.
    std::vector<EngineEndpoint> localEndpoints() const;
    // Each peer's path in use ("" while relayed) and its latency.
    std::map<KeyBytes, std::pair<std::string, double>> paths() const;

    // Drops every path and ping; nothing is answered after it.
    void close();

    struct Path;
    struct PingWaiter;
    struct SentPing;

private:
    std::vector<uint8_t> pingLocked(const Path &p, std::optional<disco::Endpoint> to,
                                    std::chrono::steady_clock::time_point now,
                                    std::shared_ptr<PingWaiter> waiter = nullptr);
    void publishLocked();
    void updateLocalEndpoints();
    static void fire(const std::shared_ptr<PingWaiter> &w, EnginePingResult r);

    std::shared_ptr<asio::io_context> m_io;
    const KeyBytes m_discoPrivate;
    const DiscoPublic m_discoPub;
    const std::chrono::milliseconds m_pathTrust, m_pathHeartbeat, m_probeInterval;
    const bool m_loopback;
    const std::function<void(std::string_view)> m_logf;
    const std::shared_ptr<EngineSocket> m_socket;
    const std::shared_ptr<EngineRelays> m_relays;
    const std::function<void()> m_onChanged;

    // The direct path of each peer as the send path reads it: replaced whole
    // when a path changes, so sending takes no lock.
    using PathTable = std::map<KeyBytes, sockaddr_storage>;
    std::atomic<std::shared_ptr<const PathTable>> m_table;

    mutable std::mutex m_mu; // guards everything below
    bool m_closed = false;
    NodePublic m_nodeKey;
    std::map<KeyBytes, Path> m_paths;
    std::map<disco::TxID, SentPing> m_sent;
    std::vector<EngineEndpoint> m_local;
    std::vector<EngineEndpoint> m_interfaces;
    std::map<relay::stun::TxID, std::chrono::steady_clock::time_point> m_stunPending;
    std::optional<EngineEndpoint> m_stunEndpoint;
};

} // namespace gossway
