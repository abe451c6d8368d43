// OpenSSH through a Gossway tunnel across a veth pair between two network
// namespaces, beside the same OpenSSH command straight over the veth, in the
// same run. The bridge server and sshd sit in namespace A, the tunnel and
// the OpenSSH client in B, the relay in R (BridgeLab). The bridge server runs
// in a process of its own (this program re-run with --bridge), as on its own
// machine: in one process the two ends would share lwIP's one thread and lock.
//
//   ssh_1g_direct:   `ssh -p PORT 127.0.0.1 'head -c 1G /dev/zero'` through
//                    the tunnel once its path is direct, beside the same
//                    command to A's veth address. Goal: ratio >= 0.9.
//   ssh_1g_relayed:  the same with UDP dropped between A and B, so the link
//                    goes through the relay. Goal: ratio >= 0.5.
//   ssh_10x100m_*:   ten such sessions at once (100 MiB each) through one
//                    tunnel, beside ten over the veth. Goal (direct): >= 0.7
//                    on the bare veth, >= 0.9 held to 1 Gbit/s.
//   rtt_during_10x100m_direct: discovery round trips during the ten
//                    sessions. Goal: median under 5 ms.
//   key_echo_direct: (also argument "echo") the median round trip of a
//                    line through `cat` in an SSH session, through the
//                    tunnel and straight. Goal: ours <= ref + 0.3 ms.
//   ssh_100m_20ms_1pct, ssh_100m_50ms: (also argument "impaired") 100 MiB
//                    over link_impair in place of the veth: 10 ms each way
//                    with 1 % loss each way (goal >= 0.8), and 25 ms each
//                    way (goal >= 0.9); the references cross the same wire.
//   *_cpu_client / *_cpu_server: processor seconds per GB moved of each
//                    link end (the tunnel in this process; the bridge
//                    server's process) beside OpenSSH's own ends over the
//                    veth (ssh; sshd with its session processes). Through
//                    the tunnel ssh and sshd run as well, on top. Relayed,
//                    this process also holds the relay server.
//   rtt_during_1g_direct: discovery round trips between the ends while the
//                    1 GiB copy runs, beside the idle round trip. Goal: the
//                    median stays under 5 ms. The ten direct sessions print
//                    theirs as a note.
//   *_gbit:          (argument "gbit" only) the figures with every veth
//                    held to 1 Gbit/s each way, as a gigabit network's wire
//                    paces the packets; the references cross the same held
//                    veth.
//   *_relayed_vs_jump: the relayed copies beside the same SSH through a
//                    jump host (sshd) in R, the relay's namespace. Goal:
//                    ratio >= 1.2.
//   iperf3_forward:  (also argument "iperf") iperf3 from A to B through a
//                    forward whose server end joins iperf3 in A, beside
//                    iperf3 straight over the veth. Goal: ratio >= 0.5.
//   *_vs_floor:      each end's processor time per GB against the floor
//                    measured in the same run (one AEAD pass, half of a UDP
//                    stream with segmentation and receive offload, one
//                    loopback TCP hop). Goal: <= 2.
//   setup_*:         from the start of gossway_forward_start (address parse)
//                    to the first byte of the SSH server's greeting read
//                    through the tunnel (relayed: with UDP dropped; direct:
//                    a connection opened as soon as the client's engine
//                    uses the direct path). Reference: connecting over the veth.
//
// The note "network stack" says which stack the tunnel uses; with
// GOSSWAY_NETSTACK=lwip both ends use the lwIP fallback, whose figures are
// printed without goals.
//
// Needs root, `ip netns`, nft and sshd. Prints "figure: <name> ours=<v>
// <unit> ref=<v> <unit> ratio=<ours/ref>"; an unmeasured figure is printed as
// FAILED and makes the exit status 1.
#include "ChildProcess.h"
#include "link/library/ClientTunnel.h"
#include "link/support/BridgeLab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cctype>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>
#include <cstdio>
#include <cstring>
#include <ctime>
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
// The lwIP fallback's figures carry no goal.
bool fallback = false;

