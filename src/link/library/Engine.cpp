#include "link/library/Engine.h"

#include "link/library/Disco.h"
#include "link/library/NetCheck.h"
#include "link/library/RelayClient.h"
#include "link/library/RelayProtocol.h"
#include "link/library/SendBatch.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace gossway {

namespace {

using Clock = std::chrono::steady_clock;

disco::Endpoint endpointOf(const sockaddr_storage &sa)
{
    disco::Endpoint e;
    if (sa.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&sa);
        const auto *b = reinterpret_cast<const uint8_t *>(&a->sin_addr);
        e.ip.assign(b, b + 4);
        e.port = ntohs(a->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&sa);
        const auto *b = reinterpret_cast<const uint8_t *>(&a->sin6_addr);
        static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, mapped, 12) == 0)
            e.ip.assign(b + 12, b + 16);
        else
            e.ip.assign(b, b + 16);
        e.port = ntohs(a->sin6_port);
    }
    return e;
}

std::string ipText(const std::vector<uint8_t> &ip)
{
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}

bool isLinkLocal6(const uint8_t *b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }

} // namespace

struct Engine::Impl : std::enable_shared_from_this<Impl> {
    EngineSettings settings;
    DiscoPublic discoPub;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::steady_timer tickTimer{io};
    std::thread thread;

    mutable std::mutex mutex; // guards everything below
    bool closed = false;
    NodePrivate transportKey;
    std::optional<DERPMap> relayMap;
    int64_t homeRegion = 0;
    NetworkMap netmap;
    // Each peer's home region from the network map, for every relayed packet.
    std::map<KeyBytes, int64_t> peerRegions;
    PeerConfigHook peerConfig;
    // Shared rather than copied on every packet: a copy of a hook that
    // holds a weak pointer is a heap allocation.
    std::shared_ptr<const PeerByIPHook> peerByIP;
    PeerForIPHook peerForIP;
    StatusCallback statusCallback;
    std::shared_ptr<const std::function<void(std::vector<uint8_t>)>> sink;
    std::atomic<std::shared_ptr<wg::Device>> device; // read without the lock on the packet paths

    // What sending a packet needs: the peer look-up and the device.
    std::pair<std::shared_ptr<const PeerByIPHook>, std::shared_ptr<wg::Device>> sendingPath() const
    {
        std::lock_guard lock(mutex);
        return {peerByIP, device.load()};
    }
    NodePrivate deviceKey;
    std::map<int64_t, std::shared_ptr<RelayClient>> relays;
    std::vector<IpPrefix> addresses; // this end's, from the configuration

    // Pings in flight by echo identifier (io thread and callers; under mutex).
    struct PendingPing {
        std::chrono::steady_clock::time_point sent;
        NodePublic peer;
        std::function<void(EnginePingResult)> done;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::map<uint16_t, PendingPing> pings;
    uint16_t nextPingId = 1;

    // ---- discovery and direct paths ----
    int udpFd = -1;
    bool udpV6 = false;
    uint16_t udpPort = 0;
    std::unique_ptr<asio::ip::udp::socket> udpWatch; // wakes the io thread for reads
    asio::steady_timer endpointTimer{io};

    // One peer's direct-path state. Under mutex.
    struct Path {
        NodePublic key;
        DiscoPublic disco;
        std::shared_ptr<const disco::SharedKey> shared;
        std::vector<disco::Endpoint> candidates; // where the peer may be reached
        std::optional<disco::Endpoint> best;     // the direct path in use
        double bestLatency = 0;
        double relayLatency = 0;                 // of the last pong through the relay
        Clock::time_point trustedUntil{};
        Clock::time_point lastHeartbeat{};
        Clock::time_point lastProbe{};
    };
    std::map<KeyBytes, Path> paths;
    // The direct path of each peer as the send path reads it: replaced whole
    // when a path changes, so sending takes no lock.
    using PathTable = std::map<KeyBytes, sockaddr_storage>;
    std::atomic<std::shared_ptr<const PathTable>> pathTable{std::make_shared<const PathTable>()};

    // A caller waiting for the first pong of one discovery ping.
    struct PingWaiter {
        std::function<void(EnginePingResult)> done;
        std::atomic<bool> fired{false};
        std::shared_ptr<asio::steady_timer> timer;
        std::chrono::steady_clock::time_point sent;
    };
    struct SentPing {
        NodePublic peer;
        std::optional<disco::Endpoint> to; // none: through the relay
        Clock::time_point sent;
        std::shared_ptr<PingWaiter> waiter;
    };
    std::map<disco::TxID, SentPing> sentPings;
    std::vector<EngineEndpoint> localEndpoints;
    std::vector<EngineEndpoint> interfaceEndpoints;
    std::map<relay::stun::TxID, Clock::time_point> stunPending;
    std::optional<EngineEndpoint> stunEndpoint;

    void log(const std::string &line) const
    {
        if (settings.logf)
            settings.logf(line);
    }

    // The relay client of a region, dialled on first use. Under mutex.
    std::shared_ptr<RelayClient> relayLocked(int64_t region)
    {
        if (closed || !relayMap || transportKey.isZero())
            return nullptr;
        if (auto it = relays.find(region); it != relays.end())
            return it->second;
        auto r = relayMap->Regions.find(region);
        if (r == relayMap->Regions.end())
            return nullptr;
        const DERPNode *node = nullptr;
        for (const auto &n : r->second.Nodes)
            if (!n.STUNOnly) {
                node = &n;
                break;
            }
        if (!node)
            return nullptr;
        RelayClientOptions o;
        o.key = transportKey;
        o.node = *node;
        o.userAgent = settings.relayAppName;
        o.minBackoff = settings.relayMinBackoff;
        o.maxBackoff = settings.relayMaxBackoff;
        o.logf = settings.logf;
        std::weak_ptr<Impl> weak = weak_from_this();
        o.onPacket = [weak, region](const NodePublic &from, std::span<const uint8_t> p) {
            if (auto self = weak.lock())
                self->relayReceived(region, from, p);
        };
        o.onConnection = [weak](bool) {
            if (auto self = weak.lock())
                self->reportStatus();
        };
        auto client = std::make_shared<RelayClient>(io, std::move(o));
        client->start();
        relays[region] = client;
        return client;
    }

