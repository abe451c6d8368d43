#include "link/library/Offload.h"

#include <algorithm>
#include <cstring>

namespace gossway::offload {

namespace {

constexpr uint8_t ProtoTcp = 6;
constexpr uint8_t ProtoUdp = 17;
constexpr uint8_t TcpFin = 0x01, TcpPsh = 0x08, TcpAck = 0x10, TcpCwr = 0x80;

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Where the transport header starts and which protocol it is; the length is
// the packet's own as its header declares it, at most what is there.
struct IpView {
    int version = 0;
    size_t header = 0;
    size_t length = 0;
    uint8_t protocol = 0;
};

bool viewIp(std::span<const uint8_t> p, IpView &v)
{
    if (p.size() < 20)
        return false;
    v.version = p[0] >> 4;
    if (v.version == 4) {
        v.header = size_t(p[0] & 15) * 4;
        v.length = get16(&p[2]);
        v.protocol = p[9];
        // A fragment's transport header is not there to fix.
        if (v.header < 20 || (get16(&p[6]) & 0x3FFF) != 0)
            return false;
    } else if (v.version == 6) {
        if (p.size() < 40)
            return false;
        v.header = 40;
        v.length = 40 + size_t(get16(&p[4]));
        v.protocol = p[6];
    } else {
        return false;
    }
    return v.length >= v.header && v.length <= p.size();
}

bool viewTcp(std::span<const uint8_t> p, const IpView &ip, size_t &tcpLength)
{
    if (ip.protocol != ProtoTcp || ip.length < ip.header + 20)
        return false;
    tcpLength = size_t(p[ip.header + 12] >> 4) * 4;
    return tcpLength >= 20 && ip.header + tcpLength <= ip.length;
}

void setIpLength(std::span<uint8_t> p, const IpView &ip, size_t total)
{
    if (ip.version == 4) {
        put16(&p[2], uint16_t(total));
        put16(&p[10], ipv4HeaderChecksum(p));
    } else {
        put16(&p[4], uint16_t(total - 40));
    }
}

} // namespace

VirtioHeader VirtioHeader::decode(std::span<const uint8_t> b)
{
    VirtioHeader h;
    h.flags = b[0];
    h.gsoType = b[1];
    std::memcpy(&h.headerLength, &b[2], 2);
    std::memcpy(&h.gsoSize, &b[4], 2);
    std::memcpy(&h.checksumStart, &b[6], 2);
    std::memcpy(&h.checksumOffset, &b[8], 2);
    return h;
}

void VirtioHeader::encode(std::span<uint8_t> b) const
{
    b[0] = flags;
    b[1] = gsoType;
    std::memcpy(&b[2], &headerLength, 2);
    std::memcpy(&b[4], &gsoSize, 2);
    std::memcpy(&b[6], &checksumStart, 2);
    std::memcpy(&b[8], &checksumOffset, 2);
}

uint64_t sumWords(std::span<const uint8_t> bytes, uint64_t sum)
{
    // Big-endian 32-bit words: 2^16 is 1 modulo 0xFFFF, so they fold to the
    // sum of their 16-bit halves.
    const uint8_t *p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 4; p += 4, n -= 4)
        sum += get32(p);
    if (n >= 2) {
        sum += get16(p);
        p += 2;
        n -= 2;
    }
    if (n)
        sum += uint16_t(p[0] << 8);
    return sum;
}

uint16_t fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint64_t pseudoHeaderSum(std::span<const uint8_t> p, uint8_t protocol, size_t length)
{
    if ((p[0] >> 4) == 4)
        return sumWords(p.subspan(12, 8)) + protocol + length;
    return sumWords(p.subspan(8, 32)) + (length >> 16) + (length & 0xFFFF) + protocol;
}

