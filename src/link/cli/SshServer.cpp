#include "link/cli/SshServer.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace gossway::cli {

namespace {

constexpr const char *kSftpServer = "/usr/lib/openssh/sftp-server";
constexpr int kMaxSessions = 64;
constexpr int kMaxChannels = 32;
constexpr size_t kMaxPendingInput = 16u << 20;
constexpr auto kLoginGrace = std::chrono::seconds(120);

struct Account {
    std::string name;
    std::string home;
    std::string shell;
};

Account currentAccount()
{
    Account a;
    if (const passwd *pw = ::getpwuid(::getuid())) {
        a.name = pw->pw_name ? pw->pw_name : "";
        a.home = pw->pw_dir ? pw->pw_dir : "";
        a.shell = pw->pw_shell ? pw->pw_shell : "";
    }
    // The home the user started the server with, as a shell's ~ would read it.
    if (const char *h = std::getenv("HOME"); h && h[0] == '/')
        a.home = h;
    if (a.home.empty())
        a.home = "/";
    if (a.shell.empty() || ::access(a.shell.c_str(), X_OK) != 0)
        a.shell = "/bin/sh";
    return a;
}

void setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The keys of ~/.ssh/authorized_keys that carry no options. A line with
// options (command=, from=, restrict…) is left out: this server could not
// honour the restriction, so it does not let that key in at all.
std::vector<ssh_key> authorizedKeys(const std::string &home)
{
    std::vector<ssh_key> keys;
    std::ifstream in(home + "/.ssh/authorized_keys");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string type, blob;
        if (!(words >> type) || type[0] == '#')
            continue;
        const enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
        if (kind == SSH_KEYTYPE_UNKNOWN || !(words >> blob))
            continue;
        ssh_key key = nullptr;
        if (ssh_pki_import_pubkey_base64(blob.c_str(), kind, &key) == SSH_OK)
            keys.push_back(key);
    }
    return keys;
}

bool isAuthorized(const std::string &home, ssh_key offered)
{
    bool found = false;
    for (ssh_key k : authorizedKeys(home)) {
        found = found || ssh_key_cmp(k, offered, SSH_KEY_CMP_PUBLIC) == 0;
        ssh_key_free(k);
    }
    return found;
}

struct Session;

// One channel of a session: a process (shell, command, subsystem) or a
// forwarded agent connection.
struct Channel {
    Session *session = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};

    // The process side: where channel data goes, where its output comes from.
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    bool outWatched = false, errWatched = false;
    std::string pending; // channel data the process has not read yet
    bool inputEnded = false;

    pid_t pid = -1;
    bool exited = false;
    int waitStatus = 0;

    int ptyMaster = -1;
    int ptySlave = -1;
    std::string term;
    std::vector<std::string> env;
    // A socket joined to the channel: a forwarded agent's connection, or a
    // TCP connection the client asked for (direct-tcpip, as `ssh -L` opens).
    bool isSocket = false;
    bool isAgent = false;         // a forwarded agent's connection
    bool socketWriteShut = false; // the socket has been told the channel's input ended
    bool eofSent = false;         // the channel has been told the socket's output ended
    bool started = false;
    bool closed = false; // the channel is closed and its resources gone
};

struct Session {
    SshServer::Impl *server = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    ssh_server_callbacks_struct callbacks{};
    std::vector<std::unique_ptr<Channel>> channels;
    bool authenticated = false;

    // Agent forwarding: a private folder with a socket whose connections
    // become agent channels to the client.
    std::string agentDir;
    std::string agentSocket;
    int agentListen = -1;
};

} // namespace

struct SshServer::Impl {
    SshServerOptions options;
    Account account;
    ssh_bind bind = nullptr;
    std::mutex bindMutex;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::map<uint64_t, std::thread> sessions;
    std::vector<uint64_t> finished; // sessions whose thread has ended, to be joined
    uint64_t nextSession = 0;

    void acceptLoop();
    void serve(int fd);
};

namespace {

// ---- processes -----------------------------------------------------------

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls run.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
};