    void relayReceived(int64_t region, const NodePublic &from, std::span<const uint8_t> packet)
    {
        if (settings.onRelayRecv && settings.onRelayRecv(region, from, packet))
            return;
        if (disco::looksLikeDisco(packet)) {
            handleDisco(packet, std::nullopt, from);
            return;
        }
        std::shared_ptr<wg::Device> dev = device.load();
        if (dev && wg::messageType(packet))
            dev->receive(packet);
    }

    // The path of an outer WireGuard message: the peer's direct path when
    // discovery found one, else its home relay.
    void transmit(const NodePublic &peer, std::vector<uint8_t> bytes)
    {
        const std::shared_ptr<const PathTable> table = pathTable.load();
        if (auto it = table->find(peer.bytes); it != table->end() && udpFd >= 0) {
            SendBatch::send(udpFd, it->second, std::move(bytes));
            return;
        }
        sendRelayTo(peer, bytes);
    }

    void deliver(const NodePublic &peer, std::vector<uint8_t> packet)
    {
        if (answerEcho(peer, packet))
            return;
        std::shared_ptr<const std::function<void(std::vector<uint8_t>)>> s;
        {
            std::lock_guard lock(mutex);
            s = sink;
        }
        if (s && *s)
            (*s)(std::move(packet));
    }

