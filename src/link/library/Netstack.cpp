#include "link/library/Netstack.h"

#include "link/library/KernelStack.h"
#include "link/library/NetstackDetail.h"
#include "link/library/OwnedThreads.h"
#include "link/library/PacketPool.h"
#include "link/library/SendBatch.h"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip6.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gossway {

namespace {

// lwIP's one lock: every call into lwIP holds it, and lwIP holds it while it
// runs our callbacks. Never taken while a stream's own mutex is held.
struct CoreLock {
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock &) = delete;
    CoreLock &operator=(const CoreLock &) = delete;
};

void startLwip()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> ready;
        tcpip_init([](void *p) { static_cast<std::promise<void> *>(p)->set_value(); }, &ready);
        ready.get_future().wait();
    });
}

// lwIP starts its TCP timers when a first connection registers, but its
// thread, asleep with no timer due, sees them only when it next wakes (up to
// a second later, the IPv6 timers' period): until then nothing lost is sent
// again and no delayed acknowledgement leaves. A message wakes it.
void wakeTimers()
{
    (void)tcpip_try_callback([](void *) {}, nullptr);
}

ip_addr_t toLwip(const Address6 &a)
{
    ip_addr_t r;
    std::memset(&r, 0, sizeof r);
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&r)->addr, a.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&r));
    return r;
}

Address6 fromLwip(const ip_addr_t &a)
{
    Address6 r{};
    if (IP_IS_V6_VAL(a))
        std::memcpy(r.data(), ip_2_ip6(&a)->addr, 16);
    return r;
}

TcpState stateOf(enum tcp_state s)
{
    switch (s) {
    case CLOSED: return TcpState::Closed;
    case LISTEN: return TcpState::Listen;
    case SYN_SENT: return TcpState::SynSent;
    case SYN_RCVD: return TcpState::SynReceived;
    case ESTABLISHED: return TcpState::Established;
    case FIN_WAIT_1: return TcpState::FinWait1;
    case FIN_WAIT_2: return TcpState::FinWait2;
    case CLOSE_WAIT: return TcpState::CloseWait;
    case CLOSING: return TcpState::Closing;
    case LAST_ACK: return TcpState::LastAck;
    case TIME_WAIT: return TcpState::TimeWait;
    }
    return TcpState::Closed;
}

const char *const closedError = "use of closed network connection";

// The key of a flow in the connection table: protocol, remote address and
// port, local port.
struct FlowKey {
    uint8_t proto = 0;
    Address6 remote{};
    uint16_t remotePort = 0;
    uint16_t localPort = 0;
    bool operator==(const FlowKey &) const = default;
};
struct FlowKeyHash {
    size_t operator()(const FlowKey &k) const
    {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, k.remote.data(), 8);
        std::memcpy(&b, k.remote.data() + 8, 8);
        uint64_t h = a * 0x9E3779B97F4A7C15ull ^ b;
        h ^= (uint64_t(k.proto) << 32 | uint64_t(k.remotePort) << 16 | k.localPort) * 0xC2B2AE3D27D4EB4Full;
        return size_t(h ^ (h >> 29));
    }
};

} // namespace

namespace detail {

bool writerWorthWaking(const tcp_pcb &pcb)
{
    // Not tcp_sndbuf(): with window scaling it reports at most 0xFFFF, less
    // than a quarter of a buffer over 256 KiB.
    return pcb.snd_buf >= TCP_SND_BUF / 4 || pcb.unacked == nullptr;
}

} // namespace detail

const char *tcpStateName(TcpState s)
{
    switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
    }
    return "CLOSED";
}

// ---- TCP streams ----

struct LinkStream::Core {
    // Under the lwIP lock.
    tcp_pcb *pcb = nullptr;          // none once lwIP let go of it or we did
    std::shared_ptr<Core> self;      // keeps the core alive while lwIP points at it
    TcpState lastState = TcpState::Closed;
    Flow flow;
    unsigned segmentsUnacknowledged = 0; // in-order segments whose acknowledgement waits
    bool ackQueued = false;              // in the feeding thread's list
    bool rxUnannounced = false;          // data the reader was not woken for yet; under m and lwIP's lock

    // Under m.
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> rx;
    size_t rxHead = 0;
    bool connected = false;
    bool finReceived = false;
    bool failed = false;
    std::string failure;
    bool closed = false;
    bool writeShut = false;
    uint64_t sentEvents = 0;
    uint64_t hangups = 0;
    size_t unreported = 0; // bytes read but not yet given back to the window
    bool writerWaiting = false;

