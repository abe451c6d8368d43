// Link TCP throughput across a veth pair between two network namespaces,
// direct and relayed, beside plain TCP through socat on the same path, with
// the CPU time each end spends per GB.
//
//   link_tcp_direct:  a TCP stream of the user-space stack from the end in
//     namespace B to the end in namespace A, the engines' direct UDP path
//     over the veth. Reference: `socat -u` from B to A over the same veth.
//   link_tcp_relayed: the same stream with no direct path (no endpoints are
//     advertised), so every packet goes B -> relay (namespace R) -> A.
//     Reference: socat from B to a socat forwarder in R, on to A.
//
// Each end runs in a process of its own (this program with --end), so its
// CPU time is its own: "*_cpu_sender" and "*_cpu_receiver" give CPU seconds
// per GB moved for the link (ours) and for the socat process on that side
// (ref). Needs root and `ip netns`. Prints "figure: <name> ours=<v> <unit>
// ref=<v> <unit> ratio=<ours/ref>"; a figure that cannot be measured is
// printed as FAILED and makes the exit status 1.
#include "ChildProcess.h"
#include "link/library/Netstack.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkEnd.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/NetnsLab.h"
#include "link/support/TestCert.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace gossway;
using namespace gossway::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t LinkPort = 9000;

double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

