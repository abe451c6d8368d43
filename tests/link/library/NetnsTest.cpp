// Direct paths over a real interface: two ends in namespaces joined by a veth
// pair, the relay in a third. Skipped unless run as root with `ip netns`.

#include "link/library/Netstack.h"
#include "link/library/RelayServer.h"
#include "link/library/SendBatch.h"
#include "link/support/LinkEnd.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/NetnsLab.h"
#include "link/support/TestCert.h"
#include "link/support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

struct NetnsLink : testing::Test {
    std::unique_ptr<NetnsLab> lab;
    TempDir dir;
    TestCert cert = makeTestCert(dir.path());
    std::unique_ptr<RelayServer> relay;
    // A serves, B dials.
    std::unique_ptr<LinkEnd> a, b;

    void SetUp() override
    {
        lab = std::make_unique<NetnsLab>();
        if (!lab->ready())
            GTEST_SKIP() << "network namespaces: " << lab->why();
        // The relay is verified as in real use: its certificate is the one
        // trusted root, for the name "localhost".
        setenv("SSL_CERT_FILE", cert.certFile.c_str(), 1);
        lab->in(lab->r, [&] {
            RelayServerOptions o;
            o.key = newNodePrivate();
            o.certificateChainFile = cert.certFile;
            o.privateKeyFile = cert.keyFile;
            o.listenAddress = "0.0.0.0";
            auto s = RelayServer::start(std::move(o));
            ASSERT_TRUE(s) << s.error().message;
            relay = std::move(*s);
        });
        ASSERT_TRUE(relay);
        a = std::make_unique<LinkEnd>();
        b = std::make_unique<LinkEnd>();
        a->knows(*b);
        b->knows(*a);
        b->routeAll = a->pub;
    }
    void TearDown() override
    {
        a.reset();
        b.reset();
        relay.reset();
        lab.reset();
        unsetenv("SSL_CERT_FILE");
    }
    DERPMap map() const { return relayMapFor(NetnsLab::RelayAddr, relay->port(), relay->stunPort(), false, "localhost"); }

    void startEnds(EngineSettings s = {})
    {
        std::string why;
        bool ok = false;
        lab->in(lab->a, [&] { ok = a->start(map(), s, &why); });
        ASSERT_TRUE(ok) << why;
        lab->in(lab->b, [&] { ok = b->start(map(), s, &why); });
        ASSERT_TRUE(ok) << why;
        IpPrefix any = *IpPrefix::parse("::/0");
        IpPrefix own = hostPrefix(a->pub);
        a->stack->setFilter(std::make_shared<PacketFilter>(std::vector<FilterRule>{{ProtoTCP, {any}, {{own, PortRange::all()}}}},
                                                           std::vector<IpPrefix>{own}));
    }
    void advertiseBothWays()
    {
        ASSERT_TRUE(a->advertiseTo(*b));
        ASSERT_TRUE(b->advertiseTo(*a));
    }
    bool direct() const { return !a->directEndpointTo(*b).empty() && !b->directEndpointTo(*a).empty(); }
};

} // namespace

TEST_F(NetnsLink, thePathBecomesDirectOverTheVeth)
{
    startEnds();
    // Each end's endpoints hold its veth address and what STUN saw.
    const auto eps = b->engine->status().localEndpoints;
    bool hasVeth = false;
    for (const auto &e : eps)
        hasVeth = hasVeth || e.address == NetnsLab::AddrB;
    EXPECT_TRUE(hasVeth);
    advertiseBothWays();
    ASSERT_TRUE(waitFor([&] { return direct(); }));
    EXPECT_TRUE(a->directEndpointTo(*b).starts_with(std::string(NetnsLab::AddrB) + ":")) << a->directEndpointTo(*b);
    EXPECT_TRUE(b->directEndpointTo(*a).starts_with(std::string(NetnsLab::AddrA) + ":")) << b->directEndpointTo(*a);
    EXPECT_GT(a->peerStatus(b->pub)->latencySeconds, 0.0);
}

