// OpenSSH through a Gossway tunnel across a veth pair between two network
// namespaces, beside the same OpenSSH command straight over the veth, in the
// same run. The bridge server and sshd sit in namespace A, the tunnel and
// the OpenSSH client in B, the relay in R (BridgeLab). The bridge server runs
// in a process of its own (this program re-run with --bridge), as on its own
// machine: in one process the two ends would share lwIP's one thread and lock.
//
//   ssh_1g_direct:   `ssh -p PORT 127.0.0.1 'head -c 1G /dev/zero'` through
//                    the tunnel once its path is direct, beside the same
//                    command to A's veth address. Goal: ratio >= 0.8.
//   ssh_1g_relayed:  the same with UDP dropped between A and B, so the link
//                    goes through the relay. Goal: ratio >= 0.5.
//   ssh_10x100m_*:   ten such sessions at once (100 MiB each) through one
//                    tunnel, beside ten over the veth.
//   setup_*:         from the start of gossway_forward_start (address parse)
//                    to the first byte of the SSH server's greeting read
//                    through the tunnel (relayed: with UDP dropped; direct:
//                    a connection opened as soon as the client's engine
//                    uses the direct path). Reference: connecting over the veth.
//
// Needs root, `ip netns`, nft and sshd. Prints "figure: <name> ours=<v>
// <unit> ref=<v> <unit> ratio=<ours/ref>"; an unmeasured figure is printed as
// FAILED and makes the exit status 1.
#include "ChildProcess.h"
#include "link/library/ClientTunnel.h"
#include "link/support/BridgeLab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace gossway;
using namespace gossway::test;
using Clock = std::chrono::steady_clock;

namespace {

bool failed = false;

void figure(const std::string &name, double ours, double ref, const std::string &unit)
{
    if (ours <= 0 || ref <= 0) {
        std::printf("figure: %s FAILED\n", name.c_str());
        failed = true;
        return;
    }
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.2f\n", name.c_str(), ours, unit.c_str(), ref, unit.c_str(),
                ours / ref);
    std::fflush(stdout);
}

// Seconds the commands take together, all started at once; 0 when one fails.
double timed(BridgeLab &lab, const std::string &target, uint16_t port, const std::string &remote, int sessions)
{
    const auto start = Clock::now();
    std::vector<std::future<int>> runs;
    for (int i = 0; i < sessions; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return BridgeLab::run("ip netns exec " + lab.lab->b + " " + lab.sshArgs(target, port) + " '" + remote
                                  + "' > /dev/null");
        }));
    bool ok = true;
    for (auto &r : runs)
        ok = r.get() == 0 && ok;
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
}

// MB/s of the best of `rounds` runs, ours and the reference alternating.
std::pair<double, double> throughput(BridgeLab &lab, uint16_t tunnelPort, double megabytes, const std::string &remote,
                                     int sessions, int rounds)
{
    double best = 0, bestRef = 0;
    for (int i = 0; i < rounds; ++i) {
        const double t = timed(lab, "127.0.0.1", tunnelPort, remote, sessions);
        const double r = timed(lab, NetnsLab::AddrA, BridgeLab::SshPort, remote, sessions);
        if (t > 0)
            best = std::max(best, megabytes / t);
        if (r > 0)
            bestRef = std::max(bestRef, megabytes / r);
    }
    return {best, bestRef};
}

// Milliseconds from `start` until the first byte read from a TCP port in B.
double firstByteMs(BridgeLab &lab, const char *host, uint16_t port, Clock::time_point start)
{
    double ms = 0;
    lab.lab->in(lab.lab->b, [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, host, &sa.sin_addr);
        char c;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && recv(fd, &c, 1, 0) == 1)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        close(fd);
    });
    return ms;
}

std::string pathOf(int64_t tunnel)
{
    const std::string s = BridgeLab::statusOf(tunnel);
    return s.empty() ? "" : nlohmann::json::parse(s).value("path", "");
}

