// Bridge servers and client tunnels end to end, through the C interface: the
// real OpenSSH server behind a bridge server in one namespace, OpenSSH's
// client through a tunnel in another, the relay in a third. Skipped unless
// run as root with `ip netns` and sshd.

#include "link/library/BridgeServer.h"
#include "link/library/LinkClient.h"
#include "link/support/BridgeLab.h"
#include "link/support/Packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

struct Bridge : testing::Test {
    std::unique_ptr<BridgeLab> lab;
    NodePrivate alice = newNodePrivate();
    NodePrivate mallory = newNodePrivate();

    void SetUp() override
    {
        lab = std::make_unique<BridgeLab>();
        if (!lab->ready)
            GTEST_SKIP() << lab->why;
    }
    void TearDown() override { lab.reset(); }

    static nlohmann::json json(const std::string &text) { return nlohmann::json::parse(text); }
    static std::string path(int64_t tunnel)
    {
        const std::string s = BridgeLab::statusOf(tunnel);
        return s.empty() ? "" : json(s).value("path", "");
    }
    // A direct tunnel for alice to a server that allows her; 0 on failure.
    int64_t directTunnel(int &port)
    {
        if (startServerFor({alice}) == 0)
            return 0;
        std::string err;
        const int64_t tunnel = lab->forward(alice.text(), &port, &err);
        EXPECT_NE(tunnel, 0) << err;
        EXPECT_TRUE(tunnel && waitFor([&] { return path(tunnel) == "direct"; })) << BridgeLab::statusOf(tunnel);
        return tunnel;
    }
    // An SSH session from B through the tunnel whose remote command reads a
    // line: "hello", given once `go` exists. `remote` goes inside double
    // quotes in a single-quoted shell script. Its exit status and output.
    std::future<std::pair<int, std::string>> waitingSession(int port, const std::filesystem::path &go,
                                                            const std::string &remote)
    {
        return std::async(std::launch::async, [this, port, go, remote] {
            std::string out;
            const std::string cmd = "ip netns exec " + lab->lab->b + " sh -c '(while [ ! -e " + go.string()
                                    + " ]; do sleep 0.1; done; echo hello) | "
                                    + lab->sshArgs("127.0.0.1", uint16_t(port)) + " \"" + remote + "\"'";
            const int rc = BridgeLab::run(cmd, &out);
            return std::pair(rc, out);
        });
    }
    int64_t startServerFor(const std::vector<NodePrivate> &keys)
    {
        std::string allowed;
        for (const auto &k : keys)
            allowed += publicOf(k).text() + ",";
        std::string err;
        const int64_t h = lab->startServer(allowed, &err);
        EXPECT_NE(h, 0) << err;
        return h;
    }
};

size_t countEntries(const char *dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

TEST_F(Bridge, anAllowedKeyReachesSshRelayedFirstThenDirect)
{
    const int64_t server = startServerFor({alice});
    ASSERT_NE(server, 0);
    EXPECT_TRUE(LogLines::get().has(server, "client(s) allowed"));
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err << LogLines::get().dump();
    ASSERT_GT(port, 0);
    const auto st = json(BridgeLab::statusOf(tunnel));
    EXPECT_EQ(st["path"], "derp");
    EXPECT_EQ(st["local_port"], port);
    EXPECT_GT(st["relay_latency_ms"].get<double>(), 0.0);
    EXPECT_FALSE(st.contains("latency_ms"));

    // Like ssh -L, the tunnel listens on the loopback only: from the other
    // namespace, B's veth address refuses the port.
    bool refused = false;
    lab->lab->in(lab->lab->a, [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, NetnsLab::AddrB, &sa.sin_addr);
        refused = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
        close(fd);
    });
    EXPECT_TRUE(refused);

    // Right after the handshake the way is the relay; an SSH session works on it.
    std::string out;
    EXPECT_EQ(lab->ssh(uint16_t(port), "echo through-the-link", &out), 0) << out;
    EXPECT_NE(out.find("through-the-link"), std::string::npos);

    // The monitor finds the veth path and says so; SSH keeps working on it.
    ASSERT_TRUE(waitFor([&] { return path(tunnel) == "direct"; })) << BridgeLab::statusOf(tunnel);
    EXPECT_TRUE(json(BridgeLab::statusOf(tunnel))["endpoint"].get<std::string>().starts_with(NetnsLab::AddrA));
    EXPECT_TRUE(LogLines::get().has(tunnel, "direct path established via 10.231.0.1:"));
    EXPECT_EQ(lab->ssh(uint16_t(port), "echo direct", &out), 0) << out;
    EXPECT_NE(out.find("direct"), std::string::npos);

    const auto ss = json(BridgeLab::serverStatusOf(server));
    ASSERT_EQ(ss["clients"].size(), 1u);
    EXPECT_EQ(ss["clients"][0]["public"], publicOf(alice).text());
    EXPECT_EQ(ss["clients"][0]["total_conns"], 2);
    EXPECT_EQ(ss["clients"][0]["path"], "direct");
    EXPECT_EQ(json(BridgeLab::statusOf(tunnel))["total_conns"], 2);
    EXPECT_TRUE(LogLines::get().has(server, "connected \u2192 127.0.0.1:2222"));
}

