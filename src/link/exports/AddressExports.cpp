// Destination classification, address decoding and look-ups of the C interface.
#include "link/exports/gossway.h"

#include "link/exports/ExportSupport.h"
#include "link/library/ConnInfo.h"
#include "link/library/Destination.h"
#include "link/library/Format.h"
#include "link/library/LinkSettings.h"

using namespace gossway;
using namespace gossway::exports;

namespace {

Context deadlineContext(int timeoutMs, int defaultMs)
{
    return Context::background().withTimeout(std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : defaultMs));
}

} // namespace

extern "C" {

int gossway_classify_addr(const char *destination, char **err)
{
    return guarded<int>(err, 0, [&] {
        auto kind = classifyAddr(arg(destination));
        if (!kind) {
            setError(err, kind.error().message);
            return 0;
        }
        return static_cast<int>(*kind);
    });
}

char *gossway_parse_addr(const char *addr, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        const std::string text(trimSpace(arg(addr)));
        auto wire = parseWire(text);
        if (!wire) {
            setError(err, wire.error().message);
            return nullptr;
        }
        return jsonOut(toJson(*wire));
    });
}

char *gossway_resolve(const char *destination, int timeout_ms, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        auto addr = resolveDestination(deadlineContext(timeout_ms, 5000), arg(destination));
        if (!addr) {
            setError(err, addr.error().message);
            return nullptr;
        }
        return copyOut(*addr);
    });
}

char *gossway_expand_addr(const char *destination, int timeout_ms, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        const Context ctx = deadlineContext(timeout_ms, 10000);
        auto addr = resolveDestination(ctx, arg(destination));
        if (!addr) {
            setError(err, addr.error().message);
            return nullptr;
        }
        std::vector<FetchOption> options{DERPMapURL{settings::effectiveDERPMapURL()}};
        if (!settings::cacheDir().empty())
            options.emplace_back(std::shared_ptr<DERPMapCache>(std::make_shared<DiskDERPMapCache>()));
        auto resolved = Resolve(*addr, ctx, options);
        if (!resolved) {
            setError(err, resolved.error().message);
            return nullptr;
        }
        return copyOut(*resolved);
    });
}

} // extern "C"
