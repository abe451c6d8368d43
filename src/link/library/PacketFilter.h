#pragma once

// The packet filter in front of the user-space stack: a parser that reads
// what the filter needs from an inbound IP packet, and the rules (protocol,
// sources, destinations with port ranges) that let a packet in. The link
// carries IPv6 only; the parser refuses anything else.

#include "link/library/WireGuard.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gossway {

inline constexpr uint8_t ProtoTCP = 6;
inline constexpr uint8_t ProtoUDP = 17;
inline constexpr uint8_t ProtoICMPv6 = 58;

inline constexpr uint8_t TcpFin = 0x01;
inline constexpr uint8_t TcpSyn = 0x02;
inline constexpr uint8_t TcpRst = 0x04;
inline constexpr uint8_t TcpAck = 0x10;

// What the filter reads from one IPv6 packet.
struct PacketSummary {
    uint8_t proto = 0; // after any extension headers
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0; // TCP and UDP
    uint16_t dstPort = 0;
    uint8_t tcpFlags = 0;
    uint8_t icmpType = 0;
    uint32_t tcpSeq = 0;
    size_t transportOffset = 0; // where the TCP, UDP or ICMPv6 header starts
    size_t length = 0;          // the packet's length as its header declares it
};

// None when the packet is no whole IPv6 packet, is a fragment, or its
// transport header (TCP, UDP, ICMPv6) is cut short.
std::optional<PacketSummary> parsePacket(std::span<const uint8_t> packet);

struct PortRange {
    uint16_t first = 0;
    uint16_t last = 65535;
    bool operator==(const PortRange &) const = default;
    static PortRange all() { return {0, 65535}; }
};

struct FilterDestination {
    IpPrefix prefix;
    PortRange ports;
    bool operator==(const FilterDestination &) const = default;
};

struct FilterRule {
    uint8_t proto = 0;
    std::vector<IpPrefix> sources;
    std::vector<FilterDestination> destinations;
    bool operator==(const FilterRule &) const = default;
};

// Immutable once built; the stack swaps in a new one whole.
class PacketFilter {
public:
    PacketFilter() = default;
    PacketFilter(std::vector<FilterRule> rules, std::vector<IpPrefix> localNets, std::vector<IpPrefix> logNets = {},
                 std::function<void(std::string_view)> logf = nullptr);

    // True when a rule admits the packet. Only destinations inside a local
    // network can match; replies to this end's own flows are the stack's
    // business (it tracks them).
    bool allows(const PacketSummary &p) const;
    // Logs a refused packet when its source lies in the log networks.
    void logDrop(const PacketSummary &p) const;

    const std::vector<FilterRule> &rules() const { return m_rules; }
    const std::vector<IpPrefix> &localNets() const { return m_localNets; }

private:
    std::vector<FilterRule> m_rules;
    std::vector<IpPrefix> m_localNets;
    std::vector<IpPrefix> m_logNets;
    std::function<void(std::string_view)> m_logf;
};

} // namespace gossway
