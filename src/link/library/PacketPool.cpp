#include "link/library/PacketPool.h"

#include <mutex>

namespace gossway::packetpool {

namespace {

constexpr size_t Group = 64;        // traded with the store at once
constexpr size_t LocalMax = 2 * Group;
// About five windows of packets (8 MiB); past that, buffers go back to
// the heap.
constexpr size_t StoreMax = 4096;

struct Store {
    std::mutex m;
    std::vector<std::vector<uint8_t>> free;
};

Store &store()
{
    static Store *s = new Store; // outlives every thread's cache
    return *s;
}

struct Local {
    std::vector<std::vector<uint8_t>> free;
    ~Local()
    {
        Store &s = store();
        std::lock_guard l(s.m);
        for (auto &b : free)
            if (s.free.size() < StoreMax)
                s.free.push_back(std::move(b));
    }
};

thread_local Local local;

} // namespace

namespace {

std::vector<uint8_t> takeAsItIs()
{
    auto &mine = local.free;
    if (mine.empty()) {
        Store &s = store();
        std::lock_guard l(s.m);
        for (size_t i = 0; i < Group && !s.free.empty(); ++i) {
            mine.push_back(std::move(s.free.back()));
            s.free.pop_back();
        }
    }
    if (mine.empty()) {
        std::vector<uint8_t> b;
        b.reserve(Capacity);
        return b;
    }
    std::vector<uint8_t> b = std::move(mine.back());
    mine.pop_back();
    return b;
}

} // namespace

std::vector<uint8_t> take()
{
    std::vector<uint8_t> b = takeAsItIs();
    b.clear();
    return b;
}

std::vector<uint8_t> takeSized(size_t size)
{
    // Buffers of a stream's packets mostly come back at about the size asked
    // for, so little or nothing is zero-filled.
    std::vector<uint8_t> b = takeAsItIs();
    b.resize(size);
    return b;
}

void give(std::vector<uint8_t> &&buffer)
{
    if (buffer.capacity() < Capacity || buffer.capacity() > 2 * Capacity)
        return;
    auto &mine = local.free;
    mine.push_back(std::move(buffer));
    if (mine.size() >= LocalMax) {
        Store &s = store();
        std::lock_guard l(s.m);
        for (size_t i = 0; i < Group && s.free.size() < StoreMax; ++i) {
            s.free.push_back(std::move(mine.back()));
            mine.pop_back();
        }
        // A full store: the surplus goes back to the heap.
        while (mine.size() > Group)
            mine.pop_back();
    }
}

} // namespace gossway::packetpool
