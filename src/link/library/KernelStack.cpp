#include "link/library/KernelStack.h"

#include "link/library/Offload.h"
#include "link/library/SendBatch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gossway {

namespace {

const char *const closedError = "use of closed network connection";

TcpState stateOf(int s)
{
    switch (s) {
    case TCP_ESTABLISHED: return TcpState::Established;
    case TCP_SYN_SENT: return TcpState::SynSent;
    case TCP_SYN_RECV: return TcpState::SynReceived;
    case TCP_FIN_WAIT1: return TcpState::FinWait1;
    case TCP_FIN_WAIT2: return TcpState::FinWait2;
    case TCP_TIME_WAIT: return TcpState::TimeWait;
    case TCP_CLOSE_WAIT: return TcpState::CloseWait;
    case TCP_LAST_ACK: return TcpState::LastAck;
    case TCP_LISTEN: return TcpState::Listen;
    case TCP_CLOSING: return TcpState::Closing;
    default: return TcpState::Closed;
    }
}

Address6 addressOf(const sockaddr_in6 &sa)
{
    Address6 a{};
    std::memcpy(a.data(), &sa.sin6_addr, 16);
    return a;
}

void setBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A reset answering a SYN the flow decision declined.
std::vector<uint8_t> resetFor(const PacketSummary &s)
{
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x60;
    p[5] = 20;
    p[6] = 6;
    p[7] = 64;
    std::memcpy(&p[8], s.dst.data(), 16);
    std::memcpy(&p[24], s.src.data(), 16);
    uint8_t *t = &p[40];
    t[0] = uint8_t(s.dstPort >> 8);
    t[1] = uint8_t(s.dstPort);
    t[2] = uint8_t(s.srcPort >> 8);
    t[3] = uint8_t(s.srcPort);
    const uint32_t ack = s.tcpSeq + 1;
    t[8] = uint8_t(ack >> 24);
    t[9] = uint8_t(ack >> 16);
    t[10] = uint8_t(ack >> 8);
    t[11] = uint8_t(ack);
    t[12] = 5 << 4;
    t[13] = TcpRst | TcpAck;
    const uint16_t c = offload::transportChecksum(p);
    t[16] = uint8_t(c >> 8);
    t[17] = uint8_t(c);
    return p;
}

} // namespace

// ---- streams ----

LinkStream::Socket::~Socket()
{
    if (fd >= 0)
        ::close(fd);
}

Result<size_t> LinkStream::Socket::read(std::span<uint8_t> buffer)
{
    for (;;) {
        if (closed.load())
            return fail(closedError);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            if (closed.load())
                return fail(closedError);
            if (n == 0 && reset.load())
                return fail("connection reset by peer");
            return size_t(n);
        }
        if (errno != EINTR)
            return fail(errnoText(errno));
    }
}

Result<void> LinkStream::Socket::write(std::span<const uint8_t> data)
{
    while (!data.empty()) {
        if (closed.load())
            return fail(closedError);
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(reset.load() ? std::string("connection reset by peer") : errnoText(errno));
        }
        data = data.subspan(size_t(n));
    }
    return {};
}

Result<void> LinkStream::Socket::closeWrite()
{
    if (closed.load())
        return fail(closedError);
    ::shutdown(fd, SHUT_WR);
    return {};
}

void LinkStream::Socket::close()
{
    // The descriptor stays until the last owner lets go, so its number is
    // never reused under a thread still blocked on it; the kernel finishes
    // the connection on its own.
    if (!closed.exchange(true))
        ::shutdown(fd, SHUT_RDWR);
}

void LinkStream::Socket::abort()
{
    reset.store(true);
    // Disconnecting sends the peer a reset now (closing would, but the
    // descriptor may still be in use) and wakes blocked calls.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd, &unspecified, sizeof unspecified);
    ::shutdown(fd, SHUT_RDWR);
}

