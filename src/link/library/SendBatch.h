#pragma once

// Datagrams queued on one thread while it runs a burst (a TCP write through
// the stack, a batch of received packets) and sent together when the burst
// ends: one sendmmsg for many datagrams, and runs of equal-sized datagrams
// to one address as one UDP segmentation-offload message where the kernel
// offers it. Without an open batch a datagram is sent at once.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace gossway {

class SendBatch {
public:
    SendBatch();  // opens a batch on this thread unless one is open
    ~SendBatch(); // the outermost one sends what was queued
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

    // Sends, or queues while a batch is open on this thread.
    static void send(int fd, const sockaddr_storage &to, std::vector<uint8_t> &&datagram);
    // Sends what this thread's open batch holds now, ahead of anything it
    // queues after (another thread's datagrams must not overtake them).
    static void sendQueued();
    // Runs what waits for this thread's batch to end (`atEnd`, and what that
    // queues in turn) and sends what it holds now; the batch stays open.
    // For a thread that hands on a peer's packets in order and must have
    // them out before another thread hands on the next ones.
    static void finishQueued();
    // Runs `fn` when the outermost batch of this thread ends, before its
    // datagrams leave (what `fn` sends joins them); false, and nothing
    // done, when no batch is open.
    static bool atEnd(std::function<void()> fn);
};

} // namespace gossway
