// `gossway serve` as a user runs it, in network namespaces: the program in A
// (with the real sshd for the port mode), client tunnels and OpenSSH's client
// in B, the relay in R. Skipped unless run as root with `ip netns` and sshd.

#include "link/library/PrivateKey.h"
#include "link/support/BridgeLab.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One `gossway serve` process in namespace A, its own key folder and home.
class ServeProcess {
public:
    ServeProcess(BridgeLab &lab, const std::filesystem::path &home, const std::vector<std::string> &args)
        : m_home(home)
    {
        std::vector<std::string> argv{"ip", "netns", "exec", lab.lab->a, "env", "HOME=" + home.string(),
                                      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=",
                                      KESTROW_GOSSWAY_TOOL, "serve"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&m_pid, "ip", &files, nullptr, cargv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~ServeProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    std::string out() const { return slurp(outPath()); }
    std::string err() const { return slurp(errPath()); }
    // True once it says where it can be reached.
    bool waitServing() const
    {
        return waitFor([&] { return out().find("\ngossway=qv") != std::string::npos || exited(); }, 60s)
               && out().find("\ngossway=qv") != std::string::npos;
    }
    bool exited() const
    {
        if (m_pid <= 0)
            return true;
        if (m_status)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            return true;
        }
        return false;
    }
    // The exit status once it has ended (-1 for a signal).
    int wait(std::chrono::seconds limit = 60s)
    {
        if (!waitFor([&] { return exited(); }, limit))
            return -2;
        m_pid = -1;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }
    void terminate() const { kill(m_pid, SIGTERM); }

private:
    std::filesystem::path outPath() const { return m_home / ("serve.out." + std::to_string(m_tag)); }
    std::filesystem::path errPath() const { return m_home / ("serve.err." + std::to_string(m_tag)); }

    static inline int s_count = 0;
    int m_tag = ++s_count;

    std::filesystem::path m_home;
    pid_t m_pid = -1;
    mutable std::optional<int> m_status;
};

struct Serve : testing::Test {
    std::unique_ptr<BridgeLab> lab;
    std::filesystem::path home;
    NodePrivate alice = newNodePrivate();
    NodePrivate mallory = newNodePrivate();

    void SetUp() override
    {
        lab = std::make_unique<BridgeLab>();
        if (!lab->ready)
            GTEST_SKIP() << lab->why;
        // The server's identity in its key folder, naming the lab's relay.
        home = lab->dir.path() / "home";
        const auto keys = home / "data" / "gossway" / "keys";
        std::filesystem::create_directories(keys);
        for (const auto &d : {home, home / "data", home / "data" / "gossway", keys})
            chmod(d.c_str(), 0700);
        const int fd = open((keys / "server.identity.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string text = lab->identityText();
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }
    void TearDown() override { lab.reset(); }

    std::string allow(const NodePrivate &key) const { return "--allow=" + publicOf(key).text(); }

    // OpenSSH's client in B through a tunnel's port, as root, with no
    // credential at all unless a key file is given.
    int ssh(int port, const std::string &remote, std::string *out, const std::string &keyFile = {},
            const std::string &extra = {})
    {
        const std::string auth = keyFile.empty()
                                     ? " -o PubkeyAuthentication=no"
                                     : " -o PubkeyAuthentication=yes -o IdentitiesOnly=yes -i " + keyFile;
        // A hung session fails its case instead of the whole test run.
        return BridgeLab::run("timeout 120 ip netns exec " + lab->lab->b + " ssh -F /dev/null -p " + std::to_string(port)
                                  + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                    " -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no"
                                    " -o LogLevel=ERROR -o ConnectTimeout=60"
                                  // The agent to forward, when one is given, is the client's IdentityAgent.
                                  + (extra.find("IdentityAgent") == std::string::npos ? " -o IdentityAgent=none" : "")
                                  + auth + " " + extra + " root@127.0.0.1 '" + remote + "'",
                              out);
    }
};

} // namespace

TEST_F(Serve, aPortWithAnAllowListAdmitsThatKeyOnlyAndSigtermEndsItsSessions)
{
    ServeProcess serve(*lab, home, {allow(alice), std::to_string(BridgeLab::SshPort)});
    ASSERT_TRUE(serve.waitServing()) << serve.out() << serve.err();
    const std::string out = serve.out();
    EXPECT_NE(out.find("Serving 127.0.0.1:2222 through the link."), std::string::npos) << out;
    EXPECT_NE(out.find("Admitted keys: 1."), std::string::npos) << out;
    // The address it prints is the one it publishes.
    const auto at = out.find("Address: ") + 9;
    const std::string address = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(address.starts_with("qv")) << out;
    EXPECT_NE(out.find("\ngossway=" + address + "\n"), std::string::npos) << out;

    // One address, one process.
    ServeProcess second(*lab, home, {std::to_string(BridgeLab::SshPort)});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("another gossway serve is already running with this computer's address"),
              std::string::npos)
        << second.err();