uint16_t transportChecksum(std::span<const uint8_t> packet)
{
    IpView ip;
    if (!viewIp(packet, ip))
        return 0;
    const size_t at = ip.protocol == ProtoTcp ? 16 : ip.protocol == ProtoUdp ? 6 : 0;
    if (!at || ip.length < ip.header + at + 2)
        return 0;
    const auto segment = packet.subspan(ip.header, ip.length - ip.header);
    // The field's own value is taken back out: x - y is x + ~y here.
    uint64_t sum = pseudoHeaderSum(packet, ip.protocol, segment.size()) + sumWords(segment);
    sum += uint16_t(~get16(&segment[at]));
    const uint16_t c = uint16_t(~fold(sum));
    return ip.protocol == ProtoUdp && c == 0 ? 0xFFFF : c;
}

uint16_t ipv4HeaderChecksum(std::span<const uint8_t> p)
{
    const size_t header = size_t(p[0] & 15) * 4;
    uint64_t sum = sumWords(p.first(header));
    sum += uint16_t(~get16(&p[10]));
    return uint16_t(~fold(sum));
}

void Packets::clear()
{
    m_bytes.clear();
    m_at.clear();
}

std::span<uint8_t> Packets::append(size_t length)
{
    const size_t at = m_bytes.size();
    m_bytes.resize(at + length);
    m_at.emplace_back(at, length);
    return {m_bytes.data() + at, length};
}

void Packets::spans(std::vector<std::span<const uint8_t>> &out) const
{
    out.clear();
    for (size_t i = 0; i < m_at.size(); ++i)
        out.push_back((*this)[i]);
}

bool splitRun(const VirtioHeader &h, std::span<const uint8_t> packet, Packets &out)
{
    IpView ip;
    if (!viewIp(packet, ip))
        return false;
    const uint8_t gso = h.gsoType & ~VirtioHeader::GsoEcn;
    if (gso == VirtioHeader::GsoNone) {
        auto seg = out.append(ip.length);
        std::memcpy(seg.data(), packet.data(), ip.length);
        // The checksum field holds the pseudo-header's sum: the sum from
        // the transport header on completes it.
        if (h.flags & VirtioHeader::NeedsChecksum) {
            const size_t start = h.checksumStart, at = start + h.checksumOffset;
            if (start >= ip.length || at + 2 > ip.length)
                return false;
            put16(&seg[at], uint16_t(~fold(sumWords(seg.subspan(start, ip.length - start)))));
        }
        return true;
    }
    size_t tcpLength = 0;
    if ((gso != VirtioHeader::GsoTcp4 && gso != VirtioHeader::GsoTcp6) || !viewTcp(packet, ip, tcpLength)
        || h.gsoSize == 0)
        return false;
    const size_t headers = ip.header + tcpLength;
    // A run's own length field may be left for the device: the bytes count.
    const size_t payload = packet.size() - headers;
    const uint32_t seq0 = get32(&packet[ip.header + 4]);
    const uint16_t id0 = ip.version == 4 ? get16(&packet[4]) : 0;
    const uint8_t flags0 = packet[ip.header + 13];
    size_t i = 0;
    for (size_t off = 0; off < payload || (payload == 0 && off == 0); off += h.gsoSize, ++i) {
        const size_t len = std::min<size_t>(h.gsoSize, payload - off);
        auto seg = out.append(headers + len);
        std::memcpy(seg.data(), packet.data(), headers);
        std::memcpy(seg.data() + headers, packet.data() + headers + off, len);
        if (ip.version == 4)
            put16(&seg[4], uint16_t(id0 + i));
        setIpLength(seg, ip, headers + len);
        uint8_t *tcp = seg.data() + ip.header;
        put32(tcp + 4, seq0 + uint32_t(off));
        uint8_t flags = flags0;
        if (off + len < payload)
            flags &= uint8_t(~(TcpFin | TcpPsh));
        if (off > 0)
            flags &= uint8_t(~TcpCwr);
        tcp[13] = flags;
        tcp[16] = tcp[17] = 0;
        const size_t tcpTotal = tcpLength + len;
        put16(tcp + 16, uint16_t(~fold(pseudoHeaderSum(seg, ProtoTcp, tcpTotal) + sumWords({tcp, tcpTotal}))));
        if (payload == 0)
            break;
    }
    return true;
}

