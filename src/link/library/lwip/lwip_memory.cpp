// lwIP's packet buffers (a TCP segment's pbuf is about 1.3 KB) come from
// here rather than straight from the C library: at that size glibc serves
// them from its shared bins, not its per-thread cache, and a segment is
// written on a stream's thread and freed on the engine's when it is
// acknowledged. Blocks of one size are reused instead; each thread keeps a
// few and trades them with a shared store in groups, so the store's lock is
// taken once per group. Larger requests go to malloc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr size_t Block = 2048; // header included
constexpr size_t Header = 16;  // keeps the 16-byte alignment malloc gives
constexpr uint64_t Pooled = 0x6B6573706F6F6C31ull;
constexpr uint64_t Plain = 0x6B6573706C61696Eull;
constexpr size_t Group = 64;
constexpr size_t LocalMax = 2 * Group;
constexpr size_t StoreMax = 8192; // 16 MiB; past that, blocks go back to the heap

struct Store {
    std::mutex m;
    std::vector<void *> free;
};

Store &store()
{
    static Store *s = new Store; // outlives every thread's cache
    return *s;
}

struct Local {
    std::vector<void *> free;
    ~Local()
    {
        Store &s = store();
        std::lock_guard l(s.m);
        for (void *b : free) {
            if (s.free.size() < StoreMax)
                s.free.push_back(b);
            else
                std::free(b);
        }
    }
};

thread_local Local local;

void *withHeader(void *block, uint64_t tag)
{
    std::memcpy(block, &tag, sizeof tag);
    return static_cast<uint8_t *>(block) + Header;
}

} // namespace

extern "C" void *kestrow_lwip_malloc(size_t size)
{
    if (size > Block - Header) {
        void *b = std::malloc(size + Header);
        return b ? withHeader(b, Plain) : nullptr;
    }
    auto &mine = local.free;
    if (mine.empty()) {
        Store &s = store();
        std::lock_guard l(s.m);
        for (size_t i = 0; i < Group && !s.free.empty(); ++i) {
            mine.push_back(s.free.back());
            s.free.pop_back();
        }
    }
    void *b = nullptr;
    if (!mine.empty()) {
        b = mine.back();
        mine.pop_back();
    } else {
        b = std::malloc(Block);
    }
    return b ? withHeader(b, Pooled) : nullptr;
}

extern "C" void *kestrow_lwip_calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void *p = kestrow_lwip_malloc(count * size);
    if (p)
        std::memset(p, 0, count * size);
    return p;
}

extern "C" void kestrow_lwip_free(void *p)
{
    if (!p)
        return;
    void *b = static_cast<uint8_t *>(p) - Header;
    uint64_t tag = 0;
    std::memcpy(&tag, b, sizeof tag);
    if (tag != Pooled) {
        std::free(b);
        return;
    }
    auto &mine = local.free;
    mine.push_back(b);
    if (mine.size() >= LocalMax) {
        Store &s = store();
        std::lock_guard l(s.m);
        for (size_t i = 0; i < Group; ++i) {
            if (s.free.size() < StoreMax)
                s.free.push_back(mine.back());
            else
                std::free(mine.back());
            mine.pop_back();
        }
    }
}