    // A stranger's `gossway ssh` hears at once, and once, that its key is not allowed there;
    // the server says whom it refused.
    {
        const auto keys = lab->dir.path() / "client" / "gossway" / "keys";
        std::filesystem::create_directories(keys);
        for (const auto &d : {lab->dir.path() / "client", keys.parent_path(), keys})
            chmod(d.c_str(), 0700);
        const int fd = open((keys / "client-default.private.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const std::string text = mallory.text();
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        std::string said;
        const auto began = std::chrono::steady_clock::now();
        const int rc = BridgeLab::run("ip netns exec " + lab->lab->b + " env XDG_DATA_HOME=" + (lab->dir.path() / "client").string()
                                          + " " + KESTROW_GOSSWAY_TOOL + " ssh root@" + lab->clientAddress() + " true",
                                      &said);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_EQ(rc, 1);
        const std::string key = publicOf(mallory).text();
        EXPECT_EQ(said, "gossway: the server does not allow this device's key " + key
                            + ". On the server, allow it (gossway serve --allow=" + key + ").\n");
        EXPECT_TRUE(waitFor([&] {
            return serve.err().find("refused a device whose key " + key + " is not allowed on this server")
                   != std::string::npos;
        })) << serve.err();
    }
    int port = 0;
    std::string err;

    // The port served through the link is the port given.
    const int64_t tunnel = lab->forward(alice.text(), &port, &err, 20000, BridgeLab::SshPort);
    ASSERT_NE(tunnel, 0) << err << serve.err();
    std::string reply;
    EXPECT_EQ(lab->ssh(uint16_t(port), "echo through-serve", &reply), 0) << reply << serve.err();
    EXPECT_NE(reply.find("through-serve"), std::string::npos);

    // A session stays open until SIGTERM, which closes it; the server exits 0.
    const std::filesystem::path mark = lab->host->userHome().toStdString() + "/serve-session-" + std::to_string(getpid());
    std::filesystem::remove(mark);
    auto session = std::async(std::launch::async, [&] {
        std::string text;
        const int rc = lab->ssh(uint16_t(port), "touch " + mark.string() + "; sleep 600", &text);
        return rc;
    });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(mark); }));
    std::filesystem::remove(mark);
    serve.terminate();
    EXPECT_EQ(serve.wait(), 0) << serve.err();
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    EXPECT_NE(session.get(), 0);
    EXPECT_NE(serve.err().find("Stopping: closing every stream."), std::string::npos) << serve.err();
}

