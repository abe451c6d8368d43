#include "link/library/ClientTunnel.h"

#include "link/library/Admission.h"
#include "link/library/Destination.h"
#include "link/library/Format.h"
#include "link/library/LinkLog.h"
#include "link/library/LinkSettings.h"
#include "link/library/PrivateKey.h"
#include "link/library/RelayClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace gossway {

namespace {

std::mutex registryMutex;
std::map<int64_t, std::shared_ptr<ClientTunnel>> registry;

// Shown as the tunnel's last error while its relay connection is down.
constexpr std::chrono::milliseconds kDefaultTimeout{20000};
constexpr const char *relayLostText = "lost the relay connection; retrying";

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void unregister(int64_t id)
{
    std::lock_guard lock(registryMutex);
    registry.erase(id);
}

} // namespace

nlohmann::ordered_json toJson(const TunnelStatus &s)
{
    nlohmann::ordered_json j;
    j["handle"] = s.Handle;
    j["server_addr"] = s.ServerAddr;
    j["server_public"] = s.ServerPublic;
    j["client_public"] = s.ClientPublic;
    j["local_port"] = s.LocalPort;
    j["remote_port"] = s.RemotePort;
    j["path"] = s.Path;
    if (!s.Endpoint.empty())
        j["endpoint"] = s.Endpoint;
    if (s.DERPRegionID != 0)
        j["derp_region_id"] = s.DERPRegionID;
    if (!s.DERPRegionCode.empty())
        j["derp_region_code"] = s.DERPRegionCode;
    if (s.LatencyMs != 0)
        j["latency_ms"] = s.LatencyMs;
    if (s.RelayLatencyMs != 0)
        j["relay_latency_ms"] = s.RelayLatencyMs;
    j["active_conns"] = s.ActiveConns;
    j["total_conns"] = s.TotalConns;
    if (!s.LastError.empty())
        j["last_error"] = s.LastError;
    j["running"] = s.Running;
    j["updated_at_ms"] = s.UpdatedAtMs;
    return j;
}

std::string shortAddr(const std::string &a)
{
    if (a.size() <= 24)
        return a;
    return a.substr(0, 12) + "\u2026" + a.substr(a.size() - 8);
}

