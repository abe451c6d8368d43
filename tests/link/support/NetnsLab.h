#pragma once

// Three network namespaces for link tests and benchmarks that need real
// interfaces: A and B joined by a veth pair (10.231.0.1 and 10.231.0.2), and
// R holding the relay at 10.231.9.1, reached from A and from B over veth
// pairs of their own. Needs root and `ip netns`; everything made is removed
// when the lab goes, whatever happened in between.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gossway::test {

class NetnsLab {
public:
    static constexpr const char *AddrA = "10.231.0.1";
    static constexpr const char *AddrB = "10.231.0.2";
    static constexpr const char *RelayAddr = "10.231.9.1";

    NetnsLab()
    {
        if (geteuid() != 0) {
            m_why = "needs root";
            return;
        }
        if (!sh("ip netns list")) {
            m_why = "`ip netns` is unavailable";
            return;
        }
        const std::string tag = std::to_string(getpid() % 100000);
        a = "gwlab" + tag + "a";
        b = "gwlab" + tag + "b";
        r = "gwlab" + tag + "r";
        for (const auto &ns : {a, b, r}) {
            if (!sh("ip netns add " + ns)) {
                m_why = "cannot make a network namespace";
                return;
            }
            m_made.push_back(ns);
            sh("ip -n " + ns + " link set lo up");
        }
        const bool ok =
            // A <-> B: the direct path.
            sh("ip link add gwab netns " + a + " type veth peer name gwba netns " + b)
            && sh("ip -n " + a + " addr add 10.231.0.1/24 dev gwab") && sh("ip -n " + b + " addr add 10.231.0.2/24 dev gwba")
            && sh("ip -n " + a + " link set gwab up") && sh("ip -n " + b + " link set gwba up")
            // A <-> R and B <-> R: the way to the relay only.
            && sh("ip link add gwar netns " + a + " type veth peer name gwra netns " + r)
            && sh("ip link add gwbr netns " + b + " type veth peer name gwrb netns " + r)
            && sh("ip -n " + a + " addr add 10.231.1.2/24 dev gwar") && sh("ip -n " + r + " addr add 10.231.1.1/24 dev gwra")
            && sh("ip -n " + b + " addr add 10.231.2.2/24 dev gwbr") && sh("ip -n " + r + " addr add 10.231.2.1/24 dev gwrb")
            && sh("ip -n " + a + " link set gwar up") && sh("ip -n " + r + " link set gwra up")
            && sh("ip -n " + b + " link set gwbr up") && sh("ip -n " + r + " link set gwrb up")
            && sh("ip -n " + r + " addr add 10.231.9.1/32 dev lo")
            && sh("ip -n " + a + " route add 10.231.9.1/32 via 10.231.1.1")
            && sh("ip -n " + b + " route add 10.231.9.1/32 via 10.231.2.1");
        if (!ok) {
            m_why = "cannot wire the namespaces";
            return;
        }
        m_ready = true;
    }
    ~NetnsLab()
    {
        for (const auto &ns : m_made)
            sh("ip netns del " + ns);
    }
    NetnsLab(const NetnsLab &) = delete;
    NetnsLab &operator=(const NetnsLab &) = delete;

    bool ready() const { return m_ready; }
    const std::string &why() const { return m_why; }

    static bool haveNft() { return sh("command -v nft"); }

    // Drops UDP between A and B on their veth (both directions), or lets it
    // through again.
    bool cutUdp(bool cut)
    {
        bool ok = true;
        for (const auto &[ns, dev] : {std::pair{a, "gwab"}, std::pair{b, "gwba"}}) {
            if (cut)
                ok = ok && sh("ip netns exec " + ns + " nft add table inet gwlab")
                     && sh("ip netns exec " + ns + " nft 'add chain inet gwlab in { type filter hook input priority 0; }'")
                     && sh("ip netns exec " + ns + " nft add rule inet gwlab in iifname " + dev + " meta l4proto udp drop");
            else
                ok = sh("ip netns exec " + ns + " nft delete table inet gwlab") && ok;
        }
        return ok;
    }

    // Holds every veth to `rate` each way (a tc rate such as "1gbit"), as a
    // real network's wire paces what is sent; a veth alone moves bursts at
    // memory speed.
    bool limitRate(const std::string &rate)
    {
        bool ok = true;
        for (const auto &[ns, dev] : {std::pair{a, "gwab"}, std::pair{b, "gwba"}, std::pair{a, "gwar"},
                                      std::pair{r, "gwra"}, std::pair{b, "gwbr"}, std::pair{r, "gwrb"}})
            ok = ok && sh("ip netns exec " + ns + " tc qdisc replace dev " + dev + " root tbf rate " + rate
                          + " burst 128kb latency 10ms");
        return ok;
    }

    // Keeps the calling thread inside a namespace until it goes, then puts
    // the thread back where it was. Threads started meanwhile, and the
    // sockets opened, stay in the namespace.
    class Entered {
    public:
        explicit Entered(const std::string &ns) : m_home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
        {
            const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (m_home < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                std::abort(); // the lab exists, so this cannot fail
            close(fd);
        }
        ~Entered()
        {
            if (setns(m_home, CLONE_NEWNET) != 0)
                std::abort();
            close(m_home);
        }
        Entered(const Entered &) = delete;
        Entered &operator=(const Entered &) = delete;

    private:
        int m_home;
    };

    // For work that must stay on its thread (objects that live on it, the
    // event loop that drives them).
    [[nodiscard]] Entered enter(const std::string &ns) const { return Entered(ns); }

    // Runs `fn` on a thread inside a namespace; threads it starts, and the
    // sockets they open, stay there.
    void in(const std::string &ns, const std::function<void()> &fn) const
    {
        std::thread t([&] {
            const Entered entered(ns);
            fn();
        });
        t.join();
    }

    static bool sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    std::string a, b, r;

private:
    bool m_ready = false;
    std::string m_why;
    std::vector<std::string> m_made;
};

} // namespace gossway::test
