// Feeds arbitrary bytes to the DNS answer parser.
#include "link/library/DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)gossway::parseTXTResponse(std::span<const uint8_t>(data, size));
    return 0;
}
