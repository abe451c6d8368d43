#pragma once

// A bridge server and client tunnels through the C interface, in network
// namespaces (NetnsLab): the real OpenSSH server and the bridge server in A,
// client tunnels and the OpenSSH client in B, the relay in R. A and B also
// share a veth pair, the direct path. Needs root; everything made goes away
// with the lab.
//
// The bridge server must start before any tunnel: lwIP's one thread is
// created by the first stack of the process, and the bridge's stream
// handlers (which dial the SSH server on 127.0.0.1) run on threads it
// starts, so that thread has to live in A.

#include "link/exports/gossway.h"
#include "link/library/PrivateKey.h"
#include "link/library/Proxy.h"
#include "link/library/RelayServer.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/NetnsLab.h"
#include "link/support/TestCert.h"
#include "link/support/Wait.h"
#include "testhost/TestHost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace gossway::test {

// Every log line of the C interface, kept for the test to search.
struct LogLines {
    static LogLines &get()
    {
        static LogLines l;
        return l;
    }
    static void callback(int64_t handle, const char *line)
    {
        auto &l = get();
        std::lock_guard lock(l.mutex);
        l.lines.emplace_back(handle, line);
    }
    bool has(int64_t handle, const std::string &part)
    {
        std::lock_guard lock(mutex);
        for (const auto &[h, line] : lines)
            if (h == handle && line.find(part) != std::string::npos)
                return true;
        return false;
    }
    size_t count(int64_t handle, const std::string &part)
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto &[h, line] : lines)
            n += h == handle && line.find(part) != std::string::npos;
        return n;
    }
    std::string dump()
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto &[h, line] : lines)
            out += std::to_string(h) + ": " + line + "\n";
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::string>> lines;
};

inline std::string takeString(char *p)
{
    std::string s = p ? p : "";
    gossway_free(p);
    return s;
}

class BridgeLab {
public:
    static constexpr uint16_t SshPort = 2222;

    BridgeLab()
    {
        lab = std::make_unique<NetnsLab>();
        if (!lab->ready()) {
            why = "network namespaces: " + lab->why();
            return;
        }
        if (auto reason = kestrow::test::TestHost::unavailableReason()) {
            why = "test host: " + reason->toStdString();
            return;
        }
        auto h = kestrow::test::TestHost::start();
        if (!h) {
            why = "test host: " + h.error().message.toStdString();
            return;
        }
        host = std::move(*h);
        cert = makeTestCert(dir.path());
        // The relay is verified as in real use: its certificate is the one
        // trusted root, for the name "localhost".
        setenv("SSL_CERT_FILE", cert.certFile.c_str(), 1);
        if (!startRelay()) {
            why = "the relay did not start";
            return;
        }
        if (!startSshd()) {
            why = "sshd did not start in the namespace";
            return;
        }
        identity = NewPrivateKey();
        identity.Public.Region = {region()};
        gossway_set_log_callback(&LogLines::callback);
        gossway_set_verbose(1);
        ready = true;
    }

    ~BridgeLab()
    {
        gossway_shutdown();
        gossway_set_verbose(0);
        if (sshdPid > 0) {
            kill(sshdPid, SIGTERM);
            waitpid(sshdPid, nullptr, 0);
        }
        stopRelay();
        lab.reset();
        unsetenv("SSL_CERT_FILE");
    }

    bool startRelay(uint16_t port = 0, uint16_t stunPort = 0)
    {
        lab->in(lab->r, [&] {
            RelayServerOptions o;
            o.key = relayKey;
            o.certificateChainFile = cert.certFile;
            o.privateKeyFile = cert.keyFile;
            o.listenAddress = "0.0.0.0";
            o.port = port;
            o.stunPort = stunPort;
            auto s = RelayServer::start(std::move(o));
            if (s)
                relay = std::move(*s);
            else
                relayError = s.error().message;
        });
        if (relay) {
            relayPort = relay->port();
            relayStunPort = relay->stunPort();
        }
        return relay != nullptr;
    }
    void stopRelay() { relay.reset(); }
    std::string relayError; // why startRelay last failed