TEST_F(Serve, noAuthSshLetsAnyKeyInWithoutAnSshCredential)
{
    ServeProcess serve(*lab, home, {"no-auth-ssh"});
    ASSERT_TRUE(serve.waitServing()) << serve.out() << serve.err();
    EXPECT_NE(serve.out().find("Any Gossway key is admitted"), std::string::npos) << serve.out();
    // The host key is kept in the key folder, private.
    struct stat st {};
    ASSERT_EQ(stat((home / "data/gossway/keys/serve-ssh-host-ed25519").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A brand-new key, and no SSH credential.
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(mallory.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err << serve.err();
    struct Case {
        std::string remote;
        std::string extra;
        int rc;
        std::string expect;
    } cases[] = {
        {"echo \"$HOME\"; id -u", "", 0, home.string() + "\n0\n"},   // as the user who started it
        {"echo oops >&2; exit 3", "", 3, "oops\n"},                  // stderr and exit status
        {"tty", "-tt", 0, "/dev/pts/"},                              // a PTY when asked for
        {"printf %s \"$SSH_AUTH_SOCK\"", "", 0, ""},                  // no agent unless forwarded
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(ssh(port, c.remote, &out, {}, c.extra), c.rc) << c.remote << ": " << out << serve.err();
        EXPECT_TRUE(c.expect.empty() ? out.empty() : out.find(c.expect) != std::string::npos) << c.remote << ": " << out;
    }

    // A session's program holds only its standard streams: none of the
    // server's sockets (the link's UDP socket, the relay connection) nor
    // anything else the server had open. The shell lists its own.
    std::string fds;
    EXPECT_EQ(ssh(port, "ls /proc/$$/fd; true", &fds), 0) << fds;
    EXPECT_EQ(fds, "0\n1\n2\n") << serve.err();

    // Bulk both ways: output larger than any window, and input the process
    // reads more slowly than it arrives.
    std::string bulk;
    EXPECT_EQ(ssh(port, "head -c 8000000 /dev/zero", &bulk), 0);
    EXPECT_EQ(bulk.size(), 8000000u);
    std::string counted;
    EXPECT_EQ(BridgeLab::run("head -c 8000000 /dev/zero | ip netns exec " + lab->lab->b + " ssh -F /dev/null -p "
                                 + std::to_string(port)
                                 + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                   " -o PubkeyAuthentication=no -o IdentityAgent=none -o LogLevel=ERROR root@127.0.0.1"
                                   " 'sleep 1; wc -c'",
                             &counted),
              0)
        << counted;
    EXPECT_EQ(counted, "8000000\n");

    // A port forward (direct-tcpip, as web previews open): sshd's banner
    // through it, from A's loopback.
    std::string banner;
    EXPECT_EQ(ssh(port, "", &banner, {}, "-W 127.0.0.1:" + std::to_string(BridgeLab::SshPort) + " </dev/null"), 0);
    EXPECT_NE(banner.find("SSH-2.0-OpenSSH"), std::string::npos) << banner;

    // Agent forwarding: the client's agent answers on the server.
    const auto agentSock = lab->dir.path() / "agent.sock";
    std::string agentOut;
    ASSERT_EQ(BridgeLab::run("eval $(ssh-agent -s -a " + agentSock.string() + ") >/dev/null && ssh-add -q "
                                 + lab->host->privateKeyPath().toStdString() + " && echo \"pid=$SSH_AGENT_PID\"",
                             &agentOut),
              0)
        << agentOut;
    const pid_t agentPid = pid_t(std::stol(agentOut.substr(agentOut.rfind("pid=") + 4)));
    const std::shared_ptr<void> stopAgent(nullptr, [agentPid](void *) { kill(agentPid, SIGTERM); });
    std::string listed;
    EXPECT_EQ(ssh(port, "ssh-add -L", &listed, {}, "-A -o IdentityAgent=" + agentSock.string()), 0) << listed << serve.err();
    const std::string pub = slurp(lab->host->publicKeyPath().toStdString());
    EXPECT_NE(listed.find(pub.substr(0, pub.find(' ', pub.find(' ') + 1))), std::string::npos) << listed;

    // SFTP through the subsystem.
    std::ofstream(home / "sftp-me.txt") << "over sftp\n";
    std::string listing;
    EXPECT_EQ(BridgeLab::run("cd " + lab->dir.path().string() + " && echo 'get sftp-me.txt fetched.txt' | ip netns exec "
                                 + lab->lab->b + " sftp -F /dev/null -P " + std::to_string(port)
                                 + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                                   " -o PubkeyAuthentication=no -o IdentityAgent=none -b - root@127.0.0.1",
                             &listing),
              0)
        << listing;
    EXPECT_EQ(slurp(lab->dir.path() / "fetched.txt"), "over sftp\n");

    // SIGTERM ends the sessions and what runs in them, and the server exits 0.
    const auto pidFile = home / "session.pid";
    auto session = std::async(std::launch::async, [&] {
        std::string text;
        return ssh(port, "echo $$ > " + pidFile.string() + "; exec sleep 600", &text);
    });
    ASSERT_TRUE(waitFor([&] { return slurp(pidFile).ends_with("\n"); }));
    const pid_t shell = pid_t(std::stol(slurp(pidFile)));
    serve.terminate();
    EXPECT_EQ(serve.wait(), 0) << serve.err();
    ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
    EXPECT_NE(session.get(), 0);
    EXPECT_TRUE(waitFor([&] { return kill(shell, 0) != 0 && errno == ESRCH; })) << "the session's process outlived the server";
}

TEST_F(Serve, withSshAuthorizedKeysOnlyAListedKeyWithoutOptionsLogsIn)
{
    const std::string pub = slurp(lab->host->publicKeyPath().toStdString());
    std::filesystem::create_directories(home / ".ssh");
    ServeProcess serve(*lab, home, {"--ssh-authorized-keys", "no-auth-ssh"});
    ASSERT_TRUE(serve.waitServing()) << serve.out() << serve.err();
    int port = 0;
    std::string err;
    const int64_t tunnel = lab->forward(alice.text(), &port, &err);
    ASSERT_NE(tunnel, 0) << err << serve.err();

    struct Case {
        std::string authorizedKeys;
        bool withKey;
        bool in;
    } cases[] = {
        {pub, false, false},                               // no credential
        {"", true, false},                                 // a key that is not listed
        {"command=\"echo trapped\" " + pub, true, false},  // listed with a restriction this server can't keep
        {"# mine\n\n" + pub, true, true},
    };
    for (const Case &c : cases) {
        std::ofstream(home / ".ssh/authorized_keys") << c.authorizedKeys;
        std::string out;
        const int rc = ssh(port, "echo logged-in", &out, c.withKey ? lab->host->privateKeyPath().toStdString() : "");
        EXPECT_EQ(rc == 0, c.in) << c.authorizedKeys << ": " << out;
        EXPECT_EQ(out.find("logged-in") != std::string::npos, c.in) << out;
        if (!c.in) {
            EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
        }
    }
}