    // The pcb if lwIP still has it for us: a pcb that reached TIME-WAIT
    // without a callback may be freed silently, so it is looked up.
    tcp_pcb *live()
    {
        if (!pcb)
            return nullptr;
        for (tcp_pcb *list : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs})
            for (tcp_pcb *p = list; p; p = p->next)
                if (p == pcb && p->callback_arg == this)
                    return p;
        pcb = nullptr;
        lastState = TcpState::Closed;
        return nullptr;
    }

    // Lets go of the pcb; lwIP finishes it alone. Returns the self reference
    // for the caller to drop after it is done with the core.
    std::shared_ptr<Core> detach(TcpState last)
    {
        if (pcb) {
            tcp_arg(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            tcp_sent(pcb, nullptr);
            tcp_err(pcb, nullptr);
            tcp_poll(pcb, nullptr, 0);
            pcb = nullptr;
        }
        lastState = last;
        return std::move(self);
    }

    void notice()
    {
        std::lock_guard l(m);
        ++hangups;
        cv.notify_all();
    }

    void attach(tcp_pcb *p)
    {
        pcb = p;
        tcp_arg(p, this);
        tcp_recv(p, &Core::onRecv);
        tcp_sent(p, &Core::onSent);
        tcp_err(p, &Core::onErr);
        tcp_nagle_disable(p);
    }

    static err_t onRecv(void *arg, tcp_pcb *p, pbuf *data, err_t)
    {
        auto *core = static_cast<Core *>(arg);
        if (!core) {
            if (data) {
                tcp_recved(p, data->tot_len);
                pbuf_free(data);
            }
            return ERR_OK;
        }
        if (!data) {
            {
                std::lock_guard l(core->m);
                core->finReceived = true;
                ++core->hangups;
                core->cv.notify_all();
            }
            // Past TIME-WAIT lwIP frees the pcb without telling us.
            if (p->state == TIME_WAIT)
                auto keep = core->detach(TcpState::TimeWait);
            return ERR_OK;
        }
        bool announceLater = false;
        {
            std::lock_guard l(core->m);
            if (core->rxHead > 0 && core->rxHead * 2 >= core->rx.size()) {
                core->rx.erase(core->rx.begin(), core->rx.begin() + std::ptrdiff_t(core->rxHead));
                core->rxHead = 0;
            }
            // Appended piece by piece: one copy, and no zero fill first.
            for (const pbuf *q = data; q; q = q->next) {
                const auto *bytes = static_cast<const uint8_t *>(q->payload);
                core->rx.insert(core->rx.end(), bytes, bytes + q->len);
            }
            // The reader is woken when the sender pushed (the end of one of
            // its writes) or a good share of the window waits, not per
            // segment; other data wakes it at the end of the batch that
            // brought it (or at once outside a batch).
            if ((data->flags & PBUF_FLAG_PUSH) || core->rx.size() - core->rxHead >= TCP_WND / 4 || !batchAcks
                || !core->self) {
                core->rxUnannounced = false;
                core->cv.notify_all();
            } else {
                core->rxUnannounced = true;
                announceLater = true;
            }
        }
        if (announceLater && !core->ackQueued) {
            core->ackQueued = true;
            batchAcks->push_back(core->self);
        }
        pbuf_free(data);
        return ERR_OK;
    }

    static err_t onSent(void *arg, tcp_pcb *p, u16_t)
    {
        auto *core = static_cast<Core *>(arg);
        if (!core)
            return ERR_OK;
        // A waiting writer is woken once a useful share of the send buffer
        // is free, not for every acknowledgement.
        const bool worth = detail::writerWorthWaking(*p);
        std::lock_guard l(core->m);
        ++core->sentEvents;
        if (core->writerWaiting && worth)
            core->cv.notify_all();
        return ERR_OK;
    }

    // lwIP has freed the pcb.
    static void onErr(void *arg, err_t err)
    {
        auto *core = static_cast<Core *>(arg);
        if (!core)
            return;
        core->pcb = nullptr;
        core->lastState = TcpState::Closed;
        auto keep = std::move(core->self);
        std::lock_guard l(core->m);
        if (err != ERR_CLSD) {
            core->failed = true;
            core->failure = err == ERR_RST ? "connection reset by peer"
                            : err == ERR_ABRT ? "connection aborted"
                                              : "connection failed";
        }
        ++core->hangups;
        core->cv.notify_all();
    }

    // Called by tcp_input, lwIP's lock held, for an in-order segment it is
    // about to acknowledge. While a thread feeds lwIP a batch, the
    // acknowledgement waits for the batch's end (or for every AckEvery-th
    // segment, so that the sender's clock keeps going through a long batch):
    // one acknowledgement for a run of segments instead of one for every
    // second, each of which both ends pay for whole (sealed, sent, read,
    // opened, put through tcp_input). Nonzero when it waits.
    static int delayAck(tcp_pcb *p)
    {
        if (!batchAcks || p->sent != &Core::onSent || !p->callback_arg)
            return 0;
        auto *core = static_cast<Core *>(p->callback_arg);
        if (!core->self)
            return 0;
        if (++core->segmentsUnacknowledged >= ackEvery) {
            // lwIP's own rule now sends it: the flag below is set.
            core->segmentsUnacknowledged = 0;
            return 0;
        }
        tcp_set_flags(p, TF_ACK_DELAY);
        if (!core->ackQueued) {
            core->ackQueued = true;
            batchAcks->push_back(core->self);
        }
        return 1;
    }
    // The streams whose acknowledgement waits for the end of this thread's batch.
    static thread_local std::vector<std::shared_ptr<Core>> *batchAcks;
    static constexpr unsigned ackEvery = 16;

    // At the end of a batch, with lwIP's lock held. A single segment keeps
    // lwIP's usual delay (its acknowledgement goes with the next segment or
    // on lwIP's timer), so that batches of one cost no more acknowledgements
    // than before.
    static void acknowledgeBatch(std::vector<std::shared_ptr<Core>> &cores)
    {
        for (const auto &core : cores) {
            core->ackQueued = false;
            {
                std::lock_guard l(core->m);
                if (core->rxUnannounced) {
                    core->rxUnannounced = false;
                    core->cv.notify_all();
                }
            }
            if (core->segmentsUnacknowledged < 2)
                continue;
            core->segmentsUnacknowledged = 0;
            if (tcp_pcb *p = core->live(); p && (p->flags & TF_ACK_DELAY)) {
                tcp_ack_now(p);
                tcp_output(p);
            }
        }
        cores.clear();
    }

    static err_t onConnected(void *arg, tcp_pcb *, err_t)
    {
        if (auto *core = static_cast<Core *>(arg)) {
            std::lock_guard l(core->m);
            core->connected = true;
            core->cv.notify_all();
        }
        return ERR_OK;
    }
};

