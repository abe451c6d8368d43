#include "link/library/DirectPaths.h"

#include "link/library/Engine.h"
#include "link/library/EngineRelays.h"
#include "link/library/EngineSocket.h"
#include "link/library/SendBatch.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace gossway {

namespace {

using Clock = std::chrono::steady_clock;

std::string ipText(const std::vector<uint8_t> &ip)
{
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}

bool isLinkLocal6(const uint8_t *b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }

} // namespace

// One peer's direct-path state.
struct DirectPaths::Path {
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

    bool trusted(Clock::time_point now) const { return best && now < trustedUntil; }

    // Adds an endpoint to the candidates; true when it is new.
    bool addCandidate(const disco::Endpoint &e)
    {
        if (e.port == 0 || (e.ip.size() != 4 && e.ip.size() != 16))
            return false;
        if (std::find(candidates.begin(), candidates.end(), e) != candidates.end())
            return false;
        // A peer that keeps announcing new endpoints is held to the newest few.
        constexpr size_t MaxCandidates = 16;
        if (candidates.size() >= MaxCandidates)
            candidates.erase(candidates.begin());
        candidates.push_back(e);
        return true;
    }
};

// A caller waiting for the first pong of one discovery ping.
struct DirectPaths::PingWaiter {
    std::function<void(EnginePingResult)> done;
    std::atomic<bool> fired{false};
    std::shared_ptr<asio::steady_timer> timer;
};

struct DirectPaths::SentPing {
    NodePublic peer;
    std::optional<disco::Endpoint> to; // none: through the relay
    Clock::time_point sent;
    std::shared_ptr<PingWaiter> waiter;
};

DirectPaths::DirectPaths(std::shared_ptr<asio::io_context> io, const EngineSettings &settings, DiscoPublic discoPub,
                         std::shared_ptr<EngineSocket> socket, std::shared_ptr<EngineRelays> relays,
                         std::function<void()> onChanged)
    : m_io(std::move(io)), m_discoPrivate(settings.discoPrivate), m_discoPub(discoPub),
      m_pathTrust(settings.pathTrust), m_pathHeartbeat(settings.pathHeartbeat),
      m_probeInterval(settings.probeInterval), m_loopback(settings.loopbackEndpointsForTests),
      m_logf(settings.logf), m_socket(std::move(socket)), m_relays(std::move(relays)),
      m_onChanged(std::move(onChanged)), m_table(std::make_shared<const PathTable>())
{
}

DirectPaths::~DirectPaths() = default;

void DirectPaths::setNodeKey(const NodePublic &key)
{
    std::lock_guard lock(m_mu);
    m_nodeKey = key;
}

void DirectPaths::setPeers(const std::vector<EngineNode> &peers)
{
    std::lock_guard lock(m_mu);
    std::map<KeyBytes, Path> paths;
    for (const auto &peer : peers) {
        if (auto it = m_paths.find(peer.key.bytes); it != m_paths.end() && it->second.disco == peer.disco) {
            paths.emplace(peer.key.bytes, std::move(it->second));
            continue;
        }
        Path p;
        p.key = peer.key;
        p.disco = peer.disco;
        auto shared = std::make_shared<disco::SharedKey>();
        if (!peer.disco.isZero() && disco::sharedKey(m_discoPrivate, peer.disco, *shared))
            p.shared = std::move(shared);
        paths.emplace(peer.key.bytes, std::move(p));
    }
    m_paths = std::move(paths);
    publishLocked();
}

bool DirectPaths::transmit(const NodePublic &peer, std::vector<uint8_t> &bytes) const
{
    const std::shared_ptr<const PathTable> table = m_table.load();
    const auto it = table->find(peer.bytes);
    if (it == table->end())
        return false;
    SendBatch::send(m_socket->fd(), it->second, std::move(bytes));
    return true;
}

// A sealed ping to one endpoint of a peer, remembered for its pong. Under m_mu.
std::vector<uint8_t> DirectPaths::pingLocked(const Path &p, std::optional<disco::Endpoint> to, Clock::time_point now,
                                             std::shared_ptr<PingWaiter> waiter)
{
    disco::TxID tx = disco::newTxID();
    m_sent[tx] = SentPing{p.key, std::move(to), now, std::move(waiter)};
    return disco::seal(m_discoPub, *p.shared, disco::Ping{tx, m_nodeKey});
}

// The send path's table of direct paths, rebuilt from m_paths. Under m_mu.
void DirectPaths::publishLocked()
{
    auto table = std::make_shared<PathTable>();
    for (const auto &[key, p] : m_paths) {
        if (!p.best)
            continue;
        sockaddr_storage sa;
        socklen_t len = 0;
        if (m_socket->sockaddrFor(*p.best, sa, len))
            (*table)[key] = sa;
    }
    m_table.store(std::move(table));
}

void DirectPaths::fire(const std::shared_ptr<PingWaiter> &w, EnginePingResult r)
{
    if (w && !w->fired.exchange(true)) {
        if (w->timer)
            w->timer->cancel();
        w->done(std::move(r));
    }
}

