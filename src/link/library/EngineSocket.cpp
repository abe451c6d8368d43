#include "link/library/EngineSocket.h"

#include "link/library/SendBatch.h"

#include <asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>
#include <string>

namespace gossway {

struct EngineSocket::Watch {
    asio::ip::udp::socket socket;
};

disco::Endpoint endpointOf(const sockaddr_storage &sa)
{
    disco::Endpoint e;
    if (sa.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&sa);
        const auto *b = reinterpret_cast<const uint8_t *>(&a->sin_addr);
        e.ip.assign(b, b + 4);
        e.port = ntohs(a->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&sa);
        const auto *b = reinterpret_cast<const uint8_t *>(&a->sin6_addr);
        static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, mapped, 12) == 0)
            e.ip.assign(b + 12, b + 16);
        else
            e.ip.assign(b, b + 16);
        e.port = ntohs(a->sin6_port);
    }
    return e;
}

Result<std::shared_ptr<EngineSocket>> EngineSocket::open(const std::shared_ptr<asio::io_context> &io, uint16_t port,
                                                         const std::function<void(std::string_view)> &logf)
{
    const auto log = [&](const std::string &line) {
        if (logf)
            logf(line);
    };
    auto sock = std::make_unique<asio::ip::udp::socket>(*io);
    asio::error_code ec;
    sock->open(asio::ip::udp::v6(), ec);
    if (!ec)
        sock->set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        sock->bind({asio::ip::address_v6::any(), port}, ec);
    const bool v6 = !ec;
    if (ec) {
        sock = std::make_unique<asio::ip::udp::socket>(*io);
        ec.clear();
        sock->open(asio::ip::udp::v4(), ec);
        if (!ec)
            sock->bind({asio::ip::address_v4::any(), port}, ec);
    }
    if (ec)
        return fail("engine: cannot open its UDP socket: " + ec.message());
    // asio opens sockets without close-on-exec: a program this process
    // starts must not inherit the link's socket.
    ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);
    sock->non_blocking(true, ec);
    // Room for bursts: a full TCP window arrives between two reads. The
    // system caps the size (net.core.rmem_max, 208 KiB on a stock Linux, a
    // burst's worth on a fast path) unless the process may force it, as a
    // service with CAP_NET_ADMIN may.
    const int bufferSize = 4 << 20;
    for (const auto &[force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(sock->native_handle(), SOL_SOCKET, force, &bufferSize, sizeof bufferSize) != 0)
            (void)::setsockopt(sock->native_handle(), SOL_SOCKET, plain, &bufferSize, sizeof bufferSize);
    // Said once, for whoever wonders why a fast path loses packets: a burst
    // larger than the buffer arrives before the engine can read it.
    int receiveBuffer = 0;
    socklen_t receiveBufferSize = sizeof receiveBuffer;
    if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &receiveBufferSize) == 0
        && receiveBuffer < bufferSize)
        log("engine: UDP receive buffer " + std::to_string(receiveBuffer / 1024) + " KiB, under the "
            + std::to_string(bufferSize / 1024)
            + " KiB asked for (net.core.rmem_max caps it); a fast path may lose packets in bursts");
    // Receive offload: runs of datagrams arrive as one read where the
    // kernel offers it.
    const int on = 1;
    (void)setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    std::shared_ptr<EngineSocket> s(new EngineSocket);
    s->m_io = io;
    s->m_port = sock->local_endpoint(ec).port();
    s->m_fd = sock->native_handle();
    s->m_v6 = v6;
    s->m_watch = std::make_unique<Watch>(Watch{std::move(*sock)});
    log("engine: direct UDP port " + std::to_string(s->m_port));
    return s;
}

EngineSocket::~EngineSocket() = default;

bool EngineSocket::sockaddrFor(const disco::Endpoint &e, sockaddr_storage &sa, socklen_t &len) const
{
    std::memset(&sa, 0, sizeof sa);
    if (m_v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        auto *b = reinterpret_cast<uint8_t *>(&a->sin6_addr);
        if (e.ip.size() == 4) {
            b[10] = b[11] = 0xFF;
            std::memcpy(b + 12, e.ip.data(), 4);
        } else if (e.ip.size() == 16) {
            std::memcpy(b, e.ip.data(), 16);
        } else {
            return false;
        }
        len = sizeof(sockaddr_in6);
        return true;
    }
    if (e.ip.size() != 4)
        return false;
    auto *a = reinterpret_cast<sockaddr_in *>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.ip.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
}

void EngineSocket::sendTo(const disco::Endpoint &to, std::span<const uint8_t> bytes) const
{
    sockaddr_storage sa;
    socklen_t len = 0;
    if (m_fd >= 0 && sockaddrFor(to, sa, len))
        (void)::sendto(m_fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa), len);
}

void EngineSocket::startReading(Reader reader)
{
    m_reader = std::move(reader);
    arm();
}

void EngineSocket::cancel()
{
    if (m_watch)
        m_watch->socket.cancel();
}

void EngineSocket::arm()
{
    m_watch->socket.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const asio::error_code &ec) {
        auto self = weak.lock();
        if (!self || ec)
            return;
        self->readAll();
        self->arm();
    });
}

// Reads what the socket holds, many datagrams per system call.
void EngineSocket::readAll()
{
    constexpr unsigned Batch = ReadBatch;
    mmsghdr msgs[Batch];
    iovec iov[Batch];
    sockaddr_storage from[Batch];
    alignas(cmsghdr) char control[Batch][CMSG_SPACE(sizeof(int))];
    std::vector<Datagram> &datagrams = m_datagrams;
    for (int rounds = 0; rounds < 16; ++rounds) {
        for (unsigned i = 0; i < Batch; ++i) {
            iov[i] = {m_buffers[i].data(), m_buffers[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = ::recvmmsg(m_fd, msgs, Batch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        datagrams.clear();
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
                continue;
            // A coalesced read holds datagrams of one size, the last maybe shorter.
            size_t segment = msgs[i].msg_len;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0)
                        segment = size_t(size);
                }
            const std::span<const uint8_t> all(m_buffers[i].data(), msgs[i].msg_len);
            for (size_t off = 0; off < all.size(); off += segment)
                datagrams.push_back({all.subspan(off, std::min(segment, all.size() - off)), &from[i]});
        }
        {
            // What the packets make us send (acknowledgements, pongs) leaves in one batch.
            SendBatch batch;
            m_reader(datagrams);
        }
        if (unsigned(n) < Batch)
            return;
    }
}

} // namespace gossway