// The server answers a key it does not allow with a refusal: the client
// says so at once instead of timing out as if the relay were at fault, and
// the server logs the whole key, which is what allowing it takes.
TEST_F(Bridge, anotherKeyIsRefusedAtOnceAndItsRefusalIsLoggedWithTheKey)
{
    const int64_t server = startServerFor({alice});
    ASSERT_NE(server, 0);
    int port = 0;
    std::string err;
    const auto began = std::chrono::steady_clock::now();
    const int64_t tunnel = lab->forward(mallory.text(), &port, &err, 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(tunnel, 0);
    EXPECT_EQ(port, 0);
    const std::string key = publicOf(mallory).text();
    EXPECT_EQ(err, "gossway: the server does not allow this device's key " + key
                       + ". On the server, allow it (gossway serve --allow=" + key + ").");
    EXPECT_TRUE(LogLines::get().has(server, "refused a device whose key " + key + " is not allowed on this server"))
        << LogLines::get().dump();
    EXPECT_TRUE(LogLines::get().has(server, "[engine] ignoring meow from " + key + ": not in allowedClients"));
    // Nothing of the refused client is kept.
    const auto ss = json(BridgeLab::serverStatusOf(server));
    EXPECT_TRUE(ss["clients"].empty());
    EXPECT_EQ(ss["total_conns"], 0);
}

// A caller that gives more than the default time waits for the server to
// allow the key (as the app does for the user's own computers): the refusals
// are asked again, and an allow given meanwhile lets the tunnel open.
TEST_F(Bridge, aKeyAllowedWhileALongerWaitRunsGetsItsTunnel)
{
    const int64_t server = startServerFor({alice});
    ASSERT_NE(server, 0);
    const std::string key = publicOf(mallory).text();
    auto opening = std::async(std::launch::async, [&] {
        int port = 0;
        std::string err;
        const int64_t h = lab->forward(mallory.text(), &port, &err, 60000);
        return std::pair{h, err};
    });
    ASSERT_TRUE(waitFor([&] { return LogLines::get().has(server, "refused a device whose key " + key); }))
        << LogLines::get().dump();
    char *e = nullptr;
    EXPECT_EQ(gossway_server_set_allowed(server, (publicOf(alice).text() + "," + key).c_str(), &e), 1) << (e ? e : "");
    gossway_free(e);
    ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
    const auto [tunnel, err] = opening.get();
    EXPECT_NE(tunnel, 0) << err;
}

TEST_F(Bridge, revokingAKeyEndsItsOpenSessionThenTakesItOutOfTheLink)
{
    const int64_t server = startServerFor({alice, mallory});
    ASSERT_NE(server, 0);
    auto bridge = lookupServer(server);
    ASSERT_TRUE(bridge);
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err;
    // The session is up once its command has left a mark (the namespaces
    // share the file system).
    const std::filesystem::path mark = lab->host->userHome().toStdString() + "/gossway-session-" + std::to_string(getpid());
    std::filesystem::remove(mark);
    auto session = std::async(std::launch::async, [&] {
        std::string out;
        const int rc = lab->ssh(uint16_t(port), "echo open; touch " + mark.string() + "; sleep 600", &out);
        return std::pair(rc, out);
    });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mark); }));
    std::filesystem::remove(mark);
    EXPECT_EQ(json(BridgeLab::serverStatusOf(server))["active_conns"], 1);
    const auto enginePeer = [&](const NodePublic &k) {
        for (const auto &p : bridge->backend()->engine()->status().peers)
            if (p.key == k)
                return true;
        return false;
    };
    ASSERT_TRUE(enginePeer(publicOf(alice)));

    char *e = nullptr;
    ASSERT_EQ(gossway_server_set_allowed(server, publicOf(mallory).text().c_str(), &e), 1) << takeString(e);
    // The session ends: its closing reached the client before the peer went.
    // (Left with no peer, the client's ssh would wait on a dead stream.)
    ASSERT_EQ(session.wait_for(15s), std::future_status::ready) << LogLines::get().dump();
    const auto [rc, out] = session.get();
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("open"), std::string::npos) << out;
    const std::string shortKey = keyShort(publicOf(alice).bytes);
    EXPECT_EQ(LogLines::get().count(server, "closing a connection of revoked client " + shortKey), 1u);

    // Then the key leaves the link: no WireGuard peer, no admission, and a
    // new session from it never reaches the server.
    ASSERT_TRUE(waitFor([&] { return !enginePeer(publicOf(alice)); }, 15s)) << LogLines::get().dump();
    EXPECT_TRUE(LogLines::get().has(server, "removed revoked client " + shortKey));
    EXPECT_FALSE(bridge->backend()->isAllowed(publicOf(alice)));
    EXPECT_TRUE(bridge->backend()->isAllowed(publicOf(mallory)));
    const uint64_t deliveredBefore = bridge->backend()->netstack()->stats().delivered;
    std::string again;
    EXPECT_NE(lab->ssh(uint16_t(port), "echo no", &again), 0);
    EXPECT_EQ(bridge->backend()->netstack()->stats().delivered, deliveredBefore);
    EXPECT_FALSE(enginePeer(publicOf(alice))) << "a refused handshake makes no new peer";
    const auto ss = json(BridgeLab::serverStatusOf(server));
    ASSERT_EQ(ss["clients"].size(), 1u);
    EXPECT_EQ(ss["clients"][0]["active_conns"], 0);
    EXPECT_EQ(ss["allowed"], nlohmann::json::array({publicOf(mallory).text()}));
}

