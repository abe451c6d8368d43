// Feeds arbitrary bytes to the WireGuard message decoders and to a device
// that knows one peer, the way packets from a relay or the network arrive.
#include "link/library/WireGuard.h"

#include <cstring>

namespace {

gossway::KeyBytes counting(uint8_t first)
{
    gossway::KeyBytes k{};
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<uint8_t>(first + i);
    return k;
}

gossway::wg::Device &device()
{
    // The responder and initiator keys of the corpus's initiation.
    static const gossway::NodePublic peer = gossway::publicOf(gossway::NodePrivate{counting(1)});
    static gossway::wg::Device d(gossway::NodePrivate{counting(33)}, [] {
        gossway::wg::Device::Hooks h;
        h.peerConfig = [](const gossway::NodePublic &k) -> std::optional<gossway::wg::PeerConfig> {
            if (k == peer)
                return gossway::wg::PeerConfig{{*gossway::IpPrefix::parse("::/0")}, {}};
            return std::nullopt;
        };
        h.transmit = [](const gossway::NodePublic &, std::vector<uint8_t>) {};
        h.deliver = [](const gossway::NodePublic &, std::vector<uint8_t>) {};
        return h;
    }());
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    (void)gossway::wg::decodeInitiation(bytes);
    (void)gossway::wg::decodeResponse(bytes);
    (void)gossway::wg::decodeCookieReply(bytes);
    (void)gossway::wg::decodeTransport(bytes);
    (void)gossway::inspectIpPacket(bytes);
    device().receive(bytes);
    return 0;
}
