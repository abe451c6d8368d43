// OpenSSH through a Gossway tunnel across a veth pair between two network
// namespaces, beside the same OpenSSH command straight over the veth, in the
// same run. The bridge server and sshd sit in namespace A, the tunnel and
// the OpenSSH client in B, the relay in R (BridgeLab).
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
//                    a connection opened as soon as the monitor reports the
//                    direct path). Reference: connecting over the veth.
//
// Needs root, `ip netns`, nft and sshd. Prints "figure: <name> ours=<v>
// <unit> ref=<v> <unit> ratio=<ours/ref>"; an unmeasured figure is printed as
// FAILED and makes the exit status 1.
#include "link/support/BridgeLab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv)
{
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
    if (!lab.startServer(publicOf(key).text())) {
        std::fprintf(stderr, "the bridge server did not start\n");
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
        bool direct = t && waitFor([&] { return pathOf(t) == "direct"; });
        const double setup = direct ? firstByteMs(lab, "127.0.0.1", uint16_t(port), start) : 0;
        figure("setup_direct", setup, refSetup, "ms");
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
    return failed ? 1 : 0;
}
