#include "link/exports/gossway.h"

#include "link/library/ConnInfo.h"
#include "link/library/Destination.h"
#include "link/library/LinkLog.h"
#include "link/library/PrivateKey.h"
#include "link/library/RegionChoice.h"
#include "link/library/RelayMap.h"
#include "support/LoopbackLink.h"
#include "support/LinkTestEnv.h"
#include "support/LocalDnsServer.h"
#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/stat.h>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

// Takes a library string and releases it.
std::string take(char *p)
{
    std::string out = p ? p : "";
    gossway_free(p);
    return out;
}

Addr shortAddr(int64_t region)
{
    ConnInfo c;
    for (size_t i = 0; i < 32; ++i) {
        c.ServerPublic.bytes[i] = static_cast<uint8_t>(i + 1);
        c.ServerDiscoPublic.bytes[i] = static_cast<uint8_t>(i + 40);
        c.PresharedKey.bytes[i] = static_cast<uint8_t>(i + 80);
    }
    c.RegionID = region;
    return addrOf(c);
}

struct FailingCall {
    const char *name;
    std::function<bool(char **err)> call; // true when the failure value came back
    std::string message;
};

class FailingExports : public testing::TestWithParam<FailingCall> {};

TEST_P(FailingExports, fillTheErrorAndReturnTheirFailureValue)
{
    char *err = nullptr;
    EXPECT_TRUE(GetParam().call(&err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(take(err), GetParam().message);
    // Without an out-parameter the message is dropped and nothing leaks.
    EXPECT_TRUE(GetParam().call(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingExports,
    testing::Values(
        FailingCall{"keyInfoOfNull", [](char **e) { return gossway_key_info(nullptr, e) == nullptr; }, "empty private key"},
        FailingCall{"classifyNoDot", [](char **e) { return gossway_classify_addr("localhost", e) == 0; },
                    "\"localhost\" is neither a valid gossway address nor a DNS name"},
        FailingCall{"parseNotAnAddress", [](char **e) { return gossway_parse_addr("q", e) == nullptr; },
                    "gossway address doesn't start with \"qv\""},
        FailingCall{"resolveNull", [](char **e) { return gossway_resolve(nullptr, 0, e) == nullptr; },
                    "\"\" is neither a valid gossway address nor a DNS name"},
        FailingCall{"expandBadName", [](char **e) { return gossway_expand_addr("a..b", 0, e) == nullptr; },
                    "invalid DNS name \"a..b\": name contains an empty label"},
        FailingCall{"forwardBadPort", [](char **e) { return gossway_forward_start("x", "", 0, 0, nullptr, e) == 0; },
                    "invalid remote port 0"},
        FailingCall{"forwardBadDestination", [](char **e) { return gossway_forward_start("x", "", 22, 0, nullptr, e) == 0; },
                    "\"x\" is neither a valid gossway address nor a DNS name"},
        FailingCall{"forwardBadKey", [](char **e) { return gossway_forward_start("x", "nope", 22, 0, nullptr, e) == 0; },
                    "parsing private key: key hex string doesn't have expected type prefix privkey:"},
        FailingCall{"pingUnknown", [](char **e) { return gossway_forward_ping(42, 0, e) == nullptr; },
                    "unknown tunnel handle"},
        FailingCall{"serverNoPrivateKey", [](char **e) { return gossway_server_start(" {} \n", "", 22, 22, 0, e) == 0; },
                    "server identity has no private key"},
        FailingCall{"serverNotJson", [](char **e) { return gossway_server_start("", "", 22, 22, 0, e) == 0; },
                    "parsing server identity: invalid JSON"},
        FailingCall{"serverBadPorts", [](char **e) { return gossway_server_start("", "", 0, 70000, 0, e) == 0; },
                    "invalid port 0 \u2192 70000"},
        FailingCall{"allowedUnknown", [](char **e) { return gossway_server_set_allowed(7, "", e) == 0; },
                    "unknown server handle"},
        FailingCall{"socketRelative", [](char **e) { return gossway_server_start_socket("", "*", 22, "ssh.sock", 0, e) == 0; },
                    "invalid socket path ssh.sock"},
        FailingCall{"socketBadPort", [](char **e) { return gossway_server_start_socket("", "*", 0, "/s", 0, e) == 0; },
                    "invalid port 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Exports, successfulCallsLeaveTheErrorUntouched)
{
    char sentinel = 0;
    char *err = &sentinel;
    const std::string info = take(gossway_genkey());
    const auto key = nlohmann::json::parse(info);
    EXPECT_FALSE(take(gossway_key_info(key["private"].get<std::string>().c_str(), &err)).empty());
    EXPECT_EQ(gossway_classify_addr(shortAddr(5).c_str(), &err), 1);
    EXPECT_EQ(gossway_classify_addr("example.com.", &err), 2);
    EXPECT_EQ(take(gossway_resolve((" " + shortAddr(5) + "\n").c_str(), 0, &err)), shortAddr(5));
    EXPECT_EQ(err, &sentinel);
}

TEST(Exports, keyInfoOfTheKeyFileGivesBackTheSameMembers)
{
    const auto generated = nlohmann::json::parse(take(gossway_genkey()));
    char *err = nullptr;
    const auto again = nlohmann::json::parse(take(gossway_key_info(generated["file"].get<std::string>().c_str(), &err)));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(again, generated);
    const std::string text = take(gossway_genkey());
    EXPECT_TRUE(text.starts_with("{\"private\":\"privkey:")) << text;
}

TEST(Exports, parseAddrShowsTheWireRecordWithoutDefaults)
{
    char *err = nullptr;
    const std::string json = take(gossway_parse_addr(shortAddr(5).c_str(), &err));
    ASSERT_EQ(err, nullptr);
    const auto j = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (const auto &[k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ServerPublic", "ServerDiscoPublic", "PresharedKey", "RegionID"}));
    EXPECT_EQ(j["RegionID"], 5);
    EXPECT_EQ(json.find(' '), std::string::npos);
}

TEST(Exports, theVersionRecordHasItsFiveMembersInNameOrder)
{
    const auto j = nlohmann::ordered_json::parse(take(gossway_version()));
    std::vector<std::string> keys;
    for (const auto &[k, v] : j.items()) {
        keys.push_back(k);
        EXPECT_TRUE(v.is_string());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "bridge", "go", "gossway", "os"}));
    EXPECT_EQ(j["bridge"], "0.1.0");
    EXPECT_EQ(j["os"], "linux");
}

std::mutex linesMutex;
std::vector<std::pair<int64_t, std::string>> lines;

void collect(int64_t handle, const char *line)
{
    std::lock_guard lock(linesMutex);
    lines.emplace_back(handle, line);
}

TEST(Exports, logLinesReachOnlyARegisteredCallbackAndEngineLinesOnlyWhenVerbose)
{
    gossway_set_log_callback(nullptr);
    emit(0, "dropped");
    gossway_set_log_callback(&collect);
    eventf(3, "tunnel %d up", 3);
    const auto engine = engineLogger(4);
    gossway_set_verbose(0);
    engine("quiet\n");
    gossway_set_verbose(1);
    engine("loud\n\n");
    gossway_set_verbose(0);
    gossway_set_log_callback(nullptr);
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, (std::vector<std::pair<int64_t, std::string>>{{3, "tunnel 3 up"}, {4, "[engine] loud"}}));
}

TEST(Exports, shutdownWithNothingOpenReturnsAtOnceAndUnknownHandlesAreHarmless)
{
    EXPECT_EQ(gossway_forward_status(1), nullptr);
    EXPECT_EQ(gossway_server_status(1), nullptr);
    gossway_forward_stop(1);
    gossway_server_stop(1);
    gossway_shutdown();
    gossway_shutdown();
    gossway_free(nullptr);
}

// gossway_expand_addr against a relay-map source of the test's own.
class ExpandAddr : public testing::Test {
protected:
    ExpandAddr()
        : server(
              [this](const HttpRequest &) {
                  std::lock_guard lock(mutex);
                  return next;
              },
              cert.certFile, cert.keyFile)
    {
        cacheDir = (dir.path() / "caches" / "gossway").string();
        gossway_set_cache_dir(cacheDir.c_str());
        gossway_set_derpmap_url(server.url().c_str());
        gossway_set_ca_file(cert.certFile.c_str());
    }

    void answer(HttpResponse r)
    {
        std::lock_guard lock(mutex);
        next = std::move(r);
    }

    std::string expand(const std::string &addr)
    {
        char *err = nullptr;
        char *out = gossway_expand_addr(addr.c_str(), 0, &err);
        if (err) {
            ADD_FAILURE() << err;
            gossway_free(err);
        }
        return take(out);
    }

    CleanLinkSettings clean;
    TempDir dir;
    TestCert cert = makeTestCert(dir.path());
    ManualClock clock;
    std::string cacheDir;
    std::mutex mutex;
    HttpResponse next;
    LocalHttpServer server;
};

TEST_F(ExpandAddr, fetchesTheMapOnceAnHourAndFallsBackToTheKeptCopy)
{
    struct stat st{};
    ASSERT_EQ(::stat(cacheDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    answer(HttpResponse{200, "OK", {{"ETag", "\"m1\""}}, relayMapJson(5, 3, "fra")});
    const std::string first = expand(shortAddr(5));
    auto parsed = ParseAddr(first);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->Region.size(), 1u);
    EXPECT_EQ(parsed->Region[0].Nodes.size(), 2u);
    EXPECT_EQ(parsed->Region[0].Nodes[0].HostName, "fra0.example");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(cacheDir + "/derpmap-" + DiskDERPMapCache::escape(server.url()) + ".etag"));

    EXPECT_EQ(expand(shortAddr(5)), first);
    EXPECT_EQ(server.requests().size(), 1u);

    clock.advance(61min);
    answer(HttpResponse{304, "Not Modified", {}, ""});
    EXPECT_EQ(expand(shortAddr(5)), first);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].headers.at("if-none-match"), "\"m1\"");

    clock.advance(61min);
    answer(HttpResponse{500, "Internal Server Error", {}, ""});
    EXPECT_EQ(expand(shortAddr(5)), first);

    answer(HttpResponse{200, "OK", {}, std::string(9 * 1024 * 1024, ' ') + relayMapJson(5, 1, "new")});
    EXPECT_EQ(expand(shortAddr(5)), first);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ExpandAddr, aMissingRegionFailsWithTheSourceInTheMessage)
{
    answer(HttpResponse{200, "OK", {}, relayMapJson(5, 1)});
    char *err = nullptr;
    EXPECT_EQ(gossway_expand_addr(shortAddr(9).c_str(), 0, &err), nullptr);
    EXPECT_EQ(take(err), "gossway address specified relay region 9 but no such region exists in " + server.url());
}

// gossway_resolve against a DNS server of the test's own.
class ResolveName : public testing::Test {
protected:
    ResolveName() { setNameserverForTests("127.0.0.1", dns.port()); }
    ~ResolveName() override { setNameserverForTests("", 0); }
    LocalDnsServer dns;
};

TEST_F(ResolveName, returnsTheAddressOfTheTxtRecordOrTheLookupsError)
{
    dns.set("gw.example.test", {DnsAnswer::Kind::Records, {{"gossway=" + shortAddr(3)}}});
    dns.set("slow.example.test", {DnsAnswer::Kind::Silent, {}});
    char *err = nullptr;
    EXPECT_EQ(take(gossway_resolve("gw.example.test", 2000, &err)), shortAddr(3));
    EXPECT_EQ(err, nullptr);

    EXPECT_EQ(gossway_resolve("gone.example.test", 2000, &err), nullptr);
    EXPECT_EQ(take(err), "looking up TXT record for \"gone.example.test\": no such host");

    err = nullptr;
    EXPECT_EQ(gossway_resolve("slow.example.test", 200, &err), nullptr);
    EXPECT_EQ(take(err), "looking up TXT record for \"slow.example.test\": context deadline exceeded");
}

} // namespace

// A bridge server whose relay cannot be reached still starts (the relay is
// dialled in the background); its status, allowed list, lines and stop.
TEST(BridgeExports, aFreshServerReportsEmptyListsCountsItsKeysAndStopsOnce)
{
    {
        std::lock_guard lock(linesMutex);
        lines.clear();
    }
    gossway_set_log_callback(&collect);
    PrivateKey id = NewPrivateKey();
    DERPNode n;
    n.Name = "5a";
    n.HostName = "127.0.0.1";
    n.IPv4 = "127.0.0.1";
    n.DERPPort = 1;
    n.InsecureForTests = true;
    DERPRegion r;
    r.RegionID = 5;
    r.Nodes = {n};
    id.Public.Region = {r};
    const std::string a = publicOf(newNodePrivate()).text(), b = publicOf(newNodePrivate()).text();

    char *err = nullptr;
    const int64_t h = gossway_server_start((" " + keyFileText(id) + "\n").c_str(), (a + ", ," + a + " , " + b).c_str(),
                                           22, 2222, 0, &err);
    ASSERT_NE(h, 0) << take(err);
    auto status = nlohmann::json::parse(take(gossway_server_status(h)));
    EXPECT_EQ(status["handle"], h);
    EXPECT_EQ(status["public"], publicOf(id.Private).text());
    EXPECT_EQ(status["serve_port"], 22);
    EXPECT_EQ(status["target_port"], 2222);
    EXPECT_EQ(status["running"], true);
    std::vector<std::string> allowed{a, b};
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(status["allowed"], nlohmann::json(allowed));
    EXPECT_EQ(status["clients"], nlohmann::json::array());
    EXPECT_EQ(status["active_conns"], 0);
    EXPECT_FALSE(status.contains("last_error"));
    // The short address names the region by number.
    const std::string address = status["address"];
    auto wire = parseWire(address);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->i, 5);

    // "*" alone admits every key; a list takes that back.
    EXPECT_EQ(gossway_server_set_allowed(h, " * ", &err), 1);
    EXPECT_EQ(nlohmann::json::parse(take(gossway_server_status(h)))["allow_any"], true);
    EXPECT_EQ(gossway_server_set_allowed(h, "", &err), 1);
    EXPECT_EQ(nlohmann::json::parse(take(gossway_server_status(h)))["allowed"], nlohmann::json::array());
    EXPECT_FALSE(nlohmann::json::parse(take(gossway_server_status(h))).contains("allow_any"));
    EXPECT_EQ(gossway_server_set_allowed(h, "*,nodekey:zz", &err), 0);
    EXPECT_TRUE(take(err).starts_with("invalid client key \"*\": ")) << "a star among keys is no key";
    err = nullptr;
    EXPECT_EQ(gossway_server_set_allowed(h, "nodekey:zz", &err), 0);
    EXPECT_TRUE(take(err).starts_with("invalid client key \"nodekey:zz\": "));
    err = nullptr;

    gossway_server_stop(h);
    EXPECT_EQ(gossway_server_status(h), nullptr);
    gossway_server_stop(h);
    EXPECT_EQ(gossway_server_set_allowed(h, "", &err), 0);
    EXPECT_EQ(take(err), "unknown server handle");
    gossway_set_log_callback(nullptr);

    std::lock_guard lock(linesMutex);
    std::vector<std::string> mine;
    for (const auto &[handle, line] : lines)
        if (handle == h)
            mine.push_back(line);
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_EQ(mine[0], "server " + address.substr(0, 12) + "\u2026" + address.substr(address.size() - 8)
                           + " listening; port 22 \u2192 127.0.0.1:2222; 2 client(s) allowed");
    EXPECT_EQ(mine[1], "any client allowed");
    EXPECT_EQ(mine[2], "0 client(s) allowed");
    EXPECT_EQ(mine[3], "server stopped");
}

TEST(BridgeExports, aTunnelThatFailsAfterItsChecksStillUsesUpAHandle)
{
    PrivateKey id = NewPrivateKey();
    DERPNode n;
    n.HostName = n.IPv4 = "127.0.0.1";
    n.DERPPort = 1;
    n.InsecureForTests = true;
    DERPRegion r;
    r.RegionID = 5;
    r.Nodes = {n};
    id.Public.Region = {r};
    const std::string identity = keyFileText(id);
    const int64_t first = gossway_server_start(identity.c_str(), "", 22, 22, 0, nullptr);
    ASSERT_NE(first, 0);
    EXPECT_EQ(gossway_forward_start("nothing.invalid.", "", 22, 300, nullptr, nullptr), 0);
    EXPECT_EQ(gossway_forward_start("x", "", 0, 0, nullptr, nullptr), 0); // refused before a handle
    const int64_t second = gossway_server_start(identity.c_str(), "", 22, 22, 0, nullptr);
    EXPECT_EQ(second, first + 2);
    gossway_shutdown();
    EXPECT_EQ(gossway_server_status(first), nullptr);
    EXPECT_EQ(gossway_server_status(second), nullptr);
}

// The server-identity step of a process that has run no link yet (Server
// Mode's first start in a fresh profile): the regions are measured by STUN
// all the same, and the one whose relay answers is taken.
TEST(BridgeExports, aServerIdentityInAFreshProcessGetsTheRegionWhoseRelayAnswers)
{
    CleanLinkSettings clean;
    LoopbackLink link;
    ASSERT_EQ(link.start(), std::nullopt);
    DERPMap map;
    map.Regions[9] = link.region();
    LocalHttpServer server([&](const HttpRequest &) { return HttpResponse{200, "OK", {}, toJson(map).dump()}; },
                           link.cert.certFile, link.cert.keyFile);
    gossway_set_derpmap_url(server.url().c_str());
    // What a process holds before its first engine: no prober of its own.
    setRegionLatencyProberFactory(nullptr);

    char *err = nullptr;
    const std::string identity = take(gossway_server_genkey(5000, &err));
    ASSERT_EQ(err, nullptr) << take(err);
    EXPECT_EQ(nlohmann::json::parse(identity)["region_id"], 9);
    EXPECT_GT(link.relay->stats().stunAnswered, 0u);
}

// A server start that a shutdown overtakes (here while it fetches the relay
// map) ends with the start, not running on: a server left running when the
// process exits is torn down by the exit under its own threads, which
// corrupted the heap of an application quit by SIGTERM.
[[noreturn]] static void startAServerAndShutDownDuringItsStartThenExit()
{
    int64_t handle = 0;
    std::string error;
    {
        TempDir dir;
        const TestCert cert = makeTestCert(dir.path());
        gossway_set_ca_file(cert.certFile.c_str());
        std::mutex mu;
        std::condition_variable cv;
        bool asked = false, shutDown = false;
        LocalHttpServer map(
            [&](const HttpRequest &) {
                std::unique_lock lock(mu);
                asked = true;
                cv.notify_all();
                cv.wait_for(lock, 10s, [&] { return shutDown; });
                return HttpResponse{200, "OK", {}, relayMapJson(5, 1)};
            },
            cert.certFile, cert.keyFile);
        gossway_set_derpmap_url(map.url().c_str());
        // The region by number alone: the map names its relay.
        PrivateKey id = NewPrivateKey();
        id.Public.RegionID = 5;
        const std::string identity = keyFileText(id);

        std::thread start([&] {
            char *err = nullptr;
            handle = gossway_server_start(identity.c_str(), "", 22, 22, 0, &err);
            error = take(err);
        });
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 10s, [&] { return asked; });
        }
        gossway_shutdown();
        {
            std::lock_guard lock(mu);
            shutDown = true;
            cv.notify_all();
        }
        start.join();
    }
    std::fprintf(stderr, "handle %lld: %s\n", static_cast<long long>(handle), error.c_str());
    std::exit(0);
}

