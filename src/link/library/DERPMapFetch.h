#pragma once

#include "link/library/Context.h"
#include "link/library/DERPMapCache.h"
#include "link/library/RelayMap.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace gossway {

// A relay-map source (an HTTPS URL).
struct DERPMapURL {
    std::string url;
};

// Marker: fetch as a bridge server (mode "server").
struct ExpandForServer {};

// One option of FetchDERPMap, Expand and Resolve; of each kind the last counts.
// A null cache is an option of no known kind and fails the call.
using FetchOption = std::variant<DERPMap, DERPMapURL, ExpandForServer, std::shared_ptr<DERPMapCache>>;

inline constexpr size_t maxDERPMapBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::hours derpMapFreshness{1};

// Fetches through the cache: a copy younger than an hour costs no request, an
// older one is renewed with If-None-Match, and any failure falls back to it.
// A null cache means the process-wide memory cache.
Result<DERPMap> fetchDERPMap(const Context &ctx, const std::string &source, const std::string &mode,
                             std::shared_ptr<DERPMapCache> cache);

// The options form: a given relay map is not allowed here.
Result<DERPMap> FetchDERPMap(const Context &ctx, const std::vector<FetchOption> &options);

} // namespace gossway
