#pragma once

// Segmentation offload between the kernel's TCP and the link's MTU. The TUN
// device hands over TCP runs of up to 64 KiB behind a virtio header; each is
// split here into MTU-sized segments with whole headers and checksums before
// sealing. Opened segments of one flow that follow each other are joined
// back into a run with a virtio header before they are written to the TUN
// device, so the kernel takes one packet where the wire carried dozens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace gossway::offload {

// struct virtio_net_hdr, in the machine's byte order (the TUN device's
// default): 10 bytes in front of every packet on a TUN device opened with
// IFF_VNET_HDR.
struct VirtioHeader {
    static constexpr uint8_t NeedsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
    static constexpr uint8_t DataValid = 2;     // VIRTIO_NET_HDR_F_DATA_VALID
    static constexpr uint8_t GsoNone = 0;
    static constexpr uint8_t GsoTcp4 = 1;
    static constexpr uint8_t GsoTcp6 = 4;
    static constexpr uint8_t GsoEcn = 0x80;
    static constexpr size_t Size = 10;

    uint8_t flags = 0;
    uint8_t gsoType = GsoNone;
    uint16_t headerLength = 0;
    uint16_t gsoSize = 0;
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;

    static VirtioHeader decode(std::span<const uint8_t> bytes); // at least Size bytes
    void encode(std::span<uint8_t> bytes) const;                // at least Size bytes
};

// The ones' complement sum of big-endian 16-bit words (an odd last byte
// padded with zero), not folded.
uint64_t sumWords(std::span<const uint8_t> bytes, uint64_t sum = 0);
uint16_t fold(uint64_t sum);
// The sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet for a
// transport segment of `length` bytes.
uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t length);
// The TCP or UDP checksum of a whole IPv4 or IPv6 packet, computed afresh
// (whatever its checksum field holds); 0 when the packet is not TCP or UDP.
uint16_t transportChecksum(std::span<const uint8_t> packet);
// The IPv4 header's checksum, computed afresh.
uint16_t ipv4HeaderChecksum(std::span<const uint8_t> packet);

// Packets laid end to end in one buffer.
class Packets {
public:
    void clear();
    size_t size() const { return m_at.size(); }
    std::span<const uint8_t> operator[](size_t i) const { return {m_bytes.data() + m_at[i].first, m_at[i].second}; }
    // Room for a packet of `length` bytes at the end, to be filled in.
    std::span<uint8_t> append(size_t length);
    void spans(std::vector<std::span<const uint8_t>> &out) const;

private:
    std::vector<uint8_t> m_bytes;
    std::vector<std::pair<size_t, size_t>> m_at;
};

// Splits what the TUN device handed over (the packet after its virtio
// header) into packets of at most the header's segment size of payload,
// each with its lengths, sequence number, flags and checksums whole. A
// packet without segmentation only gets its checksum completed when the
// header asks for it. False, and nothing added, for a run that is not whole
// IPv4 or IPv6 TCP.
bool splitRun(const VirtioHeader &header, std::span<const uint8_t> packet, Packets &out);

// Joins consecutive TCP segments of one flow into runs for the TUN device.
// A packet that joins nothing goes out alone, marked as checked (the AEAD
// authenticated it and its sender completed its checksum).
class Coalescer {
public:
    // Up to this many bytes of IP packet per run.
    static constexpr size_t MaxRun = 65535 - 40;
    // Runs of this many flows are held at once.
    static constexpr size_t MaxOpenRuns = 16;

    // One write to the TUN device: the virtio header, then the packet.
    using WriteFn = std::function<void(std::span<const uint8_t> header, std::span<const uint8_t> packet)>;

    // Takes a packet (a copy is kept); a run that cannot grow by it goes out
    // first, so a flow's packets keep their order.
    void add(std::span<const uint8_t> packet, const WriteFn &write);
    // Everything held goes out.
    void flush(const WriteFn &write);
    bool empty() const { return m_runs.empty(); }

private:
    struct Run {
        std::vector<uint8_t> bytes; // virtio header room, then the packet
        size_t ipHeader = 0;        // IP header length
        size_t headers = 0;         // IP and TCP headers
        size_t segment = 0;         // payload of the first segment
        size_t segments = 0;
        uint32_t nextSeq = 0;
        bool closed = false;        // a short or pushed segment ended it
    };
    void emit(Run &run, const WriteFn &write); // and gives its buffer back
    static std::vector<uint8_t> runBuffer();
    static void giveRunBuffer(std::vector<uint8_t> &&buffer);
    void single(std::span<const uint8_t> packet, const WriteFn &write);

    std::vector<Run> m_runs;
};

} // namespace gossway::offload