    // ICMPv6 echo to one of our addresses is answered here; a reply to one
    // of our pings completes it. True when the packet was an echo of ours.
    bool answerEcho(const NodePublic &peer, const std::vector<uint8_t> &p)
    {
        if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 58)
            return false;
        const uint8_t type = p[40];
        if (type == 128) {
            std::vector<IpPrefix> mine;
            {
                std::lock_guard lock(mutex);
                mine = addresses;
            }
            bool toUs = false;
            for (const auto &a : mine)
                toUs = toUs || (a.bits == 128 && !a.v4 && std::memcmp(a.addr.data(), &p[24], 16) == 0);
            if (!toUs)
                return false;
            std::vector<uint8_t> reply = p;
            std::memcpy(&reply[8], &p[24], 16);
            std::memcpy(&reply[24], &p[8], 16);
            reply[40] = 129;
            setIcmpv6Checksum(reply);
            std::shared_ptr<wg::Device> dev;
            {
                std::lock_guard lock(mutex);
                dev = device.load();
            }
            if (dev)
                dev->send(peer, reply);
            return true;
        }
        if (type == 129) {
            const uint16_t id = static_cast<uint16_t>(p[44] << 8 | p[45]);
            std::optional<PendingPing> done;
            int64_t region = 0;
            std::string code;
            {
                std::lock_guard lock(mutex);
                auto it = pings.find(id);
                if (it == pings.end() || !(it->second.peer == peer))
                    return false;
                done = std::move(it->second);
                pings.erase(it);
                region = homeRegion;
                for (const auto &n : netmap.peers)
                    if (n.key == peer && n.homeRegion != 0)
                        region = n.homeRegion;
                if (relayMap)
                    if (auto r = relayMap->Regions.find(region); r != relayMap->Regions.end())
                        code = r->second.RegionCode;
            }
            done->timer->cancel();
            EnginePingResult result;
            result.latencySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - done->sent).count();
            result.relayRegion = region;
            result.relayCode = code;
            done->done(std::move(result));
            return true;
        }
        return false;
    }

    static void setIcmpv6Checksum(std::vector<uint8_t> &p)
    {
        // Over the pseudo-header (addresses, length, next header) and the message.
        const size_t len = p.size() - 40;
        p[42] = p[43] = 0;
        uint32_t sum = 0;
        auto add16 = [&sum](const uint8_t *b, size_t n) {
            for (size_t i = 0; i + 1 < n; i += 2)
                sum += uint32_t(b[i] << 8 | b[i + 1]);
            if (n % 2)
                sum += uint32_t(b[n - 1] << 8);
        };
        add16(&p[8], 32);
        sum += uint32_t(len >> 16) + uint32_t(len & 0xFFFF);
        sum += 58;
        add16(&p[40], len);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t c = static_cast<uint16_t>(~sum);
        p[42] = static_cast<uint8_t>(c >> 8);
        p[43] = static_cast<uint8_t>(c);
    }

    // ---- discovery and direct paths ----

    NodePublic ourNodeKey;      // under mutex
    // Receive buffers; with receive offload one read may hold many datagrams.
    static constexpr unsigned ReadBatch = 16;
    std::vector<std::array<uint8_t, 65536>> udpBuffers = std::vector<std::array<uint8_t, 65536>>(ReadBatch);

    bool sockaddrFor(const disco::Endpoint &e, sockaddr_storage &sa, socklen_t &len) const
    {
        std::memset(&sa, 0, sizeof sa);
        if (udpV6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(e.port);
            auto *b = reinterpret_cast<uint8_t *>(&a->sin6_addr);
            if (e.ip.size() == 4) {
                b[10] = b[11] = 0xFF;
                std::memcpy(b + 12, e.ip.data(), 4);
            } else if (e.ip.size() == 16) {
                std::memcpy(b, e.ip.data(), 16);
            } else {
                return false;
            }
            len = sizeof(sockaddr_in6);
            return true;
        }
        if (e.ip.size() != 4)
            return false;
        auto *a = reinterpret_cast<sockaddr_in *>(&sa);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.ip.data(), 4);
        len = sizeof(sockaddr_in);
        return true;
    }

    void sendUdp(const disco::Endpoint &to, std::span<const uint8_t> bytes) const
    {
        sockaddr_storage sa;
        socklen_t len = 0;
        if (udpFd >= 0 && sockaddrFor(to, sa, len))
            (void)::sendto(udpFd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), len);
    }

    void armUdpRead()
    {
        if (!udpWatch)
            return;
        udpWatch->async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const asio::error_code &ec) {
            auto self = weak.lock();
            if (!self || ec)
                return;
            self->readUdp();
            self->armUdpRead();
        });
    }

    // Reads what the socket holds, many datagrams per system call; what the
    // packets make us send (acknowledgements, pongs) leaves in one batch.
    void readUdp()
    {
        constexpr unsigned Batch = ReadBatch;
        mmsghdr msgs[Batch];
        iovec iov[Batch];
        sockaddr_storage from[Batch];
        alignas(cmsghdr) char control[Batch][CMSG_SPACE(sizeof(int))];
        for (int rounds = 0; rounds < 16; ++rounds) {
            for (unsigned i = 0; i < Batch; ++i) {
                iov[i] = {udpBuffers[i].data(), udpBuffers[i].size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            const int n = ::recvmmsg(udpFd, msgs, Batch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return;
            SendBatch batch;
            std::shared_ptr<wg::Device> dev = device.load();
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
                    continue;
                // A coalesced read holds datagrams of one size, the last maybe shorter.
                size_t segment = msgs[i].msg_len;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        if (size > 0)
                            segment = size_t(size);
                    }
                const std::span<const uint8_t> all(udpBuffers[i].data(), msgs[i].msg_len);
                for (size_t off = 0; off < all.size(); off += segment)
                    handleUdp(all.subspan(off, std::min(segment, all.size() - off)), from[i], dev.get());
            }
            if (unsigned(n) < Batch)
                return;
        }
    }

    void handleUdp(std::span<const uint8_t> bytes, const sockaddr_storage &from, wg::Device *dev)
    {
        if (disco::looksLikeDisco(bytes)) {
            handleDisco(bytes, endpointOf(from), std::nullopt);
            return;
        }
        if (bytes.size() >= 20 && bytes[0] == 0x01 && bytes[1] == 0x01) {
            handleStun(bytes);
            return;
        }
        if (dev && wg::messageType(bytes))
            dev->receive(bytes);
    }

    static bool trusted(const Path &p, Clock::time_point now) { return p.best && now < p.trustedUntil; }

    // Adds an endpoint to a peer's candidates; true when it is new.
    static bool addCandidate(Path &p, const disco::Endpoint &e)
    {
        if (e.port == 0 || (e.ip.size() != 4 && e.ip.size() != 16))
            return false;
        if (std::find(p.candidates.begin(), p.candidates.end(), e) != p.candidates.end())
            return false;
        // A peer that keeps announcing new endpoints is held to the newest few.
        constexpr size_t MaxCandidates = 16;
        if (p.candidates.size() >= MaxCandidates)
            p.candidates.erase(p.candidates.begin());
        p.candidates.push_back(e);
        return true;
    }

    // A sealed ping to one endpoint of a peer, remembered for its pong. Under mutex.
    std::vector<uint8_t> pingLocked(const Path &p, std::optional<disco::Endpoint> to, Clock::time_point now,
                                    std::shared_ptr<PingWaiter> waiter = nullptr)
    {
        disco::TxID tx = disco::newTxID();
        sentPings[tx] = SentPing{p.key, std::move(to), now, std::move(waiter)};
        return disco::seal(discoPub, *p.shared, disco::Ping{tx, ourNodeKey});
    }

    // The send path's table of direct paths, rebuilt from `paths`. Under mutex.
    void publishPathsLocked()
    {
        auto table = std::make_shared<PathTable>();
        for (const auto &[key, p] : paths) {
            if (!p.best)
                continue;
            sockaddr_storage sa;
            socklen_t len = 0;
            if (sockaddrFor(*p.best, sa, len))
                (*table)[key] = sa;
        }
        pathTable.store(std::move(table));
    }

    int64_t regionOfLocked(const NodePublic &peer) const
    {
        const auto it = peerRegions.find(peer.bytes);
        return it != peerRegions.end() ? it->second : homeRegion;
    }

    void sendRelayTo(const NodePublic &peer, std::span<const uint8_t> bytes)
    {
        std::shared_ptr<RelayClient> client;
        {
            std::lock_guard lock(mutex);
            client = relayLocked(regionOfLocked(peer));
        }
        if (client)
            (void)client->send(peer, bytes);
    }

    static void fire(const std::shared_ptr<PingWaiter> &w, EnginePingResult r)
    {
        if (w && !w->fired.exchange(true)) {
            if (w->timer)
                w->timer->cancel();
            w->done(std::move(r));
        }
    }

    // A discovery message from a peer, over UDP (`udpFrom`) or through a relay
    // (`relayFrom`, the sender the relay vouches for).
    void handleDisco(std::span<const uint8_t> bytes, std::optional<disco::Endpoint> udpFrom,
                     std::optional<NodePublic> relayFrom)
    {
        const DiscoPublic sender = disco::senderOf(bytes);
        std::shared_ptr<const disco::SharedKey> key;
        NodePublic peer;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            for (const auto &[k, p] : paths)
                if (p.disco == sender && p.shared && (!relayFrom || *relayFrom == p.key)) {
                    key = p.shared;
                    peer = p.key;
                }
        }
        if (!key)
            return; // no peer of ours has that disco key
        const auto msg = disco::open(*key, bytes);
        if (!msg)
            return;

        std::vector<std::pair<disco::Endpoint, std::vector<uint8_t>>> udpOut;
        std::vector<std::vector<uint8_t>> relayOut;
        std::shared_ptr<PingWaiter> waiter;
        EnginePingResult result;
        bool changed = false;
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            auto it = paths.find(peer.bytes);
            if (it == paths.end() || closed)
                return;
            Path &path = it->second;
            if (const auto *ping = std::get_if<disco::Ping>(&*msg)) {
                if (!(ping->nodeKey == peer))
                    return;
                disco::Pong pong{ping->tx, udpFrom.value_or(disco::Endpoint{std::vector<uint8_t>(16, 0), 0})};
                auto sealed = disco::seal(discoPub, *path.shared, pong);
                if (udpFrom) {
                    udpOut.emplace_back(*udpFrom, std::move(sealed));
                    // The peer reached us from there, so the way back may work too.
                    if (addCandidate(path, *udpFrom) && !trusted(path, now))
                        udpOut.emplace_back(*udpFrom, pingLocked(path, *udpFrom, now));
                } else {
                    relayOut.push_back(std::move(sealed));
                }
            } else if (const auto *pong = std::get_if<disco::Pong>(&*msg)) {
                auto sp = sentPings.find(pong->tx);
                if (sp == sentPings.end() || !(sp->second.peer == peer))
                    return;
                // A direct pong must come from where the ping went.
                if (sp->second.to.has_value() != udpFrom.has_value() || (udpFrom && !(*udpFrom == *sp->second.to)))
                    return;
                const double latency = std::chrono::duration<double>(now - sp->second.sent).count();
                if (const auto &to = sp->second.to) {
                    // The first pong decides; a later one only renews the path in use.
                    if (!trusted(path, now) || *path.best == *to) {
                        if (!path.best || !(*path.best == *to)) {
                            changed = true;
                            log("direct path to " + peer.text().substr(8, 8) + ": " + to->text() + " ("
                                + std::to_string(int(latency * 1e6)) + " us)");
                        }
                        path.best = *to;
                        path.bestLatency = latency;
                        path.trustedUntil = now + settings.pathTrust;
                    }
                    result.endpoint = to->text();
                } else {
                    path.relayLatency = latency;
                    result.relayRegion = regionOfLocked(peer);
                    if (relayMap)
                        if (auto r = relayMap->Regions.find(result.relayRegion); r != relayMap->Regions.end())
                            result.relayCode = r->second.RegionCode;
                }
                result.latencySeconds = latency;
                waiter = sp->second.waiter;
                sentPings.erase(sp);
            } else if (const auto *cmm = std::get_if<disco::CallMeMaybe>(&*msg)) {
                for (const auto &e : cmm->endpoints)
                    addCandidate(path, e);
                if (!trusted(path, now)) {
                    for (const auto &c : path.candidates)
                        udpOut.emplace_back(c, pingLocked(path, c, now));
                    path.lastProbe = now;
                }
            }
            if (changed)
                publishPathsLocked();
        }
        for (const auto &[to, b] : udpOut)
            sendUdp(to, b);
        for (const auto &b : relayOut)
            sendRelayTo(peer, b);
        fire(waiter, std::move(result));
        if (changed)
            reportStatus();
    }

    // Heartbeats on direct paths, fallback when one stops answering, and
    // probes of known endpoints while relayed. On the io thread.
    void discoTick()
    {
        std::vector<std::pair<disco::Endpoint, std::vector<uint8_t>>> udpOut;
        bool changed = false;
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            for (auto &[key, path] : paths) {
                if (!path.shared)
                    continue;
                if (path.best && now >= path.trustedUntil) {
                    log("direct path to " + path.key.text().substr(8, 8) + " stopped answering; using the relay");
                    path.best.reset();
                    path.lastProbe = now;
                    changed = true;
                }
                if (path.best && now - path.lastHeartbeat >= settings.pathHeartbeat) {
                    udpOut.emplace_back(*path.best, pingLocked(path, *path.best, now));
                    path.lastHeartbeat = now;
                } else if (!path.best && !path.candidates.empty() && now - path.lastProbe >= settings.probeInterval) {
                    for (const auto &c : path.candidates)
                        udpOut.emplace_back(c, pingLocked(path, c, now));
                    path.lastProbe = now;
                }
            }
            // Pings nobody waits for are forgotten after a while.
            for (auto it = sentPings.begin(); it != sentPings.end();)
                if (!it->second.waiter && now - it->second.sent > std::chrono::seconds(30))
                    it = sentPings.erase(it);
                else
                    ++it;
            if (changed)
                publishPathsLocked();
        }
        for (const auto &[to, b] : udpOut)
            sendUdp(to, b);
        if (changed)
            reportStatus();
    }

    // This end's endpoints: its interfaces' addresses with the UDP port, and
    // what STUN at the home region reports.
    void refreshEndpoints()
    {
        std::vector<EngineEndpoint> found;
        ifaddrs *list = nullptr;
        if (udpFd >= 0 && getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                    continue;
                const bool loop = (i->ifa_flags & IFF_LOOPBACK) != 0;
                if (loop && !settings.loopbackEndpointsForTests)
                    continue;
                if (i->ifa_addr->sa_family == AF_INET) {
                    const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
                    const auto *b = reinterpret_cast<const uint8_t *>(&a->sin_addr);
                    if (b[0] == 127 && !settings.loopbackEndpointsForTests)
                        continue;
                    found.push_back({ipText({b, b + 4}), udpPort});
                } else if (i->ifa_addr->sa_family == AF_INET6 && udpV6) {
                    const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
                    const auto *b = reinterpret_cast<const uint8_t *>(&a->sin6_addr);
                    // Link-local addresses need a zone the peer cannot know.
                    if (isLinkLocal6(b))
                        continue;
                    found.push_back({ipText({b, b + 16}), udpPort});
                }
            }
            freeifaddrs(list);
        }
        std::vector<std::pair<disco::Endpoint, relay::stun::TxID>> stunTargets;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            interfaceEndpoints = std::move(found);
            if (relayMap)
                if (auto r = relayMap->Regions.find(homeRegion); r != relayMap->Regions.end())
                    for (const auto &n : r->second.Nodes) {
                        if (n.STUNPort < 0 || n.STUNPort > 65535)
                            continue;
                        for (const std::string *h : {&n.IPv4, &n.IPv6}) {
                            disco::Endpoint e;
                            e.port = n.STUNPort > 0 ? uint16_t(n.STUNPort) : uint16_t(3478);
                            uint8_t b[16];
                            if (inet_pton(AF_INET, h->c_str(), b) == 1)
                                e.ip.assign(b, b + 4);
                            else if (inet_pton(AF_INET6, h->c_str(), b) == 1)
                                e.ip.assign(b, b + 16);
                            else
                                continue;
                            relay::stun::TxID tx;
                            const auto t = disco::newTxID();
                            std::copy(t.begin(), t.end(), tx.begin());
                            stunPending[tx] = Clock::now();
                            stunTargets.emplace_back(std::move(e), tx);
                        }
                    }
            for (auto it = stunPending.begin(); it != stunPending.end();)
                if (Clock::now() - it->second > std::chrono::seconds(60))
                    it = stunPending.erase(it);
                else
                    ++it;
        }
        for (const auto &[to, tx] : stunTargets)
            sendUdp(to, relay::stun::bindingRequest(tx));
        updateLocalEndpoints();
        endpointTimer.expires_after(settings.endpointRefresh);
        endpointTimer.async_wait([weak = weak_from_this()](const asio::error_code &ec) {
            if (auto self = weak.lock(); self && !ec)
                self->refreshEndpoints();
        });
    }

    void handleStun(std::span<const uint8_t> bytes)
    {
        const auto m = relay::stun::parseBindingResponse(bytes);
        if (!m)
            return;
        {
            std::lock_guard lock(mutex);
            if (stunPending.erase(m->tx) == 0)
                return;
            if (m->ip.size() == 4 && m->ip[0] == 127 && !settings.loopbackEndpointsForTests)
                return;
            stunEndpoint = EngineEndpoint{ipText(m->ip), m->port};
        }
        updateLocalEndpoints();
    }

    void updateLocalEndpoints()
    {
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            std::vector<EngineEndpoint> all = interfaceEndpoints;
            if (stunEndpoint)
                all.push_back(*stunEndpoint);
            std::sort(all.begin(), all.end());
            all.erase(std::unique(all.begin(), all.end()), all.end());
            if (all != localEndpoints) {
                localEndpoints = std::move(all);
                changed = true;
            }
        }
        if (changed)
            reportStatus();
    }

    EngineStatus statusNow() const
    {
        EngineStatus st;
        std::shared_ptr<wg::Device> dev;
        std::shared_ptr<RelayClient> home;
        std::vector<std::pair<NodePublic, int64_t>> regions;
        std::map<KeyBytes, std::pair<std::string, double>> direct;
        {
            std::lock_guard lock(mutex);
            dev = device.load();
            st.homeRegion = homeRegion;
            if (auto it = relays.find(homeRegion); it != relays.end())
                home = it->second;
            for (const auto &p : netmap.peers)
                regions.emplace_back(p.key, p.homeRegion != 0 ? p.homeRegion : homeRegion);
            st.localEndpoints = localEndpoints;
            for (const auto &[k, p] : paths)
                direct[k] = {p.best ? p.best->text() : std::string(), p.best ? p.bestLatency : p.relayLatency};
        }
        st.relayConnected = home && home->connected();
        // Every peer of the network map, in map order, then any other the
        // data plane knows; counters where the data plane has them.
        std::map<KeyBytes, wg::PeerStatus> counters;
        if (dev)
            for (const auto &p : dev->status())
                counters[p.key.bytes] = p;
        auto entry = [&](const NodePublic &key, int64_t region) {
            EnginePeerStatus e;
            e.key = key;
            e.relayRegion = region;
            if (auto c = counters.find(key.bytes); c != counters.end()) {
                e.hasSession = c->second.hasSession;
                e.handshakes = c->second.handshakes;
                e.txBytes = c->second.txBytes;
                e.rxBytes = c->second.rxBytes;
                counters.erase(c);
            }
            if (auto d = direct.find(key.bytes); d != direct.end()) {
                e.endpoint = d->second.first;
                e.latencySeconds = d->second.second;
            }
            st.peers.push_back(std::move(e));
        };
        for (const auto &[key, region] : regions)
            entry(key, region);
        while (!counters.empty())
            entry(counters.begin()->second.key, st.homeRegion);
        return st;
    }

    void reportStatus()
    {
        StatusCallback cb;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            cb = statusCallback;
        }
        if (!cb)
            return;
        const EngineStatus st = statusNow();
        cb(&st, nullptr);
    }

    void scheduleTick()
    {
        tickTimer.expires_after(settings.tickInterval);
        tickTimer.async_wait([weak = weak_from_this()](const asio::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self)
                return;
            self->tick();
            self->scheduleTick();
        });
    }

    void tick()
    {
        std::shared_ptr<wg::Device> dev;
        {
            std::lock_guard lock(mutex);
            dev = device.load();
        }
        if (dev)
            dev->tick();
        discoTick();
    }
};