std::shared_ptr<ClientTunnel> lookupTunnel(int64_t handle)
{
    std::lock_guard lock(registryMutex);
    auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

void closeAllTunnels()
{
    std::vector<std::shared_ptr<ClientTunnel>> all;
    {
        std::lock_guard lock(registryMutex);
        for (const auto &[id, t] : registry)
            all.push_back(t);
    }
    for (const auto &t : all)
        t->close();
}

Result<std::shared_ptr<ClientTunnel>> ClientTunnel::start(const std::string &destination, const std::string &keyText,
                                                          int remotePort, int timeoutMs, int *localPort)
{
    if (remotePort < 1 || remotePort > 65535)
        return fail("invalid remote port " + std::to_string(remotePort));
    NodePrivate key;
    bool ephemeral = false;
    if (trimSpace(keyText).empty()) {
        key = newNodePrivate();
        ephemeral = true;
    } else {
        auto k = parsePrivate(keyText);
        if (!k)
            return Unexpected(k.error());
        key = *k;
    }
    const int64_t id = nextHandle();
    const auto T = timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : kDefaultTimeout;

    const std::string dest(trimSpace(destination));
    std::string addr;
    {
        const Context lookup = Context::background().withTimeout(T);
        auto r = resolveDestination(lookup, dest);
        if (!r)
            return Unexpected(r.error());
        addr = *r;
    }
    if (addr != dest)
        eventf(id, "resolved %s \u2192 %s", dest.c_str(), shortAddr(addr).c_str());
    auto ci = ParseAddr(addr);
    if (!ci)
        return Unexpected(ci.error());
    // An address that names its relay region by number needs the relay map;
    // one that cannot be fetched at all fails now rather than after every
    // retry of the handshake.
    const std::string mapURL = settings::effectiveDERPMapURL();
    if (ci->Region.empty() && ci->RegionID != 0)
        if (auto problem = settings::relayMapURLProblem(mapURL))
            return fail("fetching the relay map"
                        + (ci->RegionID > 0 ? " for region " + std::to_string(ci->RegionID) : std::string()) + ": "
                        + *problem);

    auto t = std::shared_ptr<ClientTunnel>(new ClientTunnel());
    t->m_id = id;
    t->m_remotePort = static_cast<uint16_t>(remotePort);
    t->m_client = std::make_unique<Client>();
    t->m_client->Server = addr;
    t->m_client->Key = key;
    t->m_client->Logf = engineLogger(id);
    t->m_client->DERPMapURL = mapURL;
    if (!settings::cacheDir().empty())
        t->m_client->MapCache = std::make_shared<DiskDERPMapCache>();
    t->m_status.Handle = id;
    t->m_status.ServerAddr = addr;
    t->m_status.ServerPublic = ci->ServerPublic.text();
    t->m_status.ClientPublic = publicOf(key).text();
    t->m_status.RemotePort = remotePort;
    t->m_status.UpdatedAtMs = nowMs();
    {
        std::lock_guard lock(registryMutex);
        registry[id] = t;
    }
    const std::string shortKey = keyShort(publicOf(key).bytes);
    if (ephemeral)
        eventf(id, "using a new ephemeral client identity %s", shortKey.c_str());
    else
        eventf(id, "using client identity %s", shortKey.c_str());
    eventf(id, "connecting to %s via relay\u2026", shortAddr(addr).c_str());

    // More than the default time means the caller waits for the server to
    // allow this key (the app's own computers learn a new device's key
    // through Sync): a refusal is asked again until then.
    auto rtt = t->pingUntil(T, /*refusalIsFinal=*/T <= kDefaultTimeout);
    if (!rtt) {
        t->close();
        if (rtt.error().message.starts_with(meowRefusedMessage)) {
            const std::string own = publicOf(key).text();
            return fail("gossway: the server does not allow this device's key " + own
                        + ". On the server, allow it (gossway serve --allow=" + own + ").");
        }
        return wrap("gossway: could not reach the server through the relay: ", rtt.error());
    }
    const double ms = rtt->count() * 1000.0;
    {
        std::lock_guard lock(t->m_mu);
        t->m_handshakeMs = ms;
        t->m_status.RelayLatencyMs = ms;
        t->m_status.Path = "derp";
        t->m_status.UpdatedAtMs = nowMs();
    }
    eventf(id, "relay handshake ok (%.0f ms)", ms);
    // From here on a lost relay shows in the status; a direct path carries
    // on without it, a relayed one waits for its return.
    if (auto lb = t->m_client->backend()) {
        std::weak_ptr<ClientTunnel> weak = t;
        lb->setRelayListener([weak](bool connected) {
            if (auto self = weak.lock())
                self->relayChanged(connected);
        });
        // A loss between the handshake and the listener is not missed.
        if (!lb->status().relayConnected)
            t->relayChanged(false);
    }

    // Loopback only, like ssh -L: nothing else on the network reaches the tunnel.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        t->close();
        return fail("listen on loopback: listen tcp 127.0.0.1:0: " + why);
    }
    const int port = ntohs(sa.sin_port);
    {
        std::lock_guard lock(t->m_mu);
        if (t->m_closed) {
            // Stopped (or shut down) while it was starting.
            ::close(fd);
            return fail("gossway: the tunnel was stopped while it started");
        }
        t->m_listenFd = fd;
        t->m_status.LocalPort = port;
        t->m_status.UpdatedAtMs = nowMs();
        t->m_tasks += 2;
    }
    if (localPort)
        *localPort = port;
    eventf(id, "forwarding 127.0.0.1:%d \u2192 server port %d", port, remotePort);
    std::thread([t, fd] { t->acceptLoop(fd); }).detach();
    std::thread([t] { t->monitorLoop(); }).detach();
    return t;
}

ClientTunnel::~ClientTunnel() = default;