// The bridge server's process: starts the server from the identity file in
// front of sshd, says "started" (or "error …"), and serves until told "quit"
// or its input closes.
int runBridge(const char *identityFile, const char *allowed)
{
    gossway_set_verbose(0);
    std::ifstream in(identityFile);
    std::stringstream identity;
    identity << in.rdbuf();
    char *e = nullptr;
    const int64_t h = gossway_server_start(identity.str().c_str(), allowed, 22, BridgeLab::SshPort, 0, &e);
    std::printf("%s\n", h ? "started" : ("error " + std::string(e ? e : "no reason")).c_str());
    std::fflush(stdout);
    gossway_free(e);
    char line[64];
    while (h && std::fgets(line, sizeof line, stdin) && std::string_view(line) != "quit\n") {
    }
    gossway_shutdown();
    return h ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--bridge")
        return runBridge(argv[2], argv[3]);
    const std::string only = argc > 1 ? argv[1] : "";
    BridgeLab lab;
    if (!lab.ready) {
        std::fprintf(stderr, "cannot run: %s\n", lab.why.c_str());
        return 1;
    }
    // GOSSWAY_BENCH_LOG=1: every log line of the library, with its time, on standard error.
    static const auto t0 = Clock::now();
    if (std::getenv("GOSSWAY_BENCH_LOG")) {
        gossway_set_log_callback([](int64_t h, const char *line) {
            std::fprintf(stderr, "%8.3f %lld %s\n", std::chrono::duration<double>(Clock::now() - t0).count(),
                         static_cast<long long>(h), line);
        });
    } else {
        gossway_set_verbose(0);
    }
    const NodePrivate key = newNodePrivate();
    const std::string identityFile = (lab.dir.path() / "identity.json").string();
    std::ofstream(identityFile) << lab.identityText();
    Child bridge = spawnIn(*lab.lab, lab.lab->a,
                           {"/proc/self/exe", "--bridge", identityFile, publicOf(key).text()}, true);
    if (const std::string r = bridge.pid ? bridge.reply() : "error cannot start it"; r != "started") {
        std::fprintf(stderr, "the bridge server did not start: %s\n", r.c_str());
        bridge.finish();
        return 1;
    }
    const std::string gig = "head -c 1G /dev/zero";
    const std::string hundred = "head -c 100M /dev/zero";
    const double gigMB = 1024.0 * 1024 * 1024 / 1e6;
    const double tenMB = 10 * 100.0 * 1024 * 1024 / 1e6;

    // Set-up over the veth: connecting and reading the greeting.
    double refSetup = 1e9;
    for (int i = 0; i < 3; ++i)
        refSetup = std::min(refSetup, firstByteMs(lab, NetnsLab::AddrA, BridgeLab::SshPort, Clock::now()));

    if (only.empty() || only == "direct") {
        int port = 0;
        const auto start = Clock::now();
        const int64_t t = lab.forward(key.text(), &port);
        // The engine moves traffic to the direct path as soon as discovery
        // finds it; the status says so only after the monitor's first probe.
        const auto tunnel = lookupTunnel(t);
        const bool engineDirect = tunnel && waitFor([&] {
            for (const auto &p : tunnel->backend()->status().peers)
                if (!p.endpoint.empty())
                    return true;
            return false;
        });
        const double setup = engineDirect ? firstByteMs(lab, "127.0.0.1", uint16_t(port), start) : 0;
        figure("setup_direct", setup, refSetup, "ms");
        bool direct = t && waitFor([&] { return pathOf(t) == "direct"; });
        if (direct) {
            auto [ours, ref] = throughput(lab, uint16_t(port), gigMB, gig, 1, 2);
            figure("ssh_1g_direct", ours, ref, "MB/s");
            auto [ours10, ref10] = throughput(lab, uint16_t(port), tenMB, hundred, 10, 1);
            figure("ssh_10x100m_direct", ours10, ref10, "MB/s");
        }
        gossway_forward_stop(t);
    }
    if (only.empty() || only == "relayed") {
        lab.lab->cutUdp(true);
        int port = 0;
        const auto start = Clock::now();
        const int64_t t = lab.forward(key.text(), &port);
        const double setup = t ? firstByteMs(lab, "127.0.0.1", uint16_t(port), start) : 0;
        figure("setup_relayed", setup, refSetup, "ms");
        if (t) {
            auto [ours, ref] = throughput(lab, uint16_t(port), gigMB, gig, 1, 1);
            figure("ssh_1g_relayed", ours, ref, "MB/s");
            auto [ours10, ref10] = throughput(lab, uint16_t(port), tenMB, hundred, 10, 1);
            figure("ssh_10x100m_relayed", ours10, ref10, "MB/s");
        }
        gossway_forward_stop(t);
        lab.lab->cutUdp(false);
    }
    bridge.finish();
    return failed ? 1 : 0;
}
