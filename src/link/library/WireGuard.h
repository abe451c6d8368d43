#pragma once

// The WireGuard data plane: the Noise_IKpsk2 handshake (message types 1 and
// 2, with mac1; type 3, the cookie reply, is recognised and ignored as this
// end never sends cookies), transport data (type 4) with a 2048-packet replay
// window, the rekey and keep-alive timers, and cryptokey routing. It moves
// bytes only: the engine hands it packets and carries what it emits over a
// relay (and, later, over direct UDP paths).

#include "link/library/Keys.h"
#include "link/library/WgCrypto.h"

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gossway {

// An IPv4 or IPv6 prefix; IPv4 addresses sit in the first four bytes.
struct IpPrefix {
    std::array<uint8_t, 16> addr{};
    uint8_t bits = 0;
    bool v4 = false;

    bool contains(std::span<const uint8_t> ip) const; // 4 or 16 bytes
    bool operator==(const IpPrefix &) const = default;
    // "fd7a::1/128", "10.0.0.0/8", "::/0"; none when malformed.
    static std::optional<IpPrefix> parse(std::string_view text);
    std::string text() const;
};

// The source address of an IP packet (4 or 16 bytes), and the length its
// header declares; none when the packet is not a whole IPv4 or IPv6 packet.
struct IpHeaderInfo {
    std::span<const uint8_t> source;
    std::span<const uint8_t> destination;
    size_t totalLength = 0;
};
std::optional<IpHeaderInfo> inspectIpPacket(std::span<const uint8_t> packet);

namespace wg {

// The time constants of the WireGuard paper.
inline constexpr uint64_t RekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t RejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr std::chrono::seconds RekeyAfterTime{120};
inline constexpr std::chrono::seconds RejectAfterTime{180};
inline constexpr std::chrono::seconds RekeyAttemptTime{90};
inline constexpr std::chrono::seconds RekeyTimeout{5};
inline constexpr std::chrono::seconds KeepaliveTimeout{10};
inline constexpr size_t ReplayWindowSize = 2048;
inline constexpr size_t MaxQueuedPackets = 1024;

inline constexpr size_t InitiationSize = 148;
inline constexpr size_t ResponseSize = 92;
inline constexpr size_t CookieReplySize = 64;
inline constexpr size_t TransportHeaderSize = 16;
inline constexpr size_t MinTransportSize = TransportHeaderSize + 16;

enum class MessageType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

// The fixed fields of the four messages, read without any cryptography.
struct Initiation {
    uint32_t sender = 0;
    KeyBytes ephemeral{};
    std::array<uint8_t, 48> encryptedStatic{};
    std::array<uint8_t, 28> encryptedTimestamp{};
    Mac16 mac1{};
    Mac16 mac2{};
};
struct Response {
    uint32_t sender = 0;
    uint32_t receiver = 0;
    KeyBytes ephemeral{};
    std::array<uint8_t, 16> encryptedNothing{};
    Mac16 mac1{};
    Mac16 mac2{};
};
struct CookieReply {
    uint32_t receiver = 0;
    std::array<uint8_t, 24> nonce{};
    std::array<uint8_t, 32> encryptedCookie{};
};
struct TransportHeader {
    uint32_t receiver = 0;
    uint64_t counter = 0;
    std::span<const uint8_t> sealed;
};

// The message type of bytes that have one of the four exact layouts (type
// byte, three zero bytes, the message's size), or none.
std::optional<MessageType> messageType(std::span<const uint8_t> bytes);
std::optional<Initiation> decodeInitiation(std::span<const uint8_t> bytes);
std::optional<Response> decodeResponse(std::span<const uint8_t> bytes);
std::optional<CookieReply> decodeCookieReply(std::span<const uint8_t> bytes);
std::optional<TransportHeader> decodeTransport(std::span<const uint8_t> bytes);

// A sliding window of the last 2048 counters of one receiving key.
class ReplayWindow {
public:
    // True (and remembered) when the counter is new and not too old.
    bool accept(uint64_t counter);

private:
    std::bitset<ReplayWindowSize> m_seen;
    uint64_t m_highest = 0;
    bool m_any = false;
};

// What the engine tells the data plane about one peer.
struct PeerConfig {
    std::vector<IpPrefix> allowedIPs;
    PresharedKey presharedKey;
};

struct PeerStatus {
    NodePublic key;
    bool hasSession = false;
    uint64_t handshakes = 0; // completed, either side initiating
    uint64_t txBytes = 0;
    uint64_t rxBytes = 0;
    std::optional<std::chrono::steady_clock::time_point> lastHandshake;
};

// Counters of dropped input, for tests and the status.
struct DropCounters {
    uint64_t malformed = 0;
    uint64_t handshakeRejected = 0;
    uint64_t unknownIndex = 0;
    uint64_t authFailed = 0;
    uint64_t replayed = 0;
    uint64_t expired = 0;
    uint64_t notIP = 0;
    uint64_t sourceNotAllowed = 0;
};

// One WireGuard interface: this end's static key and every peer's sessions.
// Every entry point may be called from any thread; the callbacks run without
// the device's lock held, on the calling thread.
//
// No message is sealed or opened under the device's lock: under it a
// message only gets its keypair and counter (or, received, its keypair;
// after opening, the replay window and the keypair's confirmation take the
// lock again). A device owned by a std::shared_ptr seals what a thread sends
// while a SendBatch is open on it when that batch ends — so a TCP write
// through the stack, which holds the stack's lock inside its batch, seals
// after letting go of that lock. With crypto workers (`CryptoWorkers.h`) it
// also opens what it receives in such a batch when the batch ends, and a
// batch of more than `CryptoWorkers::JobSize` messages is sealed or opened
// by the workers, in jobs that run at once; the `transmit` and `deliver`
// hooks then run on a worker.
// Whichever threads seal or open, a peer's messages leave in the order of
// their counters and its packets are delivered in the order they arrived,
// one thread at a time.
class Device : public std::enable_shared_from_this<Device> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Hooks {
        // The peer's allowed IPs and pre-shared key; none for a stranger.
        std::function<std::optional<PeerConfig>(const NodePublic &)> peerConfig;
        // An outer message for a peer.
        std::function<void(const NodePublic &, std::vector<uint8_t>)> transmit;
        // A decrypted inner IP packet whose source the peer may use.
        std::function<void(const NodePublic &, std::vector<uint8_t>)> deliver;
    };

    Device(const NodePrivate &key, Hooks hooks, Clock clock = nullptr);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const NodePublic &publicKey() const { return m_public; }

    // Encrypts an IP packet for a peer; without a session it is queued and a
    // handshake starts. False when the peer has no configuration.
    bool send(const NodePublic &peer, std::span<const uint8_t> ipPacket);
    // The same for packets to one peer, in their order: one look-up and one
    // pass under the device's lock for all of them.
    bool sendAll(const NodePublic &peer, std::span<const std::span<const uint8_t>> ipPackets);
    // Handles one outer message from any path.
    void receive(std::span<const uint8_t> message);
    // Runs the timers: handshake retries, keep-alives, key expiry. The engine
    // calls it often (a few times a second).
    void tick();
    // Forgets a peer and its sessions.
    void removePeer(const NodePublic &peer);

    std::vector<PeerStatus> status() const;
    DropCounters drops() const;

    struct Keypair;
    struct Sealing;
    struct Lane;
    struct Opening;
    struct RxChunk;
    struct RxLane;
    using SealItem = std::pair<std::shared_ptr<Lane>, std::shared_ptr<Sealing>>;

private:
    struct Peer;
    struct Outbox;

    Peer *peerLocked(const NodePublic &key, bool create);
    void startHandshakeLocked(Peer &peer, Outbox &out, bool isRetry);
    void sendLocked(Peer &peer, std::span<const uint8_t> payload, Outbox &out);
    static std::shared_ptr<Sealing> buildSealing(std::span<const uint8_t> payload);
    void sendLocked(Peer &peer, std::span<const std::span<const uint8_t>> payloads,
                    std::span<std::shared_ptr<Sealing>> built, Outbox &out);
    bool keypairUsable(const Keypair &kp) const;
    bool keypairUsable(const Keypair &kp, std::chrono::steady_clock::time_point now) const;
    void consumeInitiation(std::span<const uint8_t> bytes, Outbox &out);
    void consumeResponse(std::span<const uint8_t> bytes, Outbox &out);
    void consumeTransport(std::span<const uint8_t> bytes);
    void receiveTransport(std::vector<Opening> &&messages);
    static void openKept(const std::shared_ptr<Device> &device, std::vector<Opening> &messages);
    static void openChunk(Device &device, const std::shared_ptr<RxChunk> &chunk, const std::shared_ptr<RxLane> &lane);
    void receivedLocked(Peer &peer, const std::shared_ptr<Keypair> &kp, uint64_t counter, std::vector<uint8_t> &&plain,
                        size_t wireSize, Outbox &out, std::vector<std::vector<uint8_t>> &ready);
    static void sealAndTransmit(Device &device,
                                std::vector<SealItem> &seals);
    static void dispatchSeals(const std::shared_ptr<Device> &device,
                              std::vector<SealItem> &seals);
    void installKeypairLocked(Peer &peer, std::unique_ptr<Keypair> kp, Outbox &out);
    uint32_t newIndexLocked();
    void dropIndexLocked(uint32_t index);
    std::array<uint8_t, 12> timestampLocked();
    void flush(Outbox &out);

    NodePrivate m_private;
    NodePublic m_public;
    Hooks m_hooks;
    Clock m_clock;
    wg::Hash32 m_mac1Key{}; // HASH("mac1----" || our public key)
    wg::Hash32 m_initialHash{}; // H0 for handshakes addressed to us

    mutable std::mutex m_mutex;
    struct KeyLess {
        bool operator()(const NodePublic &a, const NodePublic &b) const { return a.less(b); }
    };
    std::map<NodePublic, std::unique_ptr<Peer>, KeyLess> m_peers;
    // Local index -> peer key; handshakes and keypairs share the index space.
    std::map<uint32_t, NodePublic> m_indexes;
    std::chrono::system_clock::time_point m_lastTimestamp{};
    DropCounters m_drops;
};

} // namespace wg
} // namespace gossway