Result<std::chrono::duration<double>> ClientTunnel::pingUntil(std::chrono::milliseconds timeout, bool refusalIsFinal)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // The latest attempt's own reason ("Couldn't connect to server", a
    // refused key…): when time runs out between attempts, that is what the
    // user needs to hear, not a bare deadline.
    std::optional<Error> reason;
    const auto timedOut = [&](Error deadlineError) -> Result<std::chrono::duration<double>> {
        if (reason && !deadlineError.message.starts_with("context canceled"))
            return Unexpected(*reason);
        return Unexpected(std::move(deadlineError));
    };
    for (int k = 1;; ++k) {
        if (clock::now() >= deadline)
            return timedOut(Error{"context deadline exceeded"});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const auto a = std::min(left, std::chrono::milliseconds(k == 1 ? 4000 : 3000));
        const Context attempt = m_ctx.withTimeout(a);
        auto r = m_client->Ping(attempt);
        if (r)
            return r;
        if (refusalIsFinal && r.error().message.starts_with(meowRefusedMessage))
            return r;
        if (r.error().message.starts_with(relayCertificateRefusedMessage))
            return r;
        const bool attemptTimedOut = attempt.done() && r.error().message.starts_with("context deadline exceeded");
        // A refusal repeated while waiting for an allow is said once.
        const bool repeated = reason && reason->message == r.error().message;
        if (!attemptTimedOut)
            reason = r.error();
        if (m_ctx.done())
            return timedOut(m_ctx.err());
        if (attemptTimedOut)
            continue;
        if (deadline - clock::now() < a)
            return r;
        if (!repeated)
            eventf(0, "relay handshake attempt %d: %s (retrying)", k, r.error().message.c_str());
        const auto until = clock::now() + std::chrono::seconds(1);
        while (clock::now() < until) {
            if (m_ctx.done())
                return timedOut(m_ctx.err());
            std::unique_lock l(m_mu);
            m_cv.wait_for(l, std::chrono::milliseconds(50));
        }
    }
}

void ClientTunnel::taskDone()
{
    std::lock_guard lock(m_mu);
    --m_tasks;
    m_cv.notify_all();
}

void ClientTunnel::acceptLoop(int listenFd)
{
    for (;;) {
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        // What comes through the tunnel goes on at once, as the stream it
        // stands for would: a keystroke's echo must not wait for the
        // acknowledgement of the one before.
        const int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_shared<SocketConn>(c);
        {
            std::lock_guard lock(m_mu);
            if (m_closed) {
                conn->close();
                break;
            }
            m_conns.insert(conn);
            ++m_total;
            m_status.ActiveConns = static_cast<int>(m_conns.size());
            m_status.TotalConns = m_total;
            ++m_tasks;
        }
        std::thread([self = shared_from_this(), conn] { self->proxy(conn); }).detach();
    }
    // The listener was shut down by close; its descriptor ends with the loop
    // that uses it, so its number cannot be reused under a blocked accept.
    ::close(listenFd);
    taskDone();
}

void ClientTunnel::proxy(std::shared_ptr<SocketConn> conn)
{
    const Context ctx = m_ctx.withTimeout(std::chrono::seconds(30));
    auto stream = m_client->DialTCPPort(ctx, m_remotePort);
    if (!stream) {
        if (!m_ctx.done()) {
            setError("dial server port " + std::to_string(m_remotePort) + ": " + stream.error().message);
            eventf(m_id, "dial server port %d failed: %s", m_remotePort, stream.error().message.c_str());
        }
    } else {
        eventf(m_id, "connection %s \u2192 server port %d established", conn->peerText().c_str(), m_remotePort);
        LinkStreamConn link(std::move(*stream));
        ProxyConns(*conn, link);
    }
    conn->close();
    {
        std::lock_guard lock(m_mu);
        m_conns.erase(conn);
        m_status.ActiveConns = static_cast<int>(m_conns.size());
        --m_tasks;
        m_cv.notify_all();
    }
}

void ClientTunnel::setError(const std::string &text)
{
    std::lock_guard lock(m_mu);
    m_status.LastError = text;
    m_status.UpdatedAtMs = nowMs();
}

void ClientTunnel::relayChanged(bool connected)
{
    {
        std::lock_guard lock(m_mu);
        if (m_closed || m_relayLost == !connected)
            return;
        m_relayLost = !connected;
        if (connected) {
            m_status.RelayLatencyMs = m_handshakeMs;
            if (m_status.LastError == relayLostText)
                m_status.LastError.clear();
        } else {
            m_status.RelayLatencyMs = 0;
            m_status.LastError = relayLostText;
        }
        m_status.UpdatedAtMs = nowMs();
    }
    if (connected)
        eventf(m_id, "relay connection restored");
    else
        eventf(m_id, "%s", relayLostText);
}

