// Feeds arbitrary bytes to the WireGuard message decoders and to a device
// that knows one peer, the way packets from a relay or the network arrive.
// The first byte picks how far in they reach:
//   0: as they are;
//   1: with a correct mac1 when they have a handshake message's size, so the
//      Noise decryption runs on them;
//   2: sealed as the inner packet of an established session, so decryption
//      succeeds and the inner packet parser and cryptokey routing run.
#include "link/library/WireGuard.h"

#include <cstring>

namespace {

using namespace gossway;

KeyBytes counting(uint8_t first)
{
    KeyBytes k{};
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<uint8_t>(first + i);
    return k;
}

struct Pair {
    // The responder and initiator keys of the corpus's initiation.
    NodePrivate responderKey{counting(33)};
    NodePrivate initiatorKey{counting(1)};
    NodePublic responderPub = publicOf(responderKey);
    NodePublic initiatorPub = publicOf(initiatorKey);
    std::vector<uint8_t> toResponder, toInitiator;
    std::unique_ptr<wg::Device> responder, initiator;

    static wg::Device::Hooks hooks(NodePublic peer, std::vector<uint8_t> &outbox)
    {
        wg::Device::Hooks h;
        h.peerConfig = [peer](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            if (k == peer)
                return wg::PeerConfig{{*IpPrefix::parse("fd7a:115c:a1e0::/48"), *IpPrefix::parse("10.0.0.0/8")}, {}};
            return std::nullopt;
        };
        h.transmit = [&outbox](const NodePublic &, std::vector<uint8_t> m) { outbox = std::move(m); };
        h.deliver = [](const NodePublic &, std::vector<uint8_t>) {};
        return h;
    }

    Pair()
    {
        // Time stands still, so the session never needs a rekey mid-run.
        const auto now = std::chrono::steady_clock::now();
        auto clock = [now] { return now; };
        responder = std::make_unique<wg::Device>(responderKey, hooks(initiatorPub, toInitiator), clock);
        initiator = std::make_unique<wg::Device>(initiatorKey, hooks(responderPub, toResponder), clock);
        // Handshake, then the first packet confirms the session.
        initiator->send(responderPub, {});
        responder->receive(toResponder);
        initiator->receive(toInitiator);
        responder->receive(toResponder);
    }
};

Pair &pair()
{
    static Pair p;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 3;
    std::vector<uint8_t> bytes(data + 1, data + size);
    (void)wg::decodeInitiation(bytes);
    (void)wg::decodeResponse(bytes);
    (void)wg::decodeCookieReply(bytes);
    (void)wg::decodeTransport(bytes);
    (void)inspectIpPacket(bytes);
    Pair &p = pair();
    switch (mode) {
    case 0:
        p.responder->receive(bytes);
        break;
    case 1: {
        const auto type = wg::messageType(bytes);
        // mac1 is keyed with the receiver's public key.
        const auto key = wg::hash({std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("mac1----"), 8),
                                   type == wg::MessageType::Response ? p.initiatorPub.bytes : p.responderPub.bytes});
        if (type == wg::MessageType::Initiation) {
            const auto m = wg::mac(key, std::span(bytes).first(116));
            std::memcpy(&bytes[116], m.data(), 16);
            p.responder->receive(bytes);
        } else if (type == wg::MessageType::Response) {
            const auto m = wg::mac(key, std::span(bytes).first(60));
            std::memcpy(&bytes[60], m.data(), 16);
            p.initiator->receive(bytes);
        } else {
            p.responder->receive(bytes);
        }
        break;
    }
    default:
        p.toResponder.clear();
        p.initiator->send(p.responderPub, bytes);
        if (!p.toResponder.empty())
            p.responder->receive(p.toResponder);
        break;
    }
    return 0;
}
