// `gossway serve`: this computer as a link server. Either one local TCP port
// (each stream joined to 127.0.0.1:<port>) or, with `no-auth-ssh`, an SSH
// server inside this process where the link key is the credential. The
// server identity (and so the address) lives in the key folder and survives
// restarts; SIGTERM or SIGINT closes every stream and exits 0.
#include "link/cli/CliCommands.h"
#include "link/cli/SshServer.h"

#include "link/exports/gossway.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <pwd.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gossway::cli {

namespace {

constexpr const char *kServeUsage =
    "Usage: gossway serve [--allow=nodekey:<64 hex digits>]... <port>\n"
    "       gossway serve [--allow=nodekey:<64 hex digits>]... [--ssh-authorized-keys] no-auth-ssh\n"
    "\n"
    "  <port>                 join each stream to 127.0.0.1:<port> (22: this computer's sshd)\n"
    "  no-auth-ssh            serve SSH from this process as you; the link key is the credential\n"
    "  --allow=nodekey:...    admit only this client key (repeat for more); without it any key is admitted\n"
    "  --ssh-authorized-keys  no-auth-ssh only: also require a key from ~/.ssh/authorized_keys\n";

constexpr const char *kIdentityFile = "server.identity.json";
constexpr const char *kLockFile = "server.lock";
constexpr const char *kHostKeyFile = "serve-ssh-host-ed25519";
constexpr auto kRelayWait = std::chrono::seconds(20);

struct Freed {
    void operator()(char *p) const { gossway_free(p); }
};
using LibString = std::unique_ptr<char, Freed>;

int fail(const std::string &sentence)
{
    std::fprintf(stderr, "gossway serve: %s\n", sentence.c_str());
    return 1;
}

// "nodekey:" and 64 hex digits, given back in lower case.
std::optional<std::string> nodeKeyArg(const std::string &text)
{
    constexpr std::string_view prefix = "nodekey:";
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 64)
        return std::nullopt;
    std::string out(prefix);
    for (size_t i = prefix.size(); i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return std::nullopt;
        out += char(std::tolower(c));
    }
    return out;
}

void printLogLine(int64_t, const char *line)
{
    if (line)
        std::fprintf(stderr, "%s\n", line);
}

bool somethingListens(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

std::string userName()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string(::getuid());
}

