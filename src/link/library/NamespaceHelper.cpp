#include "link/library/NamespaceHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace gossway {

namespace {

constexpr uint8_t OpConnect = 1;
constexpr uint8_t OpListen = 2;
constexpr const char *TunName = "gw0";

struct Request {
    uint8_t op = 0;
    uint8_t pad = 0;
    uint16_t port = 0;
    uint8_t address[16] = {};
};

// `stage` names the step that failed (empty on success); `text` carries the
// congestion control in the start reply.
struct Reply {
    int32_t err = 0;
    char stage[16] = {};
    char text[32] = {};
};

// The kernel's layout of SIOCSIFADDR's argument for IPv6 (linux/ipv6.h,
// which does not mix with the C library's headers).
struct In6Ifreq {
    in6_addr addr;
    uint32_t prefixLength;
    int ifindex;
};

// ---- the child's side: system calls only ----

size_t textLength(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

void copyText(char *to, size_t size, const char *from)
{
    size_t i = 0;
    for (; i + 1 < size && from[i]; ++i)
        to[i] = from[i];
    to[i] = 0;
}

char *putNumber(char *p, unsigned long v)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

int writeFile(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const size_t n = textLength(text);
    const ssize_t w = ::write(fd, text, n);
    const int e = w == ssize_t(n) ? 0 : (w < 0 ? errno : EIO);
    ::close(fd);
    return e;
}

ssize_t readFile(const char *path, char *buf, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

bool hasWord(const char *list, const char *word)
{
    const size_t w = textLength(word);
    for (const char *p = list; *p;) {
        while (*p == ' ' || *p == '\n' || *p == '\t')
            ++p;
        size_t n = 0;
        while (p[n] && p[n] != ' ' && p[n] != '\n' && p[n] != '\t')
            ++n;
        if (n == w && n > 0) {
            bool same = true;
            for (size_t i = 0; i < n; ++i)
                same = same && p[i] == word[i];
            if (same)
                return true;
        }
        p += n;
    }
    return false;
}

void sendReply(int sock, int err, const char *stage, const char *text, int fd)
{
    Reply r;
    r.err = err;
    copyText(r.stage, sizeof r.stage, stage);
    copyText(r.text, sizeof r.text, text);
    iovec iov{&r, sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(sock, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

sockaddr_in6 socketAddress(const uint8_t *address, uint16_t port)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, address, 16);
    return sa;
}

void serveRequest(int sock, const Request &q, const uint8_t *own)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | (q.op == OpConnect ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        sendReply(sock, errno, "socket", "", -1);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (q.op == OpListen) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in6 sa = socketAddress(own, q.port);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            sendReply(sock, errno, "bind", "", -1);
        } else if (::listen(fd, 128) != 0) {
            sendReply(sock, errno, "listen", "", -1);
        } else {
            sendReply(sock, 0, "", "", fd);
        }
    } else {
        const sockaddr_in6 sa = socketAddress(q.address, q.port);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
            sendReply(sock, errno, "connect", "", -1);
        else
            sendReply(sock, 0, "", "", fd);
    }
    ::close(fd);
}

// The device's transmit queue (the kernel's side of the TUN device), set
// over rtnetlink: the ioctl for it wants the capability in the first
// namespace.
bool setQueueLength(int ifindex, uint32_t length)
{
    const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl < 0)
        return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        rtattr attr;
        uint32_t value;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = RTM_NEWLINK;
    msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    msg.header.nlmsg_seq = 1;
    msg.info.ifi_family = AF_UNSPEC;
    msg.info.ifi_index = ifindex;
    msg.attr.rta_type = IFLA_TXQLEN;
    msg.attr.rta_len = RTA_LENGTH(sizeof(uint32_t));
    msg.value = length;
    bool ok = false;
    if (::send(nl, &msg, sizeof msg, 0) == ssize_t(sizeof msg)) {
        alignas(nlmsghdr) char answer[512];
        const ssize_t n = ::recv(nl, answer, sizeof answer, 0);
        const auto *h = reinterpret_cast<const nlmsghdr *>(answer);
        if (n >= ssize_t(sizeof(nlmsghdr) + sizeof(nlmsgerr)) && h->nlmsg_type == NLMSG_ERROR)
            ok = reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h))->error == 0;
    }
    ::close(nl);
    return ok;
}