TEST_F(Bridge, withUdpDroppedTheTunnelStaysRelayedAndWorks)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    ASSERT_TRUE(lab->lab->cutUdp(true));
    ASSERT_NE(startServerFor({alice}), 0);
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err;
    std::string out;
    EXPECT_EQ(lab->ssh(uint16_t(port), "head -c 4000000 /dev/zero | wc -c", &out), 0) << out;
    EXPECT_NE(out.find("4000000"), std::string::npos) << out;
    // Several probes later the path is still the relay's.
    char *e = nullptr;
    const std::string probed = takeString(gossway_forward_ping(tunnel, 10000, &e));
    ASSERT_FALSE(probed.empty()) << takeString(e);
    EXPECT_EQ(json(probed)["path"], "derp");
    // An address numbers the regions it carries from 1, and names them so.
    EXPECT_EQ(json(probed)["derp_region_id"], 1);
    EXPECT_EQ(json(probed)["derp_region_code"], "1");
    EXPECT_EQ(path(tunnel), "derp");
}

TEST_F(Bridge, aDirectSessionOutlivesTheRelayAndARestartedRelayCarriesAgain)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    int port = 0;
    const int64_t tunnel = directTunnel(port);
    ASSERT_NE(tunnel, 0);

    // A session that answers a line only once the test lets it.
    const auto go = lab->dir.path() / "go";
    auto session = waitingSession(port, go, "read x; echo got-\\$x");
    ASSERT_TRUE(waitFor([&] { return json(BridgeLab::statusOf(tunnel))["active_conns"] == 1; }));
    EXPECT_TRUE(json(BridgeLab::statusOf(tunnel)).contains("relay_latency_ms"));
    const uint16_t relayPort = lab->relayPort, stunPort = lab->relayStunPort;
    lab->stopRelay();
    // The status says the relay is gone, while the path stays direct.
    const auto relayLost = [&] {
        const auto st = json(BridgeLab::statusOf(tunnel));
        return st.value("last_error", "") == "lost the relay connection; retrying" && !st.contains("relay_latency_ms");
    };
    ASSERT_TRUE(waitFor(relayLost, 20s)) << BridgeLab::statusOf(tunnel);
    EXPECT_EQ(path(tunnel), "direct");
    EXPECT_EQ(LogLines::get().count(tunnel, "lost the relay connection; retrying"), 1u) << LogLines::get().dump();
    std::ofstream(go.string()) << "\n";
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    const auto [rc, out] = session.get();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("got-hello"), std::string::npos) << out;
    // Probes over the direct path do not hide the relay's absence.
    char *e = nullptr;
    const std::string probed = takeString(gossway_forward_ping(tunnel, 10000, &e));
    ASSERT_FALSE(probed.empty()) << takeString(e);
    EXPECT_EQ(json(probed)["path"], "direct");
    EXPECT_EQ(json(probed).value("last_error", ""), "lost the relay connection; retrying");

    // The relay comes back on its port: the error clears, once, with one log
    // line; with the direct path cut, traffic goes through it again.
    ASSERT_TRUE(lab->startRelay(relayPort, stunPort));
    ASSERT_TRUE(waitFor([&] { return !json(BridgeLab::statusOf(tunnel)).contains("last_error"); }, 60s))
        << BridgeLab::statusOf(tunnel);
    EXPECT_TRUE(json(BridgeLab::statusOf(tunnel)).contains("relay_latency_ms"));
    EXPECT_EQ(path(tunnel), "direct");
    EXPECT_EQ(LogLines::get().count(tunnel, "relay connection restored"), 1u) << LogLines::get().dump();
    EXPECT_EQ(LogLines::get().count(tunnel, "lost the relay connection; retrying"), 1u);
    ASSERT_TRUE(lab->lab->cutUdp(true));
    ASSERT_TRUE(waitFor([&] { return path(tunnel) == "derp"; }, 120s)) << BridgeLab::statusOf(tunnel);
    std::string again;
    EXPECT_EQ(lab->ssh(uint16_t(port), "echo relayed-again", &again), 0) << again;
    EXPECT_NE(again.find("relayed-again"), std::string::npos);
}