thread_local std::vector<std::shared_ptr<LinkStream::Core>> *LinkStream::Core::batchAcks = nullptr;

LinkStream::LinkStream(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
LinkStream::LinkStream(std::shared_ptr<Socket> socket) : m_socket(std::move(socket)) {}
LinkStream::~LinkStream() { close(); }

const Flow &LinkStream::flow() const { return m_socket ? m_socket->flow : m_core->flow; }

Result<size_t> LinkStream::read(std::span<uint8_t> buffer)
{
    if (m_socket)
        return m_socket->read(buffer);
    Core &c = *m_core;
    size_t n = 0;
    {
        std::unique_lock l(c.m);
        // Every arrival wakes it: pushed or plentiful data at once, the
        // rest at the end of its batch.
        c.cv.wait(l, [&] { return c.rx.size() > c.rxHead || c.finReceived || c.failed || c.closed; });
        if (c.closed)
            return fail(closedError);
        if (c.rx.size() > c.rxHead) {
            n = std::min(buffer.size(), c.rx.size() - c.rxHead);
            std::memcpy(buffer.data(), c.rx.data() + c.rxHead, n);
            c.rxHead += n;
            if (c.rxHead == c.rx.size()) {
                c.rx.clear();
                c.rxHead = 0;
            }
        } else if (c.finReceived) {
            return size_t(0);
        } else {
            return fail(c.failure);
        }
    }
    // The window opens only as the reader takes the bytes, a quarter window
    // at a time (or when the reader has caught up), so that the reader and
    // lwIP do not meet on lwIP's lock for every segment.
    size_t give = 0;
    {
        std::lock_guard l(c.m);
        c.unreported += n;
        if (c.unreported >= TCP_WND / 4 || c.rx.size() == c.rxHead) {
            give = c.unreported;
            c.unreported = 0;
        }
    }
    if (give == 0)
        return n;
    SendBatch batch;
    CoreLock lock;
    if (tcp_pcb *p = c.live())
        for (size_t left = give; left > 0;) {
            const u16_t part = u16_t(std::min<size_t>(left, 0xFFFF));
            tcp_recved(p, part);
            left -= part;
        }
    return n;
}

Result<void> LinkStream::write(std::span<const uint8_t> data)
{
    if (m_socket)
        return m_socket->write(data);
    Core &c = *m_core;
    size_t off = 0;
    while (off < data.size()) {
        uint64_t seen = 0;
        {
            // The segments of this burst leave together once lwIP's lock is released.
            SendBatch batch;
            CoreLock lock;
            tcp_pcb *p = c.live();
            {
                std::lock_guard l(c.m);
                if (c.closed)
                    return fail(closedError);
                if (c.writeShut)
                    return fail("write after close of the write side");
                if (c.failed)
                    return fail(c.failure);
                seen = c.sentEvents;
            }
            if (!p)
                return fail("connection closed");
            size_t room = std::min<size_t>({tcp_sndbuf(p), data.size() - off, 0xFFFF});
            if (tcp_sndqueuelen(p) + 4 >= TCP_SND_QUEUELEN)
                room = 0;
            if (room > 0) {
                const u8_t flags = TCP_WRITE_FLAG_COPY | (off + room < data.size() ? TCP_WRITE_FLAG_MORE : 0);
                const err_t err = tcp_write(p, data.data() + off, u16_t(room), flags);
                if (err == ERR_OK) {
                    off += room;
                    tcp_output(p);
                    continue;
                }
                if (err != ERR_MEM)
                    return fail("write: lwIP error " + std::to_string(int(err)));
                tcp_output(p);
            }
        }
        std::unique_lock l(c.m);
        if (c.sentEvents == seen && !c.closed && !c.failed) {
            c.writerWaiting = true;
            // Woken by a worthwhile acknowledgement; the timeout covers one
            // that freed less and was the last for a while.
            c.cv.wait_for(l, std::chrono::milliseconds(20), [&] { return c.closed || c.failed || c.sentEvents != seen; });
            c.writerWaiting = false;
        }
    }
    return {};
}

Result<void> LinkStream::closeWrite()
{
    if (m_socket)
        return m_socket->closeWrite();
    Core &c = *m_core;
    CoreLock lock;
    tcp_pcb *p = c.live();
    {
        std::lock_guard l(c.m);
        if (c.closed)
            return fail(closedError);
        if (c.writeShut)
            return {};
        c.writeShut = true;
    }
    if (!p)
        return fail("connection closed");
    if (tcp_shutdown(p, 0, 1) != ERR_OK)
        return fail("close-write failed");
    return {};
}

void LinkStream::close()
{
    if (m_socket) {
        m_socket->close();
        return;
    }
    Core &c = *m_core;
    std::shared_ptr<Core> keep;
    {
        CoreLock lock;
        {
            std::lock_guard l(c.m);
            if (c.closed)
                return;
            c.closed = true;
            c.cv.notify_all();
        }
        if (tcp_pcb *p = c.live()) {
            const TcpState st = stateOf(p->state);
            keep = c.detach(TcpState::Closed);
            if (st != TcpState::TimeWait && tcp_close(p) != ERR_OK)
                tcp_abort(p);
        }
    }
}

TcpState LinkStream::state() const
{
    if (m_socket)
        return m_socket->state();
    CoreLock lock;
    if (tcp_pcb *p = m_core->live())
        return stateOf(p->state);
    return m_core->lastState;
}

uint64_t LinkStream::hangups() const
{
    if (m_socket)
        return m_socket->hangups();
    std::lock_guard l(m_core->m);
    return m_core->hangups;
}

bool LinkStream::waitHangup(uint64_t seen, std::chrono::milliseconds timeout)
{
    if (m_socket)
        return m_socket->waitHangup(seen, timeout);
    // A FIN's acknowledgement in CLOSING moves lwIP to TIME-WAIT without a
    // callback, so the state is looked at too, a few times a second.
    const TcpState start = state();
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::unique_lock l(m_core->m);
            const auto slice = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            if (m_core->cv.wait_until(l, slice, [&] { return m_core->hangups != seen; }))
                return true;
        }
        if (state() != start)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
    }
}

