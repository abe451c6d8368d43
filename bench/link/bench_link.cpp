// Throughput of the link engine beside same-run references:
//
//   wg_seal_open_1400: 1,400-byte IP packets sealed by one WireGuard device
//     and opened by another (framing, padding, counters, replay window and
//     cryptokey routing included), against `openssl speed -evp
//     chacha20-poly1305 -bytes 1400` on the same machine. A packet costs two
//     AEAD passes (seal, open), so the reference is openssl's rate halved.
//     openssl speed divides by the CPU time it used, not the wall-clock
//     time, so ours is timed by this thread's CPU time too: on a loaded
//     machine wall-clock figures would compare waiting, not work.
//   relay_engine_to_engine: IP packets between two engines through a relay
//     server on 127.0.0.1 (WireGuard over the relay's TLS, in and out),
//     against socat relaying TCP between two local ports, the data written
//     and read by this program in 64 KiB blocks.
//
// Prints "figure: <name> ours=<v> MB/s ref=<v> MB/s ratio=<ours/ref>" per
// figure, or "figure: <name> FAILED: <why>"; a failed figure makes the exit
// status 1. Three alternating rounds per side, best of each. An argument
// runs only the figures whose names contain it.
#include "link/library/ConnInfo.h"
#include "link/library/Engine.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/Packets.h"
#include "link/support/TestCert.h"

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

extern char **environ;

using namespace gossway;
using gossway::test::hostPrefix;
using Clock = std::chrono::steady_clock;

namespace {

bool failedAny = false;

// Rounds per side, alternating; the figure is the median of each side.
constexpr int rounds = 9;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void figure(const char *name, const std::vector<double> &ours, const std::vector<double> &ref, const std::string &why = {})
{
    if (ours.empty() || ref.empty() || median(ref) <= 0) {
        std::printf("figure: %s FAILED: %s\n", name, why.empty() ? "no measurement" : why.c_str());
        failedAny = true;
    } else {
        const double o = median(ours), r = median(ref);
        std::printf("figure: %s ours=%.1f MB/s ref=%.1f MB/s ratio=%.2f\n", name, o, r, o / r);
        // Each round's pair, so that the spread shows beside the figure.
        std::string pairs;
        for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) {
            char b[48];
            std::snprintf(b, sizeof b, "%s%.2f", i ? " " : "", ours[i] / ref[i]);
            pairs += b;
        }
        std::printf("note: %s ratio per round: %s\n", name, pairs.c_str());
    }
    std::fflush(stdout);
}

// ---- seal + open ----

double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::optional<double> sealOpenRate(double seconds)
{
    const NodePrivate ka = newNodePrivate(), kb = newNodePrivate();
    const NodePublic pa = publicOf(ka), pb = publicOf(kb);
    std::unique_ptr<wg::Device> a, b;
    std::vector<uint8_t> toB, toA;
    size_t delivered = 0;
    auto hooks = [&](const NodePublic &peer, std::vector<uint8_t> &outbox) {
        wg::Device::Hooks h;
        h.peerConfig = [peer](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            if (k == peer)
                return wg::PeerConfig{{hostPrefix(k)}, PresharedKey{}};
            return std::nullopt;
        };
        h.transmit = [&outbox](const NodePublic &, std::vector<uint8_t> m) { outbox = std::move(m); };
        h.deliver = [&delivered](const NodePublic &, std::vector<uint8_t>) { ++delivered; };
        return h;
    };
    a = std::make_unique<wg::Device>(ka, hooks(pb, toB));
    b = std::make_unique<wg::Device>(kb, hooks(pa, toA));
    const auto packet = test::ipv6Packet(linkIP(pa), linkIP(pb), 1400 - 40, 0x5A);
    // Handshake: initiation, response, then the queued packet.
    a->send(pb, packet);
    b->receive(toB);
    a->receive(toA);
    b->receive(toB);
    if (delivered != 1)
        return std::nullopt;
    delivered = 0;
    const double start = threadSeconds();
    size_t n = 0;
    while (true) {
        for (int i = 0; i < 256; ++i) {
            a->send(pb, packet);
            b->receive(toB);
        }
        n += 256;
        const double t = threadSeconds() - start;
        if (t >= seconds) {
            if (delivered != n)
                return std::nullopt;
            return double(n) * 1400 / t / 1e6;
        }
    }
}

