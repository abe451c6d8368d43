#pragma once

// The user-space TCP/IP stack of one backend, over lwIP. lwIP keeps global
// state, so the process runs one lwIP instance (its own thread, started on
// first use) and each backend adds one network interface holding its link
// address, MTU 1280. Packets in come from the engine (`input`); packets out
// go to `NetstackOptions::output`. Before lwIP sees a packet it must be
// addressed to this interface's own address and pass the packet filter or
// answer a flow this end began; so a peer of one backend never reaches
// another backend's interface, which lwIP would otherwise accept or forward.

#include "link/library/Context.h"
#include "link/library/Error.h"
#include "link/library/PacketFilter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace gossway {

class KernelStack;

using Address6 = std::array<uint8_t, 16>;

inline constexpr uint16_t LinkMTU = 1280;

// RFC 9293 connection states.
enum class TcpState { Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait };
const char *tcpStateName(TcpState s);

// One flow as this end sees it: the peer's (remote) and our (local) ends.
struct Flow {
    Address6 remote{};
    uint16_t remotePort = 0;
    Address6 local{};
    uint16_t localPort = 0;
};

// One TCP stream of the stack. Blocking; read and write may run on two
// threads at once, and close from a third unblocks both.
class LinkStream {
public:
    struct Core;   // a stream of lwIP
    struct Socket; // a stream of the kernel stack
    explicit LinkStream(std::shared_ptr<Core> core);
    explicit LinkStream(std::shared_ptr<Socket> socket);
    ~LinkStream(); // closes
    LinkStream(const LinkStream &) = delete;
    LinkStream &operator=(const LinkStream &) = delete;

    // Some bytes, or 0 once the peer closed its write side.
    Result<size_t> read(std::span<uint8_t> buffer);
    // All of the bytes, or an error.
    Result<void> write(std::span<const uint8_t> data);
    // Sends FIN: the peer reads the end of the stream; reading goes on.
    Result<void> closeWrite();
    void close();

    TcpState state() const;
    // Hang-up notices: the peer's FIN, a reset, the end of the connection.
    uint64_t hangups() const;
    // Waits for a notice after `seen`, or any change of the TCP state, at
    // most `timeout`; true when one came.
    bool waitHangup(uint64_t seen, std::chrono::milliseconds timeout);
    const Flow &flow() const;

private:
    std::shared_ptr<Core> m_core;
    std::shared_ptr<Socket> m_socket;
};

// One UDP flow of the stack, bound to its peer.
class LinkPacketConn {
public:
    struct Core;
    explicit LinkPacketConn(std::shared_ptr<Core> core);
    ~LinkPacketConn(); // closes
    LinkPacketConn(const LinkPacketConn &) = delete;
    LinkPacketConn &operator=(const LinkPacketConn &) = delete;

    // One datagram (cut to the buffer); blocks until one comes or the flow closes.
    Result<size_t> read(std::span<uint8_t> buffer);
    Result<void> write(std::span<const uint8_t> datagram);
    // Closes the flow once `idle` passes without a successful read or
    // write; a blocked read then fails.
    void setIdleTimeout(std::chrono::milliseconds idle);
    // "use of closed network connection" when already closed.
    Result<void> close();
    bool closed() const;
    const Flow &flow() const;

private:
    std::shared_ptr<Core> m_core;
};

struct NetstackStats {
    uint64_t delivered = 0;          // packets handed to lwIP
    uint64_t malformed = 0;          // not a whole IPv6 packet, or a fragment
    uint64_t foreignDestination = 0; // not for this interface's own address
    uint64_t filtered = 0;           // refused by the packet filter
    uint64_t refused = 0;            // a new flow the flow decision declined
    uint64_t queueDrops = 0;         // kernel stack: packets its TUN device's full queue dropped
};

struct NetstackOptions {
    Address6 address{};
    // The kernel's TCP in a private network namespace where the system
    // allows one (else lwIP, and the log says why); lwIP when false.
    bool kernel = false;
    // Kernel stack: TCP runs of up to 64 KiB from its TUN device, split here.
    bool offload = true;
    std::function<void(std::string_view)> logf;
    // Packets leaving the interface, each a whole IPv6 packet; called with
    // lwIP's lock held, so it must not call back into the stack.
    std::function<void(std::span<const uint8_t>)> output;
    // When set, used instead: the packets one thread sent while it held
    // lwIP's lock, in their order, as it lets go (still holding it).
    std::function<void(std::span<const std::span<const uint8_t>>)> outputBatch;
};

class Netstack {
public:
    using StreamHandler = std::function<void(std::unique_ptr<LinkStream>)>;
    using PacketHandler = std::function<void(std::unique_ptr<LinkPacketConn>)>;
    // The flow decisions for new inbound flows: a handler (run on a thread of
    // its own, owning the flow) or none, which refuses the flow. They run
    // with lwIP's lock held and must return quickly without using the stack.
    using TcpDecision = std::function<StreamHandler(const Flow &)>;
    using UdpDecision = std::function<PacketHandler(const Flow &)>;

    static Result<std::unique_ptr<Netstack>> create(NetstackOptions options);
    ~Netstack(); // closes
    Netstack(const Netstack &) = delete;
    Netstack &operator=(const Netstack &) = delete;

    // One inbound IP packet, after decryption. While the calling thread has
    // a send batch open, packets wait and enter lwIP together when it ends.
    void input(std::span<const uint8_t> packet);
    void input(std::vector<uint8_t> &&packet);

    // Without a filter only replies to this end's own flows come in.
    void setFilter(std::shared_ptr<const PacketFilter> filter);
    void setTcpDecision(TcpDecision decision);
    void setUdpDecision(UdpDecision decision);

    Result<std::unique_ptr<LinkStream>> dialTCP(const Context &ctx, const Address6 &address, uint16_t port);
    Result<std::unique_ptr<LinkPacketConn>> dialUDP(const Address6 &address, uint16_t port);

    const Address6 &address() const;
    // "kernel" or "lwIP".
    std::string_view stackName() const;
    NetstackStats stats() const;
    // This interface's TCP connections with `remote` whose end here is not
    // yet done: open, or closing with its FIN (or data) not yet acknowledged.
    // Those in FIN-WAIT-2 or TIME-WAIT have delivered all they will send.
    size_t unfinishedStreamsTo(const Address6 &remote) const;
    // Resets every stream, ends every flow and removes the interface.
    void close();

    struct Impl;

private:
    explicit Netstack(std::unique_ptr<Impl> impl);
    explicit Netstack(std::unique_ptr<KernelStack> kernel);
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<KernelStack> m_kernel;
};

} // namespace gossway