// The helper: enters its namespaces, brings up the TUN device, hands it over
// and serves socket requests until the parent closes the control socket.
[[noreturn]] void helperMain(int sock, uid_t uid, gid_t gid, const NamespaceHelperOptions &o, bool deny)
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // Nothing of the parent's stays open here but the control socket.
    if (sock != 3) {
        ::dup2(sock, 3);
        sock = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);

    if (deny || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        sendReply(sock, deny ? EPERM : errno, "unshare", "", -1);
        ::_exit(1);
    }
    char line[64];
    if (int e = writeFile("/proc/self/setgroups", "deny"); e != 0 && e != ENOENT) {
        sendReply(sock, e, "uid_map", "", -1);
        ::_exit(1);
    }
    for (int i = 0; i < 2; ++i) {
        char *p = line;
        *p++ = '0';
        *p++ = ' ';
        p = putNumber(p, i == 0 ? uid : gid);
        *p++ = ' ';
        *p++ = '1';
        *p = 0;
        if (int e = writeFile(i == 0 ? "/proc/self/uid_map" : "/proc/self/gid_map", line); e != 0) {
            sendReply(sock, e, "uid_map", "", -1);
            ::_exit(1);
        }
    }
    // The address is ours by construction: no duplicate detection, no
    // link-local address, no router solicitations. Large buffers: a stream
    // over a long path needs megabytes in flight.
    writeFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    writeFile("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1");
    writeFile("/proc/sys/net/ipv6/conf/default/router_solicitations", "0");
    writeFile("/proc/sys/net/ipv4/tcp_rmem", "4096 131072 33554432");
    writeFile("/proc/sys/net/ipv4/tcp_wmem", "4096 65536 33554432");
    char available[256];
    if (readFile("/proc/sys/net/ipv4/tcp_available_congestion_control", available, sizeof available) > 0
        && hasWord(available, "bbr"))
        writeFile("/proc/sys/net/ipv4/tcp_congestion_control", "bbr");
    char congestion[32] = {};
    readFile("/proc/sys/net/ipv4/tcp_congestion_control", congestion, sizeof congestion);
    for (char *c = congestion; *c; ++c)
        if (*c == '\n')
            *c = 0;

    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
        sendReply(sock, errno, "tun", "", -1);
        ::_exit(1);
    }
    ifreq ifr{};
    copyText(ifr.ifr_name, IFNAMSIZ, TunName);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(tun, TUNSETIFF, &ifr) != 0) {
        sendReply(sock, errno, "tun", "", -1);
        ::_exit(1);
    }
    const unsigned offload = o.offload ? (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) : 0;
    if (::ioctl(tun, TUNSETOFFLOAD, offload) != 0) {
        sendReply(sock, errno, "offload", "", -1);
        ::_exit(1);
    }
    const int ctl = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    copyText(req.ifr_name, IFNAMSIZ, TunName);
    const char *stage = nullptr;
    req.ifr_mtu = o.mtu;
    if (::ioctl(ctl, SIOCSIFMTU, &req) != 0)
        stage = "mtu";
    if (!stage && ::ioctl(ctl, SIOCGIFFLAGS, &req) != 0)
        stage = "flags";
    req.ifr_flags = short((req.ifr_flags | IFF_UP) & ~IFF_MULTICAST);
    if (!stage && ::ioctl(ctl, SIOCSIFFLAGS, &req) != 0)
        stage = "up";
    if (!stage && ::ioctl(ctl, SIOCGIFINDEX, &req) != 0)
        stage = "index";
    if (!stage && !setQueueLength(req.ifr_ifindex, o.queueLength))
        stage = "queue";
    In6Ifreq a{};
    std::memcpy(&a.addr, o.address.data(), 16);
    a.prefixLength = o.prefixBits;
    a.ifindex = req.ifr_ifindex;
    if (!stage && ::ioctl(ctl, SIOCSIFADDR, &a) != 0)
        stage = "address";
    if (stage) {
        sendReply(sock, errno, stage, "", -1);
        ::_exit(1);
    }
    ::close(ctl);
    sendReply(sock, 0, "", congestion, tun);
    ::close(tun);

    for (;;) {
        Request q;
        const ssize_t n = ::recv(sock, &q, sizeof q, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof q))
            ::_exit(0);
        serveRequest(sock, q, o.address.data());
    }
}

// ---- the parent's side ----

// A reply, and the descriptor that came with it (or -1).
bool receiveReply(int sock, Reply &r, int &fd, int timeoutMs)
{
    fd = -1;
    if (timeoutMs >= 0) {
        pollfd p{sock, POLLIN, 0};
        int n;
        do
            n = ::poll(&p, 1, timeoutMs);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
    }
    iovec iov{&r, sizeof r};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (n != ssize_t(sizeof r)) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return false;
    }
    r.stage[sizeof r.stage - 1] = 0;
    r.text[sizeof r.text - 1] = 0;
    return true;
}

