#pragma once

// Packet buffers of the data plane, reused rather than allocated and freed
// for every packet (at 1.3 KB they are too large for the C library's
// per-thread cache): a received packet's buffer goes back when lwIP frees
// the packet, a sealed message's when its send-batch slot is used again.
// Each thread keeps a few at hand and trades them with a shared store in
// groups, so the store's lock is taken once per group.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gossway::packetpool {

// Room for any packet of the link's MTU with its WireGuard framing.
inline constexpr size_t Capacity = 2048;

// An empty buffer with at least `Capacity` bytes reserved.
std::vector<uint8_t> take();
// A buffer of `size` bytes (at most `Capacity`) for the caller to overwrite
// whole: what a reused buffer held is left in place rather than zeroed.
std::vector<uint8_t> takeSized(size_t size);
// Keeps the buffer for reuse when it is one of ours; frees it otherwise.
void give(std::vector<uint8_t> &&buffer);

} // namespace gossway::packetpool
