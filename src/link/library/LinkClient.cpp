#include "link/library/LinkClient.h"

#include "link/library/Admission.h"
#include "link/library/DERPMapFetch.h"
#include "link/library/PacketFilter.h"

#include <thread>

namespace gossway {

namespace {

bool allZero(const KeyBytes &k)
{
    uint8_t acc = 0;
    for (uint8_t b : k)
        acc |= b;
    return acc == 0;
}

} // namespace

Client::~Client() { Close(); }

NodePrivate Client::nodeKeyLocked()
{
    if (!allZero(m_key.bytes))
        return m_key;
    m_key = allZero(Key.bytes) ? newNodePrivate() : Key;
    return m_key;
}

NodePrivate Client::nodeKey()
{
    std::lock_guard lock(m_startMu);
    return nodeKeyLocked();
}

std::shared_ptr<LocoBackend> Client::backend()
{
    std::lock_guard lock(m_startMu);
    return m_lb;
}

Result<void> Client::initLocked()
{
    if (m_lb)
        return {};
    auto ci = ParseAddr(Server);
    if (!ci)
        return Unexpected(ci.error());
    if (ci->ServerDiscoPublic.isZero())
        return fail("legacy gossway address lacks a separate disco key; generate a new address with an updated gossway server");
    auto lb = LocoBackend::create(nodeKeyLocked(), ci->PresharedKey);
    lb->logf = Logf;
    lb->serverPub = ci->ServerPublic;
    lb->serverDiscoPub = ci->ServerDiscoPublic;

    auto ack = m_meowWait;
    const NodePublic server = ci->ServerPublic;
    std::weak_ptr<LocoBackend> weak = lb;
    lb->onDERPRecv = [ack, server, weak](int64_t, const NodePublic &from, std::span<const uint8_t> packet) {
        if (!isMeow(packet))
            return false;
        if (isMeowRefusal(packet) && from == server) {
            {
                std::lock_guard l(ack->m);
                ++ack->refusals;
            }
            ack->cv.notify_all();
            return true;
        }
        if (isMeowAck(packet) && from == server) {
            if (auto self = weak.lock())
                self->runTask([ack, weak] {
                    {
                        std::lock_guard l(ack->m);
                        if (ack->actionDone)
                            return;
                        ack->actionDone = true;
                        ack->raised = true;
                    }
                    if (auto s = weak.lock()) {
                        s->openOutput();
                        ack->cv.notify_all();
                        s->advertiseEndpoints();
                    }
                });
        }
        return true;
    };
    if (auto r = lb->createEngine(); !r) {
        lb->close();
        return wrap("createEngine: ", r.error());
    }
    if (auto r = lb->createNetstack(); !r) {
        lb->close();
        return wrap("newNetstack: ", r.error());
    }
    // Nothing may connect to a client: every inbound flow is refused.
    lb->netstack()->setTcpDecision([](const Flow &) -> Netstack::StreamHandler { return nullptr; });
    lb->netstack()->setFilter(std::make_shared<PacketFilter>(std::vector<FilterRule>{},
                                                             std::vector<IpPrefix>{lb->addrPrefix()},
                                                             std::vector<IpPrefix>{*IpPrefix::parse("fd7a:115c:a1e0::/48")},
                                                             Logf));
    m_ci = std::move(*ci);
    m_lb = std::move(lb);
    m_serverAddr = linkIP(m_ci.ServerPublic);
    return {};
}

Result<void> Client::ensureStarted(const Context &ctx)
{
    std::lock_guard lock(m_startMu);
    if (m_started)
        return {};
    if (auto r = initLocked(); !r)
        return r;
    std::vector<FetchOption> options;
    if (!DERPMapURL.empty())
        options.emplace_back(gossway::DERPMapURL{DERPMapURL});
    if (MapCache)
        options.emplace_back(MapCache);
    if (auto r = Expand(m_ci, ctx, options); !r)
        return r;
    if (m_ci.Region.empty())
        return fail("no relay regions in gossway address");
    for (const auto &region : m_ci.Region)
        m_lb->dm.Regions[region.RegionID] = region;
    if (auto r = m_lb->start(); !r)
        return r;
    m_started = true;
    return {};
}

void Client::Close()
{
    std::lock_guard lock(m_startMu);
    if (m_lb)
        m_lb->close();
}

Result<void> Client::sendMeow()
{
    std::shared_ptr<LocoBackend> lb;
    {
        std::lock_guard lock(m_startMu);
        lb = m_lb;
    }
    if (!lb || !lb->engine())
        return fail("client closed");
    const auto packet = meowPingPacket(lb->pub(), lb->engine()->discoPublic());
    auto sent = lb->engine()->sendRelay(lb->homeRegion(), m_ci.ServerPublic, packet);
    if (!sent)
        return wrap("sending meow: ", sent.error());
    if (!*sent)
        return fail("meow not sent");
    return {};
}

Result<std::chrono::duration<double>> Client::ping(const Context &parent)
{
    const Context ctx = parent.withTimeout(std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    uint64_t refusalsBefore = 0;
    {
        std::lock_guard l(m_meowWait->m);
        refusalsBefore = m_meowWait->refusals;
    }
    Result<void> last = sendMeow();
    auto nextSend = !last && last.error().message == "meow not sent" ? start + std::chrono::milliseconds(50)
                                                                   : start + std::chrono::seconds(1);
    std::unique_lock l(m_meowWait->m);
    for (;;) {
        if (m_meowWait->raised)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        if (m_meowWait->refusals != refusalsBefore)
            return fail(std::string(meowRefusedMessage));
        if (ctx.done()) {
            Error e = ctx.err();
            if (!last)
                e.message += " (last send error: " + last.error().message + ")";
            return Unexpected(std::move(e));
        }
        // A relay refused for its certificate stays refused: no use waiting.
        if (!last && last.error().message == "meow not sent") {
            l.unlock();
            auto lb = backend();
            const std::string refused = lb && lb->engine() ? lb->engine()->relayCertificateRefusal() : std::string();
            l.lock();
            if (!refused.empty())
                return fail(refused);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSend) {
            l.unlock();
            last = sendMeow();
            l.lock();
            // A ping the relay connection could not take yet never left this
            // machine: try again shortly instead of losing a whole second.
            nextSend = !last && last.error().message == "meow not sent" ? now + std::chrono::milliseconds(50)
                                                                        : nextSend + std::chrono::seconds(1);
            continue;
        }
        // Short slices: a cancelled context has no way to wake this wait.
        m_meowWait->cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(nextSend - now, std::chrono::milliseconds(50)));
    }
}

Result<std::chrono::duration<double>> Client::Ping(const Context &ctx)
{
    if (auto r = ensureStarted(ctx); !r)
        return Unexpected(r.error());
    auto r = ping(ctx);
    if (r)
        m_upDone = true;
    return r;
}

Result<EnginePingResult> Client::DiscoPing(const Context &ctx)
{
    if (!m_upDone)
        if (auto r = Ping(ctx); !r)
            return Unexpected(r.error());
    auto lb = backend();
    auto nm = lb ? lb->networkMap() : std::nullopt;
    if (!nm || nm->peers.empty())
        return fail("client network map has no server peer");
    const EngineNode server = nm->peers.front();
    Engine *engine = lb->engine();
    if (!server.addresses.empty())
        engine->ping(std::span(server.addresses.front().addr), [](EnginePingResult) {});
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<EnginePingResult> result;
    };
    auto slot = std::make_shared<Slot>();
    const auto left = ctx.remaining().value_or(std::chrono::milliseconds(5000));
    engine->discoPing(
        server.key,
        [slot](EnginePingResult r) {
            std::lock_guard l(slot->m);
            if (!slot->result)
                slot->result = std::move(r);
            slot->cv.notify_all();
        },
        std::max(left, std::chrono::milliseconds(1)));
    std::unique_lock l(slot->m);
    for (;;) {
        if (slot->result) {
            if (!slot->result->error.empty())
                return fail(slot->result->error);
            return *slot->result;
        }
        if (ctx.done())
            return Unexpected(ctx.err());
        slot->cv.wait_for(l, std::chrono::milliseconds(50));
    }
}

Result<std::unique_ptr<LinkStream>> Client::DialTCPPort(const Context &ctx, uint16_t port)
{
    if (!m_upDone)
        if (auto r = Ping(ctx); !r)
            return Unexpected(r.error());
    auto lb = backend();
    if (!lb || !lb->netstack())
        return fail("client closed");
    return lb->netstack()->dialTCP(ctx, m_serverAddr, port);
}

} // namespace gossway