TcpState LinkStream::Socket::state() const
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return TcpState::Closed;
    return stateOf(info.tcpi_state);
}

uint64_t LinkStream::Socket::hangups() const
{
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return 0;
    return uint64_t((p.revents & POLLRDHUP) != 0) + uint64_t((p.revents & (POLLHUP | POLLERR)) != 0);
}

bool LinkStream::Socket::waitHangup(uint64_t seen, std::chrono::milliseconds timeout)
{
    // The kernel reports a hang-up by the descriptor's state, not by an
    // event, and a change of TCP state only by hang-ups: both are looked at
    // between waits on the descriptor.
    const TcpState start = state();
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (hangups() != seen || state() != start)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, short((seen & 1) ? 0 : POLLRDHUP), 0};
        ::poll(&p, 1, int(std::min<int64_t>(left.count(), 50)));
    }
}

// ---- the TUN device ----

// The TUN device's write side, shared with the threads whose read batch
// holds packets for it, so a stack closed meanwhile is never written to.
struct KernelStack::Tun {
    int fd = -1; // a copy of the helper's, closed with the last owner
    ~Tun()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> writeErrors{0};

    void write(std::span<const uint8_t> header, std::span<const uint8_t> packet)
    {
        if (closed.load(std::memory_order_relaxed))
            return;
        iovec iov[2] = {{const_cast<uint8_t *>(header.data()), header.size()},
                        {const_cast<uint8_t *>(packet.data()), packet.size()}};
        while (::writev(fd, iov, 2) < 0) {
            if (errno != EINTR) {
                writeErrors.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
};

namespace {

// What a thread's read batch has opened for TUN devices, joined into runs
// and written when the batch ends.
struct PendingWrites {
    struct Entry {
        std::shared_ptr<KernelStack::Tun> tun;
        offload::Coalescer coalescer;
    };
    std::vector<Entry> entries;
    bool hooked = false;

    static PendingWrites &mine()
    {
        static thread_local PendingWrites p;
        return p;
    }

    static void flushMine()
    {
        PendingWrites &p = mine();
        p.hooked = false;
        for (Entry &e : p.entries) {
            KernelStack::Tun *tun = e.tun.get();
            e.coalescer.flush([tun](auto h, auto packet) { tun->write(h, packet); });
        }
        p.entries.clear();
    }

    void add(const std::shared_ptr<KernelStack::Tun> &tun, std::span<const uint8_t> packet)
    {
        Entry *entry = nullptr;
        for (Entry &e : entries)
            if (e.tun == tun)
                entry = &e;
        if (!entry) {
            entries.push_back({tun, {}});
            entry = &entries.back();
        }
        KernelStack::Tun *t = tun.get();
        entry->coalescer.add(packet, [t](auto h, auto p) { t->write(h, p); });
    }
};

} // namespace

// ---- the stack ----

size_t KernelStack::FlowKeyHash::operator()(const FlowKey &k) const
{
    size_t h = k.proto;
    for (uint8_t b : k.remote)
        h = h * 131 + b;
    return h * 65599 + (size_t(k.remotePort) << 16 | k.localPort);
}

std::unique_ptr<KernelStack> KernelStack::start(const NetstackOptions &options, NamespaceFailure &why)
{
    NamespaceHelperOptions ho;
    ho.address = options.address;
    ho.mtu = LinkMTU;
    ho.offload = options.offload;
    auto helper = NamespaceHelper::start(ho, why);
    if (!helper)
        return nullptr;
    std::unique_ptr<KernelStack> k(new KernelStack);
    k->m_options = options;
    k->m_helper = std::move(helper);
    k->m_tun = std::make_shared<Tun>();
    k->m_tun->fd = ::fcntl(k->m_helper->tunFd(), F_DUPFD_CLOEXEC, 0);
    ::fcntl(k->m_tun->fd, F_SETFL, ::fcntl(k->m_tun->fd, F_GETFL) | O_NONBLOCK);
    k->m_stopRead = ::eventfd(0, EFD_CLOEXEC);
    k->m_stopAccept = ::eventfd(0, EFD_CLOEXEC);
    if (k->m_stopRead < 0 || k->m_stopAccept < 0) {
        why = {"The kernel stack could not start (" + std::string(std::strerror(errno)) + ").", false};
        return nullptr;
    }
    KernelStack *self = k.get();
    k->m_reader = std::thread([self] {
        pthread_setname_np(pthread_self(), "gw-tun");
        self->readLoop();
    });
    k->m_acceptor = std::thread([self] { self->acceptLoop(); });
    return k;
}

KernelStack::~KernelStack()
{
    close();
    if (m_stopRead >= 0)
        ::close(m_stopRead);
    if (m_stopAccept >= 0)
        ::close(m_stopAccept);
}

void KernelStack::wake(int fd)
{
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void KernelStack::close()
{
    std::vector<std::shared_ptr<LinkStream::Socket>> live;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        for (auto &w : m_sockets)
            if (auto s = w.lock())
                live.push_back(std::move(s));
        m_sockets.clear();
        m_pending.clear();
    }
    // Every stream ends; their owners and the peers see a reset. The reader
    // gets a moment to hand the resets to the engine before it stops.
    for (auto &s : live)
        s->abort();
    for (int i = 0; i < 20 && !live.empty(); ++i) {
        pollfd p{m_tun->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            break;
        ::usleep(5000);
    }
    if (m_tun)
        m_tun->closed.store(true);
    wake(m_stopRead);
    wake(m_stopAccept);
    if (m_reader.joinable())
        m_reader.join();
    if (m_acceptor.joinable())
        m_acceptor.join();
    m_handlers.joinAll();
    std::lock_guard lock(m_mu);
    for (auto &[port, fd] : m_listeners)
        ::close(fd);
    m_listeners.clear();
    if (m_helper) {
        if (const uint64_t drops = m_helper->queueDrops(); drops > 0 && m_options.logf)
            m_options.logf("kernel stack: the TUN device's queue dropped " + std::to_string(drops) + " packets");
    }
}

void KernelStack::setFilter(std::shared_ptr<const PacketFilter> filter)
{
    std::lock_guard lock(m_mu);
    m_filter = std::move(filter);
}

void KernelStack::setTcpDecision(Netstack::TcpDecision decision)
{
    std::lock_guard lock(m_mu);
    m_tcpDecision = std::move(decision);
}

void KernelStack::setUdpDecision(Netstack::UdpDecision decision)
{
    std::lock_guard lock(m_mu);
    m_udpDecision = std::move(decision);
}

// Remembers this end's outbound flows, whose replies pass the filter. Under m_mu.
void KernelStack::track(std::span<const uint8_t> bytes)
{
    const auto s = parsePacket(bytes);
    if (!s || (s->proto != ProtoTCP && s->proto != ProtoUDP))
        return;
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = m_tracked.try_emplace(FlowKey{s->proto, s->dst, s->dstPort, s->srcPort}, now);
    if (!fresh) {
        it->second = now;
        return;
    }
    if (m_tracked.size() > 65536 || now - m_lastSweep > std::chrono::minutes(1)) {
        m_lastSweep = now;
        std::erase_if(m_tracked, [&](const auto &e) { return now - e.second > std::chrono::minutes(10); });
        while (m_tracked.size() > 65536)
            m_tracked.erase(m_tracked.begin());
    }
}

void KernelStack::refuse(const PacketSummary &s)
{
    ++m_refused;
    if (s.tcpFlags & TcpRst)
        return;
    const auto rst = resetFor(s);
    const std::span<const uint8_t> one[1] = {rst};
    if (m_options.outputBatch)
        m_options.outputBatch(one);
    else if (m_options.output)
        m_options.output(rst);
}

// Whether a packet may enter the namespace; a new connection's SYN asks the
// flow decision and gets a listening socket for its port. Under m_mu.
bool KernelStack::admit(const PacketSummary &s)
{
    if (m_closed)
        return false;
    const bool icmpError = s.proto == ProtoICMPv6 && s.icmpType >= 1 && s.icmpType <= 4;
    const bool tracked = m_tracked.contains(FlowKey{s.proto, s.src, s.srcPort, s.dstPort});
    if (!icmpError && !tracked && !(m_filter && m_filter->allows(s))) {
        ++m_filtered;
        if (m_filter)
            m_filter->logDrop(s);
        return false;
    }
    if (s.proto == ProtoUDP && !tracked) {
        // The kernel stack serves no inbound UDP flows.
        ++m_refused;
        return false;
    }
    if (s.proto != ProtoTCP || (s.tcpFlags & (TcpSyn | TcpAck)) != TcpSyn || tracked)
        return true;
    const PendingKey key{s.src, s.srcPort, s.dstPort};
    if (m_pending.contains(key))
        return true; // a SYN sent again
    Netstack::StreamHandler handler = m_tcpDecision ? m_tcpDecision(Flow{s.src, s.srcPort, s.dst, s.dstPort}) : nullptr;
    if (!handler) {
        refuse(s);
        return false;
    }
    if (!m_listeners.contains(s.dstPort)) {
        auto fd = m_helper->listenSocket(s.dstPort);
        if (!fd) {
            if (m_options.logf)
                m_options.logf("kernel stack: cannot listen on port " + std::to_string(s.dstPort) + ": "
                               + fd.error().message);
            refuse(s);
            return false;
        }
        ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
        m_listeners[s.dstPort] = *fd;
        wake(m_stopAccept);
    }
    m_pending[key] = std::move(handler);
    return true;
}

void KernelStack::input(std::span<const uint8_t> packet)
{
    const auto s = parsePacket(packet);
    if (!s) {
        m_malformed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (s->dst != m_options.address) {
        m_foreign.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(m_mu);
        if (!admit(*s))
            return;
    }
    m_delivered.fetch_add(1, std::memory_order_relaxed);
    packet = packet.first(s->length);
    PendingWrites &pending = PendingWrites::mine();
    if (!pending.hooked) {
        if (!SendBatch::atEnd(&PendingWrites::flushMine)) {
            // No read batch open: the packet goes at once.
            offload::Coalescer one;
            Tun *tun = m_tun.get();
            one.add(packet, [tun](auto h, auto p) { tun->write(h, p); });
            one.flush([tun](auto h, auto p) { tun->write(h, p); });
            return;
        }
        pending.hooked = true;
    }
    pending.add(m_tun, packet);
}

void KernelStack::readLoop()
{
    std::vector<uint8_t> buffer(offload::VirtioHeader::Size + 65536);
    offload::Packets segments;
    std::vector<std::span<const uint8_t>> spans;
    const int fd = m_tun->fd;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stopRead, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        // What the device holds now goes out in one batch, up to a bound
        // that keeps a burst from holding back its own acknowledgements.
        segments.clear();
        for (int runs = 0; runs < 16; ++runs) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= ssize_t(offload::VirtioHeader::Size))
                break;
            const auto header = offload::VirtioHeader::decode(buffer);
            const std::span<const uint8_t> run(buffer.data() + offload::VirtioHeader::Size,
                                               size_t(n) - offload::VirtioHeader::Size);
            const size_t before = segments.size();
            if (!offload::splitRun(header, run, segments))
                continue;
            if (segments.size() > before) {
                std::lock_guard lock(m_mu);
                track(segments[before]);
            }
        }
        if (segments.size() == 0)
            continue;
        segments.spans(spans);
        SendBatch batch;
        if (m_options.outputBatch)
            m_options.outputBatch(spans);
        else if (m_options.output)
            for (auto s : spans)
                m_options.output(s);
    }
}

void KernelStack::acceptLoop()
{
    std::vector<pollfd> fds;
    std::vector<uint16_t> ports;
    for (;;) {
        fds.assign(1, pollfd{m_stopAccept, POLLIN, 0});
        ports.assign(1, 0);
        {
            std::lock_guard lock(m_mu);
            if (m_closed)
                return;
            for (auto &[port, fd] : m_listeners) {
                fds.push_back({fd, POLLIN, 0});
                ports.push_back(port);
            }
        }
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            uint64_t v;
            (void)!::read(m_stopAccept, &v, sizeof v);
            std::lock_guard lock(m_mu);
            if (m_closed)
                return;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (;;) {
                sockaddr_in6 peer{};
                socklen_t len = sizeof peer;
                const int c = ::accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
                if (c < 0)
                    break;
                const int on = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                auto sock = std::make_shared<LinkStream::Socket>();
                sock->fd = c;
                sock->flow = Flow{addressOf(peer), ntohs(peer.sin6_port), m_options.address, ports[i]};
                Netstack::StreamHandler handler;
                {
                    std::lock_guard lock(m_mu);
                    auto it = m_pending.find(PendingKey{sock->flow.remote, sock->flow.remotePort, ports[i]});
                    if (it != m_pending.end() && !m_closed) {
                        handler = std::move(it->second);
                        m_pending.erase(it);
                        std::erase_if(m_sockets, [](const auto &w) { return w.expired(); });
                        m_sockets.push_back(sock);
                    }
                }
                if (!handler) {
                    sock->abort();
                    continue;
                }
                if (!m_handlers.spawn("gw-flow", [handler = std::move(handler), sock] {
                        handler(std::make_unique<LinkStream>(sock));
                    }))
                    sock->abort();
            }
        }
    }
}

Result<std::unique_ptr<LinkStream>> KernelStack::dialTCP(const Context &ctx, const Address6 &address, uint16_t port)
{
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return fail("netstack closed");
    }
    auto fd = m_helper->connectSocket(address, port);
    if (!fd)
        return fail("dial: " + fd.error().message);
    auto sock = std::make_shared<LinkStream::Socket>();
    sock->fd = *fd;
    sock->flow = Flow{address, port, m_options.address, 0};
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return fail("netstack closed");
        std::erase_if(m_sockets, [](const auto &w) { return w.expired(); });
        m_sockets.push_back(sock);
    }
    auto stream = std::make_unique<LinkStream>(sock);
    // Cancellation has no descriptor to wake on: the wait looks at it
    // between short waits for the connection.
    for (;;) {
        if (ctx.done())
            return fail(ctx.err().message);
        pollfd p{sock->fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR)
            return fail(errnoText(errno));
        if (n > 0)
            break;
        if (sock->reset.load())
            return fail("netstack closed");
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0)
        return fail(errnoText(soError));
    if (sock->reset.load())
        return fail("netstack closed");
    setBlocking(sock->fd);
    sockaddr_in6 local{};
    socklen_t ll = sizeof local;
    if (::getsockname(sock->fd, reinterpret_cast<sockaddr *>(&local), &ll) == 0)
        sock->flow.localPort = ntohs(local.sin6_port);
    return stream;
}

NetstackStats KernelStack::stats() const
{
    NetstackStats d;
    d.malformed = m_malformed.load();
    d.foreignDestination = m_foreign.load();
    d.delivered = m_delivered.load();
    d.queueDrops = m_helper ? m_helper->queueDrops() : 0;
    std::lock_guard lock(m_mu);
    d.filtered = m_filtered;
    d.refused = m_refused;
    return d;
}

size_t KernelStack::unfinishedStreamsTo(const Address6 &remote) const
{
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return 0;
    }
    return m_helper->unfinishedStreamsTo(remote);
}

} // namespace gossway
