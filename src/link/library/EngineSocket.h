#pragma once

// The engine's one UDP socket: discovery, STUN and direct WireGuard
// traffic. IPv6 with IPv4 mapped in where the system allows it, else IPv4
// only. The descriptor, family and port are set once at `open` and never
// change, so the socket needs no lock; it is read on the engine's thread
// only (woken by asio when the descriptor is readable, never by a timer)
// and written from any thread.

#include "link/library/Disco.h"
#include "link/library/Error.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace gossway {

class EngineSocket : public std::enable_shared_from_this<EngineSocket> {
public:
    struct Datagram {
        std::span<const uint8_t> bytes;
        const sockaddr_storage *from;
    };
    // All the datagrams of one read, in order; what the reader sends in
    // answer leaves in one batch.
    using Reader = std::function<void(std::span<const Datagram>)>;

    // Binds `port` (0: the system chooses); the reads run on `io`.
    static Result<std::shared_ptr<EngineSocket>> open(const std::shared_ptr<asio::io_context> &io, uint16_t port,
                                                      const std::function<void(std::string_view)> &logf);
    ~EngineSocket();
    EngineSocket(const EngineSocket &) = delete;
    EngineSocket &operator=(const EngineSocket &) = delete;

    int fd() const { return m_fd; }
    bool v6() const { return m_v6; }
    uint16_t port() const { return m_port; }

    // The socket address of an endpoint in this socket's family; false when
    // it has none (an IPv6 endpoint on an IPv4 socket).
    bool sockaddrFor(const disco::Endpoint &e, sockaddr_storage &sa, socklen_t &len) const;
    // One datagram at once, dropped when the socket cannot take it.
    void sendTo(const disco::Endpoint &to, std::span<const uint8_t> bytes) const;

    // Starts waiting for datagrams; `reader` runs on the engine's thread.
    void startReading(Reader reader);
    // Stops the reads; on the engine's thread.
    void cancel();

    struct Watch;

private:
    EngineSocket() = default;
    void arm();
    void readAll();

    std::shared_ptr<asio::io_context> m_io;
    std::unique_ptr<Watch> m_watch; // wakes the engine's thread for reads
    int m_fd = -1;
    bool m_v6 = false;
    uint16_t m_port = 0;
    Reader m_reader;
    std::vector<Datagram> m_datagrams; // of the read in hand, kept for its capacity
    // With receive offload one read may hold many datagrams.
    static constexpr unsigned ReadBatch = 16;
    std::vector<std::array<uint8_t, 65536>> m_buffers = std::vector<std::array<uint8_t, 65536>>(ReadBatch);
};

// The endpoint a socket address names (IPv4-mapped addresses as IPv4).
disco::Endpoint endpointOf(const sockaddr_storage &sa);

} // namespace gossway