Launch launchFor(const Session &s, const Channel &c, const std::string &mode, const std::string &command)
{
    const Account &a = s.server->account;
    Launch l;
    std::string base = a.shell.substr(a.shell.rfind('/') + 1);
    if (mode == "shell") {
        l.argv = {"-" + base};
    } else if (mode == "exec") {
        l.argv = {base, "-c", command};
    } else {
        l.argv = {kSftpServer};
    }
    const char *path = std::getenv("PATH");
    l.env = {"HOME=" + a.home, "USER=" + a.name, "LOGNAME=" + a.name, "SHELL=" + a.shell,
             std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin")};
    for (const char *keep : {"XDG_RUNTIME_DIR", "LANG"})
        if (const char *v = std::getenv(keep))
            l.env.push_back(std::string(keep) + "=" + v);
    if (c.ptyMaster >= 0)
        l.env.push_back("TERM=" + (c.term.empty() ? std::string("xterm") : c.term));
    if (!s.agentSocket.empty())
        l.env.push_back("SSH_AUTH_SOCK=" + s.agentSocket);
    // The client's LANG and LC_* replace ours.
    for (const auto &e : c.env) {
        const std::string name = e.substr(0, e.find('='));
        std::erase_if(l.env, [&](const std::string &have) { return have.starts_with(name + "="); });
        l.env.push_back(e);
    }
    l.cwd = a.home;
    return l;
}

std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts the process of a channel: on the PTY when one was asked for, else
// with three pipes. False when it could not start.
bool spawn(Session &s, Channel &c, const std::string &mode, const std::string &command)
{
    Launch l = launchFor(s, c, mode, command);
    const std::string program = mode == "subsystem" ? kSftpServer : s.server->account.shell;
    auto argv = cStrings(l.argv);
    auto envp = cStrings(l.env);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool pty = c.ptyMaster >= 0;
    if (!pty && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    // Where close_range is missing, every number up to the limit is closed.
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int lastFd = openMax > 0 && openMax < (1 << 20) ? int(openMax) - 1 : (1 << 16) - 1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::setsid();
        if (pty) {
            ::ioctl(c.ptySlave, TIOCSCTTY, 0);
            ::dup2(c.ptySlave, 0);
            ::dup2(c.ptySlave, 1);
            ::dup2(c.ptySlave, 2);
        } else {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
        }
        // Only 0, 1 and 2 go on: the session's program must not hold this
        // server's sockets (the link's UDP socket, the relay connection,
        // other sessions' channels), whether or not they are close-on-exec.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd <= lastFd; ++fd)
                ::close(fd);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT})
            ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(l.cwd.c_str()) != 0 && ::chdir("/") != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    c.pid = pid;
    if (pty) {
        closeFd(c.ptySlave);
        c.inFd = c.ptyMaster;
        c.outFd = ::dup(c.ptyMaster);
        ::fcntl(c.outFd, F_SETFD, FD_CLOEXEC);
    } else {
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        c.inFd = in[1];
        c.outFd = out[0];
        c.errFd = err[0];
    }
    setNonBlocking(c.inFd, true);
    c.started = true;
    return true;
}

// ---- channel plumbing ----------------------------------------------------

int onOutput(socket_t fd, int revents, void *userdata);

void watchOutputs(Session &s, Channel &c)
{
    if (c.outFd >= 0 && ssh_event_add_fd(s.event, c.outFd, POLLIN, onOutput, &c) == SSH_OK)
        c.outWatched = true;
    if (c.errFd >= 0 && ssh_event_add_fd(s.event, c.errFd, POLLIN, onOutput, &c) == SSH_OK)
        c.errWatched = true;
}

void stopWatching(Session &s, int &fd, bool &watched)
{
    if (watched)
        ssh_event_remove_fd(s.event, fd);
    watched = false;
    closeFd(fd);
}

int onOutput(socket_t fd, int revents, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    if (c->closed || !(revents & (POLLIN | POLLHUP | POLLERR)))
        return 0;
    char buffer[16384];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        const bool isErr = fd == c->errFd;
        const int w = isErr ? ssh_channel_write_stderr(c->channel, buffer, uint32_t(n))
                            : ssh_channel_write(c->channel, buffer, uint32_t(n));
        if (w == SSH_ERROR)
            c->inputEnded = true;
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // The end of this output (EOF, or EIO once the PTY's last user is gone):
    // the session loop takes the descriptor out after this round.
    if (fd == c->outFd)
        c->outFd = -(c->outFd + 2);
    else if (fd == c->errFd)
        c->errFd = -(c->errFd + 2);
    return 0;
}