nlohmann::json serverStatus(int64_t handle)
{
    LibString raw(gossway_server_status(handle));
    if (!raw)
        return nlohmann::json::object();
    auto j = nlohmann::json::parse(raw.get(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// What to check once the relay could not be reached.
std::string relayAdvice(const std::string &message)
{
    const std::string hint = relayHint(message, "serve");
    return !hint.empty() ? hint
                         : ". Check that your relay runs and that the relay map (the --relay-map flag or "
                           "GOSSWAY_DERPMAP_URL) points at it.";
}

// Why the server could not start, as a sentence: everything between the
// identity and a running server is about reaching the relay.
std::string startFailure(const std::string &message)
{
    if (message.starts_with("parsing server identity") || message.starts_with("server identity"))
        return "the server identity in the key folder is damaged (" + message
               + "); move " + std::string(kIdentityFile) + " away to make a new one (the address will change)";
    return "no relay is reachable: " + message + relayAdvice(message);
}

} // namespace

int runServe(int argc, char **argv)
{
    std::vector<std::string> allowed;
    bool authorizedKeys = false;
    std::string what;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kServeUsage, stdout);
            return 0;
        }
        if (arg.starts_with("--allow=")) {
            const std::string key = arg.substr(8);
            auto parsed = nodeKeyArg(key);
            if (!parsed)
                return fail("“" + key + "” is not a Gossway public key: write nodekey: followed by 64 hexadecimal"
                            " digits (gossway key list shows yours; Kestrow shows it in Settings → Gossway Keys).");
            if (std::find(allowed.begin(), allowed.end(), *parsed) == allowed.end())
                allowed.push_back(*parsed);
        } else if (arg == "--allow") {
            return fail("write --allow=nodekey:… with the key after an equals sign.");
        } else if (arg == "--ssh-authorized-keys") {
            authorizedKeys = true;
        } else if (arg.starts_with("-")) {
            std::fputs(kServeUsage, stderr);
            return fail("unknown option " + arg + ".");
        } else if (what.empty()) {
            what = arg;
        } else {
            std::fputs(kServeUsage, stderr);
            return fail("give one port or no-auth-ssh, not both “" + what + "” and “" + arg + "”.");
        }
    }
    if (what.empty()) {
        std::fputs(kServeUsage, stderr);
        return 2;
    }
    const bool ownSsh = what == "no-auth-ssh";
    int port = 22;
    if (!ownSsh) {
        char *end = nullptr;
        const long p = std::strtol(what.c_str(), &end, 10);
        if (*end != '\0' || p < 1 || p > 65535)
            return fail("“" + what + "” is not a port: give a number from 1 to 65535, or no-auth-ssh.");
        port = int(p);
        if (authorizedKeys)
            return fail("--ssh-authorized-keys belongs to gossway serve no-auth-ssh; the server on port "
                        + std::to_string(port) + " checks its own logins.");
    }

    const std::string folder = keysFolder();
    if (auto failed = makePrivateFolder(folder))
        return fail(*failed);

    // One server per identity: two processes with one key would keep
    // pushing each other off the relay.
    const std::string lockPath = folder + "/" + kLockFile;
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return fail("can't open " + lockPath + ": " + std::strerror(errno));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return fail("another gossway serve is already running with this computer's address; stop it first"
                    " (one address can be served by one process at a time).");

    // The identity: made once (it names a relay region), then kept.
    const std::string identityPath = folder + "/" + kIdentityFile;
    std::string identity;
    struct stat st {};
    if (::lstat(identityPath.c_str(), &st) == 0) {
        if (auto failed = readFile(identityPath, identity))
            return fail(*failed);
    } else {
        char *err = nullptr;
        LibString made(gossway_server_genkey(20000, &err));
        LibString message(err);
        if (!made) {
            const std::string why = message ? message.get() : "the library gave no answer";
            return fail("no relay is reachable, so no address could be made: " + why + relayAdvice(why));
        }
        auto j = nlohmann::json::parse(made.get(), nullptr, false);
        identity = j.is_object() && j.contains("file") && j["file"].is_string() ? j["file"].get<std::string>() : "";
        if (identity.empty())
            return fail("the library's answer is not readable.");
        if (auto failed = writeNewPrivateFile(folder, kIdentityFile, identity))
            return fail(*failed);
    }

    // Signals are taken by sigwait below; threads started from here on
    // inherit the mask and never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    gossway_set_log_callback(&printLogLine);

    std::unique_ptr<SshServer> ssh;
    std::string runDir;
    if (ownSsh) {
        std::string fingerprint;
        if (auto failed = ensureHostKey(folder + "/" + kHostKeyFile, fingerprint))
            return fail(*failed);
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string base = runtime && runtime[0] == '/' && ::access(runtime, W_OK) == 0 ? runtime : "/tmp";
        std::string templ = base + "/gossway-serve-XXXXXX";
        if (!::mkdtemp(templ.data()))
            return fail("can't make a private folder in " + base + ": " + std::strerror(errno));
        runDir = templ;
        SshServerOptions options;
        options.hostKeyPath = folder + "/" + kHostKeyFile;
        options.socketPath = runDir + "/ssh.sock";
        options.requireAuthorizedKeys = authorizedKeys;
        std::string error;
        ssh = SshServer::start(options, error);
        if (!ssh) {
            ::rmdir(runDir.c_str());
            return fail(error);
        }
        std::fprintf(stderr, "SSH host key %s\n", fingerprint.c_str());
    } else if (!somethingListens(port)) {
        std::fprintf(stderr,
                     "Nothing listens on 127.0.0.1:%d yet; clients will be turned away until something does%s.\n",
                     port, port == 22 ? " (is sshd running?)" : "");
    }

    const auto cleanUp = [&] {
        if (ssh)
            ssh->stop();
        if (!runDir.empty())
            ::rmdir(runDir.c_str());
    };

    std::string allowedText = allowed.empty() ? "*" : "";
    for (const auto &k : allowed)
        allowedText += (allowedText.empty() ? "" : ",") + k;
    char *err = nullptr;
    const int64_t handle = ownSsh ? gossway_server_start_socket(identity.c_str(), allowedText.c_str(), 22,
                                                                (runDir + "/ssh.sock").c_str(), 20000, &err)
                                  : gossway_server_start(identity.c_str(), allowedText.c_str(), port, port, 20000, &err);
    LibString message(err);
    if (handle == 0) {
        cleanUp();
        return fail(startFailure(message ? message.get() : "the server did not start"));
    }

    // Wait for the relay, so a relay that can't be reached is said now and
    // not discovered by the first client.
    const auto deadline = std::chrono::steady_clock::now() + kRelayWait;
    bool relayUp = false;
    int signalled = 0;
    while (!relayUp && std::chrono::steady_clock::now() < deadline) {
        relayUp = serverStatus(handle).value("relay_connected", false);
        if (relayUp)
            break;
        timespec tick{0, 200 * 1000 * 1000};
        const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig > 0) {
            signalled = sig;
            break;
        }
    }
    if (!relayUp && !signalled) {
        gossway_server_stop(handle);
        gossway_shutdown();
        cleanUp();
        return fail("no relay is reachable: the relay of this server's region did not answer within "
                    + std::to_string(kRelayWait.count())
                    + " seconds. Check that your relay runs and that the relay map (the --relay-map flag or GOSSWAY_DERPMAP_URL) points at it.");
    }

    if (!signalled) {
        const std::string address = serverStatus(handle).value("address", "");
        if (ownSsh)
            std::printf("Serving SSH as %s from this process%s.\n", userName().c_str(),
                        authorizedKeys ? "; a key from ~/.ssh/authorized_keys is required"
                                       : "; the link key is the credential, SSH asks for nothing");
        else
            std::printf("Serving 127.0.0.1:%d through the link.\n", port);
        if (allowed.empty())
            std::printf("Any Gossway key is admitted: whoever has the address gets in%s. Use --allow=nodekey:… to "
                        "admit only your devices.\n",
                        ownSsh && !authorizedKeys ? " with no password" : "");
        else
            std::printf("Admitted keys: %zu.\n", allowed.size());
        std::printf("Address: %s\n", address.c_str());
        std::printf("To publish it under a DNS name, add this TXT record:\ngossway=%s\n", address.c_str());
        std::fflush(stdout);
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
    }
    std::fprintf(stderr, "Stopping: closing every stream.\n");
    gossway_server_stop(handle);
    cleanUp();
    gossway_shutdown();
    gossway_set_log_callback(nullptr);
    ::close(lockFd);
    return 0;
}

} // namespace gossway::cli