Engine::Engine(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<Engine>> Engine::create(EngineSettings settings)
{
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->discoPub = DiscoPublic{publicOf(NodePrivate{impl->settings.discoPrivate}).bytes};
    if (!impl->settings.clock)
        impl->settings.clock = [] { return std::chrono::steady_clock::now(); };

    // One UDP socket carries discovery and direct WireGuard traffic: IPv6
    // with IPv4 mapped in where the system allows it, else IPv4 only.
    auto sock = std::make_unique<asio::ip::udp::socket>(impl->io);
    asio::error_code ec;
    sock->open(asio::ip::udp::v6(), ec);
    if (!ec)
        sock->set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        sock->bind({asio::ip::address_v6::any(), impl->settings.udpPort}, ec);
    impl->udpV6 = !ec;
    if (ec) {
        sock = std::make_unique<asio::ip::udp::socket>(impl->io);
        ec.clear();
        sock->open(asio::ip::udp::v4(), ec);
        if (!ec)
            sock->bind({asio::ip::address_v4::any(), impl->settings.udpPort}, ec);
    }
    if (ec)
        return fail("engine: cannot open its UDP socket: " + ec.message());
    // asio opens sockets without close-on-exec: a program this process
    // starts must not inherit the link's socket.
    ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);
    sock->non_blocking(true, ec);
    // Room for bursts: a full TCP window arrives between two reads. The
    // system caps the size (net.core.rmem_max, 208 KiB on a stock Linux, a
    // burst's worth on a fast path) unless the process may force it, as a
    // service with CAP_NET_ADMIN may.
    const int bufferSize = 4 << 20;
    for (const auto &[force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(sock->native_handle(), SOL_SOCKET, force, &bufferSize, sizeof bufferSize) != 0)
            (void)::setsockopt(sock->native_handle(), SOL_SOCKET, plain, &bufferSize, sizeof bufferSize);
    // Said once, for whoever wonders why a fast path loses packets: a burst
    // larger than the buffer arrives before the engine can read it.
    int receiveBuffer = 0;
    socklen_t receiveBufferSize = sizeof receiveBuffer;
    if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &receiveBufferSize) == 0
        && receiveBuffer < bufferSize)
        impl->log("engine: UDP receive buffer " + std::to_string(receiveBuffer / 1024) + " KiB, under the "
                  + std::to_string(bufferSize / 1024)
                  + " KiB asked for (net.core.rmem_max caps it); a fast path may lose packets in bursts");
    // Receive offload: runs of datagrams arrive as one read where the
    // kernel offers it.
    const int on = 1;
    (void)setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    impl->udpPort = sock->local_endpoint(ec).port();
    impl->udpFd = sock->native_handle();
    impl->udpWatch = std::move(sock);
    impl->log("engine: direct UDP port " + std::to_string(impl->udpPort));
    impl->armUdpRead();
    asio::post(impl->io, [weak = std::weak_ptr<Impl>(impl)] {
        if (auto self = weak.lock())
            self->refreshEndpoints();
    });
    impl->scheduleTick();
    Impl *raw = impl.get();
    impl->thread = std::thread([raw] {
        // Named, so that a profile or top tells the link's threads apart.
        pthread_setname_np(pthread_self(), "gw-engine");
        raw->io.run();
    });
    return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() { close(); }