// A descriptor marked ended by onOutput is encoded as -(fd + 2).
void reapEnded(Session &s, Channel &c)
{
    for (auto [fd, watched] : {std::pair{&c.outFd, &c.outWatched}, std::pair{&c.errFd, &c.errWatched}}) {
        if (*fd <= -2) {
            int real = -*fd - 2;
            if (*watched)
                ssh_event_remove_fd(s.event, real);
            *watched = false;
            ::close(real);
            *fd = -1;
        }
    }
}

void flushInput(Channel &c)
{
    while (!c.pending.empty() && c.inFd >= 0) {
        const ssize_t n = ::write(c.inFd, c.pending.data(), c.pending.size());
        if (n > 0) {
            c.pending.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        c.pending.clear(); // the reader is gone
        return;
    }
    if (!c.pending.empty() || !c.inputEnded || c.inFd < 0)
        return;
    if (c.isSocket) {
        // Half-closed: the socket still has its answer to give.
        if (!c.socketWriteShut)
            ::shutdown(c.inFd, SHUT_WR);
        c.socketWriteShut = true;
    } else if (c.ptyMaster < 0) {
        closeFd(c.inFd);
    }
}

int onData(ssh_session, ssh_channel, void *data, uint32_t len, int, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    if (c->inFd < 0)
        return int(len); // nobody reads it: dropped, as sshd does
    if (c->pending.size() > kMaxPendingInput)
        return 0;
    c->pending.append(static_cast<const char *>(data), len);
    flushInput(*c);
    return int(len);
}

void onEof(ssh_session, ssh_channel, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    c->inputEnded = true;
    flushInput(*c);
}

void onClose(ssh_session, ssh_channel, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    c->inputEnded = true;
    if (c->pid > 0 && !c->exited)
        ::kill(-c->pid, SIGHUP);
    if (c->isSocket)
        c->pid = 0; // nothing to wait for: finish now
}

int onPty(ssh_session, ssh_channel, const char *term, int width, int height, int pxw, int pxh, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    if (c->started || c->ptyMaster >= 0)
        return -1;
    winsize ws{};
    ws.ws_col = uint16_t(std::clamp(width, 0, 65535));
    ws.ws_row = uint16_t(std::clamp(height, 0, 65535));
    ws.ws_xpixel = uint16_t(std::clamp(pxw, 0, 65535));
    ws.ws_ypixel = uint16_t(std::clamp(pxh, 0, 65535));
    if (::openpty(&c->ptyMaster, &c->ptySlave, nullptr, nullptr, &ws) != 0)
        return -1;
    ::fcntl(c->ptyMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(c->ptySlave, F_SETFD, FD_CLOEXEC);
    c->term = term ? term : "";
    return 0;
}

int onWindowChange(ssh_session, ssh_channel, int width, int height, int pxw, int pxh, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    if (c->ptyMaster < 0)
        return -1;
    winsize ws{};
    ws.ws_col = uint16_t(std::clamp(width, 0, 65535));
    ws.ws_row = uint16_t(std::clamp(height, 0, 65535));
    ws.ws_xpixel = uint16_t(std::clamp(pxw, 0, 65535));
    ws.ws_ypixel = uint16_t(std::clamp(pxh, 0, 65535));
    return ::ioctl(c->ptyMaster, TIOCSWINSZ, &ws) == 0 ? 0 : -1;
}

int startProcess(Channel *c, const std::string &mode, const std::string &command)
{
    if (c->started || c->isSocket)
        return -1;
    if (!spawn(*c->session, *c, mode, command))
        return -1;
    watchOutputs(*c->session, *c);
    return 0;
}

int onShell(ssh_session, ssh_channel, void *userdata)
{
    return startProcess(static_cast<Channel *>(userdata), "shell", {});
}

int onExec(ssh_session, ssh_channel, const char *command, void *userdata)
{
    return startProcess(static_cast<Channel *>(userdata), "exec", command ? command : "");
}

int onSubsystem(ssh_session, ssh_channel, const char *subsystem, void *userdata)
{
    if (!subsystem || std::strcmp(subsystem, "sftp") != 0 || ::access(kSftpServer, X_OK) != 0)
        return -1;
    auto *c = static_cast<Channel *>(userdata);
    closeFd(c->ptyMaster); // SFTP speaks bytes, never through a terminal
    closeFd(c->ptySlave);
    return startProcess(c, "subsystem", {});
}

int onEnv(ssh_session, ssh_channel, const char *name, const char *value, void *userdata)
{
    // As OpenSSH's default AcceptEnv: the locale only.
    const std::string n = name ? name : "";
    if (n != "LANG" && !n.starts_with("LC_"))
        return -1;
    if (n.find_first_of("=\n") != std::string::npos)
        return -1;
    static_cast<Channel *>(userdata)->env.push_back(n + "=" + (value ? value : ""));
    return 0;
}

int onAgentConnection(socket_t fd, int revents, void *userdata);

void onAgentRequest(ssh_session, ssh_channel, void *userdata)
{
    auto *c = static_cast<Channel *>(userdata);
    Session &s = *c->session;
    if (s.agentListen >= 0 || c->started)
        return;
    char dir[] = "/tmp/gossway-agent-XXXXXX";
    if (!::mkdtemp(dir))
        return;
    const std::string path = std::string(dir) + "/agent.sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        ::rmdir(dir);
        return;
    }
    s.agentDir = dir;
    s.agentSocket = path;
    s.agentListen = fd;
    ssh_event_add_fd(s.event, fd, POLLIN, onAgentConnection, &s);
}

Channel *newChannel(Session &s, ssh_channel ch)
{
    if (s.channels.size() >= size_t(kMaxChannels)) {
        // Space for more: drop the channels that are over.
        std::erase_if(s.channels, [](const std::unique_ptr<Channel> &c) {
            if (!c->closed)
                return false;
            ssh_remove_channel_callbacks(c->channel, &c->callbacks);
            ssh_channel_free(c->channel);
            return true;
        });
        if (s.channels.size() >= size_t(kMaxChannels))
            return nullptr;
    }
    auto c = std::make_unique<Channel>();
    c->session = &s;
    c->channel = ch;
    c->callbacks.userdata = c.get();
    c->callbacks.channel_data_function = onData;
    c->callbacks.channel_eof_function = onEof;
    c->callbacks.channel_close_function = onClose;
    c->callbacks.channel_pty_request_function = onPty;
    c->callbacks.channel_pty_window_change_function = onWindowChange;
    c->callbacks.channel_shell_request_function = onShell;
    c->callbacks.channel_exec_request_function = onExec;
    c->callbacks.channel_subsystem_request_function = onSubsystem;
    c->callbacks.channel_env_request_function = onEnv;
    c->callbacks.channel_auth_agent_req_function = onAgentRequest;
    ssh_callbacks_init(&c->callbacks);
    ssh_set_channel_callbacks(ch, &c->callbacks);
    s.channels.push_back(std::move(c));
    return s.channels.back().get();
}

// Joins an open channel to a connected socket (an agent client or a forward's
// destination); the channel is closed when the session can take no more.
void attachSocket(Session &s, ssh_channel ch, int fd, bool agent)
{
    Channel *c = newChannel(s, ch);
    if (!c) {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
        ::close(fd);
        return;
    }
    c->isSocket = true;
    c->isAgent = agent;
    c->started = true;
    c->inFd = fd;
    c->outFd = ::dup(fd);
    ::fcntl(c->outFd, F_SETFD, FD_CLOEXEC);
    watchOutputs(s, *c);
}

int onAgentConnection(socket_t fd, int revents, void *userdata)
{
    auto *s = static_cast<Session *>(userdata);
    if (!(revents & POLLIN))
        return 0;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
        return 0;
    ssh_channel ch = ssh_channel_new(s->session);
    if (!ch || ssh_channel_open_auth_agent(ch) != SSH_OK) {
        if (ch)
            ssh_channel_free(ch);
        ::close(conn);
        return 0;
    }
    attachSocket(*s, ch, conn, true);
    return 0;
}

// Connects to host:port within the time-out; -1 when it can't.
int dialTcp(const char *host, int port, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (!host || port < 1 || port > 65535
        || ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        pollfd p{fd, POLLOUT, 0};
        int soError = 0;
        socklen_t len = sizeof soError;
        if (errno != EINPROGRESS || ::poll(&p, 1, timeoutMs) != 1
            || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
            closeFd(fd);
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// Channel requests the server callbacks do not cover: direct-tcpip, the
// local port forwards of the client (web previews, the remote desktop).
int onMessage(ssh_session, ssh_message message, void *userdata)
{
    auto *s = static_cast<Session *>(userdata);
    if (!s->authenticated || ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN
        || ssh_message_subtype(message) != SSH_CHANNEL_DIRECT_TCPIP)
        return 1; // refused by libssh's default reply
    const int fd = dialTcp(ssh_message_channel_request_open_destination(message),
                           ssh_message_channel_request_open_destination_port(message), 10000);
    if (fd < 0)
        return 1;
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(message);
    if (!ch) {
        ::close(fd);
        return 0;
    }
    attachSocket(*s, ch, fd, false);
    return 0;
}

int onAuthNone(ssh_session, const char *, void *userdata)
{
    auto *s = static_cast<Session *>(userdata);
    if (s->server->options.requireAuthorizedKeys)
        return SSH_AUTH_DENIED;
    s->authenticated = true;
    return SSH_AUTH_SUCCESS;
}

int onAuthPubkey(ssh_session, const char *, ssh_key key, char state, void *userdata)
{
    auto *s = static_cast<Session *>(userdata);
    if (!s->server->options.requireAuthorizedKeys) {
        // Nothing is asked; a client that offers a key is let in as well.
        if (state == SSH_PUBLICKEY_STATE_VALID)
            s->authenticated = true;
        return state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
    }
    if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID)
        return SSH_AUTH_DENIED;
    if (!isAuthorized(s->server->account.home, key))
        return SSH_AUTH_DENIED;
    if (state == SSH_PUBLICKEY_STATE_VALID)
        s->authenticated = true;
    return SSH_AUTH_SUCCESS;
}

ssh_channel onSessionChannel(ssh_session session, void *userdata)
{
    auto *s = static_cast<Session *>(userdata);
    ssh_channel ch = ssh_channel_new(session);
    if (!ch)
        return nullptr;
    if (!newChannel(*s, ch)) {
        ssh_channel_free(ch);
        return nullptr;
    }
    return ch;
}

// Ends a channel whose process has exited and whose output is read: the exit
// status, EOF and close, as sshd sends them.
void finishChannel(Session &s, Channel &c)
{
    if (c.closed)
        return;
    stopWatching(s, c.outFd, c.outWatched);
    stopWatching(s, c.errFd, c.errWatched);
    if (c.inFd != c.ptyMaster)
        closeFd(c.inFd);
    closeFd(c.ptyMaster);
    closeFd(c.ptySlave);
    c.inFd = -1;
    if (c.pid > 0 && ssh_channel_is_open(c.channel)) {
        if (WIFEXITED(c.waitStatus)) {
            ssh_channel_request_send_exit_status(c.channel, WEXITSTATUS(c.waitStatus));
        } else if (WIFSIGNALED(c.waitStatus)) {
            const char *name = sigabbrev_np(WTERMSIG(c.waitStatus));
            ssh_channel_request_send_exit_signal(c.channel, name ? name : "KILL", 0, "", "");
        }
    }
    if (ssh_channel_is_open(c.channel)) {
        if (!c.eofSent)
            ssh_channel_send_eof(c.channel);
        c.eofSent = true;
        ssh_channel_close(c.channel);
    }
    c.closed = true;
}

void tend(Session &s)
{
    for (auto &cp : s.channels) {
        Channel &c = *cp;
        if (c.closed)
            continue;
        reapEnded(s, c);
        flushInput(c);
        if (c.pid > 0 && !c.exited) {
            if (::waitpid(c.pid, &c.waitStatus, WNOHANG) == c.pid)
                c.exited = true;
        }
        const bool outputDone = c.outFd < 0 && c.errFd < 0;
        if (c.isSocket) {
            if (outputDone && !c.eofSent && ssh_channel_is_open(c.channel)) {
                ssh_channel_send_eof(c.channel);
                c.eofSent = true;
            }
            // An agent connection is over when its user hangs up; a forward
            // when both sides have ended.
            const bool inputDone = c.isAgent || (c.inputEnded && c.pending.empty());
            if ((outputDone && inputDone) || c.pid == 0 || !ssh_channel_is_open(c.channel))
                finishChannel(s, c);
            continue;
        }
        if (c.started && c.exited) {
            // Pipes end when every writer is gone; a PTY's session ends with
            // its shell, after what is waiting on it has been read.
            if (c.ptyMaster >= 0 && c.outFd >= 0) {
                setNonBlocking(c.outFd, true);
                char buffer[16384];
                ssize_t n;
                while ((n = ::read(c.outFd, buffer, sizeof buffer)) > 0)
                    ssh_channel_write(c.channel, buffer, uint32_t(n));
                stopWatching(s, c.outFd, c.outWatched);
            }
            if (c.outFd < 0 && c.errFd < 0)
                finishChannel(s, c);
        } else if (!c.started && !ssh_channel_is_open(c.channel)) {
            finishChannel(s, c);
        }
    }
}

void endSession(Session &s)
{
    for (auto &cp : s.channels) {
        Channel &c = *cp;
        if (c.pid > 0 && !c.exited)
            ::kill(-c.pid, SIGHUP);
    }
    for (auto &cp : s.channels) {
        Channel &c = *cp;
        if (c.pid > 0 && !c.exited) {
            // Give each process a moment to leave after its hang-up.
            for (int i = 0; i < 20 && ::waitpid(c.pid, &c.waitStatus, WNOHANG) == 0; ++i)
                ::usleep(50000);
            if (::waitpid(c.pid, &c.waitStatus, WNOHANG) == 0) {
                ::kill(-c.pid, SIGKILL);
                ::waitpid(c.pid, &c.waitStatus, 0);
            }
            c.exited = true;
        }
        if (!c.closed)
            finishChannel(s, c);
    }
    if (s.agentListen >= 0) {
        ssh_event_remove_fd(s.event, s.agentListen);
        closeFd(s.agentListen);
        ::unlink(s.agentSocket.c_str());
        ::rmdir(s.agentDir.c_str());
    }
}

} // namespace

// ---- the server ----------------------------------------------------------

std::optional<std::string> ensureHostKey(const std::string &path, std::string &fingerprint)
{
    ssh_key key = nullptr;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            return "the SSH host key " + path + " is not a file of yours";
        if ((st.st_mode & 077) != 0)
            return "the SSH host key " + path + " can be read by other users; run: chmod 600 " + path;
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
            return "can't read the SSH host key " + path;
    } else {
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
            return "can't make an SSH host key";
        char *text = nullptr;
        if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
            ssh_key_free(key);
            return "can't make an SSH host key";
        }
        const std::string body = text;
        ssh_string_free_char(text);
        // Made private from the start, exclusively, and linked into place.
        const std::string temp = path + ".tmp" + std::to_string(::getpid());
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == ssize_t(body.size()) && ::fsync(fd) == 0;
        if (fd >= 0)
            ok = ::close(fd) == 0 && ok;
        ok = ok && ::link(temp.c_str(), path.c_str()) == 0;
        const int error = errno;
        ::unlink(temp.c_str());
        if (!ok) {
            ssh_key_free(key);
            return "can't save the SSH host key " + path + ": " + std::strerror(error);
        }
    }
    unsigned char *hash = nullptr;
    size_t len = 0;
    ssh_key pub = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key, &pub) == SSH_OK
        && ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
        char *fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
        fingerprint = fp ? fp : "";
        ssh_string_free_char(fp);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(pub);
    ssh_key_free(key);
    return std::nullopt;
}

