#include "link/library/Netstack.h"
#include "link/library/PacketFilter.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkEnd.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/TestCert.h"
#include "link/support/Threads.h"
#include "link/support/Wait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

// Two ends asking for the kernel's TCP, each in a namespace of its own,
// joined through a relay on loopback; the server takes TCP on 7000 and 7001.
struct KernelEnds {
    TempDir dir;
    TestCert cert = makeTestCert(dir.path());
    std::unique_ptr<RelayServer> relay;
    LinkEnd server, client;

    // Empty when both ends run, else why not.
    std::string start()
    {
        RelayServerOptions o;
        o.key = newNodePrivate();
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        auto s = RelayServer::start(std::move(o));
        if (!s)
            return s.error().message;
        relay = std::move(*s);
        server.knows(client);
        client.knows(server);
        client.routeAll = server.pub;
        server.kernelStack = client.kernelStack = true;
        EngineSettings es;
        es.loopbackEndpointsForTests = true;
        std::string why;
        if (!server.start(map(), es, &why) || !client.start(map(), es, &why))
            return why;
        IpPrefix any = *IpPrefix::parse("::/0");
        IpPrefix own = hostPrefix(server.pub);
        server.stack->setFilter(std::make_shared<PacketFilter>(
            std::vector<FilterRule>{{ProtoTCP, {any}, {{own, {7000, 7001}}}}}, std::vector<IpPrefix>{own}));
        return {};
    }
    DERPMap map() const { return relayMapFor("127.0.0.1", relay->port(), relay->stunPort(), true); }

    // Once discovery has found the direct path, `up` goes to the server's
    // port 7000 and `down` comes back, each ended by a half close.
    void crossWhole(const std::vector<uint8_t> &up, const std::vector<uint8_t> &down)
    {
        ASSERT_TRUE(client.advertiseTo(server));
        ASSERT_TRUE(server.advertiseTo(client));
        ASSERT_TRUE(waitFor([&] { return !client.directEndpointTo(server).empty(); }));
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
};

struct KernelLink : testing::Test, KernelEnds {
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the kernel stack's tests run as root, as the suite does in CI";
        const std::string why = start();
        ASSERT_EQ(why, "");
        if (server.stack->stackName() != "kernel") {
            std::lock_guard lock(server.mutex);
            GTEST_SKIP() << "this system gives no private network namespace: " << (server.log.empty() ? "" : server.log[0]);
        }
    }
};

} // namespace

TEST_F(KernelLink, aStreamCrossesTheDirectPathWholeBothWaysWithHalfClose)
{
    crossWhole(patternBytes(24 << 20, 1), patternBytes(3 << 20, 2));
    EXPECT_TRUE(anyLine(server, "network stack: kernel TCP in a private network namespace, congestion control "));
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

namespace {

// Set in the copy of this program that runs inside a user namespace whose
// limit of nested user namespaces is 0.
constexpr const char *kInsideRefusingNamespace = "KESTROW_TEST_INSIDE_REFUSING_NAMESPACE";

// Runs `test` of this program again in a new user namespace of its own (as
// its root, so it may lower the namespace's limits), with
// kInsideRefusingNamespace set: its exit status and what it printed.
std::pair<int, std::string> runInOwnUserNamespace(const std::string &test)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {-1, "can't find this program"};
    self[n] = 0;
    std::vector<std::string> args = {"unshare", "--user", "--map-root-user", self, "--gtest_filter=" + test};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string inside = std::string(kInsideRefusingNamespace) + "=1";
    std::vector<char *> envp = {inside.data()};
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1, "can't make a pipe"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "unshare", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string output;
    char buf[4096];
    for (ssize_t got; spawned == 0 && ((got = read(out[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR));)
        if (got > 0)
            output.append(buf, size_t(got));
    close(out[0]);
    if (spawned != 0)
        return {-1, std::string("can't run unshare: ") + std::strerror(spawned)};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

} // namespace

// Where the system refuses new user namespaces (their limit set to 0, as
// distributions and containers do), the link runs on lwIP, carries a stream
// and says why in its log. The refusal is the kernel's own: the test runs
// again inside a user namespace whose limit of nested ones it sets to 0.
TEST(KernelStackFallback, whereTheKernelRefusesUserNamespacesTheLinkCarriesStreamsOnLwip)
{
    if (!std::getenv(kInsideRefusingNamespace)) {
        const auto [status, output] =
            runInOwnUserNamespace("KernelStackFallback.whereTheKernelRefusesUserNamespacesTheLinkCarriesStreamsOnLwip");
        if (output.starts_with("unshare: "))
            GTEST_SKIP() << "this system gives no user namespace to refuse further ones in: " << output;
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("[       OK ] KernelStackFallback."), std::string::npos) << output;
        return;
    }
    std::ofstream limit("/proc/sys/user/max_user_namespaces");
    limit << "0\n";
    limit.close();
    ASSERT_TRUE(limit) << "can't lower this namespace's limit of user namespaces";

    KernelEnds ends;
    ASSERT_EQ(ends.start(), "");
    for (LinkEnd *end : {&ends.server, &ends.client}) {
        EXPECT_EQ(end->stack->stackName(), "lwIP");
        std::lock_guard lock(end->mutex);
        ASSERT_FALSE(end->log.empty());
        EXPECT_EQ(end->log[0], "network stack: lwIP (user-space TCP). This system does not allow a private network "
                               "namespace (unshare: its limit of user or network namespaces is reached or is 0).");
    }
    ends.crossWhole(patternBytes(2 << 20, 5), patternBytes(256 << 10, 6));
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

TEST_F(KernelLink, closingTheStackWaitsForItsFlowHandlersAndLeavesNoThreadOfThem)
{
    closingTheStackJoinsItsHandlers(*server.stack, *client.stack, server.addr(), 7001);
}