TunnelStatus ClientTunnel::snapshot() const
{
    std::lock_guard lock(m_mu);
    return m_status;
}

void applyProbe(TunnelStatus &s, const EnginePingResult &ping, const std::optional<EnginePeerStatus> &peer)
{
    if (!peer) {
        s.LatencyMs = ping.latencySeconds * 1000.0;
        s.Endpoint = ping.endpoint;
        s.DERPRegionID = ping.relayRegion;
        s.DERPRegionCode = ping.relayCode;
        s.Path = !ping.endpoint.empty() ? "direct" : ping.relayRegion != 0 ? "derp" : "unknown";
        return;
    }
    if (!peer->endpoint.empty()) {
        s.Path = "direct";
        s.Endpoint = peer->endpoint;
        s.DERPRegionID = 0;
        s.DERPRegionCode.clear();
        s.LatencyMs = (ping.endpoint == peer->endpoint ? ping.latencySeconds : peer->latencySeconds) * 1000.0;
        return;
    }
    const int64_t region = peer->relayRegion != 0 ? peer->relayRegion : ping.relayRegion;
    s.Path = region != 0 ? "derp" : "unknown";
    s.Endpoint.clear();
    s.DERPRegionID = region;
    s.DERPRegionCode = ping.relayRegion == region ? ping.relayCode : std::string();
    s.LatencyMs = (ping.endpoint.empty() ? ping.latencySeconds : peer->latencySeconds) * 1000.0;
}

Result<TunnelStatus> ClientTunnel::probe(std::chrono::milliseconds timeout)
{
    auto r = m_client->DiscoPing(m_ctx.withTimeout(timeout));
    if (!r)
        return Unexpected(r.error());
    std::optional<EnginePeerStatus> peer;
    if (auto lb = m_client->backend()) {
        EngineStatus engine = lb->status();
        for (auto &p : engine.peers)
            if (p.key == lb->serverPub)
                peer = std::move(p);
    }
    std::string old;
    TunnelStatus copy;
    {
        std::lock_guard lock(m_mu);
        old = m_status.Path;
        applyProbe(m_status, *r, peer);
        // A working direct path does not mean the relay is back.
        m_status.LastError = m_relayLost ? relayLostText : "";
        m_status.UpdatedAtMs = nowMs();
        copy = m_status;
    }
    if (copy.Path != old) {
        if (copy.Path == "direct")
            eventf(m_id, "direct path established via %s (%.1f ms)", copy.Endpoint.c_str(), copy.LatencyMs);
        else if (copy.Path == "derp")
            eventf(m_id, "path is via relay %s (%.1f ms)", copy.DERPRegionCode.c_str(), copy.LatencyMs);
    }
    return copy;
}

void ClientTunnel::monitorLoop()
{
    auto interval = std::chrono::milliseconds(1500);
    int n = 0;
    for (;;) {
        {
            std::unique_lock l(m_mu);
            if (m_cv.wait_for(l, interval, [this] { return m_closed; }))
                break;
        }
        auto r = probe(std::chrono::seconds(4));
        if (!r) {
            if (m_ctx.done())
                break;
            if (++n > 8)
                interval = std::chrono::seconds(15);
        } else if (r->Path == "direct") {
            interval = std::chrono::seconds(20);
        } else if (++n > 8) {
            interval = std::chrono::seconds(10);
        }
    }
    taskDone();
}

void ClientTunnel::close()
{
    std::vector<std::shared_ptr<SocketConn>> conns;
    int listenFd;
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_closed = true;
        m_status.Running = false;
        m_status.UpdatedAtMs = nowMs();
        conns.assign(m_conns.begin(), m_conns.end());
        listenFd = m_listenFd;
        m_cv.notify_all();
    }
    m_ctx.cancel();
    if (listenFd >= 0)
        ::shutdown(listenFd, SHUT_RDWR);
    for (const auto &c : conns)
        c->close();
    m_client->Close();
    {
        std::unique_lock l(m_mu);
        if (!m_cv.wait_for(l, std::chrono::seconds(3), [this] { return m_tasks == 0; })) {
            l.unlock();
            eventf(m_id, "tunnel closed; %d connection(s) still draining", static_cast<int>(conns.size()));
        }
    }
    unregister(m_id);
    eventf(m_id, "tunnel closed");
}

} // namespace gossway
