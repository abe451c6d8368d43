#pragma once

// Packets and prefixes the link tests and benchmarks send through engines.

#include "link/library/ConnInfo.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gossway::test {

// An IPv6/UDP-shaped packet of `payload` bytes from one link address to another.
inline std::vector<uint8_t> ipv6Packet(const std::array<uint8_t, 16> &src, const std::array<uint8_t, 16> &dst,
                                       size_t payload, uint8_t fill = 0xAB)
{
    std::vector<uint8_t> p(40 + payload, fill);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
    return p;
}

// The one-address prefix of a node's link address.
inline IpPrefix hostPrefix(const NodePublic &key)
{
    IpPrefix p;
    p.addr = linkIP(key);
    p.bits = 128;
    return p;
}

} // namespace gossway::test
