#pragma once

// The kernel's TCP under the link: the sockets live in the namespace of a
// `NamespaceHelper`, whose TUN device this stack reads and writes. What the
// kernel sends comes off the TUN device in runs of up to 64 KiB, is split
// into segments of the link's MTU and handed to the engine in one batch;
// what the engine opens passes the same admission as the lwIP stack's
// (this interface's own address, the packet filter or a flow this end began,
// the flow decision for a new connection) and is joined back into runs for
// the TUN device at the end of the engine's read batch.
//
// Threads: one reads the TUN device (woken by the device or by close, never
// by a timer), one accepts connections on the listening sockets; a flow
// handler runs on a thread of its own, as with lwIP. `close` resets every
// stream, stops and joins the two, then joins the handlers (which return
// once their streams fail); streams handed out keep their own sockets.

#include "link/library/NamespaceHelper.h"
#include "link/library/Netstack.h"
#include "link/library/OwnedThreads.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gossway {

// A stream of the kernel stack: a socket made in the namespace.
struct LinkStream::Socket {
    int fd = -1;
    Flow flow;
    std::atomic<bool> closed{false};
    std::atomic<bool> reset{false}; // the stack closed under it
    ~Socket();

    Result<size_t> read(std::span<uint8_t> buffer);
    Result<void> write(std::span<const uint8_t> data);
    Result<void> closeWrite();
    void close();
    void abort(); // the stack's close: the peer sees a reset
    TcpState state() const;
    uint64_t hangups() const;
    bool waitHangup(uint64_t seen, std::chrono::milliseconds timeout);
};

class KernelStack {
public:
    // Null when the namespace cannot be made, with the cause in `why`.
    static std::unique_ptr<KernelStack> start(const NetstackOptions &options, NamespaceFailure &why);
    ~KernelStack();

    void input(std::span<const uint8_t> packet);
    void setFilter(std::shared_ptr<const PacketFilter> filter);
    void setTcpDecision(Netstack::TcpDecision decision);
    void setUdpDecision(Netstack::UdpDecision decision);
    Result<std::unique_ptr<LinkStream>> dialTCP(const Context &ctx, const Address6 &address, uint16_t port);
    NetstackStats stats() const;
    size_t unfinishedStreamsTo(const Address6 &remote) const;
    const Address6 &address() const { return m_options.address; }
    const std::string &congestionControl() const { return m_helper->congestionControl(); }
    void close();

    struct Tun;

private:
    KernelStack() = default;
    void readLoop();
    void acceptLoop();
    bool admit(const PacketSummary &s);
    void refuse(const PacketSummary &s);
    void track(std::span<const uint8_t> packet);
    void wake(int fd);

    NetstackOptions m_options;
    std::unique_ptr<NamespaceHelper> m_helper;
    std::shared_ptr<Tun> m_tun;
    int m_stopRead = -1;   // eventfds that wake the two threads
    int m_stopAccept = -1;
    std::thread m_reader;
    std::thread m_acceptor;
    OwnedThreads m_handlers;

    std::atomic<uint64_t> m_malformed{0}, m_foreign{0}, m_delivered{0};

    mutable std::mutex m_mu; // guards what follows; only a new port's listening socket is asked for under it
    bool m_closed = false;
    uint64_t m_filtered = 0, m_refused = 0;
    std::shared_ptr<const PacketFilter> m_filter;
    Netstack::TcpDecision m_tcpDecision;
    Netstack::UdpDecision m_udpDecision;
    std::map<uint16_t, int> m_listeners; // port -> listening socket
    struct PendingKey {
        Address6 remote;
        uint16_t remotePort;
        uint16_t localPort;
        auto operator<=>(const PendingKey &) const = default;
    };
    std::map<PendingKey, Netstack::StreamHandler> m_pending;
    std::vector<std::weak_ptr<LinkStream::Socket>> m_sockets;
    struct FlowKey {
        uint8_t proto;
        Address6 remote;
        uint16_t remotePort;
        uint16_t localPort;
        bool operator==(const FlowKey &) const = default;
    };
    struct FlowKeyHash {
        size_t operator()(const FlowKey &k) const;
    };
    std::unordered_map<FlowKey, std::chrono::steady_clock::time_point, FlowKeyHash> m_tracked;
    std::chrono::steady_clock::time_point m_lastSweep = std::chrono::steady_clock::now();
};

} // namespace gossway