// `goal`: the ratio a throughput figure must reach (0: none).
void figure(const std::string &name, double ours, double ref, const std::string &unit, double goal = 0)
{
    if (ours <= 0 || ref <= 0) {
        std::printf("figure: %s FAILED\n", name.c_str());
        failed = true;
        return;
    }
    std::printf("figure: %s ours=%.2f %s ref=%.2f %s ratio=%.2f", name.c_str(), ours, unit.c_str(), ref, unit.c_str(),
                ours / ref);
    if (goal > 0 && fallback)
        std::printf(" (fallback stack: no goal)");
    else if (goal > 0)
        std::printf(" goal>=%.2f %s", goal, ours / ref >= goal ? "met" : "NOT met");
    std::printf("\n");
    std::fflush(stdout);
}

double loadAverage()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// A file of /proc; empty when its process has gone meanwhile (reading it
// then fails, which the C++ library reports by throwing).
std::string readProc(const std::filesystem::path &path)
{
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
        return {};
    }
}

// The fields of a stat file of /proc after the name, from the state (field
// 3 of stat(5)) on; empty when the process or thread has gone.
std::vector<std::string> statFields(const std::filesystem::path &path)
{
    const std::string text = readProc(path);
    const auto close = text.rfind(')');
    std::vector<std::string> f;
    if (close == std::string::npos)
        return f;
    std::istringstream rest(text.substr(close + 2));
    for (std::string w; rest >> w;)
        f.push_back(w);
    return f;
}