namespace {

// A TCP segment that may join a run: no IP options or extension headers,
// no fragment, data, and no flag but ACK and PSH.
struct Candidate {
    IpView ip;
    size_t tcpLength = 0;
    size_t payload = 0;
    uint32_t seq = 0;
    bool push = false;
};

bool candidate(std::span<const uint8_t> p, Candidate &c)
{
    if (!viewIp(p, c.ip) || !viewTcp(p, c.ip, c.tcpLength))
        return false;
    if (c.ip.version == 4 && c.ip.header != 20)
        return false;
    const uint8_t flags = p[c.ip.header + 13];
    if ((flags & ~(TcpAck | TcpPsh)) != 0 || !(flags & TcpAck))
        return false;
    c.payload = c.ip.length - c.ip.header - c.tcpLength;
    c.seq = get32(&p[c.ip.header + 4]);
    c.push = flags & TcpPsh;
    return c.payload > 0;
}

// The same flow: addresses and ports.
bool sameFlow(std::span<const uint8_t> a, size_t ipHeaderA, std::span<const uint8_t> b, size_t ipHeaderB)
{
    if ((a[0] >> 4) != (b[0] >> 4) || ipHeaderA != ipHeaderB)
        return false;
    const size_t addr = (a[0] >> 4) == 4 ? 12 : 8, len = (a[0] >> 4) == 4 ? 8 : 32;
    return std::memcmp(&a[addr], &b[addr], len) == 0 && std::memcmp(&a[ipHeaderA], &b[ipHeaderB], 4) == 0;
}

// Headers that may be joined: all but lengths, the IPv4 id and checksum,
// the sequence number, PSH and the TCP checksum alike.
bool joinable(std::span<const uint8_t> run, std::span<const uint8_t> p, const Candidate &c)
{
    const size_t h = c.ip.header;
    if (c.ip.version == 4) {
        if (run[1] != p[1] || run[8] != p[8] || (run[6] & 0x40) != (p[6] & 0x40))
            return false;
    } else if (std::memcmp(&run[0], &p[0], 4) != 0 || run[7] != p[7]) {
        return false;
    }
    if (std::memcmp(&run[h + 8], &p[h + 8], 5) != 0 || (run[h + 13] | TcpPsh) != (p[h + 13] | TcpPsh)
        || std::memcmp(&run[h + 14], &p[h + 14], 2) != 0)
        return false;
    return std::memcmp(&run[h + 20], &p[h + 20], c.tcpLength - 20) == 0;
}

} // namespace

namespace {

// Run buffers of this thread, kept with their whole capacity: a run grown
// from nothing was reallocated several times on its way to 64 KiB, and the
// freed blocks went back to the system and faulted in again for the next.
constexpr size_t RunCapacity = VirtioHeader::Size + Coalescer::MaxRun;
thread_local std::vector<std::vector<uint8_t>> spareRuns;

} // namespace

std::vector<uint8_t> Coalescer::runBuffer()
{
    if (spareRuns.empty()) {
        std::vector<uint8_t> b;
        b.reserve(RunCapacity);
        return b;
    }
    std::vector<uint8_t> b = std::move(spareRuns.back());
    spareRuns.pop_back();
    b.clear();
    return b;
}

void Coalescer::giveRunBuffer(std::vector<uint8_t> &&buffer)
{
    // As many as runs can be open at once; the rest go back to the heap.
    if (buffer.capacity() >= RunCapacity && spareRuns.size() < MaxOpenRuns)
        spareRuns.push_back(std::move(buffer));
}

void Coalescer::single(std::span<const uint8_t> packet, const WriteFn &write)
{
    uint8_t header[VirtioHeader::Size];
    VirtioHeader h;
    h.flags = VirtioHeader::DataValid;
    h.encode(header);
    write(header, packet);
}

