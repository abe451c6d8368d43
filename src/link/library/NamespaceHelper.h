#pragma once

// A helper process in a private user and network namespace of its own, the
// home of the kernel TCP stack under the link. It brings up a TUN device
// holding this end's link address (with a virtio header on every packet and,
// when asked, segmentation offload) and then makes sockets on request, passed
// back over a Unix socket with SCM_RIGHTS. A socket keeps the namespace it
// was made in, so no thread of this process ever changes namespace, and the
// sockets and the TUN device work on when the helper is gone.
//
// The helper is forked from a process that may run many threads, so the
// child makes system calls only (no allocation, no locks) until it exits.

#include "link/library/Error.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace gossway {

struct NamespaceHelperOptions {
    std::array<uint8_t, 16> address{}; // this end's link address
    uint8_t prefixBits = 48;           // the overlay's prefix, routed to the TUN device
    uint16_t mtu = 1280;
    bool offload = true;               // TSO runs and checksum offload from the TUN device
    uint32_t queueLength = 4096;       // the TUN device's transmit queue, in packets
};

// What stopped the namespace: `permissionDenied` where the system forbids
// unprivileged user namespaces (EPERM on unshare or on the uid map, ENOSPC
// on unshare where their limit is 0).
struct NamespaceFailure {
    std::string message; // a sentence for the connection log
    bool permissionDenied = false;
};

class NamespaceHelper {
public:
    ~NamespaceHelper(); // ends the helper; the sockets it made stay usable
    NamespaceHelper(const NamespaceHelper &) = delete;
    NamespaceHelper &operator=(const NamespaceHelper &) = delete;

    // Starts the helper and waits for its TUN device. With
    // GOSSWAY_DENY_NAMESPACES=1 in the environment it fails as a system
    // without user namespaces would (tests and the bench's fallback runs).
    // Null on failure, with the cause in `why`.
    static std::unique_ptr<NamespaceHelper> start(const NamespaceHelperOptions &options, NamespaceFailure &why);

    // The TUN device's descriptor (owned by the helper object).
    int tunFd() const { return m_tun; }
    // The congestion control the namespace's TCP uses, and whether it is
    // the host's default because BBR is not offered.
    const std::string &congestionControl() const { return m_congestion; }
    pid_t pid() const { return m_pid; }

    // A TCP socket in the namespace, non-blocking, its connect to
    // [address]:port begun. The caller owns the descriptor.
    Result<int> connectSocket(const std::array<uint8_t, 16> &address, uint16_t port);
    // A TCP socket in the namespace listening on this end's address and port.
    Result<int> listenSocket(uint16_t port);

    // Packets the kernel could not queue on the TUN device (its transmit
    // queue was full), since the start.
    uint64_t queueDrops() const;
    // The namespace's TCP connections with `remote` (open ones and those
    // still sending their FIN, the orphaned included) per /proc.
    size_t unfinishedStreamsTo(const std::array<uint8_t, 16> &remote) const;

private:
    NamespaceHelper() = default;
    Result<int> request(uint8_t op, const std::array<uint8_t, 16> &address, uint16_t port);

    pid_t m_pid = -1;
    int m_control = -1;
    int m_tun = -1;
    std::string m_congestion;
    std::mutex m_mu; // one request at a time on the control socket
};

} // namespace gossway