// openssl speed's encryption rate at 1,400 bytes, in MB/s (10^6 bytes).
std::optional<double> opensslRate(std::string &why)
{
    FILE *f = popen("openssl speed -evp chacha20-poly1305 -bytes 1400 -seconds 1 2>/dev/null", "r");
    if (!f) {
        why = "cannot run openssl";
        return std::nullopt;
    }
    char line[512];
    std::optional<double> rate;
    while (std::fgets(line, sizeof line, f)) {
        // "ChaCha20-Poly1305  123456.78k"
        std::string s(line);
        if (s.rfind("ChaCha20-Poly1305", 0) == 0 || s.rfind("chacha20-poly1305", 0) == 0) {
            double v = 0;
            if (std::sscanf(s.c_str() + 17, " %lfk", &v) == 1)
                rate = v * 1000 / 1e6;
        }
    }
    pclose(f);
    if (!rate)
        why = "no figure in openssl's output";
    return rate;
}

// ---- relayed engine to engine ----

// A round's rate and the processor time it took per GB (10^9 bytes) moved.
struct Rate {
    double mbps = 0;
    double cpuPerGB = 0;
};

double processSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct EngineEnd {
    NodePrivate priv = newNodePrivate();
    NodePublic pub = publicOf(priv);
    NodePublic peer;
    std::unique_ptr<Engine> engine;
    std::atomic<uint64_t> packets{0};
    // A sender waiting for the window to open is woken once the count
    // reaches this.
    std::atomic<uint64_t> wakeAt{UINT64_MAX};
    std::mutex mutex;
    std::condition_variable opened;
};