void Coalescer::emit(Run &run, const WriteFn &write)
{
    std::span<uint8_t> p(run.bytes.data() + VirtioHeader::Size, run.bytes.size() - VirtioHeader::Size);
    VirtioHeader h;
    if (run.segments == 1) {
        h.flags = VirtioHeader::DataValid;
    } else {
        IpView ip;
        ip.version = p[0] >> 4;
        ip.header = run.ipHeader;
        setIpLength(p, ip, p.size());
        // The checksum field holds the pseudo-header's sum; the kernel
        // completes it (or needs it not, as it takes the run in).
        const size_t tcpTotal = p.size() - run.ipHeader;
        put16(&p[run.ipHeader + 16], fold(pseudoHeaderSum(p, ProtoTcp, tcpTotal)));
        h.flags = VirtioHeader::NeedsChecksum;
        h.gsoType = ip.version == 4 ? VirtioHeader::GsoTcp4 : VirtioHeader::GsoTcp6;
        h.headerLength = uint16_t(run.headers);
        h.gsoSize = uint16_t(run.segment);
        h.checksumStart = uint16_t(run.ipHeader);
        h.checksumOffset = 16;
    }
    h.encode(run.bytes);
    write(std::span<const uint8_t>(run.bytes).first(VirtioHeader::Size), p);
    giveRunBuffer(std::move(run.bytes));
}

void Coalescer::add(std::span<const uint8_t> packet, const WriteFn &write)
{
    Candidate c;
    const bool joins = candidate(packet, c);
    // Padding after the packet's declared length stays out.
    IpView ip;
    if (!joins) {
        if (!viewIp(packet, ip)) {
            // Not IP we can read: the kernel judges it.
            single(packet, write);
            return;
        }
        packet = packet.first(ip.length);
        // A flow's run goes out before its next packet does.
        if (ip.protocol == ProtoTcp && ip.length >= ip.header + 4)
            for (size_t i = 0; i < m_runs.size(); ++i) {
                std::span<const uint8_t> r(m_runs[i].bytes.data() + VirtioHeader::Size,
                                           m_runs[i].bytes.size() - VirtioHeader::Size);
                if (sameFlow(r, m_runs[i].ipHeader, packet, ip.header)) {
                    emit(m_runs[i], write);
                    m_runs.erase(m_runs.begin() + std::ptrdiff_t(i));
                    break;
                }
            }
        single(packet, write);
        return;
    }
    packet = packet.first(c.ip.length);
    for (size_t i = 0; i < m_runs.size(); ++i) {
        Run &run = m_runs[i];
        std::span<const uint8_t> r(run.bytes.data() + VirtioHeader::Size, run.bytes.size() - VirtioHeader::Size);
        if (!sameFlow(r, run.ipHeader, packet, c.ip.header))
            continue;
        if (!run.closed && run.nextSeq == c.seq && c.payload <= run.segment && joinable(r, packet, c)
            && r.size() + c.payload <= MaxRun) {
            run.bytes.insert(run.bytes.end(), packet.begin() + std::ptrdiff_t(c.ip.header + c.tcpLength), packet.end());
            ++run.segments;
            run.nextSeq += uint32_t(c.payload);
            if (c.push)
                run.bytes[VirtioHeader::Size + run.ipHeader + 13] |= TcpPsh;
            run.closed = c.push || c.payload < run.segment;
            return;
        }
        emit(run, write);
        m_runs.erase(m_runs.begin() + std::ptrdiff_t(i));
        break;
    }
    // At most a few flows at once: the oldest run goes out to make room.
    if (m_runs.size() >= MaxOpenRuns) {
        emit(m_runs.front(), write);
        m_runs.erase(m_runs.begin());
    }
    Run run;
    run.bytes = runBuffer();
    run.bytes.resize(VirtioHeader::Size);
    run.bytes.insert(run.bytes.end(), packet.begin(), packet.end());
    run.ipHeader = c.ip.header;
    run.headers = c.ip.header + c.tcpLength;
    run.segment = c.payload;
    run.segments = 1;
    run.nextSeq = c.seq + uint32_t(c.payload);
    run.closed = c.push;
    m_runs.push_back(std::move(run));
}

void Coalescer::flush(const WriteFn &write)
{
    for (Run &run : m_runs)
        emit(run, write);
    m_runs.clear();
}

} // namespace gossway::offload
