#pragma once

// The engine's packet path: the WireGuard device, the hooks that name a
// packet's peer and a peer's configuration, the sink that takes opened
// packets, this end's addresses, and the in-tunnel pings in flight. Sealed
// messages leave over the peer's direct path, else through its relay.
// Its lock guards the hooks, the addresses and the pings; the device and
// the hooks the send path needs are swapped whole and read without it.
// Nothing is sent and no callback runs under the lock.

#include "link/library/Error.h"
#include "link/library/Keys.h"
#include "link/library/WireGuard.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace asio {
class io_context;
}

namespace gossway {

class DirectPaths;
class EngineRelays;
struct EngineConfig;
struct EnginePingResult;

class PacketPath : public std::enable_shared_from_this<PacketPath> {
public:
    using PeerConfigHook = std::function<std::optional<wg::PeerConfig>(const NodePublic &)>;
    using PeerByIPHook = std::function<std::optional<NodePublic>(std::span<const uint8_t> ip)>;
    using Sink = std::function<void(std::vector<uint8_t>)>;

    PacketPath(std::shared_ptr<asio::io_context> io, wg::Device::Clock clock, std::shared_ptr<DirectPaths> direct,
               std::shared_ptr<EngineRelays> relays);
    ~PacketPath();
    PacketPath(const PacketPath &) = delete;
    PacketPath &operator=(const PacketPath &) = delete;

    void setPeerConfigHook(PeerConfigHook hook);
    void setPeerByIPHook(PeerByIPHook hook);
    void setSink(Sink sink);
    // Sets the addresses, and the device when the key is new; true when a
    // new device was made.
    Result<bool> reconfigure(const EngineConfig &config);

    // The device in use (none before the first configuration and after close).
    std::shared_ptr<wg::Device> device() const { return m_device.load(); }

    bool send(std::span<const uint8_t> ipPacket);
    void sendAll(std::span<const std::span<const uint8_t>> ipPackets);
    // An ICMPv6 echo request from this end's first address; `done` runs
    // once on the engine's thread unless the path closes first.
    void ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
              std::chrono::milliseconds timeout);

    void removePeer(const NodePublic &key);
    // The device's timers.
    void tick();
    // Drops the device and the pings in flight: no ping is answered after it.
    void close();

    struct PendingPing;

private:
    std::pair<std::shared_ptr<const PeerByIPHook>, std::shared_ptr<wg::Device>> sendingPath() const;
    void transmit(const NodePublic &peer, std::vector<uint8_t> bytes);
    void deliver(const NodePublic &peer, std::vector<uint8_t> packet);
    bool answerEcho(const NodePublic &peer, const std::vector<uint8_t> &p);

    const std::shared_ptr<asio::io_context> m_io;
    const wg::Device::Clock m_clock;
    const std::shared_ptr<DirectPaths> m_direct;
    const std::shared_ptr<EngineRelays> m_relays;
    std::atomic<std::shared_ptr<wg::Device>> m_device;

    mutable std::mutex m_mu; // guards everything below
    bool m_closed = false;
    NodePrivate m_deviceKey;
    PeerConfigHook m_peerConfig;
    // Shared rather than copied on every packet: a copy of a hook that
    // holds a weak pointer is a heap allocation.
    std::shared_ptr<const PeerByIPHook> m_peerByIP;
    std::shared_ptr<const Sink> m_sink;
    std::vector<IpPrefix> m_addresses;
    std::map<uint16_t, std::unique_ptr<PendingPing>> m_pings; // by echo identifier
    uint16_t m_nextPingId = 1;
};

// Sets an ICMPv6 message's checksum over the pseudo-header and the message.
void setIcmpv6Checksum(std::vector<uint8_t> &p);

} // namespace gossway
