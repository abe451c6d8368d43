// Feeds arbitrary bytes to the pasted-connection reader: it must never crash,
// hang or exhaust the stack, whatever it is given.
#include "connections/ConnectionBlock.h"
#include "connections/LinkKeyServices.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const kestrow::ConnectionBlockChecks checks = [] {
        auto c = kestrow::ConnectionBlockChecks::defaults();
        c.isLinkAddress = [](const QString &host) { return host.startsWith(QLatin1String("qv")); };
        return c;
    }();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)kestrow::parsePastedConnection(text, checks);
    return 0;
}
