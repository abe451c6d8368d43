#include "link/library/PacketFilter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace gossway {

std::optional<PacketSummary> parsePacket(std::span<const uint8_t> p)
{
    if (p.size() < 40 || (p[0] >> 4) != 6)
        return std::nullopt;
    PacketSummary s;
    s.length = 40 + (size_t(p[4]) << 8 | p[5]);
    if (s.length > p.size())
        return std::nullopt;
    p = p.first(s.length);
    std::memcpy(s.src.data(), &p[8], 16);
    std::memcpy(s.dst.data(), &p[24], 16);

    // Walk the extension headers; a fragment is refused (the link's MTU
    // never needs one) and so is a chain that runs past the packet.
    uint8_t next = p[6];
    size_t off = 40;
    for (int hops = 0;; ++hops) {
        if (hops > 8)
            return std::nullopt;
        if (next == 0 || next == 43 || next == 60) { // hop-by-hop, routing, destination options
            if (off + 8 > p.size())
                return std::nullopt;
            const size_t len = (size_t(p[off + 1]) + 1) * 8;
            if (off + len > p.size())
                return std::nullopt;
            next = p[off];
            off += len;
            continue;
        }
        if (next == 44)
            return std::nullopt;
        break;
    }
    s.proto = next;
    s.transportOffset = off;
    const size_t rest = p.size() - off;
    switch (next) {
    case ProtoTCP: {
        if (rest < 20)
            return std::nullopt;
        const size_t dataOff = size_t(p[off + 12] >> 4) * 4;
        if (dataOff < 20 || dataOff > rest)
            return std::nullopt;
        s.srcPort = uint16_t(p[off] << 8 | p[off + 1]);
        s.dstPort = uint16_t(p[off + 2] << 8 | p[off + 3]);
        s.tcpSeq = uint32_t(p[off + 4]) << 24 | uint32_t(p[off + 5]) << 16 | uint32_t(p[off + 6]) << 8 | p[off + 7];
        s.tcpFlags = p[off + 13];
        break;
    }
    case ProtoUDP:
        if (rest < 8)
            return std::nullopt;
        s.srcPort = uint16_t(p[off] << 8 | p[off + 1]);
        s.dstPort = uint16_t(p[off + 2] << 8 | p[off + 3]);
        if ((size_t(p[off + 4]) << 8 | p[off + 5]) != rest)
            return std::nullopt;
        break;
    case ProtoICMPv6:
        if (rest < 4)
            return std::nullopt;
        s.icmpType = p[off];
        break;
    default:
        break;
    }
    return s;
}

PacketFilter::PacketFilter(std::vector<FilterRule> rules, std::vector<IpPrefix> localNets, std::vector<IpPrefix> logNets,
                           std::function<void(std::string_view)> logf)
    : m_rules(std::move(rules)), m_localNets(std::move(localNets)), m_logNets(std::move(logNets)), m_logf(std::move(logf))
{
}

bool PacketFilter::allows(const PacketSummary &p) const
{
    if (!std::any_of(m_localNets.begin(), m_localNets.end(), [&](const IpPrefix &n) { return n.contains(p.dst); }))
        return false;
    for (const auto &r : m_rules) {
        if (r.proto != p.proto)
            continue;
        if (!std::any_of(r.sources.begin(), r.sources.end(), [&](const IpPrefix &n) { return n.contains(p.src); }))
            continue;
        for (const auto &d : r.destinations)
            if (d.prefix.contains(p.dst) && p.dstPort >= d.ports.first && p.dstPort <= d.ports.last)
                return true;
    }
    return false;
}

void PacketFilter::logDrop(const PacketSummary &p) const
{
    if (!m_logf || !std::any_of(m_logNets.begin(), m_logNets.end(), [&](const IpPrefix &n) { return n.contains(p.src); }))
        return;
    char src[INET6_ADDRSTRLEN] = {}, dst[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, p.src.data(), src, sizeof src);
    inet_ntop(AF_INET6, p.dst.data(), dst, sizeof dst);
    const char *proto = p.proto == ProtoTCP ? "TCP" : p.proto == ProtoUDP ? "UDP" : p.proto == ProtoICMPv6 ? "ICMPv6" : "IP";
    m_logf(std::string("filter: dropped ") + proto + " [" + src + "]:" + std::to_string(p.srcPort) + " -> [" + dst
           + "]:" + std::to_string(p.dstPort));
}

} // namespace gossway
