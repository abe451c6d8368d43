// Feeds arbitrary bytes to the discovery message decoder, and to the packet
// opener the way packets from a relay or the network arrive. The first byte
// picks how far in they reach:
//   0: as a whole discovery packet (magic, sender key, nonce, box);
//   1: as a plaintext; what decodes is sealed with the shared key and must
//      open and decode again.
// A message that decodes must encode to bytes that decode again.
#include "link/library/Disco.h"

#include <cstdlib>

namespace {

using namespace gossway;

struct Keys {
    KeyBytes ours{}, theirs{};
    DiscoPublic theirPub;
    disco::SharedKey shared;
    Keys()
    {
        for (int i = 0; i < 32; ++i) {
            ours[i] = static_cast<uint8_t>(1 + i);
            theirs[i] = static_cast<uint8_t>(101 + i);
        }
        theirPub = DiscoPublic{publicOf(NodePrivate{theirs}).bytes};
        disco::sharedKey(ours, theirPub, shared);
    }
};

Keys &keys()
{
    static Keys k;
    return k;
}

void checkRoundTrip(const std::optional<disco::Message> &m)
{
    if (m && !disco::decode(disco::encode(*m)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    Keys &k = keys();
    checkRoundTrip(disco::decode(bytes));
    if (data[0] % 2 == 0) {
        if (disco::looksLikeDisco(bytes))
            (void)disco::senderOf(bytes);
        checkRoundTrip(disco::open(k.shared, bytes));
    } else if (const auto decoded = disco::decode(bytes)) {
        // What decodes survives sealing and opening.
        const auto sealed = disco::seal(k.theirPub, k.shared, *decoded);
        if (!disco::open(k.shared, sealed))
            std::abort();
    }
    return 0;
}