std::unique_ptr<SshServer> SshServer::start(const SshServerOptions &options, std::string &error)
{
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->account = currentAccount();
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(options.hostKeyPath.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        error = "can't read the SSH host key " + options.hostKeyPath;
        return nullptr;
    }
    impl->bind = ssh_bind_new();
    if (!impl->bind || ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        ssh_key_free(key);
        error = "can't load the SSH host key " + options.hostKeyPath;
        return nullptr;
    }

    sockaddr_un sa{};
    if (options.socketPath.size() >= sizeof sa.sun_path) {
        error = "the socket path " + options.socketPath + " is too long";
        return nullptr;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, options.socketPath.c_str(), options.socketPath.size());
    impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0 || ::bind(impl->listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0
        || ::listen(impl->listenFd, 64) != 0 || ::pipe2(impl->wakePipe, O_CLOEXEC) != 0) {
        error = "can't listen on " + options.socketPath + ": " + std::strerror(errno);
        closeFd(impl->listenFd);
        ssh_bind_free(impl->bind);
        impl->bind = nullptr;
        return nullptr;
    }
    std::unique_ptr<SshServer> server(new SshServer());
    server->m_impl = impl;
    impl->acceptThread = std::thread([impl] { impl->acceptLoop(); });
    return server;
}

