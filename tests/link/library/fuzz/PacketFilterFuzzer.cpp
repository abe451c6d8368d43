// Feeds arbitrary bytes to the packet filter's parser and to a filter with
// the rules of a serving end. Whatever the parser accepts must lie within
// the packet: the transport header inside the declared length, the declared
// length inside the bytes, and TCP and UDP headers whole.
#include "link/library/PacketFilter.h"

#include <cstdlib>

namespace {

using namespace gossway;

const PacketFilter &filter()
{
    static const PacketFilter f = [] {
        const IpPrefix any = *IpPrefix::parse("::/0");
        const IpPrefix own = *IpPrefix::parse("fd7a:115c:a1e0::1/128");
        return PacketFilter({{ProtoTCP, {any}, {{own, {22, 22}}, {own, {8000, 8100}}}}, {ProtoUDP, {any}, {{own, PortRange::all()}}}},
                            {own}, {*IpPrefix::parse("fd7a:115c:a1e0::/48")}, [](std::string_view) {});
    }();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const auto s = parsePacket(bytes);
    if (!s)
        return 0;
    if (s->length > size || s->length < 40 || s->transportOffset > s->length)
        std::abort();
    if (s->proto == ProtoTCP && s->transportOffset + 20 > s->length)
        std::abort();
    if (s->proto == ProtoUDP && s->transportOffset + 8 > s->length)
        std::abort();
    if (filter().allows(*s) != filter().allows(*s))
        std::abort();
    filter().logDrop(*s);
    return 0;
}