TEST_F(NetnsLink, withUdpBetweenThemDroppedThePathStaysRelayed)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    ASSERT_TRUE(lab->cutUdp(true));
    startEnds();
    advertiseBothWays();
    // Discovery pings go out on every path at once; only the relay answers.
    std::promise<EnginePingResult> got;
    b->engine->discoPing(a->pub, [&](EnginePingResult r) { got.set_value(r); }, 30s);
    const auto r = got.get_future().get();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.endpoint, "");
    EXPECT_EQ(r.relayRegion, 1);
    std::this_thread::sleep_for(1s); // room for a late direct pong, which must not come
    EXPECT_FALSE(direct());
    // The status names the relay region and the relayed round trip.
    const auto st = b->peerStatus(a->pub);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->endpoint, "");
    EXPECT_EQ(st->relayRegion, 1);
    EXPECT_GT(st->latencySeconds, 0.0);
    auto s = b->stack->dialTCP(Context::background().withTimeout(30s), a->addr(), 22);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "connection refused"); // answered, through the relay
}

TEST_F(NetnsLink, aStreamSurvivesTheSwitchFromDirectToRelayedWhenUdpIsCut)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    EngineSettings s;
    s.pathHeartbeat = 300ms;
    s.pathTrust = 1500ms;
    startEnds(s);
    advertiseBothWays();
    ASSERT_TRUE(waitFor([&] { return direct(); }));

    const auto data = patternBytes(16 << 20, 7);
    std::promise<std::vector<uint8_t>> got;
    std::atomic<size_t> received{0};
    a->stack->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        return [&](std::unique_ptr<LinkStream> st) {
            std::vector<uint8_t> all, buf(64 * 1024);
            for (;;) {
                auto n = st->read(buf);
                if (!n || *n == 0)
                    break;
                all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
                received = all.size();
            }
            got.set_value(std::move(all));
        };
    });
    auto dialed = b->stack->dialTCP(Context::background().withTimeout(30s), a->addr(), 9000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    std::thread writer([&] {
        // Paced so that the cut lands mid-transfer.
        for (size_t off = 0; off < data.size(); off += 256 * 1024) {
            EXPECT_TRUE((*dialed)->write(std::span(data).subspan(off, 256 * 1024)));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE((*dialed)->closeWrite());
    });
    ASSERT_TRUE(waitFor([&] { return received.load() >= 2u << 20; }));
    ASSERT_TRUE(lab->cutUdp(true));
    ASSERT_TRUE(waitFor([&] { return a->directEndpointTo(*b).empty(); }));
    writer.join();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(f.get() == data);
    EXPECT_TRUE(b->directEndpointTo(*a).empty());
}

// A paced interface (a network card; here the veth held to 50 Mbit/s) lets
// a socket's send buffer fill, which the system caps (net.core.wmem_max).
// A full buffer must make the sender wait for room, not drop: every datagram
// dropped there is a loss the tunnelled TCP recovers from only on a timer.
TEST(NetnsSendBatch, aFullSendBufferMakesTheSenderWaitInsteadOfDropping)
{
    NetnsLab lab;
    if (!lab.ready())
        GTEST_SKIP() << "network namespaces: " << lab.why();
    if (!lab.limitRate("50mbit"))
        GTEST_SKIP() << "tc cannot hold the veth to a rate here (sch_tbf)";
    constexpr uint16_t Port = 45123;
    constexpr size_t Count = 1500, Size = 1200;
    int in = -1;
    lab.in(lab.b, [&] {
        in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 8 << 20;
        (void)::setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(Port);
        inet_pton(AF_INET, NetnsLab::AddrB, &sa.sin_addr);
        ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    });
    ASSERT_GE(in, 0);
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        // Until the wire has been quiet for a second.
        for (pollfd p{in, POLLIN, 0}; ::poll(&p, 1, 1000) > 0;)
            if (::recv(in, buf.data(), buf.size(), 0) == ssize_t(Size))
                ++received;
    });
    lab.in(lab.a, [&] {
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Smaller than what the held veth queues, as a stock system's cap
        // is beside a network card's queue.
        const int small = 48 << 10;
        ASSERT_EQ(::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        sockaddr_storage to{};
        auto *sa = reinterpret_cast<sockaddr_in *>(&to);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(Port);
        inet_pton(AF_INET, NetnsLab::AddrB, &sa->sin_addr);
        for (size_t sent = 0; sent < Count;) {
            SendBatch batch;
            for (size_t i = 0; i < 64 && sent < Count; ++i, ++sent)
                SendBatch::send(out, to, std::vector<uint8_t>(Size, uint8_t(sent)));
        }
        // One by one, outside a batch, too.
        for (size_t i = 0; i < 200; ++i)
            SendBatch::send(out, to, std::vector<uint8_t>(Size, uint8_t(i)));
        ::close(out);
    });
    reader.join();
    ::close(in);
    EXPECT_EQ(received.load(), Count + 200);
}
