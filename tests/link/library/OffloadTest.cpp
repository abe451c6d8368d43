#include "link/library/Offload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace gossway::offload;

namespace {

// Heap allocations made by this thread while counting is on.
thread_local bool countingAllocations = false;
thread_local size_t allocations = 0;

} // namespace

void *operator new(size_t size)
{
    if (countingAllocations)
        ++allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

constexpr uint8_t Fin = 0x01, Psh = 0x08, Ack = 0x10, Cwr = 0x80;

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// RFC 1071, one 16-bit word at a time over an explicit pseudo-header: an
// independent reference for the library's word-folding sums.
uint16_t referenceChecksum(const std::vector<uint8_t> &packet)
{
    const int version = packet[0] >> 4;
    const size_t ipHeader = version == 4 ? size_t(packet[0] & 15) * 4 : 40;
    const size_t total = version == 4 ? be16(&packet[2]) : 40 + be16(&packet[4]);
    std::vector<uint8_t> buf;
    const size_t tcpLength = total - ipHeader;
    if (version == 4) {
        buf.insert(buf.end(), packet.begin() + 12, packet.begin() + 20);
        buf.insert(buf.end(), {0, 6, uint8_t(tcpLength >> 8), uint8_t(tcpLength)});
    } else {
        buf.insert(buf.end(), packet.begin() + 8, packet.begin() + 40);
        buf.insert(buf.end(), {uint8_t(tcpLength >> 24), uint8_t(tcpLength >> 16), uint8_t(tcpLength >> 8),
                               uint8_t(tcpLength), 0, 0, 0, 6});
    }
    const size_t at = buf.size();
    buf.insert(buf.end(), packet.begin() + std::ptrdiff_t(ipHeader), packet.begin() + std::ptrdiff_t(total));
    buf[at + 16] = buf[at + 17] = 0;
    if (buf.size() % 2)
        buf.push_back(0);
    uint32_t sum = 0;
    for (size_t i = 0; i < buf.size(); i += 2) {
        sum += uint32_t(buf[i] << 8 | buf[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(~sum);
}

uint16_t referenceIpv4HeaderChecksum(const std::vector<uint8_t> &p)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        if (i != 10)
            sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

struct Shape {
    int version;
    size_t options;  // TCP option bytes (a multiple of 4)
    size_t payload;
    uint8_t flags;
    uint32_t seq;
};

// A whole TCP packet with a right checksum; payload byte i is (seed + i).
std::vector<uint8_t> tcpPacket(const Shape &s, uint8_t seed = 0, uint16_t srcPort = 40000)
{
    const size_t ipHeader = s.version == 4 ? 20 : 40;
    const size_t tcpHeader = 20 + s.options;
    std::vector<uint8_t> p(ipHeader + tcpHeader + s.payload, 0);
    const size_t total = p.size();
    if (s.version == 4) {
        p[0] = 0x45;
        p[2] = uint8_t(total >> 8);
        p[3] = uint8_t(total);
        p[4] = 0x12;
        p[5] = 0x34;
        p[6] = 0x40; // DF
        p[8] = 64;
        p[9] = 6;
        const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
    } else {
        p[0] = 0x60;
        p[4] = uint8_t((total - 40) >> 8);
        p[5] = uint8_t(total - 40);
        p[6] = 6;
        p[7] = 64;
        for (int i = 0; i < 16; ++i) {
            p[8 + i] = uint8_t(0xfd + i);
            p[24 + i] = uint8_t(0x20 + 3 * i);
        }
    }
    uint8_t *t = &p[ipHeader];
    t[0] = uint8_t(srcPort >> 8);
    t[1] = uint8_t(srcPort);
    t[2] = 0x1B;
    t[3] = 0x58;
    for (int i = 0; i < 4; ++i)
        t[4 + i] = uint8_t(s.seq >> (24 - 8 * i));
    t[8] = 0x11;
    t[9] = 0x22;
    t[10] = 0x33;
    t[11] = 0x44;
    t[12] = uint8_t((tcpHeader / 4) << 4);
    t[13] = s.flags;
    t[14] = 0x7F;
    t[15] = 0xFF;
    // Options: NOP, NOP, timestamps, then NOPs.
    for (size_t i = 0; i < s.options; ++i)
        t[20 + i] = 1;
    if (s.options >= 12) {
        const uint8_t ts[] = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
        std::memcpy(t + 20, ts, 12);
    }
    for (size_t i = 0; i < s.payload; ++i)
        p[ipHeader + tcpHeader + i] = uint8_t(seed + i);
    const uint16_t c = referenceChecksum(p);
    t[16] = uint8_t(c >> 8);
    t[17] = uint8_t(c);
    if (s.version == 4) {
        const uint16_t h = referenceIpv4HeaderChecksum(p);
        p[10] = uint8_t(h >> 8);
        p[11] = uint8_t(h);
    }
    return p;
}

std::vector<uint8_t> bytesOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

struct Written {
    VirtioHeader header;
    std::vector<uint8_t> packet;
};

std::vector<Written> coalesce(const std::vector<std::vector<uint8_t>> &packets)
{
    std::vector<Written> out;
    Coalescer c;
    auto write = [&](std::span<const uint8_t> h, std::span<const uint8_t> p) {
        ASSERT_EQ(h.size(), VirtioHeader::Size);
        out.push_back({VirtioHeader::decode(h), bytesOf(p)});
    };
    for (const auto &p : packets)
        c.add(p, write);
    c.flush(write);
    return out;
}

std::vector<std::vector<uint8_t>> split(const VirtioHeader &h, const std::vector<uint8_t> &run)
{
    Packets out;
    EXPECT_TRUE(splitRun(h, run, out));
    std::vector<std::vector<uint8_t>> v;
    for (size_t i = 0; i < out.size(); ++i)
        v.push_back(bytesOf(out[i]));
    return v;
}

} // namespace

TEST(Offload, aRunSplitsIntoSegmentsWithWholeHeadersAndChecksumsForBothFamilies)
{
    struct Case {
        Shape run;
        uint16_t mss;
        size_t segments;
    };
    const Case cases[] = {
        {{6, 12, 5000, Ack | Psh | Fin | Cwr, 0xFFFFF000}, 1220, 5}, // timestamps, odd tail, sequence wraps
        {{6, 0, 2440, Ack, 7}, 1220, 2},                             // exact multiple
        {{4, 0, 3001, Ack | Psh, 1}, 1000, 4},                        // odd length
        {{4, 20, 999, Ack | Psh, 77}, 1000, 1},                       // shorter than one segment
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "IPv" << c.run.version << " payload " << c.run.payload);
        const auto run = tcpPacket(c.run);
        const size_t ipHeader = c.run.version == 4 ? 20 : 40, headers = ipHeader + 20 + c.run.options;
        VirtioHeader h;
        h.flags = VirtioHeader::NeedsChecksum;
        h.gsoType = c.run.version == 4 ? VirtioHeader::GsoTcp4 : VirtioHeader::GsoTcp6;
        h.gsoSize = c.mss;
        h.headerLength = uint16_t(headers);
        h.checksumStart = uint16_t(ipHeader);
        h.checksumOffset = 16;
        const auto segs = split(h, run);
        ASSERT_EQ(segs.size(), c.segments);
        size_t off = 0;
        for (size_t i = 0; i < segs.size(); ++i) {
            const auto &s = segs[i];
            const size_t len = std::min<size_t>(c.mss, c.run.payload - off);
            ASSERT_EQ(s.size(), headers + len);
            if (c.run.version == 4) {
                EXPECT_EQ(be16(&s[2]), s.size());
                EXPECT_EQ(be16(&s[4]), 0x1234 + i);
                EXPECT_EQ(be16(&s[10]), referenceIpv4HeaderChecksum(s));
            } else {
                EXPECT_EQ(be16(&s[4]), s.size() - 40);
            }
            EXPECT_EQ(be32(&s[ipHeader + 4]), uint32_t(c.run.seq + off));
            const bool last = i + 1 == segs.size();
            const uint8_t flags = s[ipHeader + 13];
            EXPECT_EQ(bool(flags & Fin), last && (c.run.flags & Fin));
            EXPECT_EQ(bool(flags & Psh), last && (c.run.flags & Psh));
            EXPECT_EQ(bool(flags & Cwr), i == 0 && (c.run.flags & Cwr));
            EXPECT_EQ(be16(&s[ipHeader + 16]), referenceChecksum(s));
            EXPECT_TRUE(std::equal(s.begin() + std::ptrdiff_t(headers), s.end(), run.begin() + std::ptrdiff_t(headers + off)));
            // Options travel with every segment.
            EXPECT_TRUE(std::equal(s.begin() + std::ptrdiff_t(ipHeader + 20), s.begin() + std::ptrdiff_t(headers),
                                   run.begin() + std::ptrdiff_t(ipHeader + 20)));
            off += len;
        }
    }
}

TEST(Offload, aSingleSegmentGetsItsPartialChecksumCompletedAndBadRunsAreRefused)
{
    for (int version : {4, 6}) {
        auto p = tcpPacket({version, 12, 333, Ack, 5});
        const uint16_t whole = be16(&p[(version == 4 ? 20 : 40) + 16]);
        const size_t ipHeader = version == 4 ? 20 : 40;
        // The kernel leaves the pseudo-header's folded sum in the field.
        const uint16_t partial = fold(pseudoHeaderSum(p, 6, p.size() - ipHeader));
        p[ipHeader + 16] = uint8_t(partial >> 8);
        p[ipHeader + 17] = uint8_t(partial);
        VirtioHeader h;
        h.flags = VirtioHeader::NeedsChecksum;
        h.checksumStart = uint16_t(ipHeader);
        h.checksumOffset = 16;
        const auto segs = split(h, p);
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(be16(&segs[0][ipHeader + 16]), whole) << "IPv" << version;
        EXPECT_EQ(transportChecksum(segs[0]), whole);
    }
    Packets out;
    VirtioHeader tso;
    tso.gsoType = VirtioHeader::GsoTcp6;
    tso.gsoSize = 1220;
    auto udp = tcpPacket({6, 0, 100, Ack, 1});
    udp[6] = 17;
    EXPECT_FALSE(splitRun(tso, udp, out));
    auto cut = tcpPacket({6, 0, 100, Ack, 1});
    cut.resize(50);
    EXPECT_FALSE(splitRun(tso, cut, out));
    tso.gsoSize = 0;
    EXPECT_FALSE(splitRun(tso, tcpPacket({6, 0, 100, Ack, 1}), out));
    EXPECT_EQ(out.size(), 0u);
}

TEST(Offload, consecutiveSegmentsJoinIntoARunThatSplitsBackIntoThemselves)
{
    for (int version : {4, 6}) {
        SCOPED_TRACE(testing::Message() << "IPv" << version);
        const size_t ipHeader = version == 4 ? 20 : 40;
        const auto run = tcpPacket({version, 12, 6100 + 7, Ack | Psh, 1000});
        VirtioHeader tso;
        tso.gsoType = version == 4 ? VirtioHeader::GsoTcp4 : VirtioHeader::GsoTcp6;
        tso.gsoSize = 1220;
        auto segs = split(tso, run);
        ASSERT_EQ(segs.size(), 6u);
        // WireGuard's zero padding after a packet stays out.
        segs[2].resize(segs[2].size() + 13, 0);
        const auto written = coalesce(segs);
        ASSERT_EQ(written.size(), 1u);
        const auto &w = written[0];
        EXPECT_EQ(w.header.gsoType, tso.gsoType);
        EXPECT_EQ(w.header.gsoSize, 1220);
        EXPECT_EQ(w.header.flags, VirtioHeader::NeedsChecksum);
        EXPECT_EQ(w.header.headerLength, ipHeader + 32);
        EXPECT_EQ(w.header.checksumStart, ipHeader);
        EXPECT_EQ(w.header.checksumOffset, 16);
        ASSERT_EQ(w.packet.size(), run.size());
        // All but the checksum field as the run was; the field completes
        // to the run's checksum.
        auto expect = run;
        auto got = w.packet;
        got[ipHeader + 16] = got[ipHeader + 17] = expect[ipHeader + 16] = expect[ipHeader + 17] = 0;
        if (version == 4)
            got[4] = got[5] = got[10] = got[11] = expect[4] = expect[5] = expect[10] = expect[11] = 0;
        EXPECT_TRUE(got == expect);
        const uint16_t completed = uint16_t(~fold(sumWords(std::span(w.packet).subspan(ipHeader))));
        EXPECT_EQ(completed, referenceChecksum(run));
        if (version == 4) {
            EXPECT_EQ(be16(&w.packet[10]), referenceIpv4HeaderChecksum(w.packet));
        }
        // And the TUN device's next hop, the peer's split, gives the segments again.
        VirtioHeader back = w.header;
        auto again = split(back, w.packet);
        segs[2].resize(segs[2].size() - 13);
        ASSERT_EQ(again.size(), segs.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            if (version == 4)
                for (size_t b : {4, 5, 10, 11})
                    again[i][b] = segs[i][b];
            EXPECT_TRUE(again[i] == segs[i]) << i;
        }
    }
}

TEST(Offload, runsBreakAtGapsFlagsAndOtherFlowsAndKeepEachFlowsOrder)
{
    const uint32_t s0 = 500;
    const auto a0 = tcpPacket({6, 0, 1000, Ack, s0});
    const auto a1 = tcpPacket({6, 0, 1000, Ack, s0 + 1000});
    const auto a3 = tcpPacket({6, 0, 1000, Ack, s0 + 3000}); // a gap before it
    const auto b0 = tcpPacket({6, 0, 1000, Ack, 9}, 0, 40001);
    const auto b1 = tcpPacket({6, 0, 1000, Ack, 1009}, 0, 40001);
    const auto aFin = tcpPacket({6, 0, 0, Ack | Fin, s0 + 4000});
    const auto pureAck = tcpPacket({6, 0, 0, Ack, 1});

    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> in;
        std::vector<std::pair<size_t, uint16_t>> out; // (packet size, gso segment size or 0)
    };
    const Case cases[] = {
        {"two flows interleaved", {a0, b0, a1, b1}, {{40 + 20 + 2000, 1000}, {40 + 20 + 2000, 1000}}},
        {"a gap", {a0, a1, a3}, {{40 + 20 + 2000, 1000}, {40 + 20 + 1000, 0}}},
        {"a FIN after the run", {a0, a1, aFin}, {{40 + 20 + 2000, 1000}, {60, 0}}},
        {"a pure acknowledgement", {pureAck}, {{60, 0}}},
        {"a short segment ends the run", {tcpPacket({6, 0, 600, Ack, s0}), tcpPacket({6, 0, 1000, Ack, s0 + 600})},
         {{40 + 20 + 600, 0}, {40 + 20 + 1000, 0}}},
        {"a pushed segment ends the run", {tcpPacket({6, 0, 1000, Ack | Psh, s0}), a1},
         {{40 + 20 + 1000, 0}, {40 + 20 + 1000, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = coalesce(c.in);
        ASSERT_EQ(written.size(), c.out.size());
        for (size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].packet.size(), c.out[i].first) << i;
            EXPECT_EQ(written[i].header.gsoSize, c.out[i].second) << i;
            if (c.out[i].second == 0) {
                EXPECT_EQ(written[i].header.flags, VirtioHeader::DataValid);
                EXPECT_EQ(be16(&written[i].packet[56]), referenceChecksum(written[i].packet));
            }
        }
    }
}

TEST(Offload, joiningAnotherRunOfSegmentsTakesNoNewMemory)
{
    // A full run of the kernel's size: 53 segments of 1,220 bytes.
    VirtioHeader tso;
    tso.gsoType = VirtioHeader::GsoTcp6;
    tso.gsoSize = 1220;
    const auto segs = split(tso, tcpPacket({6, 12, 53 * 1220, Ack, 1000}));
    ASSERT_EQ(segs.size(), 53u);
    size_t writes = 0;
    const Coalescer::WriteFn write = [&](std::span<const uint8_t>, std::span<const uint8_t> p) {
        writes += p.size() > 60000;
    };
    Coalescer c;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The first run finds no buffer to reuse; the next ones do.
        allocations = 0;
        countingAllocations = round > 0;
        for (const auto &p : segs)
            c.add(p, write);
        c.flush(write);
        countingAllocations = false;
        EXPECT_EQ(allocations, 0u);
    }
    EXPECT_EQ(writes, 3u);
}
