#include "link/library/Netstack.h"
#include "link/library/PacketFilter.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkEnd.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/TestCert.h"
#include "link/support/Wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

bool anyLine(LinkEnd &e, std::string_view part)
{
    std::lock_guard lock(e.mutex);
    for (const auto &l : e.log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The processes whose parent is this one.
size_t childProcesses()
{
    size_t n = 0;
    const std::string me = std::to_string(getpid());
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == me)
            ++n;
    }
    if (d)
        closedir(d);
    return n;
}

// Two ends with the kernel's TCP, each in a namespace of its own, joined by
// their engines over loopback UDP once discovery finds the direct path.
struct KernelLink : testing::Test {
    TempDir dir;
    TestCert cert = makeTestCert(dir.path());
    std::unique_ptr<RelayServer> relay;
    LinkEnd server, client;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the kernel stack's tests run as root, as the suite does in CI";
        RelayServerOptions o;
        o.key = newNodePrivate();
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        auto s = RelayServer::start(std::move(o));
        ASSERT_TRUE(s) << s.error().message;
        relay = std::move(*s);
        server.knows(client);
        client.knows(server);
        client.routeAll = server.pub;
        server.kernelStack = client.kernelStack = true;
        EngineSettings es;
        es.loopbackEndpointsForTests = true;
        std::string why;
        ASSERT_TRUE(server.start(map(), es, &why)) << why;
        ASSERT_TRUE(client.start(map(), es, &why)) << why;
        if (server.stack->stackName() != "kernel") {
            std::lock_guard lock(server.mutex);
            GTEST_SKIP() << "this system gives no private network namespace: " << (server.log.empty() ? "" : server.log[0]);
        }
        IpPrefix any = *IpPrefix::parse("::/0");
        IpPrefix own = hostPrefix(server.pub);
        server.stack->setFilter(std::make_shared<PacketFilter>(
            std::vector<FilterRule>{{ProtoTCP, {any}, {{own, {7000, 7001}}}}}, std::vector<IpPrefix>{own}));
    }
    DERPMap map() const { return relayMapFor("127.0.0.1", relay->port(), relay->stunPort(), true); }
};

} // namespace

TEST_F(KernelLink, aStreamCrossesTheDirectPathWholeBothWaysWithHalfClose)
{
    ASSERT_TRUE(client.advertiseTo(server));
    ASSERT_TRUE(server.advertiseTo(client));
    ASSERT_TRUE(waitFor([&] { return !client.directEndpointTo(server).empty(); }));
    EXPECT_TRUE(anyLine(server, "network stack: kernel TCP in a private network namespace, congestion control "));

    const auto up = patternBytes(24 << 20, 1);
    const auto down = patternBytes(3 << 20, 2);
    std::promise<std::vector<uint8_t>> got;
    server.stack->setTcpDecision([&](const Flow &f) -> Netstack::StreamHandler {
        if (f.localPort != 7000)
            return nullptr;
        return [&](std::unique_ptr<LinkStream> s) {
            auto in = readAll(*s);
            got.set_value(in ? *in : std::vector<uint8_t>{});
            EXPECT_TRUE(s->write(down));
            EXPECT_TRUE(s->closeWrite());
        };
    });
    auto dialed = client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto &s = **dialed;
    EXPECT_EQ(s.state(), TcpState::Established);
    EXPECT_EQ(s.flow().remote, server.addr());
    EXPECT_NE(s.flow().localPort, 0);
    ASSERT_TRUE(s.write(up));
    ASSERT_TRUE(s.closeWrite());
    EXPECT_FALSE(s.write(up));
    auto back = readAll(s);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == down) << back->size();
    auto arrived = got.get_future();
    ASSERT_EQ(arrived.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(arrived.get() == up);
    EXPECT_GE(s.hangups(), 1u);
    // The data went over the direct path, not the relay.
    EXPECT_FALSE(client.directEndpointTo(server).empty());
}