bool startEnd(EngineEnd &e, const DERPMap &map)
{
    auto made = Engine::create({});
    if (!made)
        return false;
    e.engine = std::move(*made);
    e.engine->setPeerConfigHook([&e](const NodePublic &k) -> std::optional<wg::PeerConfig> {
        if (k == e.peer)
            return wg::PeerConfig{{hostPrefix(k)}, PresharedKey{}};
        return std::nullopt;
    });
    e.engine->setPeerByIPHook([&e](std::span<const uint8_t>) -> std::optional<NodePublic> { return e.peer; });
    e.engine->setPacketSink([&e](std::vector<uint8_t>) {
        const uint64_t n = e.packets.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n >= e.wakeAt.load(std::memory_order_relaxed)) {
            e.wakeAt.store(UINT64_MAX);
            std::lock_guard lock(e.mutex);
            e.opened.notify_one();
        }
    });
    e.engine->setPrivateKey(e.priv);
    e.engine->setRelayMap(map);
    if (!e.engine->reconfigure({e.priv, {hostPrefix(e.pub)}, {hostPrefix(e.pub)}}))
        return false;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!e.engine->status().relayConnected) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<Rate> relayRate(EngineEnd &a, EngineEnd &b, double seconds)
{
    const auto packet = test::ipv6Packet(linkIP(a.pub), linkIP(b.pub), 1400 - 40, 0x5A);
    // Handshake first.
    const auto hsEnd = Clock::now() + std::chrono::seconds(20);
    while (b.packets == 0) {
        a.engine->sendPacket(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (Clock::now() > hsEnd)
            return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A window of packets in flight stands in for a transport's flow control.
    constexpr uint64_t window = 1024;
    const uint64_t base = b.packets;
    uint64_t sent = 0;
    const double cpuStart = processSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto lastProgress = start;
    uint64_t lastSeen = 0;
    uint64_t lostTotal = 0;
    while (true) {
        uint64_t got = b.packets.load(std::memory_order_relaxed) - base;
        if (sent - got < window) {
            // The open part of the window, up to 64 packets between looks at
            // the clock.
            const uint64_t n = std::min<uint64_t>(window - (sent - got), 64);
            for (uint64_t i = 0; i < n; ++i)
                a.engine->sendPacket(packet);
            sent += n;
        } else {
            // Like a transport's sender, wait for the window to open (half of
            // it acknowledged) rather than spin or poll: the relay's threads
            // need the cores.
            const uint64_t threshold = base + sent - window / 2;
            std::unique_lock lock(b.mutex);
            b.wakeAt.store(threshold);
            b.opened.wait_for(lock, std::chrono::milliseconds(5), [&] { return b.packets.load() >= threshold; });
            b.wakeAt.store(UINT64_MAX);
        }
        got = b.packets.load(std::memory_order_relaxed) - base;
        const auto now = Clock::now();
        if (got != lastSeen) {
            lastSeen = got;
            lastProgress = now;
        }
        // Packets a full queue dropped are given up after a pause.
        if (now - lastProgress > std::chrono::milliseconds(500)) {
            lostTotal += sent - got;
            sent = got;
            lastProgress = now;
        }
        const double t = std::chrono::duration<double>(now - start).count();
        if (t >= seconds) {
            std::fprintf(stderr, "relay round: %llu packets arrived, %llu given up as lost\n",
                         (unsigned long long)got, (unsigned long long)lostTotal);
            if (got == 0)
                return std::nullopt;
            const double bytes = double(got) * 1400;
            return Rate{bytes / t / 1e6, (processSeconds(RUSAGE_SELF) - cpuStart) / bytes * 1e9};
        }
    }
}

// ---- socat ----

int listenLocal(uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

std::optional<uint16_t> freePort()
{
    uint16_t p = 0;
    const int fd = listenLocal(p);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    return p;
}

std::optional<Rate> socatRate(double seconds, std::string &why)
{
    uint16_t sinkPort = 0;
    const int sinkListen = listenLocal(sinkPort);
    const auto inPort = freePort();
    if (sinkListen < 0 || !inPort) {
        why = "no local port";
        return std::nullopt;
    }
    const std::string listenArg = "TCP-LISTEN:" + std::to_string(*inPort) + ",bind=127.0.0.1,reuseaddr";
    const std::string connectArg = "TCP:127.0.0.1:" + std::to_string(sinkPort);
    std::string exe = "socat";
    std::vector<char *> argv = {exe.data(), const_cast<char *>(listenArg.c_str()), const_cast<char *>(connectArg.c_str()),
                                nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        close(sinkListen);
        why = "cannot run socat";
        return std::nullopt;
    }
    // Connect once socat listens.
    int src = -1;
    for (int i = 0; i < 2000 && src < 0; ++i) {
        src = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(*inPort);
        if (connect(src, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(src);
            src = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::optional<Rate> rate;
    double cpuStart = 0;
    double moved = 0;
    if (src >= 0) {
        const int sink = accept(sinkListen, nullptr, nullptr);
        std::atomic<uint64_t> received{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<char> buf(64 * 1024);
            while (true) {
                const ssize_t n = read(sink, buf.data(), buf.size());
                if (n <= 0)
                    break;
                received += uint64_t(n);
            }
        });
        std::vector<char> block(64 * 1024, 'x');
        cpuStart = processSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        double t = 0;
        uint64_t atEnd = 0;
        while (true) {
            if (write(src, block.data(), block.size()) <= 0)
                break;
            t = std::chrono::duration<double>(Clock::now() - start).count();
            if (t >= seconds) {
                atEnd = received;
                break;
            }
        }
        stop = true;
        shutdown(src, SHUT_RDWR);
        close(src);
        shutdown(sink, SHUT_RDWR);
        reader.join();
        close(sink);
        // The writer's and reader's time here; socat's own is added below.
        const double cpu = processSeconds(RUSAGE_SELF) - cpuStart;
        moved = double(received);
        if (t > 0 && atEnd > 0)
            rate = Rate{double(atEnd) / t / 1e6, cpu / moved * 1e9};
        else
            why = "socat moved nothing";
    } else {
        why = "socat did not listen";
    }
    kill(pid, SIGTERM);
    int status = 0;
    rusage child{};
    wait4(pid, &status, 0, &child);
    if (rate) {
        auto s = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
        rate->cpuPerGB += (s(child.ru_utime) + s(child.ru_stime)) / moved * 1e9;
    }
    close(sinkListen);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](std::string_view name) { return only.empty() || name.find(only) != std::string_view::npos; };
    if (wanted("wg_seal_open_1400")) {
        // Both sides run on one core, ours first then openssl (which inherits
        // the affinity), so that each pair of rounds meets the same cache,
        // clock speed and neighbours.
        std::vector<double> ours, ref;
        std::string why;
        cpu_set_t before;
        CPU_ZERO(&before);
        const bool pinned = sched_getaffinity(0, sizeof before, &before) == 0;
        for (int round = 0; round < rounds; ++round) {
            if (pinned) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            const auto o = sealOpenRate(1.0);
            const auto r = opensslRate(why);
            if (pinned)
                sched_setaffinity(0, sizeof before, &before);
            if (!o) {
                why = "a sealed packet did not open";
                ours.clear();
                break;
            }
            if (!r) {
                ref.clear();
                break;
            }
            ours.push_back(*o);
            ref.push_back(*r / 2);
        }
        figure("wg_seal_open_1400", ours, ref, why);
    }
    if (wanted("relay_engine_to_engine")) {
        gossway::test::TempDir dir;
        const auto cert = gossway::test::makeTestCert(dir.path());
        RelayServerOptions o;
        o.key = newNodePrivate();
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        o.stun = false;
        auto relay = RelayServer::start(std::move(o));
        if (!relay) {
            figure("relay_engine_to_engine", {}, {}, relay.error().message);
            return 1;
        }
        DERPNode n;
        n.Name = "1a";
        n.RegionID = 1;
        n.HostName = "127.0.0.1";
        n.IPv4 = "127.0.0.1";
        n.DERPPort = (*relay)->port();
        n.InsecureForTests = true;
        DERPMap map;
        map.Regions[1].RegionID = 1;
        map.Regions[1].Nodes.push_back(n);
        EngineEnd a, b;
        a.peer = b.pub;
        b.peer = a.pub;
        std::vector<double> ours, ref, oursCpu, refCpu;
        std::string why;
        if (!startEnd(a, map) || !startEnd(b, map)) {
            why = "engines did not connect to the relay";
        } else {
            for (int round = 0; round < rounds; ++round) {
                const auto r1 = relayRate(a, b, 2.0);
                const auto r2 = socatRate(2.0, why);
                if (!r1) {
                    why = "no packet arrived through the relay";
                    ours.clear();
                    break;
                }
                if (!r2) {
                    ref.clear();
                    break;
                }
                ours.push_back(r1->mbps);
                ref.push_back(r2->mbps);
                oursCpu.push_back(r1->cpuPerGB);
                refCpu.push_back(r2->cpuPerGB);
            }
        }
        figure("relay_engine_to_engine", ours, ref, why);
        // On a busy machine the rate follows the processor time each side is
        // given, so what each costs per byte tells the two apart as well.
        if (!oursCpu.empty() && !refCpu.empty())
            std::printf("note: relay_engine_to_engine processor time per GB (all threads): ours=%.2f s ref=%.2f s "
                        "(socat and this program's writer and reader)\n",
                        median(oursCpu), median(refCpu));
    }
    return failedAny ? 1 : 0;
}