std::string stageSentence(const Reply &r)
{
    const std::string stage = r.stage;
    const std::string cause = std::strerror(r.err);
    // ENOSPC is how a limit of 0 (user.max_user_namespaces, the usual way to
    // turn user namespaces off) shows, and its own words name no limit.
    if (stage == "unshare" && r.err == ENOSPC)
        return "This system does not allow a private network namespace (unshare: its limit of user or network "
               "namespaces is reached or is 0).";
    if (stage == "unshare")
        return "This system does not allow a private network namespace (unshare: " + cause + ").";
    if (stage == "uid_map")
        return "This system does not allow a private user namespace (uid map: " + cause + ").";
    if (stage == "tun" || stage == "offload")
        return "The private network namespace has no TUN device (" + cause + ").";
    return "The private network namespace could not be set up (" + stage + ": " + cause + ").";
}

} // namespace

std::unique_ptr<NamespaceHelper> NamespaceHelper::start(const NamespaceHelperOptions &options, NamespaceFailure &why)
{
    const char *denyEnv = std::getenv("GOSSWAY_DENY_NAMESPACES");
    const bool deny = denyEnv && std::strcmp(denyEnv, "1") == 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = {"The namespace helper could not start (" + std::string(std::strerror(errno)) + ").", false};
        return nullptr;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const NamespaceHelperOptions copy = options;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        why = {"The namespace helper could not start (" + std::string(std::strerror(e)) + ").", false};
        return nullptr;
    }
    if (pid == 0)
        helperMain(pair[1], uid, gid, copy, deny);
    ::close(pair[1]);
    std::unique_ptr<NamespaceHelper> h(new NamespaceHelper);
    h->m_pid = pid;
    h->m_control = pair[0];
    Reply r;
    int fd = -1;
    if (!receiveReply(h->m_control, r, fd, 10000)) {
        why = {"The namespace helper did not answer.", false};
        return nullptr;
    }
    if (r.err != 0 || fd < 0) {
        why = {stageSentence(r),
               r.err == EPERM || r.err == EACCES || (r.err == ENOSPC && std::string_view(r.stage) == "unshare")};
        return nullptr;
    }
    h->m_tun = fd;
    h->m_congestion = r.text;
    return h;
}

NamespaceHelper::~NamespaceHelper()
{
    if (m_control >= 0)
        ::close(m_control); // the helper reads the end of its requests and exits
    if (m_tun >= 0)
        ::close(m_tun);
    if (m_pid > 0) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<int> NamespaceHelper::request(uint8_t op, const std::array<uint8_t, 16> &address, uint16_t port)
{
    std::lock_guard lock(m_mu);
    Request q;
    q.op = op;
    q.port = port;
    std::memcpy(q.address, address.data(), 16);
    ssize_t n;
    do
        n = ::send(m_control, &q, sizeof q, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    Reply r;
    int fd = -1;
    if (n != ssize_t(sizeof q) || !receiveReply(m_control, r, fd, -1))
        return fail("the namespace helper has gone");
    if (r.err != 0 || fd < 0)
        return fail(std::string(r.stage) + ": " + std::strerror(r.err));
    return fd;
}

Result<int> NamespaceHelper::connectSocket(const std::array<uint8_t, 16> &address, uint16_t port)
{
    return request(OpConnect, address, port);
}

Result<int> NamespaceHelper::listenSocket(uint16_t port) { return request(OpListen, {}, port); }

uint64_t NamespaceHelper::queueDrops() const
{
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != TunName)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        uint64_t v = 0;
        // Receive: eight fields; transmit: bytes, packets, errors, drops.
        for (int i = 0; i < 12 && (fields >> v); ++i) {
        }
        return v;
    }
    return 0;
}

size_t NamespaceHelper::unfinishedStreamsTo(const std::array<uint8_t, 16> &remote) const
{
    // /proc/net/tcp6 writes an address as four 32-bit words, each in the
    // machine's byte order, in hexadecimal.
    char want[33];
    for (int w = 0; w < 4; ++w) {
        uint32_t word;
        std::memcpy(&word, remote.data() + 4 * w, 4);
        std::snprintf(want + 8 * w, 9, "%08X", word);
    }
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/net/tcp6");
    std::string line;
    std::getline(in, line); // the heading
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, rem, state;
        if (!(f >> slot >> local >> rem >> state) || rem.size() < 32)
            continue;
        // FIN-WAIT-2 (05), TIME-WAIT (06), CLOSE (07) and LISTEN (0A) have
        // delivered all they will send.
        if (rem.compare(0, 32, want) == 0 && state != "05" && state != "06" && state != "07" && state != "0A")
            ++n;
    }
    return n;
}

} // namespace gossway