DiscoPublic Engine::discoPublic() const { return m_impl->discoPub; }

void Engine::setPrivateKey(const NodePrivate &key)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->transportKey.bytes == key.bytes)
            return;
        m_impl->transportKey = key;
        old.swap(m_impl->relays);
        (void)m_impl->relayLocked(m_impl->homeRegion);
    }
    for (auto &[region, client] : old)
        client->close();
}

void Engine::setRelayMap(DERPMap map)
{
    std::map<int64_t, std::shared_ptr<RelayClient>> old;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->homeRegion = map.Regions.empty() ? 0 : map.Regions.begin()->first;
        // Relays that left the map, or whose nodes changed, are dialled anew.
        for (auto it = m_impl->relays.begin(); it != m_impl->relays.end();) {
            const auto was = m_impl->relayMap ? m_impl->relayMap->Regions.find(it->first) : decltype(map.Regions.end()){};
            const auto now = map.Regions.find(it->first);
            const bool same = m_impl->relayMap && was != m_impl->relayMap->Regions.end() && now != map.Regions.end()
                              && was->second.Nodes == now->second.Nodes;
            if (same) {
                ++it;
            } else {
                old.emplace(it->first, std::move(it->second));
                it = m_impl->relays.erase(it);
            }
        }
        m_impl->relayMap = std::move(map);
        (void)m_impl->relayLocked(m_impl->homeRegion);
    }
    for (auto &[region, client] : old)
        client->close();
    // STUN at the new home region.
    asio::post(m_impl->io, [weak = std::weak_ptr<Impl>(m_impl)] {
        if (auto self = weak.lock())
            self->refreshEndpoints();
    });
}

