#pragma once

// The engine's relays: the relay map and the home region, this end's
// transport key, each peer's home region, and one relay client per region,
// dialled on first use. Its lock guards all of that; a relay client is
// created and started under it (the client's own lock nests inside), and
// no callback runs under it.

#include "link/library/Error.h"
#include "link/library/Keys.h"
#include "link/library/RelayMap.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace gossway {

class RelayClient;
struct EngineNode;

struct EngineRelaysOptions {
    std::string appName;
    std::chrono::milliseconds minBackoff{100};
    std::chrono::milliseconds maxBackoff{10000};
    std::function<void(std::string_view)> logf;
    // A packet through a region's relay, with the sender the relay vouches
    // for; on the engine's thread.
    std::function<void(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)> onPacket;
    // A relay's connection came or went; on the engine's thread.
    std::function<void()> onConnection;
};

class EngineRelays {
public:
    EngineRelays(std::shared_ptr<asio::io_context> io, EngineRelaysOptions options);
    ~EngineRelays();
    EngineRelays(const EngineRelays &) = delete;
    EngineRelays &operator=(const EngineRelays &) = delete;

    // A new key redials every relay; the home region's at once.
    void setPrivateKey(const NodePrivate &key);
    // The first region is home. Relays that left the map, or whose nodes
    // changed, are dialled anew.
    void setRelayMap(DERPMap map);
    // Each peer's home region, for every relayed packet.
    void setPeers(const std::vector<EngineNode> &peers);

    // Through the peer's home region (else this end's); dropped while that
    // relay is not connected.
    void sendTo(const NodePublic &peer, std::span<const uint8_t> bytes);
    // Through one region's relay; false ("not sent") while it is not connected.
    Result<bool> send(int64_t region, const NodePublic &to, std::span<const uint8_t> packet);

    int64_t homeRegion() const;
    bool homeConnected() const;
    // Why the home relay is refused for its certificate; empty otherwise.
    std::string homeCertificateRefusal() const;
    // The region a peer's relayed traffic takes, and that region's code.
    std::pair<int64_t, std::string> regionOf(const NodePublic &peer) const;
    // The home region's nodes, for STUN.
    std::vector<DERPNode> homeNodes() const;

    // Closes every relay client; no callback runs after it returns.
    void close();

private:
    std::shared_ptr<RelayClient> clientLocked(int64_t region);
    int64_t regionOfLocked(const NodePublic &peer) const;

    std::shared_ptr<asio::io_context> m_io;
    EngineRelaysOptions m_options;

    mutable std::mutex m_mu; // guards everything below
    bool m_closed = false;
    NodePrivate m_key;
    std::optional<DERPMap> m_map;
    int64_t m_home = 0;
    std::map<KeyBytes, int64_t> m_peerRegions;
    std::map<int64_t, std::shared_ptr<RelayClient>> m_clients;
};

} // namespace gossway
