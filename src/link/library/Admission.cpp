#include "link/library/Admission.h"

#include <algorithm>
#include <cstring>

namespace gossway {

bool isMeow(std::span<const uint8_t> p)
{
    return p.size() >= meowMagic.size() && std::equal(meowMagic.begin(), meowMagic.end(), p.begin());
}

bool isMeowAck(std::span<const uint8_t> p) { return p.size() >= meowAckSize && p[4] == meowTypeAck; }

bool isMeowRefusal(std::span<const uint8_t> p) { return p.size() >= meowAckSize && p[4] == meowTypeRefused; }

std::vector<uint8_t> meowPingPacket(const NodePublic &node, const DiscoPublic &disco)
{
    std::vector<uint8_t> out(meowMagic.begin(), meowMagic.end());
    out.push_back(meowTypePing);
    out.insert(out.end(), node.bytes.begin(), node.bytes.end());
    out.insert(out.end(), disco.bytes.begin(), disco.bytes.end());
    return out;
}

std::vector<uint8_t> meowAckPacket()
{
    std::vector<uint8_t> out(meowMagic.begin(), meowMagic.end());
    out.push_back(meowTypeAck);
    return out;
}

std::vector<uint8_t> meowRefusalPacket()
{
    std::vector<uint8_t> out(meowMagic.begin(), meowMagic.end());
    out.push_back(meowTypeRefused);
    return out;
}

std::optional<MeowPing> ParseMeowPing(std::span<const uint8_t> p)
{
    if (p.size() < meowPingSize || p[4] != meowTypePing)
        return std::nullopt;
    MeowPing m;
    std::memcpy(m.node.bytes.data(), p.data() + 5, 32);
    std::memcpy(m.disco.bytes.data(), p.data() + 37, 32);
    if (m.disco.isZero())
        return std::nullopt;
    return m;
}

} // namespace gossway