void DirectPaths::handleDisco(std::span<const uint8_t> bytes, std::optional<disco::Endpoint> udpFrom,
                              std::optional<NodePublic> relayFrom)
{
    const DiscoPublic sender = disco::senderOf(bytes);
    std::shared_ptr<const disco::SharedKey> key;
    NodePublic peer;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        for (const auto &[k, p] : m_paths)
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
    bool relayedPong = false;
    bool changed = false;
    const auto now = Clock::now();
    {
        std::lock_guard lock(m_mu);
        auto it = m_paths.find(peer.bytes);
        if (it == m_paths.end() || m_closed)
            return;
        Path &path = it->second;
        if (const auto *ping = std::get_if<disco::Ping>(&*msg)) {
            if (!(ping->nodeKey == peer))
                return;
            disco::Pong pong{ping->tx, udpFrom.value_or(disco::Endpoint{std::vector<uint8_t>(16, 0), 0})};
            auto sealed = disco::seal(m_discoPub, *path.shared, pong);
            if (udpFrom) {
                udpOut.emplace_back(*udpFrom, std::move(sealed));
                // The peer reached us from there, so the way back may work too.
                if (path.addCandidate(*udpFrom) && !path.trusted(now))
                    udpOut.emplace_back(*udpFrom, pingLocked(path, *udpFrom, now));
            } else {
                relayOut.push_back(std::move(sealed));
            }
        } else if (const auto *pong = std::get_if<disco::Pong>(&*msg)) {
            auto sp = m_sent.find(pong->tx);
            if (sp == m_sent.end() || !(sp->second.peer == peer))
                return;
            // A direct pong must come from where the ping went.
            if (sp->second.to.has_value() != udpFrom.has_value() || (udpFrom && !(*udpFrom == *sp->second.to)))
                return;
            const double latency = std::chrono::duration<double>(now - sp->second.sent).count();
            if (const auto &to = sp->second.to) {
                // The first pong decides; a later one only renews the path in use.
                if (!path.trusted(now) || *path.best == *to) {
                    if (!path.best || !(*path.best == *to)) {
                        changed = true;
                        if (m_logf)
                            m_logf("direct path to " + peer.text().substr(8, 8) + ": " + to->text() + " ("
                                   + std::to_string(int(latency * 1e6)) + " us)");
                    }
                    path.best = *to;
                    path.bestLatency = latency;
                    path.trustedUntil = now + m_pathTrust;
                }
                result.endpoint = to->text();
            } else {
                path.relayLatency = latency;
                relayedPong = true;
            }
            result.latencySeconds = latency;
            waiter = sp->second.waiter;
            m_sent.erase(sp);
        } else if (const auto *cmm = std::get_if<disco::CallMeMaybe>(&*msg)) {
            for (const auto &e : cmm->endpoints)
                path.addCandidate(e);
            if (!path.trusted(now)) {
                for (const auto &c : path.candidates)
                    udpOut.emplace_back(c, pingLocked(path, c, now));
                path.lastProbe = now;
            }
        }
        if (changed)
            publishLocked();
    }
    if (relayedPong)
        std::tie(result.relayRegion, result.relayCode) = m_relays->regionOf(peer);
    for (const auto &[to, b] : udpOut)
        m_socket->sendTo(to, b);
    for (const auto &b : relayOut)
        m_relays->sendTo(peer, b);
    fire(waiter, std::move(result));
    if (changed && m_onChanged)
        m_onChanged();
}

void DirectPaths::ping(const NodePublic &peer, std::function<void(EnginePingResult)> done,
                       std::chrono::milliseconds timeout)
{
    auto waiter = std::make_shared<PingWaiter>();
    waiter->done = std::move(done);
    waiter->timer = std::make_shared<asio::steady_timer>(*m_io);
    std::vector<std::pair<disco::Endpoint, std::vector<uint8_t>>> udpOut;
    std::vector<uint8_t> viaRelay;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        auto it = m_paths.find(peer.bytes);
        if (it == m_paths.end() || !it->second.shared) {
            EnginePingResult r;
            r.error = "disco ping: no such peer with a disco key";
            asio::post(*m_io, [waiter, r] { fire(waiter, r); });
            return;
        }
        Path &p = it->second;
        const auto now = Clock::now();
        if (p.best)
            udpOut.emplace_back(*p.best, pingLocked(p, *p.best, now, waiter));
        else
            for (const auto &c : p.candidates)
                udpOut.emplace_back(c, pingLocked(p, c, now, waiter));
        viaRelay = pingLocked(p, std::nullopt, now, waiter);
    }
    // The timer is armed on the engine's thread, where pongs cancel it.
    asio::post(*m_io, [weak = weak_from_this(), waiter, timeout] {
        if (waiter->fired)
            return;
        waiter->timer->expires_after(timeout);
        waiter->timer->async_wait([weak, waiter](const asio::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self)
                return;
            {
                std::lock_guard lock(self->m_mu);
                std::erase_if(self->m_sent, [&](const auto &e) { return e.second.waiter == waiter; });
            }
            EnginePingResult r;
            r.error = "disco ping timed out";
            fire(waiter, r);
        });
    });
    for (const auto &[to, b] : udpOut)
        m_socket->sendTo(to, b);
    m_relays->sendTo(peer, viaRelay);
}

