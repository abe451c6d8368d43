#pragma once

// The overlay engine of one end: a WireGuard interface whose messages travel
// through relay servers or, once discovery has found one, over a direct UDP
// path, with the lookups and callbacks its owner (the backend) answers. The
// network stack plugs in at `setPacketSink` and `sendPacket`.
//
// Parts. `Engine` owns four and wires them together:
// - `EngineSocket` (EngineSocket.h): the one UDP socket; fixed once open,
//   no lock.
// - `EngineRelays` (EngineRelays.h): the relay map, the home region, the
//   transport key and one `RelayClient` per region.
// - `DirectPaths` (DirectPaths.h): discovery, each peer's endpoints and
//   path in use, this end's endpoints (interfaces and STUN).
// - `PacketPath` (PacketPath.h): the WireGuard device, the peer hooks, the
//   sink and the in-tunnel pings; it sends over `DirectPaths`, else through
//   `EngineRelays`.
// The engine itself keeps the network map's peers (for status), the status
// callback and the node-for-IP hook.
//
// Threads. The engine has one thread of its own, "gw-engine", running an
// asio loop: the UDP socket's reads (woken by the descriptor), the relay
// clients' TLS connections and callbacks, the timers (the data plane's tick,
// path heartbeats, endpoint refresh, ping time-outs) and every callback the
// engine makes (`done` of pings, the status callback, `onRelayRecv`, the
// packet sink for what arrives). `sendPacket`, `sendPackets` and the setters
// are called from the owner's threads (the network stack's reader, the
// backend); a packet sealed there leaves on that thread. Large batches may
// be sealed and opened on the process's crypto workers instead
// (CryptoWorkers.h: none unless asked for; shared by every engine, a job
// keeps what it needs alive, each peer's order is kept by the device's
// lanes). `close` stops the loop and joins the thread; called on the
// engine's thread itself (from one of its callbacks) it cannot, so the
// thread is handed to a joiner that joins it once that callback has
// returned (`OwnedThreads::joinLater`).
//
// Lifetimes. `Engine` holds its `Impl` in a shared_ptr; the parts' callbacks
// into the engine (relay packets, status changes, the socket's reads, the
// loop's timers) hold only weak pointers to it, so nothing keeps an engine
// alive past its owner, and a callback in progress keeps it for its own
// length. The parts are shared: `PacketPath` holds `DirectPaths` and
// `EngineRelays`, `DirectPaths` holds `EngineRelays` and `EngineSocket`,
// never the other way, so there is no cycle. The WireGuard device's hooks
// hold `PacketPath` weakly. The asio context is shared by the loop's thread
// and every part that makes timers or sockets on it, so it outlives them.
// After `close` no callback of the engine runs: the relay clients are
// closed, the device and the pings in flight are dropped, the paths
// forgotten.
//
// Locks. Each part has its own mutex over its own state and calls nothing
// (no other part, no callback, no send) while holding it, with one
// exception: `EngineRelays` creates and starts a relay client under its
// lock, so the client's lock nests inside it. The engine's own mutex guards
// the peers, the hooks and `closed`, and is likewise never held across a
// call. So no two of these locks are ever taken in opposite orders. The
// send path takes no lock at all but for a brief copy of the peer hook and
// device: the direct paths in use are read from a table swapped whole.

#include "link/library/Error.h"
#include "link/library/Keys.h"
#include "link/library/RelayMap.h"
#include "link/library/WireGuard.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gossway {

// A node of the network map, as the backend describes it.
struct EngineNode {
    int64_t id = 0;
    std::string stableID;
    std::string name;
    int64_t user = 0;
    NodePublic key;
    DiscoPublic disco;
    std::vector<IpPrefix> addresses;
    std::vector<IpPrefix> allowedIPs;
    int64_t homeRegion = 0;
};

struct NetworkMap {
    NodePublic nodeKey;
    EngineNode self;
    std::vector<EngineNode> peers;
};

struct EngineEndpoint {
    std::string address;
    uint16_t port = 0;
    auto operator<=>(const EngineEndpoint &) const = default;
};

struct EnginePeerStatus {
    NodePublic key;
    bool hasSession = false;
    uint64_t handshakes = 0;
    uint64_t txBytes = 0;
    uint64_t rxBytes = 0;
    int64_t relayRegion = 0; // the region its traffic goes through while relayed
    std::string endpoint;    // direct path in use; empty while relayed
    // Of the direct path's last pong; while relayed, of the last discovery
    // ping answered through the relay (0 before any).
    double latencySeconds = 0;
};

struct EngineStatus {
    std::vector<EngineEndpoint> localEndpoints; // this end's direct UDP endpoints, sorted
    std::vector<EnginePeerStatus> peers;
    int64_t homeRegion = 0;
    bool relayConnected = false;
};