// Processor seconds in user and system mode (fields 14 and 15), 0 without them.
double statSeconds(const std::vector<std::string> &f)
{
    return f.size() < 15 ? 0 : (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// Processor seconds a process used (user and system, all threads).
double cpuSeconds(pid_t pid) { return statSeconds(statFields("/proc/" + std::to_string(pid) + "/stat")); }

// What this process's waited-for children used (the ssh clients).
double childrenCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The processor time of a process tree while it runs: sshd's session
// processes are not all reaped by the listener (the privilege-separated
// child outlives its monitor), so their time never reaches its counters.
// The tree is sampled every 20 ms and each process counted at its last
// sample (what one spends in its last 20 ms is lost).
class TreeCpu {
public:
    explicit TreeCpu(pid_t root) : m_root(root), m_thread([this] { run(); }) {}
    ~TreeCpu() { stop(); }
    // Seconds used by the root's descendants since the start.
    double stop()
    {
        if (m_thread.joinable()) {
            m_running = false;
            m_thread.join();
            sample();
        }
        double sum = 0;
        for (const auto &[key, t] : m_last)
            sum += t - m_first[key];
        return sum;
    }

private:
    void run()
    {
        while (m_running) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void sample()
    {
        std::map<pid_t, pid_t> parent;
        std::map<pid_t, std::pair<std::string, double>> cpu; // start time, seconds
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
                continue;
            const auto f = statFields(e.path() / "stat");
            if (f.size() < 20)
                continue;
            const pid_t pid = std::stoi(name);
            parent[pid] = std::stoi(f[1]);
            cpu[pid] = {f[19], statSeconds(f)};
        }
        for (const auto &[pid, c] : cpu) {
            bool inTree = false;
            for (pid_t p = parent[pid], hops = 0; p > 1 && hops < 64; p = parent[p], ++hops)
                if (p == m_root) {
                    inTree = true;
                    break;
                }
            if (!inTree)
                continue;
            const std::string key = std::to_string(pid) + "/" + c.first;
            if (!m_first.contains(key))
                m_first[key] = m_started ? 0 : c.second;
            m_last[key] = c.second;
        }
        m_started = true;
    }

    pid_t m_root;
    std::atomic<bool> m_running{true};
    bool m_started = false;
    std::map<std::string, double> m_first, m_last;
    std::thread m_thread;
};

// sshd's session processes are reaped (and counted) a moment after ssh exits.
void waitSshdIdle(pid_t sshd)
{
    const std::string children = "/proc/" + std::to_string(sshd) + "/task/" + std::to_string(sshd) + "/children";
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        if (readProc(children).find_first_not_of(" \n") == std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Cpu {
    double client = 0, server = 0; // seconds, summed over the rounds
    double megabytes = 0;
    std::map<std::string, double> threads; // the client's, by thread name
};

// Processor seconds of this process's threads, by name (threads of one
// name summed); threads that ended meanwhile are not counted.
std::map<std::string, double> threadSeconds()
{
    std::map<std::string, double> byName;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = readProc(e.path() / "comm");
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        byName[name.rfind("gw-", 0) == 0 ? name : "other"] += statSeconds(statFields(e.path() / "stat"));
    }
    return byName;
}

// GOSSWAY_BENCH_PERF=<folder>: a profile of this process (the client end)
// and of the bridge server's for three seconds of the first round of each figure, one second in.
std::thread profileOurs(const std::string &name, pid_t bridge)
{
    const char *folder = std::getenv("GOSSWAY_BENCH_PERF");
    if (!folder)
        return {};
    const auto record = [&](pid_t pid, const std::string &file) {
        return "perf record -q -F 499 --call-graph dwarf,16384 -p " + std::to_string(pid) + " -o " + std::string(folder)
               + "/" + file + ".data -- sleep 3 > /dev/null 2>&1";
    };
    const std::string cmd = "sleep 1; " + record(getpid(), name) + " & " + record(bridge, name + "_server") + "; wait";
    return std::thread([cmd] { (void)std::system(cmd.c_str()); });
}

// Seconds the commands take together, all started at once; 0 when one fails.
double timed(BridgeLab &lab, const std::string &ssh, const std::string &remote, int sessions)
{
    const auto start = Clock::now();
    std::vector<std::future<int>> runs;
    for (int i = 0; i < sessions; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return BridgeLab::run("ip netns exec " + lab.lab->b + " " + ssh + " '" + remote + "' > /dev/null");
        }));
    bool ok = true;
    for (auto &r : runs)
        ok = r.get() == 0 && ok;
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
}

struct Throughput {
    double ours = 0, ref = 0; // MB/s
    Cpu oursCpu, refCpu;
};

// MB/s of the best of `rounds` runs, ours and the reference alternating, and
// each side's processor time. `during` runs beside each of ours.
Throughput throughput(const std::string &name, BridgeLab &lab, pid_t bridge, uint16_t tunnelPort, double megabytes,
                      const std::string &remote, int sessions, int rounds,
                      const std::function<void(std::atomic<bool> &)> &during = {}, const std::string &refSsh = {})
{
    Throughput r;
    for (int i = 0; i < rounds; ++i) {
        const double self0 = cpuSeconds(getpid()), bridge0 = cpuSeconds(bridge);
        const auto threads0 = threadSeconds();
        std::atomic<bool> running{true};
        std::thread beside;
        if (during)
            beside = std::thread([&] { during(running); });
        std::thread profile = i == 0 ? profileOurs(name, bridge) : std::thread();
        const double t = timed(lab, lab.sshArgs("127.0.0.1", tunnelPort), remote, sessions);
        running = false;
        if (beside.joinable())
            beside.join();
        if (profile.joinable())
            profile.join();
        if (t > 0) {
            r.ours = std::max(r.ours, megabytes / t);
            double live = 0;
            for (const auto &[thread, seconds] : threadSeconds()) {
                const double used = seconds - (threads0.contains(thread) ? threads0.at(thread) : 0);
                r.oursCpu.threads[thread] += used;
                live += used;
            }
            const double used = cpuSeconds(getpid()) - self0;
            // Threads that ended meanwhile (a connection's copy threads).
            r.oursCpu.threads["ended"] += std::max(0.0, used - live);
            r.oursCpu.client += used;
            r.oursCpu.server += cpuSeconds(bridge) - bridge0;
            r.oursCpu.megabytes += megabytes;
        }
        waitSshdIdle(lab.sshdPid);
        const double ssh0 = childrenCpuSeconds();
        TreeCpu sshd(lab.sshdPid);
        const double rt = timed(lab, refSsh.empty() ? lab.sshArgs(NetnsLab::AddrA, BridgeLab::SshPort) : refSsh,
                                remote, sessions);
        const double sshdSeconds = sshd.stop();
        if (rt > 0) {
            r.ref = std::max(r.ref, megabytes / rt);
            r.refCpu.client += childrenCpuSeconds() - ssh0;
            r.refCpu.server += sshdSeconds;
            r.refCpu.megabytes += megabytes;
        }
    }
    return r;
}

void report(const std::string &name, const Throughput &r, double goal)
{
    std::printf("note: %s load average %.1f\n", name.c_str(), loadAverage());
    figure(name, r.ours, r.ref, "MB/s", goal);
    const auto perGB = [](double s, const Cpu &c) { return c.megabytes > 0 ? s / (c.megabytes / 1000) : 0; };
    figure(name + "_cpu_client", perGB(r.oursCpu.client, r.oursCpu), perGB(r.refCpu.client, r.refCpu), "s/GB");
    figure(name + "_cpu_server", perGB(r.oursCpu.server, r.oursCpu), perGB(r.refCpu.server, r.refCpu), "s/GB");
    std::printf("note: %s_cpu_client by thread:", name.c_str());
    for (const auto &[thread, seconds] : r.oursCpu.threads)
        if (seconds > 0)
            std::printf(" %s %.2f", thread.c_str(), perGB(seconds, r.oursCpu));
    std::printf(" s/GB\n");
    std::fflush(stdout);
}

// One discovery round trip to the tunnel's peer, in milliseconds (0: none).
double discoRoundTrip(const std::shared_ptr<ClientTunnel> &tunnel)
{
    auto backend = tunnel ? tunnel->backend() : nullptr;
    if (!backend || !backend->engine())
        return 0;
    const auto peers = backend->status().peers;
    if (peers.empty())
        return 0;
    auto got = std::make_shared<std::promise<EnginePingResult>>();
    backend->engine()->discoPing(peers.front().key, [got](EnginePingResult r) { got->set_value(r); });
    auto f = got->get_future();
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return 0;
    const EnginePingResult r = f.get();
    return r.error.empty() ? r.latencySeconds * 1000 : 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

// Processor seconds of the calling thread.
double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The least processor time per GB one end of a tunnel can spend with the
// offloads the link uses, in s/GB: one AEAD pass over 1,280-byte messages,
// half of a UDP stream's both ends over the A-B veth with segmentation and
// receive offload (each end sends or receives), and one loopback TCP hop
// (written and read: the local socket between the tunnel and its program).
struct Floor {
    double aead = 0, udp = 0, loopback = 0;
    double perEnd() const { return aead + udp + loopback; }
};

double aeadSecondsPerGB()
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    uint8_t key[32] = {1}, nonce[12] = {}, tag[16];
    std::vector<uint8_t> in(1280, 7), out(1280 + 16);
    constexpr int Count = 400000; // 512 MB
    // The key is set once; each message only takes its nonce (the cheapest
    // use of the library, which the link's per-message set-up does not beat).
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    const double t0 = threadCpu();
    for (int i = 0; i < Count; ++i) {
        std::memcpy(nonce + 4, &i, sizeof i);
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    const double seconds = threadCpu() - t0;
    EVP_CIPHER_CTX_free(ctx);
    return seconds / (double(Count) * 1280 / 1e9);
}

// Both ends of a 512 MB UDP stream from B to A, sent in 64 KB runs of
// 1,312-byte datagrams (UDP_SEGMENT) and read coalesced (UDP_GRO), with at
// most 4 MB in flight so that nothing is lost to a full buffer.
double udpSecondsPerGB(BridgeLab &lab)
{
    int rx = -1, tx = -1;
    sockaddr_in to{};
    lab.lab->in(lab.lab->a, [&] {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, NetnsLab::AddrA, &sa.sin_addr);
        bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof to;
        getsockname(rx, reinterpret_cast<sockaddr *>(&to), &len);
        const int on = 1, buffer = 16 << 20;
        setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    });
    lab.lab->in(lab.lab->b, [&] {
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int segment = 1312, buffer = 16 << 20;
        setsockopt(tx, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
        setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
        connect(tx, reinterpret_cast<sockaddr *>(&to), sizeof to);
    });
    constexpr size_t Run = 1312 * 48, Total = size_t(512) << 20, Window = size_t(4) << 20;
    std::atomic<size_t> received{0};
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable progress;
    double rxSeconds = 0, txSeconds = 0;
    std::thread reader([&] {
        const double t0 = threadCpu();
        std::vector<uint8_t> buf(65536);
        const timeval wait{0, 200000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (!done || received < Total) {
            const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
            if (n > 0) {
                received += size_t(n);
                std::lock_guard l(m);
                progress.notify_one();
            } else if (done) {
                break; // the rest was lost
            }
        }
        rxSeconds = threadCpu() - t0;
    });
    std::vector<uint8_t> run(Run, 9);
    const double t0 = threadCpu();
    for (size_t sent = 0; sent < Total; sent += Run) {
        // A datagram lost would hold the window for ever: a pause ends the wait.
        if (sent > received + Window) {
            std::unique_lock l(m);
            progress.wait_for(l, std::chrono::milliseconds(100), [&] { return sent <= received + Window; });
        }
        if (send(tx, run.data(), run.size(), 0) < 0)
            break;
    }
    txSeconds = threadCpu() - t0;
    done = true;
    reader.join();
    close(rx);
    close(tx);
    return received > 0 ? (rxSeconds + txSeconds) / 2 / (double(received) / 1e9) : 0;
}

// A 1 GB stream through a TCP connection on 127.0.0.1, written and read in
// 64 KiB blocks: both threads' time.
double loopbackSecondsPerGB()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(listener, 1);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
    const int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(writer, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    constexpr size_t Total = size_t(1) << 30;
    double readSeconds = 0;
    size_t got = 0;
    std::thread r([&] {
        const double t0 = threadCpu();
        std::vector<uint8_t> buf(65536);
        for (ssize_t n; (n = recv(reader, buf.data(), buf.size(), 0)) > 0;)
            got += size_t(n);
        readSeconds = threadCpu() - t0;
    });
    std::vector<uint8_t> block(65536, 5);
    const double t0 = threadCpu();
    for (size_t sent = 0; sent < Total;) {
        const ssize_t n = send(writer, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    const double writeSeconds = threadCpu() - t0;
    shutdown(writer, SHUT_WR);
    r.join();
    close(writer);
    close(reader);
    return got > 0 ? (readSeconds + writeSeconds) / (double(got) / 1e9) : 0;
}

Floor measureFloor(BridgeLab &lab)
{
    Floor f;
    f.aead = aeadSecondsPerGB();
    f.udp = udpSecondsPerGB(lab);
    f.loopback = loopbackSecondsPerGB();
    std::printf("note: floor per end %.2f s/GB: AEAD %.2f, UDP with GSO/GRO %.2f, loopback hop %.2f (load average %.1f)\n",
                f.perEnd(), f.aead, f.udp, f.loopback, loadAverage());
    std::fflush(stdout);
    return f;
}

// Each end's processor time per GB against twice the floor.
void floorFigures(const std::string &name, const Throughput &r, const Floor &floor)
{
    if (floor.perEnd() <= 0 || r.oursCpu.megabytes <= 0)
        return;
    for (const auto &[end, seconds] : {std::pair{"client", r.oursCpu.client}, std::pair{"server", r.oursCpu.server}}) {
        const double perGB = seconds / (r.oursCpu.megabytes / 1000);
        std::printf("figure: %s_cpu_%s_vs_floor ours=%.2f s/GB ref=%.2f s/GB ratio=%.2f goal<=2.00 %s\n", name.c_str(),
                    end, perGB, floor.perEnd(), perGB / floor.perEnd(),
                    fallback ? "(fallback stack: no goal)" : perGB <= 2 * floor.perEnd() ? "met" : "NOT met");
    }
    std::fflush(stdout);
}

// The A-B veth replaced by the impaired wire (link_impair between a TAP
// device in each namespace, the same addresses), and put back.
Child impairPath(BridgeLab &lab, const std::vector<std::string> &options)
{
    NetnsLab::sh("ip -n " + lab.lab->a + " link del gwab");
    std::vector<std::string> args{LINK_IMPAIR_EXE, lab.lab->a, "gwab", std::string(NetnsLab::AddrA) + "/24",
                                  lab.lab->b,      "gwba", std::string(NetnsLab::AddrB) + "/24"};
    args.insert(args.end(), options.begin(), options.end());
    Child tool = spawnIn(*lab.lab, lab.lab->a, args, true);
    if (tool.pid && tool.reply() != "ready")
        tool.finish();
    return tool;
}

bool restoreVeth(BridgeLab &lab, Child &tool)
{
    tool.finish();
    const std::string a = lab.lab->a, b = lab.lab->b;
    return NetnsLab::sh("ip link add gwab netns " + a + " type veth peer name gwba netns " + b)
           && NetnsLab::sh("ip -n " + a + " addr add " + NetnsLab::AddrA + "/24 dev gwab")
           && NetnsLab::sh("ip -n " + b + " addr add " + NetnsLab::AddrB + "/24 dev gwba")
           && NetnsLab::sh("ip -n " + a + " link set gwab up") && NetnsLab::sh("ip -n " + b + " link set gwba up");
}

// The median round trip of a line typed into `cat` in an SSH session from
// B, in milliseconds (0: the session did not start).
double keyEcho(BridgeLab &lab, const std::string &target, uint16_t port, int count)
{
    Child c = spawnIn(*lab.lab, lab.lab->b, {"sh", "-c", lab.sshArgs(target, port) + " cat"}, true);
    if (!c.pid || c.ask("hello") != "hello") {
        c.finish();
        return 0;
    }
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (c.ask("x") != "x")
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c.finish();
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
}

std::string pathOf(int64_t tunnel)
{
    const std::string s = BridgeLab::statusOf(tunnel);
    return s.empty() ? "" : nlohmann::json::parse(s).value("path", "");
}

// MB/s of a 5 s iperf3 stream from A to B (the server sends, as the SSH
// figures' data flows), through `host`:`port` as B sees it; 0 on failure.
double iperf(BridgeLab &lab, const std::string &host, uint16_t port)
{
    std::string out;
    BridgeLab::run("ip netns exec " + lab.lab->b + " iperf3 -R -J -t 5 -c " + host + " -p " + std::to_string(port), &out);
    try {
        return nlohmann::json::parse(out)["end"]["sum_received"]["bits_per_second"].get<double>() / 8 / 1e6;
    } catch (const std::exception &) {
        return 0;
    }
}

// iperf3 through a forward whose server end joins an iperf3 server in A,
// beside iperf3 straight over the veth, alternating.
void iperfFigure(BridgeLab &lab, const std::string &identityFile, const NodePrivate &key, const std::string &suffix)
{
    constexpr uint16_t IperfPort = 5201;
    const std::string pidFile = (lab.dir.path() / "iperf3.pid").string();
    if (!NetnsLab::sh("ip netns exec " + lab.lab->a + " iperf3 -s -D -p " + std::to_string(IperfPort) + " --pidfile "
                      + pidFile)) {
        std::printf("figure: iperf3_forward%s FAILED (no iperf3)\n", suffix.c_str());
        failed = true;
        return;
    }
    Child bridge = spawnIn(*lab.lab, lab.lab->a,
                           {"/proc/self/exe", "--bridge", identityFile, publicOf(key).text(), std::to_string(IperfPort)},
                           true);
    double ours = 0, ref = 0;
    int port = 0;
    int64_t t = 0;
    if (bridge.pid && bridge.reply() == "started") {
        t = lab.forward(key.text(), &port);
        if (t && waitFor([&] { return pathOf(t) == "direct"; }))
            for (int i = 0; i < 2; ++i) {
                ours = std::max(ours, iperf(lab, "127.0.0.1", uint16_t(port)));
                ref = std::max(ref, iperf(lab, NetnsLab::AddrA, IperfPort));
            }
    }
    std::printf("note: iperf3_forward%s load average %.1f\n", suffix.c_str(), loadAverage());
    figure("iperf3_forward" + suffix, ours, ref, "MB/s", 0.5);
    if (t)
        gossway_forward_stop(t);
    bridge.finish();
    std::ifstream in(pidFile);
    if (pid_t pid = 0; in >> pid && pid > 1)
        kill(pid, SIGTERM);
}

// An sshd in R, the relay's machine, with the lab's configuration: a jump
// host for the relayed reference. Its pid, or 0.
pid_t startJumpSshd(BridgeLab &lab)
{
    std::ifstream in((lab.dir.path() / "sshd_config").string());
    std::stringstream config;
    for (std::string line; std::getline(in, line);)
        config << (line.starts_with("PidFile ") ? "PidFile " + (lab.dir.path() / "sshd_r.pid").string() : line) << "\n";
    const std::string path = (lab.dir.path() / "sshd_config_r").string();
    std::ofstream(path) << config.str();
    Child sshd = spawnIn(*lab.lab, lab.lab->r,
                         {"/usr/sbin/sshd", "-D", "-f", path, "-E", (lab.dir.path() / "sshd_r.log").string()}, false);
    if (!sshd.pid)
        return 0;
    bool up = false;
    lab.lab->in(lab.lab->r, [&] {
        up = waitFor([] { return bool(dialLoopback(BridgeLab::SshPort, std::chrono::milliseconds(500))); });
    });
    if (!up) {
        kill(sshd.pid, SIGTERM);
        waitpid(sshd.pid, nullptr, 0);
        return 0;
    }
    return sshd.pid;
}

// The reference for relayed figures: SSH from B to A through the jump
// host in R (what `ssh -J` does, with the lab's key and options on both
// hops), A reached from R over their veth.
std::string jumpSsh(BridgeLab &lab)
{
    return lab.sshArgs("10.231.1.2", BridgeLab::SshPort) + " -o \"ProxyCommand="
           + lab.sshArgs(NetnsLab::RelayAddr, BridgeLab::SshPort) + " -W %h:%p\"";
}

// The bridge server's process: starts the server from the identity file in
// front of sshd, says "started" (or "error …"), and serves until told "quit"
// or its input closes.
int runBridge(const char *identityFile, const char *allowed, int targetPort)
{
    gossway_set_verbose(0);
    std::ifstream in(identityFile);
    std::stringstream identity;
    identity << in.rdbuf();
    char *e = nullptr;
    const int64_t h = gossway_server_start(identity.str().c_str(), allowed, 22, targetPort, 0, &e);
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
    if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--bridge")
        return runBridge(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : BridgeLab::SshPort);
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

    // "gbit": the direct figures over a veth held to a gigabit network's rate.
    const std::string suffix = only == "gbit" ? "_gbit" : "";
    if (only == "gbit" && !lab.lab->limitRate("1gbit")) {
        std::fprintf(stderr, "cannot hold the veth to 1 Gbit/s (tc)\n");
        return 1;
    }
    // "direct10": the ten sessions alone, for profiling that scene.
    const bool one = only.empty() || only == "direct" || only == "gbit";
    const Floor floor = one ? measureFloor(lab) : Floor{};
    const bool ten = one || only == "direct10";
    const bool impaired = only.empty() || only == "impaired";
    // "echo": the key echo alone, for timing that path.
    const bool echo = one || only == "echo";
    if (ten || impaired || echo) {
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
        figure("setup_direct" + suffix, setup, refSetup, "ms");
        bool direct = t && waitFor([&] { return pathOf(t) == "direct"; });
        if (tunnel && tunnel->backend() && tunnel->backend()->netstack()) {
            const std::string_view stack = tunnel->backend()->netstack()->stackName();
            fallback = stack != "kernel";
            std::printf("note: network stack %.*s%s\n", int(stack.size()), stack.data(),
                        fallback ? " (the fallback: its figures carry no goal)" : "");
            std::fflush(stdout);
        }
        // Discovery round trips while a copy runs, into `loaded`.
        std::mutex m;
        const auto pingerInto = [&](std::vector<double> &loaded) {
            return [&](std::atomic<bool> &running) {
                // The copy gets going before the first probe.
                for (int i = 0; i < 20 && running; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                while (running) {
                    const double ms = discoRoundTrip(tunnel);
                    if (ms > 0 && running) {
                        std::lock_guard l(m);
                        loaded.push_back(ms);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            };
        };
        if (direct && one) {
            std::vector<double> idle, loaded;
            for (int i = 0; i < 5; ++i)
                if (const double ms = discoRoundTrip(tunnel); ms > 0)
                    idle.push_back(ms);
            const Throughput r = throughput("ssh_1g_direct" + suffix, lab, bridge.pid, uint16_t(port), gigMB, gig, 1, 2,
                                            pingerInto(loaded));
            report("ssh_1g_direct" + suffix, r, 0.9);
            floorFigures("ssh_1g_direct" + suffix, r, floor);
            std::printf("figure: rtt_during_1g_direct%s ours=%.2f ms ref=%.2f ms (idle) probes=%zu goal<5 ms %s\n",
                        suffix.c_str(), median(loaded), median(idle), loaded.size(),
                        fallback ? "(fallback stack: no goal)" : !loaded.empty() && median(loaded) < 5 ? "met" : "NOT met");
        }
        if (direct && ten) {
            std::vector<double> loaded;
            const Throughput r = throughput("ssh_10x100m_direct" + suffix, lab, bridge.pid, uint16_t(port), tenMB,
                                            hundred, 10, 1, pingerInto(loaded));
            report("ssh_10x100m_direct" + suffix, r, only == "gbit" ? 0.9 : 0.7);
            floorFigures("ssh_10x100m_direct" + suffix, r, floor);
            std::printf("figure: rtt_during_10x100m_direct%s ours=%.2f ms probes=%zu goal<5 ms %s\n", suffix.c_str(),
                        median(loaded), loaded.size(),
                        fallback ? "(fallback stack: no goal)" : !loaded.empty() && median(loaded) < 5 ? "met" : "NOT met");
        }
        if (direct && echo) {
            const double ours = keyEcho(lab, "127.0.0.1", uint16_t(port), 200);
            const double ref = keyEcho(lab, NetnsLab::AddrA, BridgeLab::SshPort, 200);
            std::printf("figure: key_echo_direct%s ours=%.3f ms ref=%.3f ms goal<=ref+0.3 ms %s\n", suffix.c_str(), ours,
                        ref, fallback ? "(fallback stack: no goal)" : ours > 0 && ref > 0 && ours <= ref + 0.3 ? "met" : "NOT met");
        }
        // "impaired": SSH through the link and straight, over the wire with
        // delay and loss (link_impair in place of the veth).
        if (direct && impaired) {
            struct Path {
                const char *name;
                std::vector<std::string> options;
                double goal;
            };
            const Path paths[] = {
                {"ssh_100m_20ms_1pct", {"--delay-ms=10", "--loss=0.01"}, 0.8},
                {"ssh_100m_50ms", {"--delay-ms=25"}, 0.9},
            };
            for (const Path &p : paths) {
                Child tool = impairPath(lab, p.options);
                if (!tool.pid) {
                    figure(p.name, 0, 0, "MB/s");
                    restoreVeth(lab, tool);
                    continue;
                }
                // The path may have lapsed to the relay while the veth was away.
                waitFor([&] { return pathOf(t) == "direct"; });
                report(p.name, throughput(p.name, lab, bridge.pid, uint16_t(port), 100 * 1024.0 * 1024 / 1e6, hundred, 1, 2), p.goal);
                if (!restoreVeth(lab, tool))
                    std::fprintf(stderr, "cannot put the veth back\n");
                waitFor([&] { return pathOf(t) == "direct"; });
            }
        }
        gossway_forward_stop(t);
    }
    if (only.empty() || only == "relayed" || only == "gbit") {
        lab.lab->cutUdp(true);
        int port = 0;
        const auto start = Clock::now();
        const int64_t t = lab.forward(key.text(), &port);
        const double setup = t ? firstByteMs(lab, "127.0.0.1", uint16_t(port), start) : 0;
        figure("setup_relayed" + suffix, setup, refSetup, "ms");
        if (t) {
            report("ssh_1g_relayed" + suffix, throughput("ssh_1g_relayed" + suffix, lab, bridge.pid, uint16_t(port), gigMB, gig, 1, 1), 0.5);
            report("ssh_10x100m_relayed" + suffix,
                   throughput("ssh_10x100m_relayed" + suffix, lab, bridge.pid, uint16_t(port), tenMB, hundred, 10, 1), 0.6);
            // Beside SSH through a jump host on the relay's machine.
            if (const pid_t jump = startJumpSshd(lab)) {
                const std::string via = jumpSsh(lab);
                report("ssh_1g_relayed_vs_jump" + suffix,
                       throughput("ssh_1g_relayed_vs_jump" + suffix, lab, bridge.pid, uint16_t(port), gigMB, gig, 1, 1,
                                  {}, via),
                       1.2);
                report("ssh_10x100m_relayed_vs_jump" + suffix,
                       throughput("ssh_10x100m_relayed_vs_jump" + suffix, lab, bridge.pid, uint16_t(port), tenMB,
                                  hundred, 10, 1, {}, via),
                       1.2);
                kill(jump, SIGTERM);
                waitpid(jump, nullptr, 0);
            } else {
                std::printf("figure: ssh_1g_relayed_vs_jump%s FAILED (no sshd in the relay's namespace)\n", suffix.c_str());
                failed = true;
            }
        }
        gossway_forward_stop(t);
        lab.lab->cutUdp(false);
    }
    bridge.finish();
    // Another bridge server, with the same identity, in front of iperf3.
    if (only.empty() || only == "iperf" || only == "gbit")
        iperfFigure(lab, identityFile, key, suffix);
    return failed ? 1 : 0;
}