void Engine::setNetworkMap(NetworkMap map)
{
    std::lock_guard lock(m_impl->mutex);
    // Each peer keeps its path state while its disco key stays the same.
    std::map<KeyBytes, Impl::Path> paths;
    for (const auto &peer : map.peers) {
        if (auto it = m_impl->paths.find(peer.key.bytes); it != m_impl->paths.end() && it->second.disco == peer.disco) {
            paths.emplace(peer.key.bytes, std::move(it->second));
            continue;
        }
        Impl::Path p;
        p.key = peer.key;
        p.disco = peer.disco;
        auto shared = std::make_shared<disco::SharedKey>();
        if (!peer.disco.isZero() && disco::sharedKey(m_impl->settings.discoPrivate, peer.disco, *shared))
            p.shared = std::move(shared);
        paths.emplace(peer.key.bytes, std::move(p));
    }
    m_impl->paths = std::move(paths);
    m_impl->publishPathsLocked();
    m_impl->peerRegions.clear();
    for (const auto &n : map.peers)
        if (n.homeRegion != 0)
            m_impl->peerRegions[n.key.bytes] = n.homeRegion;
    m_impl->netmap = std::move(map);
}

void Engine::removePeer(const NodePublic &key)
{
    if (std::shared_ptr<wg::Device> dev = m_impl->device.load())
        dev->removePeer(key);
}