void DirectPaths::tick()
{
    std::vector<std::pair<disco::Endpoint, std::vector<uint8_t>>> udpOut;
    bool changed = false;
    const auto now = Clock::now();
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        for (auto &[key, path] : m_paths) {
            if (!path.shared)
                continue;
            if (path.best && now >= path.trustedUntil) {
                if (m_logf)
                    m_logf("direct path to " + path.key.text().substr(8, 8) + " stopped answering; using the relay");
                path.best.reset();
                path.lastProbe = now;
                changed = true;
            }
            if (path.best && now - path.lastHeartbeat >= m_pathHeartbeat) {
                udpOut.emplace_back(*path.best, pingLocked(path, *path.best, now));
                path.lastHeartbeat = now;
            } else if (!path.best && !path.candidates.empty() && now - path.lastProbe >= m_probeInterval) {
                for (const auto &c : path.candidates)
                    udpOut.emplace_back(c, pingLocked(path, c, now));
                path.lastProbe = now;
            }
        }
        // Pings nobody waits for are forgotten after a while.
        std::erase_if(m_sent, [&](const auto &e) {
            return !e.second.waiter && now - e.second.sent > std::chrono::seconds(30);
        });
        if (changed)
            publishLocked();
    }
    for (const auto &[to, b] : udpOut)
        m_socket->sendTo(to, b);
    if (changed && m_onChanged)
        m_onChanged();
}

void DirectPaths::refreshEndpoints()
{
    const uint16_t port = m_socket->port();
    std::vector<EngineEndpoint> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                continue;
            const bool loop = (i->ifa_flags & IFF_LOOPBACK) != 0;
            if (loop && !m_loopback)
                continue;
            if (i->ifa_addr->sa_family == AF_INET) {
                const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
                const auto *b = reinterpret_cast<const uint8_t *>(&a->sin_addr);
                if (b[0] == 127 && !m_loopback)
                    continue;
                found.push_back({ipText({b, b + 4}), port});
            } else if (i->ifa_addr->sa_family == AF_INET6 && m_socket->v6()) {
                const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
                const auto *b = reinterpret_cast<const uint8_t *>(&a->sin6_addr);
                // Link-local addresses need a zone the peer cannot know.
                if (isLinkLocal6(b))
                    continue;
                found.push_back({ipText({b, b + 16}), port});
            }
        }
        freeifaddrs(list);
    }
    const std::vector<DERPNode> stunNodes = m_relays->homeNodes();
    std::vector<std::pair<disco::Endpoint, relay::stun::TxID>> stunTargets;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_interfaces = std::move(found);
        for (const auto &n : stunNodes) {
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
                m_stunPending[tx] = Clock::now();
                stunTargets.emplace_back(std::move(e), tx);
            }
        }
        std::erase_if(m_stunPending, [](const auto &e) { return Clock::now() - e.second > std::chrono::seconds(60); });
    }
    for (const auto &[to, tx] : stunTargets)
        m_socket->sendTo(to, relay::stun::bindingRequest(tx));
    updateLocalEndpoints();
}

void DirectPaths::handleStun(std::span<const uint8_t> bytes)
{
    const auto m = relay::stun::parseBindingResponse(bytes);
    if (!m)
        return;
    {
        std::lock_guard lock(m_mu);
        if (m_stunPending.erase(m->tx) == 0)
            return;
        if (m->ip.size() == 4 && m->ip[0] == 127 && !m_loopback)
            return;
        m_stunEndpoint = EngineEndpoint{ipText(m->ip), m->port};
    }
    updateLocalEndpoints();
}

void DirectPaths::updateLocalEndpoints()
{
    bool changed = false;
    {
        std::lock_guard lock(m_mu);
        std::vector<EngineEndpoint> all = m_interfaces;
        if (m_stunEndpoint)
            all.push_back(*m_stunEndpoint);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        if (all != m_local) {
            m_local = std::move(all);
            changed = true;
        }
    }
    if (changed && m_onChanged)
        m_onChanged();
}

std::vector<EngineEndpoint> DirectPaths::localEndpoints() const
{
    std::lock_guard lock(m_mu);
    return m_local;
}

std::map<KeyBytes, std::pair<std::string, double>> DirectPaths::paths() const
{
    std::lock_guard lock(m_mu);
    std::map<KeyBytes, std::pair<std::string, double>> out;
    for (const auto &[k, p] : m_paths)
        out[k] = {p.best ? p.best->text() : std::string(), p.best ? p.bestLatency : p.relayLatency};
    return out;
}

void DirectPaths::close()
{
    std::map<disco::TxID, SentPing> sent;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        sent.swap(m_sent);
        m_paths.clear();
        publishLocked();
    }
}

} // namespace gossway