TEST(BridgeExports, aServerStartOvertakenByShutdownLeavesNothingRunningAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startAServerAndShutDownDuringItsStartThenExit(), ::testing::ExitedWithCode(0),
                "handle 0: gossway: the link was shut down while the server started");
}

// The same for a tunnel whose destination's name was still being looked up
// when the shutdown ran: once the lookup answers, it must not go on running.
[[noreturn]] static void startATunnelAndShutDownDuringItsLookupThenExit()
{
    int64_t handle = 0;
    std::string error;
    {
        // Left for the exit: its destructor would shut the link down again.
        auto *link = new LoopbackLink;
        if (link->start())
            std::exit(6);
        LocalDnsServer dns;
        setNameserverForTests("127.0.0.1", dns.port());
        std::mutex mu;
        std::condition_variable cv;
        bool asked = false, shutDown = false;
        dns.set("gw.example.test", {DnsAnswer::Kind::Records, {{"gossway=" + link->address()}}});
        dns.setBeforeAnswer([&] {
            std::unique_lock lock(mu);
            asked = true;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return shutDown; });
        });
        const NodePrivate alice = newNodePrivate();

        std::thread start([&] {
            char *err = nullptr;
            handle = gossway_forward_start("gw.example.test", alice.text().c_str(), 22, 10000, nullptr, &err);
            error = take(err);
        });
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 10s, [&] { return asked; });
        }
        gossway_shutdown();
        // The far end comes (back) up, so the tunnel's start can succeed.
        std::string serveError;
        const int64_t server = link->serve({alice}, 1, &serveError);
        {
            std::lock_guard lock(mu);
            shutDown = true;
            cv.notify_all();
        }
        start.join();
        gossway_server_stop(server);
        link->relay.reset();
        setNameserverForTests("", 0);
        std::error_code ignored;
        std::filesystem::remove_all(link->dir.path(), ignored);
    }
    std::fprintf(stderr, "handle %lld: %s\n", static_cast<long long>(handle), error.c_str());
    std::exit(0);
}

TEST(BridgeExports, aTunnelStartOvertakenByShutdownLeavesNothingRunningAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startATunnelAndShutDownDuringItsLookupThenExit(), ::testing::ExitedWithCode(0),
                "handle 0: gossway: the link was shut down while the tunnel started");
}

// A relay whose certificate nothing here trusts (as one under a private CA
// before the CA file names it) is not retried until the handshake's time
// runs out: no retry mends it, and the message says it is the certificate.
TEST(TunnelExports, aTunnelWhoseRelaysCertificateIsNotTrustedFailsAtOnceSayingSo)
{
    CleanLinkSettings clean;
    LoopbackLink link;
    ASSERT_EQ(link.start(), std::nullopt);
    unsetenv("SSL_CERT_FILE"); // the relay's certificate is trusted no more
    const auto began = std::chrono::steady_clock::now();
    char *err = nullptr;
    int port = 0;
    const int64_t handle = gossway_forward_start(link.address().c_str(), "", 22, 0, &port, &err);
    const std::string message = take(err);
    EXPECT_EQ(handle, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(message.rfind("gossway: could not reach the server through the relay: the relay's certificate is not "
                            "trusted here (",
                            0),
              0u)
        << message;
}
