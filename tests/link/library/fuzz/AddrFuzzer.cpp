// Feeds arbitrary text to the link address parsers. Whatever parses must
// encode again into an address that parses.
#include "link/library/ConnInfo.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)gossway::parseWire(text);
    auto parsed = gossway::ParseAddr(text);
    if (parsed) {
        (void)gossway::toJson(*gossway::parseWire(text)).dump();
        const gossway::Addr again = gossway::addrOf(*parsed);
        if (!gossway::ParseAddr(again))
            std::abort();
    }
    return 0;
}
