#include "link/library/DERPMapCache.h"

#include "link/library/Format.h"
#include "link/library/LinkSettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace gossway {

namespace fs = std::filesystem;

std::shared_ptr<MemDERPMapCache> MemDERPMapCache::shared()
{
    static const auto cache = std::make_shared<MemDERPMapCache>();
    return cache;
}

std::optional<DERPMapCacheEntry> MemDERPMapCache::Get(const std::string &source)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(source);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

Result<> MemDERPMapCache::Put(const std::string &source, const std::vector<uint8_t> &data, const std::string &etag)
{
    std::lock_guard lock(m_mutex);
    m_entries[source] = DERPMapCacheEntry{data, etag, settings::now()};
    return {};
}

void MemDERPMapCache::clearForTests()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

std::string DiskDERPMapCache::escape(const std::string &source)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : source) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

namespace {

std::optional<std::vector<uint8_t>> readFile(const std::string &path, struct stat *info)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> data;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    if (info)
        *info = st;
    return data;
}

// Writes the whole file atomically: a new file (0600) beside it, synced, then
// renamed over it and the folder synced, so a reader or a crash finds the old
// copy or the new one, never a cut one. With `stamp`, the file's modification
// time is the cache clock's now, which is the entry's stored-at time. The
// application has its own such writer (platform/AtomicFile); this library
// keeps one because it must not depend on Qt.
Result<> writeFileAtomically(const std::string &path, const void *data, size_t size, bool stamp)
{
    std::string tmp = path + ".tmp-XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("create " + tmp + ": " + std::strerror(errno));
    const auto abandon = [&](const char *what, int e) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::string(what) + " " + path + ": " + std::strerror(e));
    };
    const auto *p = static_cast<const uint8_t *>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return abandon("write", errno);
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (stamp) {
        const auto t = settings::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs);
        const struct timespec times[2] = {{secs.count(), nanos.count()}, {secs.count(), nanos.count()}};
        ::futimens(fd, times);
    }
    if (::fsync(fd) != 0)
        return abandon("sync", errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("close " + path + ": " + std::strerror(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail("rename " + path + ": " + std::strerror(e));
    }
    // The rename itself is durable only once the folder is synced.
    const std::string folder = fs::path(path).parent_path().string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace

Result<> makePrivateDirs(const std::string &path)
{
    if (path.empty())
        return {};
    fs::path current;
    for (const auto &part : fs::path(path)) {
        current /= part;
        if (part == "/" || part.empty())
            continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("mkdir " + current.string() + ": " + std::strerror(errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("mkdir " + path + ": not a directory");
    return {};
}

std::optional<DERPMapCacheEntry> DiskDERPMapCache::Get(const std::string &source)
{
    const std::string dir = settings::cacheDir();
    if (dir.empty())
        return std::nullopt;
    const std::string base = (fs::path(dir) / ("derpmap-" + escape(source))).string();
    struct stat st{};
    auto data = readFile(base + ".json", &st);
    if (!data)
        return std::nullopt;
    DERPMapCacheEntry entry;
    entry.data = std::move(*data);
    if (auto etag = readFile(base + ".etag", nullptr))
        entry.etag = trimSpace(std::string_view(reinterpret_cast<const char *>(etag->data()), etag->size()));
    entry.storedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return entry;
}

void DiskDERPMapCache::removeLeftovers(const std::string &dir, std::chrono::seconds minimumAge)
{
    std::error_code ec;
    const auto now = std::chrono::system_clock::now();
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("derpmap-") || name.find(".tmp-") == std::string::npos)
            continue;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A young one may be another process's write under way.
        const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (now - modified >= minimumAge)
            ::unlink(entry.path().c_str());
    }
}

Result<> DiskDERPMapCache::Put(const std::string &source, const std::vector<uint8_t> &data, const std::string &etag)
{
    const std::string dir = settings::cacheDir();
    if (dir.empty())
        return {};
    const fs::path base = fs::path(dir) / ("derpmap-" + escape(source));
    if (auto r = makePrivateDirs(base.parent_path().string()); !r)
        return r;
    // What a write cut short by a kill left behind.
    removeLeftovers(base.parent_path().string(), std::chrono::seconds(60));
    // The old ETag goes first, so that a copy never carries another copy's
    // ETag if the writes below stop part way.
    ::unlink((base.string() + ".etag").c_str());
    if (auto r = writeFileAtomically(base.string() + ".json", data.data(), data.size(), true); !r)
        return r;
    if (!etag.empty())
        return writeFileAtomically(base.string() + ".etag", etag.data(), etag.size(), false);
    return {};
}

} // namespace gossway
