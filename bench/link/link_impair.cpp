// An impaired wire between two network namespaces for the link benchmarks:
// a TAP device in each namespace and this process copying Ethernet frames
// between them, each direction with its own delay, loss and reordering.
// This kernel has no netem; a forwarder gives the same path to the link and
// to the plain SSH it is compared with.
//
//   link_impair NS_A DEV_A ADDR_A/LEN NS_B DEV_B ADDR_B/LEN
//               [--delay-ms=A2B[,B2A]] [--loss=A2B[,B2A]] [--reorder=A2B[,B2A]]
//
// Loss and reordering are fractions (0.01 is 1 %); a reordered frame is held
// back by a quarter of the delay plus a millisecond, so frames behind it
// overtake it. Prints "ready" once both devices are up; runs until its
// standard input closes or it gets SIGTERM, then removes the devices.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;

bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A TAP device made inside a namespace; the descriptor works from anywhere.
int tapIn(const std::string &ns, const std::string &dev)
{
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0)
        return -1;
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    const bool ok = fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0;
    setns(home, CLONE_NEWNET);
    close(home);
    close(there);
    return ok ? fd : -1;
}

struct Direction {
    double delayMs = 0, loss = 0, reorder = 0;
    int from = -1, to = -1;
    struct Frame {
        Clock::time_point due;
        uint64_t order;
        std::vector<uint8_t> bytes;
        bool operator>(const Frame &o) const { return due != o.due ? due > o.due : order > o.order; }
    };
    std::priority_queue<Frame, std::vector<Frame>, std::greater<>> line;
    std::vector<std::vector<uint8_t>> spare;
    uint64_t order = 0, dropped = 0, passed = 0;
    static constexpr size_t Limit = 50000; // frames in flight: a router's buffer

    void take(std::mt19937_64 &rng)
    {
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < 64; ++i) {
            std::vector<uint8_t> buf;
            if (!spare.empty()) {
                buf = std::move(spare.back());
                spare.pop_back();
            }
            buf.resize(65536);
            const ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0) {
                spare.push_back(std::move(buf));
                return;
            }
            if ((loss > 0 && u(rng) < loss) || line.size() >= Limit) {
                ++dropped;
                spare.push_back(std::move(buf));
                continue;
            }
            buf.resize(size_t(n));
            double ms = delayMs;
            if (reorder > 0 && u(rng) < reorder)
                ms += delayMs / 4 + 1;
            line.push({Clock::now() + std::chrono::microseconds(int64_t(ms * 1000)), order++, std::move(buf)});
        }
    }

    void deliver()
    {
        const auto now = Clock::now();
        while (!line.empty() && line.top().due <= now) {
            Frame f = std::move(const_cast<Frame &>(line.top()));
            line.pop();
            (void)!write(to, f.bytes.data(), f.bytes.size());
            ++passed;
            spare.push_back(std::move(f.bytes));
        }
    }
};

void pair(const char *text, double &a, double &b)
{
    a = std::atof(text);
    const char *comma = std::strchr(text, ',');
    b = comma ? std::atof(comma + 1) : a;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: link_impair NS_A DEV_A ADDR_A/LEN NS_B DEV_B ADDR_B/LEN [--delay-ms=X[,Y]] "
                             "[--loss=X[,Y]] [--reorder=X[,Y]]\n");
        return 2;
    }
    const std::string nsA = argv[1], devA = argv[2], addrA = argv[3], nsB = argv[4], devB = argv[5], addrB = argv[6];
    Direction ab, ba;
    for (int i = 7; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--delay-ms="))
            pair(argv[i] + 11, ab.delayMs, ba.delayMs);
        else if (arg.starts_with("--loss="))
            pair(argv[i] + 7, ab.loss, ba.loss);
        else if (arg.starts_with("--reorder="))
            pair(argv[i] + 10, ab.reorder, ba.reorder);
        else {
            std::fprintf(stderr, "link_impair: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const int a = tapIn(nsA, devA), b = tapIn(nsB, devB);
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "link_impair: cannot make the TAP devices (root and both namespaces needed)\n");
        return 1;
    }
    // Both ends' addresses and a large queue: the forwarder, not the device,
    // decides what is lost.
    for (const auto &[ns, dev, addr] : {std::tuple{nsA, devA, addrA}, std::tuple{nsB, devB, addrB}})
        if (!sh("ip -n " + ns + " addr add " + addr + " dev " + dev) || !sh("ip -n " + ns + " link set " + dev + " txqueuelen 10000 up")) {
            std::fprintf(stderr, "link_impair: cannot set %s up in %s\n", dev.c_str(), ns.c_str());
            return 1;
        }
    ab.from = ba.to = a;
    ab.to = ba.from = b;
    struct sigaction sa{};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    std::mt19937_64 rng(std::random_device{}());
    while (!stopping) {
        // Wake for a frame, for the end of the input, or when the next
        // held frame is due.
        auto next = Clock::time_point::max();
        for (Direction *d : {&ab, &ba})
            if (!d->line.empty())
                next = std::min(next, d->line.top().due);
        timespec ts{};
        timespec *timeout = nullptr;
        if (next != Clock::time_point::max()) {
            const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
            ts.tv_sec = left / 1000000000;
            ts.tv_nsec = left % 1000000000;
            timeout = &ts;
        }
        pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {0, POLLIN, 0}};
        if (ppoll(p, 3, timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (p[2].revents)
            break;
        if (p[0].revents & POLLIN)
            ab.take(rng);
        if (p[1].revents & POLLIN)
            ba.take(rng);
        ab.deliver();
        ba.deliver();
    }
    std::fprintf(stderr, "link_impair: a->b passed %llu dropped %llu, b->a passed %llu dropped %llu\n",
                 (unsigned long long)ab.passed, (unsigned long long)ab.dropped, (unsigned long long)ba.passed,
                 (unsigned long long)ba.dropped);
    close(a);
    close(b);
    return 0;
}