SshServer::~SshServer() { stop(); }

void SshServer::stop()
{
    auto impl = m_impl;
    if (!impl || impl->stopping.exchange(true))
        return;
    if (impl->wakePipe[1] >= 0)
        (void)::write(impl->wakePipe[1], "x", 1);
    if (impl->acceptThread.joinable())
        impl->acceptThread.join();
    std::map<uint64_t, std::thread> sessions;
    {
        std::lock_guard lock(impl->mutex);
        sessions.swap(impl->sessions);
    }
    for (auto &[id, t] : sessions)
        t.join();
    closeFd(impl->listenFd);
    closeFd(impl->wakePipe[0]);
    closeFd(impl->wakePipe[1]);
    ::unlink(impl->options.socketPath.c_str());
    if (impl->bind)
        ssh_bind_free(impl->bind);
    impl->bind = nullptr;
}

void SshServer::Impl::acceptLoop()
{
    while (!stopping) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents || stopping)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex);
        // Threads of ended sessions are joined here, so none piles up.
        for (const uint64_t id : finished) {
            if (auto it = sessions.find(id); it != sessions.end()) {
                it->second.join();
                sessions.erase(it);
            }
        }
        finished.clear();
        if (sessions.size() >= size_t(kMaxSessions)) {
            ::close(fd);
            continue;
        }
        const uint64_t id = nextSession++;
        sessions.emplace(id, std::thread([this, fd, id] {
                             serve(fd);
                             std::lock_guard lock(mutex);
                             finished.push_back(id);
                         }));
    }
}

