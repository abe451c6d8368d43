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

namespace gossway::test {

// A TCP SYN from one IPv6 address and port to another, checksum included.
inline std::vector<uint8_t> tcpSyn(const std::array<uint8_t, 16> &src, uint16_t sport, const std::array<uint8_t, 16> &dst,
                                   uint16_t dport)
{
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x60;
    p[5] = 20;
    p[6] = 6;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
    uint8_t *t = &p[40];
    t[0] = uint8_t(sport >> 8);
    t[1] = uint8_t(sport);
    t[2] = uint8_t(dport >> 8);
    t[3] = uint8_t(dport);
    t[7] = 1;     // sequence number
    t[12] = 0x50; // header of 20 bytes
    t[13] = 0x02; // SYN
    t[14] = 0xFF;
    t[15] = 0xFF;
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    sum += 20 + 6;
    for (size_t i = 40; i < 60; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = uint16_t(~sum);
    t[16] = uint8_t(c >> 8);
    t[17] = uint8_t(c);
    return p;
}

} // namespace gossway::test
