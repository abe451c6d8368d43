#include "link/library/SendBatch.h"

#include "link/library/PacketPool.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace gossway {

namespace {

struct Entry {
    int fd = -1;
    sockaddr_storage to{};
    std::vector<uint8_t> bytes;
};

struct State {
    int depth = 0;
    std::vector<std::function<void()>> atEnd;
    std::vector<Entry> entries;
    size_t used = 0; // entries[0, used) are queued; the rest keep their buffers
};

thread_local State state;

// Cleared for good when the kernel refuses segmentation offload.
std::atomic<bool> gsoWorks{true};

constexpr size_t MaxBatch = 64;
constexpr size_t MaxGsoSegments = 64;
constexpr size_t MaxGsoBytes = 65000;

socklen_t lengthOf(const sockaddr_storage &sa)
{
    return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sameAddress(const sockaddr_storage &a, const sockaddr_storage &b)
{
    return a.ss_family == b.ss_family && std::memcmp(&a, &b, lengthOf(a)) == 0;
}

// How long one flush waits in all for room in a socket's send buffer.
constexpr std::chrono::milliseconds RoomWait{50};

// A full send buffer means the wire is behind (the system caps the buffer,
// at net.core.wmem_max, and a paced network interface drains it at its own
// rate). The sender waits for room, as a blocking send would, rather than
// drop: each datagram dropped here is a loss the tunnelled TCP must recover
// from, often only after a time-out. The wait is bounded by `deadline`, so that a socket
// that never drains cannot hold the thread; past it datagrams drop as
// before.
bool waitForRoom(int fd, int error, std::chrono::steady_clock::time_point deadline)
{
    // Only a full buffer is worth waiting for; ENOBUFS (no memory, a full
    // device queue) would not clear by waiting for the socket.
    if (error != EAGAIN && error != EWOULDBLOCK)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, int(left.count())) > 0;
}

void sendOne(const Entry &e, std::chrono::steady_clock::time_point deadline)
{
    while (::sendto(e.fd, e.bytes.data(), e.bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&e.to),
                    lengthOf(e.to))
               < 0
           && waitForRoom(e.fd, errno, deadline)) {
    }
}

// Sends entries [begin, end), all on one socket.
void sendRun(std::vector<Entry> &entries, size_t begin, size_t end)
{
    struct Message {
        mmsghdr hdr;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    };
    static thread_local std::vector<Message> msgs;
    static thread_local std::vector<iovec> iovs;
    msgs.clear();
    iovs.resize(end - begin);
    const bool gso = gsoWorks.load(std::memory_order_relaxed);
    // First the iovecs, so that their addresses stay put.
    for (size_t i = begin; i < end; ++i)
        iovs[i - begin] = {entries[i].bytes.data(), entries[i].bytes.size()};
    std::vector<size_t> firstOf; // entry index of each message
    for (size_t i = begin; i < end;) {
        size_t j = i + 1;
        size_t total = entries[i].bytes.size();
        const size_t segment = entries[i].bytes.size();
        if (gso)
            // Equal datagrams to one address (the last may be shorter) go as one.
            while (j < end && j - i < MaxGsoSegments && sameAddress(entries[j].to, entries[i].to)
                   && entries[j].bytes.size() <= segment && total + entries[j].bytes.size() <= MaxGsoBytes) {
                total += entries[j].bytes.size();
                const bool shorter = entries[j].bytes.size() < segment;
                ++j;
                if (shorter)
                    break;
            }
        Message m{};
        m.hdr.msg_hdr.msg_name = &entries[i].to;
        m.hdr.msg_hdr.msg_namelen = lengthOf(entries[i].to);
        m.hdr.msg_hdr.msg_iov = &iovs[i - begin];
        m.hdr.msg_hdr.msg_iovlen = j - i;
        msgs.push_back(m);
        firstOf.push_back(i);
        if (j - i > 1) {
            Message &mm = msgs.back();
            mm.hdr.msg_hdr.msg_control = mm.control;
            mm.hdr.msg_hdr.msg_controllen = sizeof mm.control;
            cmsghdr *c = CMSG_FIRSTHDR(&mm.hdr.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = static_cast<uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        i = j;
    }
    // The control pointers were set before the vector stopped growing;
    // point them at their final place.
    for (auto &m : msgs)
        if (m.hdr.msg_hdr.msg_control)
            m.hdr.msg_hdr.msg_control = m.control;
    const auto deadline = std::chrono::steady_clock::now() + RoomWait;
    size_t done = 0;
    while (done < msgs.size()) {
        std::vector<mmsghdr> hdrs;
        hdrs.reserve(msgs.size() - done);
        for (size_t k = done; k < msgs.size(); ++k)
            hdrs.push_back(msgs[k].hdr);
        const int n = ::sendmmsg(entries[begin].fd, hdrs.data(), unsigned(hdrs.size()), MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (waitForRoom(entries[begin].fd, errno, deadline))
            continue;
        // The message that failed: without offload, datagram by datagram,
        // and offload stays off if the kernel refused it.
        const size_t first = firstOf[done];
        const size_t last = done + 1 < firstOf.size() ? firstOf[done + 1] : end;
        if (last - first > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
            gsoWorks = false;
        for (size_t k = first; k < last; ++k)
            sendOne(entries[k], deadline);
        ++done;
    }
}

void flush(State &s)
{
    size_t begin = 0;
    while (begin < s.used) {
        size_t end = begin + 1;
        while (end < s.used && s.entries[end].fd == s.entries[begin].fd)
            ++end;
        sendRun(s.entries, begin, end);
        begin = end;
    }
    s.used = 0;
}

} // namespace

SendBatch::SendBatch() { ++state.depth; }

namespace {
void runAtEnd(State &s)
{
    while (!s.atEnd.empty()) {
        auto work = std::move(s.atEnd);
        s.atEnd.clear();
        for (auto &fn : work)
            fn();
    }
}
} // namespace

SendBatch::~SendBatch()
{
    State &s = state;
    if (s.depth > 1) {
        --s.depth;
        return;
    }
    // The deferred work runs inside the batch, so that what it sends joins.
    runAtEnd(s);
    --s.depth;
    if (s.used > 0)
        flush(s);
}

void SendBatch::sendQueued()
{
    State &s = state;
    if (s.depth > 0 && s.used > 0)
        flush(s);
}

void SendBatch::finishQueued()
{
    State &s = state;
    if (s.depth == 0)
        return;
    runAtEnd(s);
    if (s.used > 0)
        flush(s);
}

bool SendBatch::atEnd(std::function<void()> fn)
{
    if (state.depth == 0)
        return false;
    state.atEnd.push_back(std::move(fn));
    return true;
}

void SendBatch::send(int fd, const sockaddr_storage &to, std::vector<uint8_t> &&datagram)
{
    State &s = state;
    if (s.depth == 0) {
        Entry e{fd, to, std::move(datagram)};
        sendOne(e, std::chrono::steady_clock::now() + RoomWait);
        return;
    }
    if (s.used == s.entries.size())
        s.entries.emplace_back();
    Entry &e = s.entries[s.used++];
    e.fd = fd;
    e.to = to;
    // The buffer of the datagram sent last from this slot is used again.
    packetpool::give(std::move(e.bytes));
    e.bytes = std::move(datagram);
    if (s.used >= MaxBatch)
        flush(s);
}

} // namespace gossway