TEST_F(KernelLink, aDeclinedOrFilteredPortIsRefusedAndClosingTheStackResetsItsStreams)
{
    std::promise<std::unique_ptr<LinkStream>> accepted;
    server.stack->setTcpDecision([&](const Flow &f) -> Netstack::StreamHandler {
        if (f.localPort != 7001)
            return nullptr;
        return [&](std::unique_ptr<LinkStream> s) { accepted.set_value(std::move(s)); };
    });
    const auto ctx = Context::background().withTimeout(10s);
    // Declined by the flow decision: a reset, at once.
    auto declined = client.stack->dialTCP(ctx, server.addr(), 7000);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message, "connection refused");
    // Outside the filter: never reaches the namespace, so the dial times out.
    auto filtered = client.stack->dialTCP(Context::background().withTimeout(1500ms), server.addr(), 22);
    ASSERT_FALSE(filtered);
    EXPECT_EQ(filtered.error().message, "context deadline exceeded");
    EXPECT_GE(server.stack->stats().filtered, 1u);

    auto dialed = client.stack->dialTCP(ctx, server.addr(), 7001);
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto f = accepted.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto theirs = f.get();
    ASSERT_TRUE((*dialed)->write(patternBytes(1000, 3)));
    std::vector<uint8_t> buf(1000);
    ASSERT_TRUE(theirs->read(buf));
    EXPECT_EQ(server.stack->unfinishedStreamsTo(client.addr()), 1u);

    // A blocked reader wakes with an error when its stack closes.
    auto reading = std::async(std::launch::async, [&] { return theirs->read(buf); });
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    std::vector<uint8_t> clientBuf(1000);
    auto clientReading = std::async(std::launch::async, [&] { return (*dialed)->read(clientBuf); });
    server.stack->close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reading.get());
    // The peer hears of it at once, not at its own time-out.
    ASSERT_EQ(clientReading.wait_for(10s), std::future_status::ready);
    auto ended = clientReading.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "connection reset by peer");
    EXPECT_EQ(server.stack->unfinishedStreamsTo(client.addr()), 0u);
}

TEST(KernelStackFallback, whereNamespacesAreDeniedLwipServesAndTheLogSaysWhy)
{
    struct Case {
        const char *variable;
        const char *value;
        const char *said;
    };
    const Case cases[] = {
        {"GOSSWAY_DENY_NAMESPACES", "1", "This system does not allow a private network namespace (unshare: Operation not permitted)."},
        {"GOSSWAY_NETSTACK", "lwip", "GOSSWAY_NETSTACK=lwip asks for it."},
    };
    for (const Case &c : cases) {
        setenv(c.variable, c.value, 1);
        const size_t before = childProcesses();
        std::vector<std::string> lines;
        NetstackOptions o;
        o.address = linkIP(publicOf(newNodePrivate()));
        o.kernel = true;
        o.logf = [&](std::string_view l) { lines.emplace_back(l); };
        auto stack = Netstack::create(std::move(o));
        unsetenv(c.variable);
        ASSERT_TRUE(stack) << stack.error().message;
        EXPECT_EQ((*stack)->stackName(), "lwIP") << c.variable;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("network stack: lwIP (user-space TCP). ") + c.said);
        // No helper is left behind.
        EXPECT_EQ(childProcesses(), before);
    }
}

TEST(KernelStackHelper, endsWithItsStackAndLeavesNoProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the kernel stack's tests run as root, as the suite does in CI";
    const size_t before = childProcesses();
    NetstackOptions o;
    o.address = linkIP(publicOf(newNodePrivate()));
    o.kernel = true;
    auto stack = Netstack::create(std::move(o));
    ASSERT_TRUE(stack) << stack.error().message;
    if ((*stack)->stackName() != "kernel")
        GTEST_SKIP() << "this system gives no private network namespace";
    EXPECT_EQ(childProcesses(), before + 1);
    stack->reset();
    EXPECT_EQ(childProcesses(), before);
}