void Engine::setPeerConfigHook(PeerConfigHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerConfig = std::move(hook);
}

void Engine::setPeerByIPHook(PeerByIPHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerByIP = hook ? std::make_shared<const PeerByIPHook>(std::move(hook)) : nullptr;
}

void Engine::setPeerForIPHook(PeerForIPHook hook)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->peerForIP = std::move(hook);
}

void Engine::setStatusCallback(StatusCallback callback)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->statusCallback = std::move(callback);
}

Result<void> Engine::reconfigure(const EngineConfig &config)
{
    if (config.privateKey.isZero())
        return fail("engine: no private key");
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return fail("engine: closed");
        m_impl->addresses = config.addresses;
        if (m_impl->device.load() && m_impl->deviceKey.bytes == config.privateKey.bytes)
            return {};
        std::weak_ptr<Impl> weak = m_impl;
        wg::Device::Hooks hooks;
        hooks.peerConfig = [weak](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            PeerConfigHook h;
            {
                std::lock_guard l(self->mutex);
                h = self->peerConfig;
            }
            return h ? h(k) : std::nullopt;
        };
        hooks.transmit = [weak](const NodePublic &k, std::vector<uint8_t> b) {
            if (auto self = weak.lock())
                self->transmit(k, std::move(b));
        };
        hooks.deliver = [weak](const NodePublic &k, std::vector<uint8_t> b) {
            if (auto self = weak.lock())
                self->deliver(k, std::move(b));
        };
        m_impl->device.store(std::make_shared<wg::Device>(config.privateKey, std::move(hooks), m_impl->settings.clock));
        m_impl->ourNodeKey = publicOf(config.privateKey);
        m_impl->deviceKey = config.privateKey;
        m_impl->addresses = config.addresses;
    }
    m_impl->reportStatus();
    return {};
}

Result<bool> Engine::sendRelay(int64_t region, const NodePublic &to, std::span<const uint8_t> packet)
{
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return fail("engine closed");
        if (!m_impl->relayMap || !m_impl->relayMap->Regions.contains(region))
            return fail("relay region " + std::to_string(region) + " is not in the relay map");
        client = m_impl->relayLocked(region);
    }
    if (!client)
        return fail("relay region " + std::to_string(region) + " has no relay server");
    return client->send(to, packet);
}

void Engine::setPacketSink(std::function<void(std::vector<uint8_t>)> sink)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->sink = sink ? std::make_shared<const std::function<void(std::vector<uint8_t>)>>(std::move(sink)) : nullptr;
}

bool Engine::sendPacket(std::span<const uint8_t> ipPacket)
{
    const auto ip = inspectIpPacket(ipPacket);
    if (!ip)
        return false;
    const auto [lookup, dev] = m_impl->sendingPath();
    if (!lookup || !dev)
        return false;
    const auto peer = (*lookup)(ip->destination);
    if (!peer)
        return false;
    return dev->send(*peer, ipPacket.first(ip->totalLength));
}

void Engine::sendPackets(std::span<const std::span<const uint8_t>> ipPackets)
{
    const auto [lookup, dev] = m_impl->sendingPath();
    if (!lookup || !dev)
        return;
    // Runs to one destination go to the device together; the peer is looked
    // up once a run.
    static thread_local std::vector<std::span<const uint8_t>> run;
    std::span<const uint8_t> runDestination;
    std::optional<NodePublic> runPeer;
    const auto sendRun = [&] {
        if (runPeer && !run.empty())
            dev->sendAll(*runPeer, run);
        run.clear();
    };
    for (const auto &packet : ipPackets) {
        const auto ip = inspectIpPacket(packet);
        if (!ip)
            continue;
        if (runDestination.empty() || !std::ranges::equal(ip->destination, runDestination)) {
            sendRun();
            runDestination = ip->destination;
            runPeer = (*lookup)(ip->destination);
        }
        if (runPeer)
            run.push_back(packet.first(ip->totalLength));
    }
    sendRun();
}