TEST_F(Bridge, aShellSessionLivesThroughAThirtySecondOutageOfBothPaths)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    int port = 0;
    const int64_t tunnel = directTunnel(port);
    ASSERT_NE(tunnel, 0);

    // A shell whose running command prints its process id, waits for a line
    // given after the outage and answers it: its answer proves the same
    // shell, over the same stream, lived through.
    const auto go = lab->dir.path() / "go";
    auto session = waitingSession(port, go, "echo shell-\\$\\$; read x; echo got-\\$x-from-\\$\\$");
    // The line is given whatever happens, so a failure cannot leave the
    // session waiting.
    const std::shared_ptr<void> giveLine(nullptr, [&](void *) { std::ofstream(go.string()) << "\n"; });
    ASSERT_TRUE(waitFor([&] { return json(BridgeLab::statusOf(tunnel))["active_conns"] == 1; }))
        << BridgeLab::statusOf(tunnel);
    const uint16_t relayPort = lab->relayPort, stunPort = lab->relayStunPort;

    // Both paths go: the relay stops and UDP between the ends is dropped.
    lab->stopRelay();
    ASSERT_TRUE(lab->lab->cutUdp(true));
    std::this_thread::sleep_for(30s); // the outage itself is what is tested
    ASSERT_TRUE(lab->lab->cutUdp(false));
    // The old relay's closed connections may hold its port a while longer.
    ASSERT_TRUE(waitFor([&] { return lab->startRelay(relayPort, stunPort); }, 120s)) << lab->relayError;
    std::ofstream(go.string()) << "\n";

    ASSERT_EQ(session.wait_for(180s), std::future_status::ready);
    const auto [rc, out] = session.get();
    EXPECT_EQ(rc, 0) << out;
    const auto shell = out.find("shell-");
    ASSERT_NE(shell, std::string::npos) << out;
    const std::string pid = out.substr(shell + 6, out.find('\n', shell) - shell - 6);
    EXPECT_NE(out.find("got-hello-from-" + pid), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] { return json(BridgeLab::statusOf(tunnel))["active_conns"] == 0; }))
        << BridgeLab::statusOf(tunnel);
}

TEST_F(Bridge, aClientStartedAgainWithTheSameKeyIsAnsweredThroughTheRelayNotItsDeadPath)
{
    if (!NetnsLab::haveNft())
        GTEST_SKIP() << "nft is not installed";
    const int64_t server = startServerFor({alice});
    ASSERT_NE(server, 0);
    int port = 0;
    std::string err;
    const int64_t first = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(first, 0) << err;
    const auto clientPath = [&] {
        const auto ss = json(BridgeLab::serverStatusOf(server));
        return ss["clients"].empty() ? std::string() : ss["clients"][0].value("path", "");
    };
    std::string out;
    ASSERT_EQ(lab->ssh(uint16_t(port), "true", &out), 0) << out; // the server lists clients that opened a stream
    ASSERT_TRUE(waitFor([&] { return path(first) == "direct" && clientPath() == "direct"; }))
        << BridgeLab::serverStatusOf(server);
    gossway_forward_stop(first);

    // The same key again, from a new engine that cannot be reached directly:
    // the server forgets the old engine's path as soon as the new one pings.
    ASSERT_TRUE(lab->lab->cutUdp(true));
    const int64_t second = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(second, 0) << err;
    EXPECT_NE(clientPath(), "direct");
    EXPECT_EQ(lab->ssh(uint16_t(port), "echo again", &out), 0) << out;
}