void SshServer::Impl::serve(int fd)
{
    Session s;
    s.server = this;
    s.session = ssh_new();
    if (!s.session) {
        ::close(fd);
        return;
    }
    s.callbacks.userdata = &s;
    s.callbacks.auth_none_function = onAuthNone;
    s.callbacks.auth_pubkey_function = onAuthPubkey;
    s.callbacks.channel_open_request_session_function = onSessionChannel;
    ssh_callbacks_init(&s.callbacks);
    ssh_set_server_callbacks(s.session, &s.callbacks);
    ssh_set_message_callback(s.session, onMessage, &s);
    int accepted;
    {
        std::lock_guard lock(bindMutex);
        accepted = ssh_bind_accept_fd(bind, s.session, fd); // the session owns fd from here
    }
    if (accepted != SSH_OK) {
        ssh_free(s.session);
        return;
    }
    ssh_set_auth_methods(s.session, options.requireAuthorizedKeys ? SSH_AUTH_METHOD_PUBLICKEY
                                                                   : SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PUBLICKEY);
    long timeout = 30;
    ssh_options_set(s.session, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_handle_key_exchange(s.session) != SSH_OK) {
        ssh_disconnect(s.session);
        ssh_free(s.session);
        return;
    }
    s.event = ssh_event_new();
    ssh_event_add_session(s.event, s.session);
    const auto began = std::chrono::steady_clock::now();
    while (!stopping) {
        const bool busy = std::any_of(s.channels.begin(), s.channels.end(),
                                      [](const auto &c) { return !c->closed && (!c->pending.empty() || c->exited); });
        if (ssh_event_dopoll(s.event, busy ? 10 : 100) == SSH_ERROR)
            break;
        if (!ssh_is_connected(s.session))
            break;
        if (!s.authenticated && std::chrono::steady_clock::now() - began > kLoginGrace)
            break;
        tend(s);
    }
    endSession(s);
    ssh_event_remove_session(s.event, s.session);
    // The channels go before the connection: ssh_disconnect frees those left.
    for (auto &c : s.channels) {
        ssh_remove_channel_callbacks(c->channel, &c->callbacks);
        ssh_channel_free(c->channel);
    }
    s.channels.clear();
    ssh_disconnect(s.session);
    ssh_event_free(s.event);
    ssh_free(s.session);
}

} // namespace gossway::cli