void Engine::ping(std::span<const uint8_t> ip, std::function<void(EnginePingResult)> done,
                  std::chrono::milliseconds timeout)
{
    auto failNow = [&](std::string why) {
        EnginePingResult r;
        r.error = std::move(why);
        asio::post(m_impl->io, [done, r] { done(r); });
    };
    if (ip.size() != 16)
        return failNow("ping: not an IPv6 address");
    std::shared_ptr<const PeerByIPHook> lookup;
    std::shared_ptr<wg::Device> dev;
    std::optional<IpPrefix> self;
    {
        std::lock_guard lock(m_impl->mutex);
        lookup = m_impl->peerByIP;
        dev = m_impl->device.load();
        for (const auto &a : m_impl->addresses)
            if (!a.v4 && !self)
                self = a;
    }
    if (!lookup || !dev || !self)
        return failNow("ping: engine not configured");
    const auto peer = (*lookup)(ip);
    if (!peer)
        return failNow("ping: no peer for the address");

    auto timer = std::make_shared<asio::steady_timer>(m_impl->io);
    uint16_t id = 0;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        do
            id = m_impl->nextPingId++;
        while (id == 0 || m_impl->pings.contains(id));
        m_impl->pings[id] = Impl::PendingPing{std::chrono::steady_clock::now(), *peer, std::move(done), timer};
    }
    timer->expires_after(timeout);
    timer->async_wait([weak = std::weak_ptr<Impl>(m_impl), id](const asio::error_code &ec) {
        auto impl = weak.lock();
        if (ec || !impl)
            return;
        std::function<void(EnginePingResult)> cb;
        {
            std::lock_guard lock(impl->mutex);
            auto it = impl->pings.find(id);
            if (it == impl->pings.end())
                return;
            cb = std::move(it->second.done);
            impl->pings.erase(it);
        }
        EnginePingResult r;
        r.error = "ping timed out";
        cb(r);
    });

    // Echo request: IPv6 header, ICMPv6 type 128, identifier, sequence 1.
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    p[5] = 8;
    p[6] = 58;
    p[7] = 64;
    std::memcpy(&p[8], self->addr.data(), 16);
    std::memcpy(&p[24], ip.data(), 16);
    p[40] = 128;
    p[44] = static_cast<uint8_t>(id >> 8);
    p[45] = static_cast<uint8_t>(id);
    p[47] = 1;
    Impl::setIcmpv6Checksum(p);
    dev->send(*peer, p);
}

void Engine::discoPing(const NodePublic &peer, std::function<void(EnginePingResult)> done,
                       std::chrono::milliseconds timeout)
{
    auto waiter = std::make_shared<Impl::PingWaiter>();
    waiter->done = std::move(done);
    waiter->timer = std::make_shared<asio::steady_timer>(m_impl->io);
    std::vector<std::pair<disco::Endpoint, std::vector<uint8_t>>> udpOut;
    std::vector<uint8_t> viaRelay;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        auto it = m_impl->paths.find(peer.bytes);
        if (it == m_impl->paths.end() || !it->second.shared) {
            EnginePingResult r;
            r.error = "disco ping: no such peer with a disco key";
            asio::post(m_impl->io, [waiter, r] { Impl::fire(waiter, r); });
            return;
        }
        Impl::Path &p = it->second;
        const auto now = Clock::now();
        if (p.best)
            udpOut.emplace_back(*p.best, m_impl->pingLocked(p, *p.best, now, waiter));
        else
            for (const auto &c : p.candidates)
                udpOut.emplace_back(c, m_impl->pingLocked(p, c, now, waiter));
        viaRelay = m_impl->pingLocked(p, std::nullopt, now, waiter);
    }
    // The timer is armed on the engine's thread, where pongs cancel it.
    asio::post(m_impl->io, [weak = std::weak_ptr<Impl>(m_impl), waiter, timeout] {
        if (waiter->fired)
            return;
        waiter->timer->expires_after(timeout);
        waiter->timer->async_wait([weak, waiter](const asio::error_code &ec) {
        auto impl = weak.lock();
        if (ec || !impl)
            return;
        {
            std::lock_guard lock(impl->mutex);
            for (auto it = impl->sentPings.begin(); it != impl->sentPings.end();)
                if (it->second.waiter == waiter)
                    it = impl->sentPings.erase(it);
                else
                    ++it;
        }
        EnginePingResult r;
        r.error = "disco ping timed out";
        Impl::fire(waiter, r);
        });
    });
    for (const auto &[to, b] : udpOut)
        m_impl->sendUdp(to, b);
    m_impl->sendRelayTo(peer, viaRelay);
}

std::vector<uint8_t> Engine::callMeMaybePacket(const DiscoPublic &peer, const std::vector<EngineEndpoint> &endpoints) const
{
    disco::CallMeMaybe m;
    for (const auto &e : endpoints) {
        uint8_t b[16];
        disco::Endpoint d;
        d.port = e.port;
        if (inet_pton(AF_INET, e.address.c_str(), b) == 1)
            d.ip.assign(b, b + 4);
        else if (inet_pton(AF_INET6, e.address.c_str(), b) == 1)
            d.ip.assign(b, b + 16);
        else
            continue;
        m.endpoints.push_back(std::move(d));
    }
    disco::SharedKey key;
    if (!disco::sharedKey(m_impl->settings.discoPrivate, peer, key))
        return {};
    return disco::seal(m_impl->discoPub, key, m);
}

EngineStatus Engine::status() const { return m_impl->statusNow(); }

wg::DropCounters Engine::drops() const
{
    std::shared_ptr<wg::Device> dev;
    {
        std::lock_guard lock(m_impl->mutex);
        dev = m_impl->device.load();
    }
    return dev ? dev->drops() : wg::DropCounters{};
}

void Engine::tickNow() { m_impl->tick(); }

void Engine::close()
{
    std::map<int64_t, std::shared_ptr<RelayClient>> relays;
    // Pings still in flight end unanswered: no callback runs after close.
    std::map<uint16_t, Impl::PendingPing> pings;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed)
            return;
        m_impl->closed = true;
        relays.swap(m_impl->relays);
        pings.swap(m_impl->pings);
        m_impl->device.store(nullptr);
        m_impl->sentPings.clear();
        m_impl->paths.clear();
        m_impl->publishPathsLocked();
    }
    for (auto &[region, client] : relays)
        client->close();
    asio::post(m_impl->io, [impl = m_impl.get()] {
        impl->tickTimer.cancel();
        impl->endpointTimer.cancel();
        if (impl->udpWatch)
            impl->udpWatch->cancel();
    });
    m_impl->work.reset();
    m_impl->io.stop();
    if (m_impl->thread.joinable() && m_impl->thread.get_id() != std::this_thread::get_id())
        m_impl->thread.join();
    else if (m_impl->thread.joinable())
        m_impl->thread.detach();
}

} // namespace gossway
