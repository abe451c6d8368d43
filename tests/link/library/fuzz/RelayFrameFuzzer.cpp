// Feeds arbitrary bytes to the relay frame decoder and each frame payload
// parser, as a relay server or client reads them off a connection, and to the
// STUN parsers.
#include "link/library/RelayProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace gossway::relay;
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
        const FrameDecode d = decodeFrame(rest);
        if (d.status != FrameDecode::Status::Frame)
            break;
        const auto p = d.frame.payload;
        (void)parseServerKey(p);
        if (auto info = parseClientInfo(p))
            (void)verifyClientInfo(*info, gossway::NodePrivate{}, Challenge{});
        (void)parsePacket(p);
        (void)parsePeerGone(p);
        rest = rest.subspan(d.consumed);
    }
    (void)stun::parseBindingRequest(std::span<const uint8_t>(data, size));
    (void)stun::parseBindingResponse(std::span<const uint8_t>(data, size));
    return 0;
}