TEST_F(Bridge, withNothingOnTheTargetPortEachStreamIsClosedCountedAndItsDialErrorKept)
{
    std::string err;
    const int64_t server = lab->startServer(publicOf(alice).text(), &err, 2999);
    ASSERT_NE(server, 0) << err;
    int port = 0;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err;
    std::string out;
    EXPECT_NE(lab->ssh(uint16_t(port), "true", &out), 0);
    ASSERT_TRUE(waitFor([&] { return json(BridgeLab::serverStatusOf(server)).contains("last_error"); }));
    const auto ss = json(BridgeLab::serverStatusOf(server));
    EXPECT_EQ(ss["last_error"], "dial 127.0.0.1:2999: dial tcp 127.0.0.1:2999: connect: connection refused");
    EXPECT_EQ(ss["total_conns"], 1);
    ASSERT_TRUE(waitFor([&] { return json(BridgeLab::serverStatusOf(server))["active_conns"] == 0; }));
    EXPECT_TRUE(LogLines::get().has(server, "client " + keyShort(publicOf(alice).bytes) + ": dial 127.0.0.1:2999 failed: "));
    // The tunnel's own dial through the link worked, so it records no error.
    EXPECT_FALSE(json(BridgeLab::statusOf(tunnel)).contains("last_error"));
}

TEST_F(Bridge, aPacketWhoseInnerSourceIsAnotherKeysAddressNeverReachesTheServer)
{
    // Both keys are allowed; alice is admitted to the link, and forges a SYN
    // from the link address of the other allowed key.
    const int64_t server = startServerFor({alice, mallory});
    ASSERT_NE(server, 0);
    auto bridge = lookupServer(server);
    ASSERT_TRUE(bridge);
    Client client;
    client.Server = lab->clientAddress();
    client.Key = alice;
    lab->lab->in(lab->lab->b, [&] {
        auto r = client.Ping(Context::background().withTimeout(30s));
        ASSERT_TRUE(r) << r.error().message;
    });
    Engine *engine = client.backend()->engine();
    Engine *serverEngine = bridge->backend()->engine();
    const auto serverIP = linkIP(publicOf(lab->identity.Private));
    const auto forged = tcpSyn(linkIP(publicOf(mallory)), 40000, serverIP, 22);
    const uint64_t before = serverEngine->drops().sourceNotAllowed;
    ASSERT_TRUE(engine->sendPacket(forged));
    ASSERT_TRUE(waitFor([&] { return serverEngine->drops().sourceNotAllowed > before; }));
    EXPECT_EQ(bridge->backend()->netstack()->stats().delivered, 0u);

    // The same SYN from alice's own address reaches the server's stack.
    const auto honest = tcpSyn(linkIP(publicOf(alice)), 40001, serverIP, 22);
    ASSERT_TRUE(engine->sendPacket(honest));
    ASSERT_TRUE(waitFor([&] { return bridge->backend()->netstack()->stats().delivered > 0; }));
    EXPECT_EQ(serverEngine->drops().sourceNotAllowed, before + 1);
    EXPECT_FALSE(LogLines::get().has(server, "refused a connection"));
    client.Close();
}

TEST_F(Bridge, shutdownLeavesNoThreadSocketOrFileBehind)
{
    // lwIP's one thread lives as long as the process; a first bridge server
    // starts it before the count.
    const int64_t warm = startServerFor({alice});
    ASSERT_NE(warm, 0);
    gossway_server_stop(warm);
    ASSERT_TRUE(waitFor([] { return countEntries("/proc/self/task") > 0; }));
    std::this_thread::sleep_for(200ms);
    const size_t threads = countEntries("/proc/self/task");
    const size_t fds = countEntries("/proc/self/fd");

    ASSERT_NE(startServerFor({alice}), 0);
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err;
    auto session = std::async(std::launch::async, [&] { return lab->ssh(uint16_t(port), "sleep 600"); });
    ASSERT_TRUE(waitFor([&] { return json(BridgeLab::statusOf(tunnel))["active_conns"] == 1; }));
    EXPECT_GT(countEntries("/proc/self/task"), threads);

    gossway_shutdown();
    EXPECT_EQ(BridgeLab::statusOf(tunnel), "");
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    EXPECT_NE(session.get(), 0);
    EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/task") == threads; }, 20s))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(waitFor([&] { return countEntries("/proc/self/fd") == fds; }, 20s))
        << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
    // The shutdown's order: the tunnel's lines end before the server's.
    const std::string log = LogLines::get().dump();
    EXPECT_LT(log.find(std::to_string(tunnel) + ": tunnel closed"), log.rfind(": server stopped")) << log;
}
