#pragma once

#include "ssh/client/SshError.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <vector>

namespace kestrow::ssh {

struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Turns a host name and port into addresses; empty when the name is unknown.
using Resolver = std::function<std::vector<ResolvedAddress>(const QString &host, int port)>;

std::vector<ResolvedAddress> resolveWithGetaddrinfo(const QString &host, int port);

// Looks the name up, then connects over TCP to each address in turn,
// non-blocking, until one answers or the deadline passes; the deadline bounds
// the lookup too (a lookup past it is an ETIMEDOUT failure). `abortFd` readable (with `*stop` set) gives up
// early. The failure keeps the errno: one address tried gives an Io error with
// it; several give Unreachable with each attempt's errno; none gives
// Unresolved. Returns a connected, non-blocking socket.
SshResult<int> tcpConnect(const QString &host, int port, const Resolver &resolver,
                          std::chrono::steady_clock::time_point deadline, int abortFd,
                          const std::atomic<bool> *stop);

} // namespace kestrow::ssh
