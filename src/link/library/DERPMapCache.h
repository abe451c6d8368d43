#pragma once

#include "link/library/Error.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gossway {

struct DERPMapCacheEntry {
    std::vector<uint8_t> data;
    std::string etag;
    std::chrono::system_clock::time_point storedAt;
};

// Where fetched relay maps are kept, keyed by their source.
class DERPMapCache {
public:
    virtual ~DERPMapCache() = default;
    virtual std::optional<DERPMapCacheEntry> Get(const std::string &source) = 0;
    virtual Result<> Put(const std::string &source, const std::vector<uint8_t> &data, const std::string &etag) = 0;
};

// The one in-memory cache of the process, used when a fetch names no cache.
class MemDERPMapCache final : public DERPMapCache {
public:
    static std::shared_ptr<MemDERPMapCache> shared();

    std::optional<DERPMapCacheEntry> Get(const std::string &source) override;
    Result<> Put(const std::string &source, const std::vector<uint8_t> &data, const std::string &etag) override;
    void clearForTests();

private:
    std::mutex m_mutex;
    std::map<std::string, DERPMapCacheEntry> m_entries;
};

// Files "derpmap-<escaped source>.json" and ".etag" in the cache folder set
// with settings::setCacheDir; nothing is kept while that folder is empty.
class DiskDERPMapCache final : public DERPMapCache {
public:
    std::optional<DERPMapCacheEntry> Get(const std::string &source) override;
    Result<> Put(const std::string &source, const std::vector<uint8_t> &data, const std::string &etag) override;

    // Percent-encoding as for a URL query component.
    static std::string escape(const std::string &source);
    // Removes the temporary files of cut-short writes in `dir` that have not
    // changed for `minimumAge`.
    static void removeLeftovers(const std::string &dir, std::chrono::seconds minimumAge);
};

// Creates the folder and its missing parents with mode 0700.
Result<> makePrivateDirs(const std::string &path);

} // namespace gossway