    DERPRegion region() const
    {
        DERPNode n;
        n.Name = "9a";
        n.RegionID = 9;
        n.HostName = "localhost";
        n.IPv4 = NetnsLab::RelayAddr;
        n.DERPPort = relayPort;
        n.STUNPort = relayStunPort;
        DERPRegion r;
        r.RegionID = 9;
        r.RegionCode = "lab";
        r.Nodes.push_back(n);
        return r;
    }

    std::string identityText() const { return keyFileText(identity); }

    // The self-contained address a client dials: the server's keys and the region.
    std::string clientAddress() const
    {
        ConnInfo c;
        c.ServerPublic = identity.Public.ServerPublic;
        c.ServerDiscoPublic = identity.Public.ServerDiscoPublic;
        c.PresharedKey = identity.Public.PresharedKey;
        c.Region = {region()};
        return addrOf(c);
    }

    int64_t startServer(const std::string &allowed, std::string *err = nullptr, int targetPort = SshPort)
    {
        int64_t h = 0;
        lab->in(lab->a, [&] {
            char *e = nullptr;
            h = gossway_server_start(identityText().c_str(), allowed.c_str(), 22, targetPort, 0, &e);
            if (err)
                *err = e ? e : "";
            gossway_free(e);
        });
        return h;
    }

    int64_t forward(const std::string &key, int *localPort, std::string *err = nullptr, int timeoutMs = 20000,
                    int remotePort = 22)
    {
        int64_t h = 0;
        lab->in(lab->b, [&] {
            char *e = nullptr;
            h = gossway_forward_start(clientAddress().c_str(), key.c_str(), remotePort, timeoutMs, localPort, &e);
            if (err)
                *err = e ? e : "";
            gossway_free(e);
        });
        return h;
    }

    // The OpenSSH client in B to `target` (an address and port), running a
    // remote command; its exit status, with standard output in `out`.
    std::string sshArgs(const std::string &target, uint16_t port) const
    {
        return "ssh -F /dev/null -p " + std::to_string(port) + " -i " + host->privateKeyPath().toStdString()
               + " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                 " -o LogLevel=ERROR -o ConnectTimeout=60 "
               + host->user().toStdString() + "@" + target;
    }
    int ssh(uint16_t port, const std::string &remote, std::string *out = nullptr, const std::string &target = "127.0.0.1")
    {
        return run("ip netns exec " + lab->b + " " + sshArgs(target, port) + " '" + remote + "'", out);
    }
    static int run(const std::string &cmd, std::string *out = nullptr)
    {
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        if (!p)
            return -1;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        const int status = pclose(p);
        if (out)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string statusOf(int64_t tunnel) { return takeString(gossway_forward_status(tunnel)); }
    static std::string serverStatusOf(int64_t server) { return takeString(gossway_server_status(server)); }

    bool ready = false;
    std::string why;
    std::unique_ptr<NetnsLab> lab;
    TempDir dir;
    TestCert cert;
    std::unique_ptr<kestrow::test::TestHost> host;
    NodePrivate relayKey = newNodePrivate();
    std::unique_ptr<RelayServer> relay;
    uint16_t relayPort = 0;
    uint16_t relayStunPort = 0;
    pid_t sshdPid = -1;
    PrivateKey identity;

private:
    // The test host's sshd configuration, listening in A on every address
    // (the loopback for the bridge, the veth for the reference runs).
    bool startSshd()
    {
        std::ifstream in(host->directory().toStdString() + "/sshd_config");
        std::stringstream config;
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("ListenAddress "))
                line = "ListenAddress 0.0.0.0:" + std::to_string(SshPort);
            else if (line.starts_with("PidFile "))
                line = "PidFile " + (dir.path() / "sshd.pid").string();
            config << line << "\n";
        }
        const std::string path = (dir.path() / "sshd_config").string();
        std::ofstream(path) << config.str();
        const std::string log = (dir.path() / "sshd.log").string();
        std::vector<std::string> args{"ip", "netns", "exec", lab->a, "/usr/sbin/sshd", "-D", "-f", path, "-E", log};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&sshdPid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        bool up = false;
        lab->in(lab->a, [&] {
            up = waitFor([] { return bool(dialLoopback(SshPort, std::chrono::milliseconds(500))); });
        });
        return up;
    }
};

} // namespace gossway::test