// ---- UDP flows ----

struct LinkPacketConn::Core {
    udp_pcb *pcb = nullptr; // under the lwIP lock
    Flow flow;

    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> queue;
    bool closed = false;
    std::chrono::milliseconds idle{0};
    std::chrono::steady_clock::time_point deadline;
    std::thread watcher;

    static constexpr size_t MaxQueued = 256;

    static void onRecv(void *arg, udp_pcb *, pbuf *p, const ip_addr_t *, u16_t)
    {
        auto *core = static_cast<Core *>(arg);
        if (core && p) {
            std::vector<uint8_t> d(p->tot_len);
            pbuf_copy_partial(p, d.data(), p->tot_len, 0);
            std::lock_guard l(core->m);
            // A reader that falls behind loses datagrams, as with any UDP socket.
            if (!core->closed && core->queue.size() < MaxQueued) {
                core->queue.push_back(std::move(d));
                core->cv.notify_all();
            }
        }
        if (p)
            pbuf_free(p);
    }

    void touch()
    {
        if (idle.count() > 0)
            deadline = std::chrono::steady_clock::now() + idle;
    }

    // Ends the flow; false when it already was.
    bool shut()
    {
        {
            std::lock_guard l(m);
            if (closed)
                return false;
            closed = true;
            cv.notify_all();
        }
        CoreLock lock;
        if (pcb) {
            udp_recv(pcb, nullptr, nullptr);
            udp_remove(pcb);
            pcb = nullptr;
        }
        return true;
    }
};