// The outcome of a ping, as far as callers read it.
struct EnginePingResult {
    double latencySeconds = 0;
    std::string endpoint;  // the direct endpoint used; empty when relayed
    int64_t relayRegion = 0;
    std::string relayCode; // the region's code when relayed
    std::string error;     // empty on success
};

struct EngineSettings {
    // "gossway-server" or "gossway-client", sent to relays.
    std::string relayAppName = "gossway-client";
    KeyBytes discoPrivate{};
    std::function<void(std::string_view)> logf;
    // Every packet that arrives through a relay, with its region and the
    // sender the relay authenticated; true means consumed.
    std::function<bool(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)> onRelayRecv;
    // The data plane's clock; tests inject one to move time.
    wg::Device::Clock clock;
    std::chrono::milliseconds tickInterval{250};
    std::chrono::milliseconds relayMinBackoff{100};
    std::chrono::milliseconds relayMaxBackoff{10000};
    // The discovery socket's port; 0 lets the system choose.
    uint16_t udpPort = 0;
    // Loopback addresses count as endpoints only for tests on one machine.
    bool loopbackEndpointsForTests = false;
    // A direct path is pinged this often while in use, and trusted for this
    // long after its last pong; then traffic falls back to the relay.
    std::chrono::milliseconds pathHeartbeat{2000};
    std::chrono::milliseconds pathTrust{5000};
    // While relayed, known endpoints of a peer are probed this often.
    std::chrono::milliseconds probeInterval{5000};
    // Interfaces and STUN are looked at again this often.
    std::chrono::milliseconds endpointRefresh{20000};
};

struct EngineConfig {
    NodePrivate privateKey;
    std::vector<IpPrefix> addresses;
    std::vector<IpPrefix> routerLocalAddresses;
};

class Engine {
public:
    using PeerConfigHook = std::function<std::optional<wg::PeerConfig>(const NodePublic &)>;
    using PeerByIPHook = std::function<std::optional<NodePublic>(std::span<const uint8_t> ip)>;
    // The node that holds an address, and whether it is this end.
    using PeerForIPHook = std::function<std::optional<std::pair<EngineNode, bool>>(std::span<const uint8_t> ip)>;
    using StatusCallback = std::function<void(const EngineStatus *status, const Error *error)>;

    static Result<std::unique_ptr<Engine>> create(EngineSettings settings);
    ~Engine(); // closes
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    DiscoPublic discoPublic() const;

    // The transport's identity towards relays; connects to the home region
    // once a relay map is set too.
    void setPrivateKey(const NodePrivate &key);
    void setRelayMap(DERPMap map);
    void setNetworkMap(NetworkMap map);
    // Ends the WireGuard peer of a key at once: its sessions are dropped and
    // nothing it sends is taken. A new handshake is taken only when the peer
    // config hook allows the key again.
    void removePeer(const NodePublic &key);
    void setPeerConfigHook(PeerConfigHook hook);
    void setPeerByIPHook(PeerByIPHook hook);
    void setPeerForIPHook(PeerForIPHook hook);
    void setStatusCallback(StatusCallback callback);
    // Sets the WireGuard key and addresses; a new key starts a new interface.
    Result<void> reconfigure(const EngineConfig &config);

    // A raw packet to a node key through a region's relay server; false ("not
    // sent") while that relay is not connected.
    Result<bool> sendRelay(int64_t region, const NodePublic &to, std::span<const uint8_t> packet);

    // The seam of the network stack: decrypted packets come out of the sink;
    // packets to peers go in through sendPacket (false: no peer for the
    // destination, or no interface yet).
    void setPacketSink(std::function<void(std::vector<uint8_t>)> sink);
    bool sendPacket(std::span<const uint8_t> ipPacket);
    // Packets in their order, each as sendPacket would send it (those without
    // a peer are dropped).
    void sendPackets(std::span<const std::span<const uint8_t>> ipPackets);

    // An in-tunnel ping: an ICMPv6 echo request from this end's first
    // address to `ip` (16 bytes), answered by the engine at the other end.
    // `done` runs once, on the engine's thread, with the reply or an error,
    // unless the engine closes first.
    void ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A discovery ping of a peer, sent over its direct path (or every known
    // endpoint) and through its relay at once; the first pong answers.
    // `done` runs once on the engine's thread unless the engine closes first.
    void discoPing(const NodePublic &peer, std::function<void(EnginePingResult)> done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A sealed call-me-maybe for a peer's disco key, listing endpoints; the
    // owner sends it through the relay (the peer's engine then probes them).
    std::vector<uint8_t> callMeMaybePacket(const DiscoPublic &peer, const std::vector<EngineEndpoint> &endpoints) const;

    EngineStatus status() const;
    // Why the home relay cannot be reached when its certificate is not
    // trusted here (retrying will not mend it); empty otherwise.
    std::string relayCertificateRefusal() const;
    wg::DropCounters drops() const;
    // Runs the data plane's timers at once (tests that move the clock).
    void tickNow();
    void close();

    struct Impl;

private:
    explicit Engine(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace gossway