void say(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// ---- one end, in its own process ----

int runEnd()
{
    LinkEnd end;
    NodePublic peer;
    uint16_t relayPort = 0, stunPort = 0;
    bool serve = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "key") {
            std::string t;
            in >> t;
            end.priv = *NodePrivate::parseText(t);
            end.pub = publicOf(end.priv);
        } else if (cmd == "peer") {
            std::string k, d;
            in >> k >> d;
            peer = *NodePublic::parseText(k);
            end.peers.emplace_back(peer, *DiscoPublic::parseText(d));
        } else if (cmd == "relay") {
            in >> relayPort >> stunPort;
        } else if (cmd == "serve") {
            serve = true;
        } else if (cmd == "start") {
            if (!serve)
                end.routeAll = peer;
            std::string why;
            if (!end.start(relayMapFor(NetnsLab::RelayAddr, relayPort, stunPort, false, "localhost"), {}, &why)) {
                say("error " + why);
                return 1;
            }
            if (serve) {
                IpPrefix any = *IpPrefix::parse("::/0");
                IpPrefix own = hostPrefix(end.pub);
                end.stack->setFilter(std::make_shared<PacketFilter>(
                    std::vector<FilterRule>{{ProtoTCP, {any}, {{own, {LinkPort, LinkPort}}}}}, std::vector<IpPrefix>{own}));
                end.stack->setTcpDecision([](const Flow &) -> Netstack::StreamHandler {
                    return [](std::unique_ptr<LinkStream> s) {
                        std::vector<uint8_t> buf(256 * 1024);
                        uint64_t total = 0;
                        for (;;) {
                            auto n = s->read(buf);
                            if (!n || *n == 0)
                                break;
                            total += *n;
                        }
                        uint8_t reply[8];
                        std::memcpy(reply, &total, 8);
                        (void)s->write(reply);
                        (void)s->closeWrite();
                        for (int i = 0; i < 100 && s->state() != TcpState::Closed; ++i)
                            s->waitHangup(s->hangups(), std::chrono::milliseconds(50));
                    };
                });
            }
            say("started");
        } else if (cmd == "advertise") {
            std::vector<EngineEndpoint> eps;
            waitFor([&] {
                eps = end.engine->status().localEndpoints;
                return !eps.empty();
            });
            const auto packet = end.engine->callMeMaybePacket(end.peers.front().second, eps);
            const bool ok = waitFor([&] {
                auto sent = end.engine->sendRelay(1, peer, packet);
                return sent && *sent;
            });
            say(ok ? "advertised" : "error cannot advertise");
        } else if (cmd == "status") {
            const auto st = end.peerStatus(peer);
            const std::string ep = st ? st->endpoint : std::string();
            say("status " + (ep.empty() ? std::string("-") : ep));
        } else if (cmd == "go") {
            // go <bytes> [streams]: the bytes split over parallel streams.
            uint64_t bytes = 0;
            unsigned streams = 1;
            in >> bytes >> streams;
            streams = std::max(1u, streams);
            const auto start = Clock::now();
            // Discovery pings while the data flows: the round trip as the
            // stream's segments see it.
            std::atomic<bool> pinging{true};
            std::vector<double> loaded;
            std::thread pinger([&] {
                while (pinging) {
                    std::promise<EnginePingResult> got;
                    end.engine->discoPing(peer, [&](EnginePingResult r) { got.set_value(r); });
                    const auto r = got.get_future().get();
                    if (r.error.empty())
                        loaded.push_back(r.latencySeconds * 1e6);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            std::atomic<uint64_t> moved{0};
            std::string error;
            std::mutex errorMutex;
            std::vector<std::thread> workers;
            for (unsigned i = 0; i < streams; ++i)
                workers.emplace_back([&, share = bytes / streams] {
                    auto s = end.stack->dialTCP(Context::background().withTimeout(std::chrono::seconds(30)), linkIP(peer), LinkPort);
                    if (!s) {
                        std::lock_guard l(errorMutex);
                        error = "dial: " + s.error().message;
                        return;
                    }
                    static const std::vector<uint8_t> block(256 * 1024, 0x5A);
                    bool ok = true;
                    for (uint64_t sent = 0; sent < share && ok; sent += block.size())
                        ok = bool((*s)->write(std::span(block).first(std::min<uint64_t>(block.size(), share - sent))));
                    ok = ok && (*s)->closeWrite();
                    auto back = readAll(**s);
                    uint64_t total = 0;
                    if (back && back->size() == 8)
                        std::memcpy(&total, back->data(), 8);
                    moved += total;
                });
            for (auto &w : workers)
                w.join();
            const double secs = std::chrono::duration<double>(Clock::now() - start).count();
            pinging = false;
            pinger.join();
            std::sort(loaded.begin(), loaded.end());
            const double loadedRtt = loaded.empty() ? 0 : loaded[loaded.size() / 2];
            const uint64_t want = bytes / streams * streams;
            if (!error.empty())
                say("error " + error);
            else if (moved != want)
                say("error moved " + std::to_string(moved.load()) + " of " + std::to_string(want));
            else
                say("done " + std::to_string(secs) + " " + std::to_string(loadedRtt));
        } else if (cmd == "ping") {
            std::promise<EnginePingResult> got;
            end.engine->discoPing(peer, [&](EnginePingResult r) { got.set_value(r); });
            const auto r = got.get_future().get();
            say("ping " + std::to_string(r.latencySeconds * 1e6) + " " + (r.endpoint.empty() ? "relay" : r.endpoint));
        } else if (cmd == "cpu") {
            say("cpu " + std::to_string(selfCpu()));
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}

// ---- the parent ----

struct Measure {
    std::optional<double> mbps;
    double cpuSender = 0;   // s/GB
    double cpuReceiver = 0; // s/GB
    std::optional<double> fourStreams; // MB/s of four streams at once
    double fourCpuSender = 0, fourCpuReceiver = 0; // s/GB, four streams at once
    std::optional<double> rttMicros;   // median discovery round trip, idle
    std::optional<double> loadedRttMicros; // the same during the transfer
    std::string why;
};

Measure linkRun(const NetnsLab &lab, const std::string &self, uint16_t relayPort, uint16_t stunPort, bool direct,
                uint64_t bytes)
{
    Measure m;
    const NodePrivate ka = newNodePrivate(), kb = newNodePrivate();
    // GOSSWAY_BENCH_PERF=<folder> records each end with perf (call graphs).
    auto endArgs = [&](const char *side) {
        std::vector<std::string> args{self, "--end"};
        if (const char *dir = std::getenv("GOSSWAY_BENCH_PERF"))
            args.insert(args.begin(), {"perf", "record", "-q", "-g", "-o",
                                       std::string(dir) + "/" + (direct ? "direct-" : "relayed-") + side + ".data", "--"});
        return args;
    };
    Child a = spawnIn(lab, lab.a, endArgs("receiver"), true);
    Child b = spawnIn(lab, lab.b, endArgs("sender"), true);
    auto cleanup = [&] {
        a.finish();
        b.finish();
    };
    if (!a.pid || !b.pid) {
        m.why = "cannot start the ends";
        cleanup();
        return m;
    }
    const std::string relay = "relay " + std::to_string(relayPort) + " " + std::to_string(stunPort);
    a.send("key " + ka.text());
    a.send("peer " + publicOf(kb).text() + " " + discoPublicForNode(kb).text());
    a.send(relay);
    a.send("serve");
    b.send("key " + kb.text());
    b.send("peer " + publicOf(ka).text() + " " + discoPublicForNode(ka).text());
    b.send(relay);
    for (Child *c : {&a, &b})
        if (auto r = c->ask("start"); r != "started") {
            m.why = r;
            cleanup();
            return m;
        }
    if (direct) {
        a.ask("advertise");
        b.ask("advertise");
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (b.ask("status") == "status -" || a.ask("status") == "status -") {
            if (Clock::now() > end) {
                m.why = "no direct path";
                cleanup();
                return m;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (auto r = b.ask("go " + std::to_string(8 << 20)); r.rfind("done", 0) != 0) {
        m.why = r;
        cleanup();
        return m;
    }
    auto cpu = [](Child &c) { return std::stod(c.ask("cpu").substr(4)); };
    const double a0 = cpu(a), b0 = cpu(b);
    const std::string r = b.ask("go " + std::to_string(bytes));
    const double a1 = cpu(a), b1 = cpu(b);
    // What bounds one stream: the round trip against the stack's 1 MiB window,
    // or work? Four streams at once tell, and so does an idle round trip.
    std::vector<double> rtts;
    for (int i = 0; i < 5; ++i)
        if (auto p = b.ask("ping"); p.rfind("ping ", 0) == 0)
            rtts.push_back(std::stod(p.substr(5)));
    std::sort(rtts.begin(), rtts.end());
    const double a2 = cpu(a), b2 = cpu(b);
    if (const std::string r4 = b.ask("go " + std::to_string(bytes) + " 4"); r4.rfind("done ", 0) == 0) {
        m.fourStreams = double(bytes) / std::stod(r4.substr(5)) / 1e6;
        m.fourCpuSender = (cpu(b) - b2) / (double(bytes) / 1e9);
        m.fourCpuReceiver = (cpu(a) - a2) / (double(bytes) / 1e9);
    }
    if (!rtts.empty())
        m.rttMicros = rtts[rtts.size() / 2];
    if (direct && b.ask("status") == "status -")
        std::fprintf(stderr, "note: the direct path was lost during the run\n");
    cleanup();
    if (r.rfind("done ", 0) != 0) {
        m.why = r;
        return m;
    }
    double secs = 0, loadedRtt = 0;
    std::istringstream(r.substr(5)) >> secs >> loadedRtt;
    if (loadedRtt > 0)
        m.loadedRttMicros = loadedRtt;
    const double gb = double(bytes) / 1e9;
    m.mbps = double(bytes) / secs / 1e6;
    m.cpuSender = (b1 - b0) / gb;
    m.cpuReceiver = (a1 - a0) / gb;
    return m;
}

// socat -u from B to A, straight over the veth or through a forwarder in R.
Measure socatRun(const NetnsLab &lab, bool viaRelay, uint64_t bytes)
{
    Measure m;
    const std::string port = "9100";
    Child sink = spawnIn(lab, lab.a, {"socat", "-u", "-b", "65536", "TCP-LISTEN:" + port + ",reuseaddr", "GOPEN:/dev/null"}, false);
    Child fwd;
    std::string target = std::string(NetnsLab::AddrA) + ":" + port;
    if (viaRelay) {
        fwd = spawnIn(lab, lab.r, {"socat", "-b", "65536", "TCP-LISTEN:9200,reuseaddr", "TCP:10.231.1.2:" + port}, false);
        target = std::string(NetnsLab::RelayAddr) + ":9200";
    }
    if (!sink.pid || (viaRelay && !fwd.pid)) {
        m.why = "cannot run socat";
        return m;
    }
    // The sender retries until the listeners are up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto start = Clock::now();
        Child src = spawnIn(lab, lab.b,
                            {"socat", "-u", "-b", "65536", "GOPEN:/dev/zero,readbytes=" + std::to_string(bytes), "TCP:" + target},
                            false);
        int status = 0;
        rusage su{};
        wait4(src.pid, &status, 0, &su);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        rusage ru{};
        wait4(sink.pid, &status, 0, &ru);
        sink.pid = 0;
        const double gb = double(bytes) / 1e9;
        m.mbps = double(bytes) / secs / 1e6;
        m.cpuSender = cpuSeconds(su) / gb;
        m.cpuReceiver = cpuSeconds(ru) / gb;
        break;
    }
    for (pid_t p : {sink.pid, fwd.pid})
        if (p) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    if (!m.mbps)
        m.why = "socat moved nothing";
    return m;
}

bool failedAny = false;

void figure(const std::string &name, std::optional<double> ours, std::optional<double> ref, const char *unit,
            const std::string &why = {})
{
    if (!ours || !ref || *ref <= 0) {
        std::printf("figure: %s FAILED: %s\n", name.c_str(), why.empty() ? "no measurement" : why.c_str());
        failedAny = true;
        return;
    }
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.2f\n", name.c_str(), *ours, unit, *ref, unit, *ours / *ref);
    std::fflush(stdout);
}

void report(const std::string &name, const Measure &ours, const Measure &ref)
{
    const std::string why = !ours.why.empty() ? ours.why : ref.why;
    figure(name, ours.mbps, ref.mbps, "MB/s", why);
    if (ours.mbps && ref.mbps) {
        figure(name + "_cpu_sender", ours.cpuSender, ref.cpuSender, "s/GB");
        figure(name + "_cpu_receiver", ours.cpuReceiver, ref.cpuReceiver, "s/GB");
    }
    if (ours.fourStreams)
        std::printf("note: %s four streams at once: %.2f MB/s together, sender %.2f s/GB, receiver %.2f s/GB\n",
                    name.c_str(), *ours.fourStreams, ours.fourCpuSender, ours.fourCpuReceiver);
    if (ours.rttMicros)
        std::printf("note: %s discovery round trip %.0f us idle; 1 MiB per round trip is %.2f MB/s\n", name.c_str(),
                    *ours.rttMicros, 1048576.0 / *ours.rttMicros);
    if (ours.loadedRttMicros)
        std::printf("note: %s discovery round trip %.0f us during the transfer; 1 MiB per round trip is %.2f MB/s\n",
                    name.c_str(), *ours.loadedRttMicros, 1048576.0 / *ours.loadedRttMicros);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "--end")
        return runEnd();
    const std::string only = argc > 1 ? argv[1] : "";
    char selfPath[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    const std::string self = n > 0 ? std::string(selfPath, size_t(n)) : argv[0];

    NetnsLab lab;
    if (!lab.ready()) {
        figure("link_tcp_direct", std::nullopt, std::nullopt, "", lab.why());
        return 1;
    }
    TempDir dir;
    const TestCert cert = makeTestCert(dir.path());
    // The ends verify the relay as in real use, against this one root.
    setenv("SSL_CERT_FILE", cert.certFile.c_str(), 1);
    std::unique_ptr<RelayServer> relay;
    std::string why;
    lab.in(lab.r, [&] {
        RelayServerOptions o;
        o.key = newNodePrivate();
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        o.listenAddress = "0.0.0.0";
        auto s = RelayServer::start(std::move(o));
        if (s)
            relay = std::move(*s);
        else
            why = s.error().message;
    });
    if (!relay) {
        figure("link_tcp_direct", std::nullopt, std::nullopt, "", "relay: " + why);
        return 1;
    }
    const uint64_t linkBytes = 256ull << 20;
    const uint64_t refBytes = 1ull << 30;
    if (only.empty() || std::string("link_tcp_direct").find(only) != std::string::npos) {
        const Measure ours = linkRun(lab, self, relay->port(), relay->stunPort(), true, linkBytes);
        const Measure ref = socatRun(lab, false, refBytes);
        report("link_tcp_direct", ours, ref);
    }
    if (only.empty() || std::string("link_tcp_relayed").find(only) != std::string::npos) {
        const Measure ours = linkRun(lab, self, relay->port(), relay->stunPort(), false, linkBytes / 2);
        const Measure ref = socatRun(lab, true, refBytes);
        report("link_tcp_relayed", ours, ref);
    }
    relay.reset();
    return failedAny ? 1 : 0;
}