LinkPacketConn::LinkPacketConn(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

LinkPacketConn::~LinkPacketConn()
{
    (void)close();
    if (m_core->watcher.joinable())
        m_core->watcher.join();
}

const Flow &LinkPacketConn::flow() const { return m_core->flow; }

bool LinkPacketConn::closed() const
{
    std::lock_guard l(m_core->m);
    return m_core->closed;
}

Result<size_t> LinkPacketConn::read(std::span<uint8_t> buffer)
{
    Core &c = *m_core;
    std::unique_lock l(c.m);
    c.cv.wait(l, [&] { return !c.queue.empty() || c.closed; });
    if (c.closed)
        return fail(closedError);
    std::vector<uint8_t> d = std::move(c.queue.front());
    c.queue.pop_front();
    c.touch();
    const size_t n = std::min(buffer.size(), d.size());
    std::memcpy(buffer.data(), d.data(), n);
    return n;
}

Result<void> LinkPacketConn::write(std::span<const uint8_t> datagram)
{
    // The link never fragments: a datagram must fit the MTU.
    if (datagram.size() > LinkMTU - 48)
        return fail("message too long");
    Core &c = *m_core;
    {
        CoreLock lock;
        {
            std::lock_guard l(c.m);
            if (c.closed || !c.pcb)
                return fail(closedError);
        }
        pbuf *p = pbuf_alloc(PBUF_TRANSPORT, u16_t(datagram.size()), PBUF_RAM);
        if (!p)
            return fail("out of memory");
        pbuf_take(p, datagram.data(), u16_t(datagram.size()));
        const err_t err = udp_send(c.pcb, p);
        pbuf_free(p);
        if (err != ERR_OK)
            return fail("write: lwIP error " + std::to_string(int(err)));
    }
    std::lock_guard l(c.m);
    c.touch();
    return {};
}

void LinkPacketConn::setIdleTimeout(std::chrono::milliseconds idle)
{
    auto core = m_core;
    std::lock_guard l(core->m);
    if (core->watcher.joinable() || idle.count() <= 0)
        return;
    core->idle = idle;
    core->deadline = std::chrono::steady_clock::now() + idle;
    core->watcher = std::thread([raw = core.get()] {
        std::unique_lock l(raw->m);
        while (!raw->closed) {
            // Traffic moves the deadline; the watcher only sleeps again.
            if (std::chrono::steady_clock::now() >= raw->deadline) {
                l.unlock();
                raw->shut();
                return;
            }
            raw->cv.wait_until(l, raw->deadline);
        }
    });
}

Result<void> LinkPacketConn::close()
{
    if (!m_core->shut())
        return fail(closedError);
    return {};
}

// ---- the stack ----

struct Netstack::Impl {
    NetstackOptions options;
    netif nif{};
    ip_addr_t own{};
    std::atomic<uint64_t> malformed{0}, foreign{0};
    OwnedThreads handlers; // one a flow, joined at close

    // Under the lwIP lock.
    bool closed = false;
    uint64_t filtered = 0, refused = 0, delivered = 0;
    std::shared_ptr<const PacketFilter> filter;
    TcpDecision tcpDecision;
    UdpDecision udpDecision;
    std::map<uint16_t, tcp_pcb *> listeners;
    std::map<std::pair<Address6, uint32_t>, StreamHandler> pendingTcp; // (remote, ports) -> handler
    std::vector<std::weak_ptr<LinkPacketConn::Core>> udpFlows;
    struct Tracked {
        std::chrono::steady_clock::time_point used;
    };
    std::unordered_map<FlowKey, Tracked, FlowKeyHash> tracked;
    std::chrono::steady_clock::time_point lastSweep = std::chrono::steady_clock::now();

    static std::vector<Impl *> &all() // under the lwIP lock
    {
        static std::vector<Impl *> v;
        return v;
    }

    void log(const std::string &s) const
    {
        if (options.logf)
            options.logf(s);
    }

    static err_t initNetif(netif *n)
    {
        n->name[0] = 'g';
        n->name[1] = 'w';
        n->mtu = LinkMTU;
        n->mtu6 = LinkMTU;
        n->output = [](netif *, pbuf *, const ip4_addr_t *) -> err_t { return ERR_RTE; };
        n->output_ip6 = &Impl::outputIp6;
        n->flags = 0;
        return ERR_OK;
    }

    // A packet leaving any of our interfaces. lwIP picks the interface by
    // prefix, which all link addresses share, so the source address says
    // which backend it belongs to.
    static err_t outputIp6(netif *n, pbuf *p, const ip6_addr_t *)
    {
        auto *self = static_cast<Impl *>(n->state);
        Staged staged;
        if (p->len == p->tot_len) {
            staged.bytes = {static_cast<const uint8_t *>(p->payload), p->len};
        } else {
            staged.copy.resize(p->tot_len);
            pbuf_copy_partial(p, staged.copy.data(), p->tot_len, 0);
            staged.bytes = staged.copy;
        }
        const std::span<const uint8_t> bytes = staged.bytes;
        if (bytes.size() < 40)
            return ERR_OK;
        Impl *owner = nullptr;
        if (std::memcmp(&bytes[8], self->options.address.data(), 16) == 0)
            owner = self;
        else
            for (Impl *i : all())
                if (std::memcmp(&bytes[8], i->options.address.data(), 16) == 0)
                    owner = i;
        if (!owner || owner->closed)
            return ERR_OK;
        owner->track(bytes);
        if (!owner->options.output && !owner->options.outputBatch)
            return ERR_OK;
        // Handed on as this thread lets go of lwIP's lock, with the rest of
        // what it sent meanwhile: the engine's look-ups and locks are paid
        // once a batch, not once a segment, and lwIP leaves the segment's
        // buffer alone until then.
        staged.owner = owner;
        if (staged.copy.empty()) {
            pbuf_ref(p);
            staged.ref = p;
        }
        stagedOutput.push_back(std::move(staged));
        return ERR_OK;
    }

    // A packet lwIP sent, held until the sending thread lets go of lwIP's lock.
    struct Staged {
        Impl *owner = nullptr;
        std::span<const uint8_t> bytes;
        pbuf *ref = nullptr;         // the segment's own buffer, referenced
        std::vector<uint8_t> copy;   // or a copy of a buffer chain
    };
    static thread_local std::vector<Staged> stagedOutput;

    // Runs just before a thread lets go of lwIP's lock: the packets it sent
    // while holding it go to their interfaces' owners in their order. Owners
    // are alive: an interface is closed under the lock, by a holder.
    static void handOnStaged()
    {
        if (stagedOutput.empty())
            return;
        static thread_local std::vector<Staged> work;
        static thread_local std::vector<std::span<const uint8_t>> run;
        work.swap(stagedOutput);
        for (size_t i = 0; i < work.size();) {
            Impl *owner = work[i].owner;
            size_t j = i;
            for (; j < work.size() && work[j].owner == owner; ++j)
                run.push_back(work[j].bytes);
            if (owner->options.outputBatch) {
                owner->options.outputBatch(run);
            } else {
                for (const auto &bytes : run)
                    owner->options.output(bytes);
            }
            run.clear();
            i = j;
        }
        for (Staged &s : work)
            if (s.ref)
                pbuf_free(s.ref);
        work.clear();
    }

    // Remembers this end's outbound flows, whose replies pass the filter.
    void track(std::span<const uint8_t> bytes)
    {
        const auto s = parsePacket(bytes);
        if (!s || (s->proto != ProtoTCP && s->proto != ProtoUDP))
            return;
        const auto now = std::chrono::steady_clock::now();
        auto [it, fresh] = tracked.try_emplace(FlowKey{s->proto, s->dst, s->dstPort, s->srcPort}, Tracked{now});
        if (!fresh)
            it->second.used = now;
        else if (tracked.size() > 65536 || now - lastSweep > std::chrono::minutes(1))
            sweep(now);
    }

    void sweep(std::chrono::steady_clock::time_point now)
    {
        lastSweep = now;
        std::erase_if(tracked, [&](const auto &e) { return now - e.second.used > std::chrono::minutes(10); });
        // A flood of fresh flows cannot grow the table without bound.
        while (tracked.size() > 65536)
            tracked.erase(tracked.begin());
    }

    bool isTracked(const PacketSummary &s) const
    {
        return tracked.contains(FlowKey{s.proto, s.src, s.srcPort, s.dstPort});
    }

    Flow flowOf(const PacketSummary &s) const { return Flow{s.src, s.srcPort, s.dst, s.dstPort}; }

    bool tcpConnectionExists(const PacketSummary &s) const
    {
        const ip_addr_t remote = toLwip(s.src);
        for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next)
            if (p->local_port == s.dstPort && p->remote_port == s.srcPort && ip_addr_cmp(&p->remote_ip, &remote))
                return true;
        return false;
    }

    void refuseTcp(const PacketSummary &s)
    {
        ++refused;
        if (s.tcpFlags & TcpRst)
            return;
        const ip_addr_t local = toLwip(s.dst), remote = toLwip(s.src);
        tcp_rst(nullptr, 0, s.tcpSeq + 1, &local, &remote, s.dstPort, s.srcPort);
    }

    // A new inbound connection: the flow decision picks its handler.
    bool admitTcp(const PacketSummary &s)
    {
        StreamHandler handler = tcpDecision ? tcpDecision(flowOf(s)) : nullptr;
        if (!handler) {
            refuseTcp(s);
            return false;
        }
        if (!listeners.contains(s.dstPort)) {
            tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
            if (!pcb)
                return false;
            tcp_bind_netif(pcb, &nif);
            if (tcp_bind(pcb, &own, s.dstPort) != ERR_OK) {
                tcp_abort(pcb);
                return false;
            }
            tcp_pcb *l = tcp_listen_with_backlog(pcb, 64);
            if (!l) {
                tcp_abort(pcb);
                return false;
            }
            tcp_arg(l, this);
            tcp_accept(l, &Impl::onAccept);
            listeners[s.dstPort] = l;
        }
        pendingTcp[{s.src, uint32_t(s.srcPort) << 16 | s.dstPort}] = std::move(handler);
        return true;
    }

    static err_t onAccept(void *arg, tcp_pcb *pcb, err_t err)
    {
        auto *self = static_cast<Impl *>(arg);
        if (!self || err != ERR_OK || !pcb)
            return ERR_VAL;
        const Address6 remote = fromLwip(pcb->remote_ip);
        auto it = self->pendingTcp.find({remote, uint32_t(pcb->remote_port) << 16 | pcb->local_port});
        if (it == self->pendingTcp.end()) {
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        StreamHandler handler = std::move(it->second);
        self->pendingTcp.erase(it);
        wakeTimers();
        auto core = std::make_shared<LinkStream::Core>();
        core->flow = Flow{remote, pcb->remote_port, self->options.address, pcb->local_port};
        core->connected = true;
        core->self = core;
        core->attach(pcb);
        self->handlers.spawn("gw-flow", [handler = std::move(handler), core] { handler(std::make_unique<LinkStream>(core)); });
        return ERR_OK;
    }

    bool udpFlowExists(const PacketSummary &s) const
    {
        const ip_addr_t remote = toLwip(s.src);
        for (udp_pcb *p = udp_pcbs; p; p = p->next)
            if (p->local_port == s.dstPort && p->remote_port == s.srcPort && ip_addr_cmp(&p->remote_ip, &remote)
                && (p->flags & UDP_FLAGS_CONNECTED))
                return true;
        return false;
    }

    std::shared_ptr<LinkPacketConn::Core> openUdp(const Address6 &remote, uint16_t remotePort, uint16_t localPort)
    {
        udp_pcb *pcb = udp_new_ip_type(IPADDR_TYPE_V6);
        if (!pcb)
            return nullptr;
        ip_set_option(pcb, SOF_REUSEADDR);
        udp_bind_netif(pcb, &nif);
        const ip_addr_t r = toLwip(remote);
        if (udp_bind(pcb, &own, localPort) != ERR_OK || udp_connect(pcb, &r, remotePort) != ERR_OK) {
            udp_remove(pcb);
            return nullptr;
        }
        auto core = std::make_shared<LinkPacketConn::Core>();
        core->pcb = pcb;
        core->flow = Flow{remote, remotePort, options.address, pcb->local_port};
        udp_recv(pcb, &LinkPacketConn::Core::onRecv, core.get());
        std::erase_if(udpFlows, [](const auto &w) { return w.expired(); });
        udpFlows.push_back(core);
        return core;
    }

    bool admitUdp(const PacketSummary &s)
    {
        PacketHandler handler = udpDecision ? udpDecision(flowOf(s)) : nullptr;
        if (!handler) {
            ++refused;
            return false;
        }
        auto core = openUdp(s.src, s.srcPort, s.dstPort);
        if (!core)
            return false;
        handlers.spawn("gw-flow", [handler = std::move(handler), core] { handler(std::make_unique<LinkPacketConn>(core)); });
        return true;
    }

    // Packets waiting for the end of this thread's send batch, to enter lwIP
    // under one taking of its lock.
    struct Waiting {
        Impl *stack;
        std::vector<uint8_t> packet;
        PacketSummary summary;
    };
    static std::vector<Waiting> &waiting()
    {
        static thread_local std::vector<Waiting> w;
        return w;
    }

    static void inputWaiting()
    {
        std::vector<Waiting> batch = std::move(waiting());
        waiting().clear();
        static thread_local std::vector<std::shared_ptr<LinkStream::Core>> acks;
        CoreLock lock;
        LinkStream::Core::batchAcks = &acks;
        for (auto &w : batch)
            // A stack closed meanwhile has left the registry.
            if (std::find(all().begin(), all().end(), w.stack) != all().end())
                w.stack->inputLocked(std::move(w.packet), w.summary);
        LinkStream::Core::batchAcks = nullptr;
        LinkStream::Core::acknowledgeBatch(acks);
    }

    // Each packet is parsed once, here; what lwIP's side needs of it travels
    // with it.
    void inputOwned(std::vector<uint8_t> &&packet)
    {
        const auto s = admissible(packet);
        if (!s)
            return;
        auto &w = waiting();
        if (w.empty() && !SendBatch::atEnd(&Impl::inputWaiting)) {
            CoreLock lock;
            inputLocked(std::move(packet), *s);
            return;
        }
        w.push_back({this, std::move(packet), *s});
    }

    // Only this interface's own address: never another backend's, never
    // one lwIP would forward.
    std::optional<PacketSummary> admissible(std::span<const uint8_t> packet)
    {
        auto s = parsePacket(packet);
        if (!s) {
            malformed.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        if (s->dst != options.address) {
            foreign.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        return s;
    }

    void input(std::span<const uint8_t> packet)
    {
        const auto s = admissible(packet);
        if (!s)
            return;
        CoreLock lock;
        inputLocked(packet, *s);
    }

    // A packet lwIP takes as it is: its buffer becomes the pbuf's payload,
    // freed when lwIP frees the pbuf.
    struct OwnedPbuf {
        pbuf_custom custom; // first: lwIP hands back its address
        std::vector<uint8_t> bytes;
        static void release(pbuf *p)
        {
            auto *self = reinterpret_cast<OwnedPbuf *>(p);
            packetpool::give(std::move(self->bytes));
            delete self;
        }
    };

    void inputLocked(std::vector<uint8_t> &&packet, const PacketSummary &summary)
    {
        auto *owned = new OwnedPbuf;
        owned->custom.custom_free_function = &OwnedPbuf::release;
        owned->bytes = std::move(packet);
        inputLocked(owned->bytes, summary, owned);
    }

    void inputLocked(std::span<const uint8_t> packet, const PacketSummary &summary, OwnedPbuf *owned = nullptr)
    {
        std::unique_ptr<OwnedPbuf> unused(owned); // let go of once lwIP has it
        const PacketSummary *s = &summary;
        if (closed)
            return;
        // ICMPv6 errors carry path MTU and unreachability to lwIP; echo is
        // answered by the engine, and neighbour discovery has no place here.
        const bool icmpError = s->proto == ProtoICMPv6 && s->icmpType >= 1 && s->icmpType <= 4;
        if (!icmpError && !isTracked(*s) && !(filter && filter->allows(*s))) {
            ++filtered;
            if (filter)
                filter->logDrop(*s);
            return;
        }
        if (s->proto == ProtoTCP && (s->tcpFlags & (TcpSyn | TcpAck)) == TcpSyn && !tcpConnectionExists(*s)
            && !admitTcp(*s))
            return;
        if (s->proto == ProtoUDP && !udpFlowExists(*s) && !admitUdp(*s))
            return;
        pbuf *p = nullptr;
        if (owned) {
            p = pbuf_alloced_custom(PBUF_RAW, u16_t(s->length), PBUF_REF, &owned->custom, owned->bytes.data(),
                                    u16_t(owned->bytes.size()));
            if (p)
                unused.release();
        } else {
            p = pbuf_alloc(PBUF_RAW, u16_t(s->length), PBUF_RAM);
            if (p)
                pbuf_take(p, packet.data(), u16_t(s->length));
        }
        if (!p)
            return;
        ++delivered;
        ip6_input(p, &nif);
    }

    // Ends every flow, then waits for their handlers, which return once
    // their streams fail.
    void close()
    {
        closeFlows();
        handlers.joinAll();
    }

    void closeFlows()
    {
        CoreLock lock;
        if (closed)
            return;
        closed = true;
        std::erase(all(), this);
        for (auto &[port, l] : listeners) {
            tcp_arg(l, nullptr);
            tcp_accept(l, nullptr);
            tcp_close(l);
        }
        listeners.clear();
        pendingTcp.clear();
        // Every connection of this interface ends; their owners see a reset.
        const u8_t idx = netif_get_index(&nif);
        for (bool again = true; again;) {
            again = false;
            for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next)
                if (p->netif_idx == idx) {
                    tcp_abort(p);
                    again = true;
                    break;
                }
        }
        for (auto &w : udpFlows)
            if (auto c = w.lock(); c && c->pcb) {
                udp_recv(c->pcb, nullptr, nullptr);
                udp_remove(c->pcb);
                c->pcb = nullptr;
                std::lock_guard l(c->m);
                c->closed = true;
                c->cv.notify_all();
            }
        udpFlows.clear();
        netif_remove(&nif);
    }
};

thread_local std::vector<Netstack::Impl::Staged> Netstack::Impl::stagedOutput;

Netstack::Netstack(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Netstack::Netstack(std::unique_ptr<KernelStack> kernel) : m_kernel(std::move(kernel)) {}
Netstack::~Netstack() { close(); }

Result<std::unique_ptr<Netstack>> Netstack::create(NetstackOptions options)
{
    if (options.kernel) {
        const char *forced = std::getenv("GOSSWAY_NETSTACK");
        NamespaceFailure why;
        if (forced && std::string_view(forced) == "lwip") {
            why.message = "GOSSWAY_NETSTACK=lwip asks for it.";
        } else if (auto k = KernelStack::start(options, why)) {
            if (options.logf) {
                const std::string &cc = k->congestionControl();
                options.logf("network stack: kernel TCP in a private network namespace, congestion control " + cc
                             + (cc == "bbr" ? "" : " (the system's default: BBR is not offered)"));
            }
            return std::unique_ptr<Netstack>(new Netstack(std::move(k)));
        }
        if (options.logf)
            options.logf("network stack: lwIP (user-space TCP). " + why.message);
    }
    startLwip();
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->own = toLwip(impl->options.address);
    CoreLock lock;
    kestrow_lwip_delay_ack = &LinkStream::Core::delayAck;
    kestrow_lwip_core_releasing = &Impl::handOnStaged;
    if (!netif_add_noaddr(&impl->nif, impl.get(), &Impl::initNetif, &ip6_input))
        return fail("netstack: cannot add the network interface");
    // No router solicitation, no address autoconfiguration, no duplicate
    // detection: the address is ours by construction.
    netif_set_ip6_autoconfig_enabled(&impl->nif, 0);
    impl->nif.rs_count = 0;
    netif_ip6_addr_set(&impl->nif, 0, ip_2_ip6(&impl->own));
    netif_ip6_addr_set_state(&impl->nif, 0, IP6_ADDR_PREFERRED);
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
    Impl::all().push_back(impl.get());
    return std::unique_ptr<Netstack>(new Netstack(std::move(impl)));
}

void Netstack::input(std::span<const uint8_t> packet)
{
    if (m_kernel)
        m_kernel->input(packet);
    else
        m_impl->input(packet);
}

void Netstack::input(std::vector<uint8_t> &&packet)
{
    if (m_kernel) {
        // The kernel stack copies what it keeps; the buffer serves the next packet.
        m_kernel->input(packet);
        packetpool::give(std::move(packet));
    } else
        m_impl->inputOwned(std::move(packet));
}

void Netstack::setFilter(std::shared_ptr<const PacketFilter> filter)
{
    if (m_kernel)
        return m_kernel->setFilter(std::move(filter));
    CoreLock lock;
    m_impl->filter = std::move(filter);
}

void Netstack::setTcpDecision(TcpDecision decision)
{
    if (m_kernel)
        return m_kernel->setTcpDecision(std::move(decision));
    CoreLock lock;
    m_impl->tcpDecision = std::move(decision);
}

void Netstack::setUdpDecision(UdpDecision decision)
{
    if (m_kernel)
        return m_kernel->setUdpDecision(std::move(decision));
    CoreLock lock;
    m_impl->udpDecision = std::move(decision);
}

const Address6 &Netstack::address() const { return m_kernel ? m_kernel->address() : m_impl->options.address; }

std::string_view Netstack::stackName() const { return m_kernel ? "kernel" : "lwIP"; }

Result<std::unique_ptr<LinkStream>> Netstack::dialTCP(const Context &ctx, const Address6 &address, uint16_t port)
{
    if (m_kernel)
        return m_kernel->dialTCP(ctx, address, port);
    auto core = std::make_shared<LinkStream::Core>();
    {
        CoreLock lock;
        if (m_impl->closed)
            return fail("netstack closed");
        tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
        if (!pcb)
            return fail("dial: out of memory");
        tcp_bind_netif(pcb, &m_impl->nif);
        if (tcp_bind(pcb, &m_impl->own, 0) != ERR_OK) {
            tcp_abort(pcb);
            return fail("dial: no free local port");
        }
        core->self = core;
        core->attach(pcb);
        const ip_addr_t remote = toLwip(address);
        core->flow = Flow{address, port, m_impl->options.address, pcb->local_port};
        if (tcp_connect(pcb, &remote, port, &LinkStream::Core::onConnected) != ERR_OK) {
            auto keep = core->detach(TcpState::Closed);
            tcp_abort(pcb);
            return fail("dial: connect failed");
        }
        wakeTimers();
    }
    auto stream = std::make_unique<LinkStream>(core);
    std::unique_lock l(core->m);
    while (!core->connected && !core->failed) {
        if (ctx.done()) {
            l.unlock();
            stream->close();
            return fail(ctx.err().message);
        }
        core->cv.wait_for(l, std::chrono::milliseconds(50));
    }
    if (core->failed) {
        const std::string why = core->failure == "connection reset by peer" ? "connection refused" : core->failure;
        return fail(why);
    }
    return stream;
}

Result<std::unique_ptr<LinkPacketConn>> Netstack::dialUDP(const Address6 &address, uint16_t port)
{
    if (m_kernel)
        return fail("dial udp: the kernel stack carries no UDP flows");
    CoreLock lock;
    if (m_impl->closed)
        return fail("netstack closed");
    auto core = m_impl->openUdp(address, port, 0);
    if (!core)
        return fail("dial udp: cannot open the flow");
    return std::make_unique<LinkPacketConn>(core);
}

NetstackStats Netstack::stats() const
{
    if (m_kernel)
        return m_kernel->stats();
    NetstackStats d;
    d.malformed = m_impl->malformed.load();
    d.foreignDestination = m_impl->foreign.load();
    CoreLock lock;
    d.filtered = m_impl->filtered;
    d.refused = m_impl->refused;
    d.delivered = m_impl->delivered;
    return d;
}

size_t Netstack::unfinishedStreamsTo(const Address6 &remote) const
{
    if (m_kernel)
        return m_kernel->unfinishedStreamsTo(remote);
    CoreLock lock;
    if (m_impl->closed)
        return 0;
    const ip_addr_t r = toLwip(remote);
    const u8_t idx = netif_get_index(&m_impl->nif);
    size_t n = 0;
    for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next)
        n += p->netif_idx == idx && p->state != FIN_WAIT_2 && p->state != CLOSED && ip_addr_cmp(&p->remote_ip, &r);
    return n;
}

void Netstack::close()
{
    if (m_kernel)
        m_kernel->close();
    else
        m_impl->close();
}

} // namespace gossway
