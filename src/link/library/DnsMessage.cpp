#include "link/library/DnsMessage.h"

namespace gossway {

namespace {

constexpr int maxPointers = 10;
constexpr size_t maxNameLength = 255;

class Parser {
public:
    explicit Parser(std::span<const uint8_t> m) : m_msg(m) {}

    Result<uint16_t> u16()
    {
        if (m_msg.size() - m_pos < 2)
            return fail("insufficient data for base length type");
        const uint16_t v = static_cast<uint16_t>(m_msg[m_pos] << 8 | m_msg[m_pos + 1]);
        m_pos += 2;
        return v;
    }

    Result<> skip(size_t n)
    {
        if (m_msg.size() - m_pos < n)
            return fail("insufficient data for calculated length type");
        m_pos += n;
        return {};
    }

    // Walks one (possibly compressed) name and leaves the position after it.
    Result<> name()
    {
        size_t pos = m_pos;
        size_t end = 0; // where the name ends in the message body; set at the first pointer
        bool jumped = false;
        int pointers = 0;
        size_t length = 0;
        for (;;) {
            if (pos >= m_msg.size())
                return fail("insufficient data for name");
            const uint8_t c = m_msg[pos];
            switch (c & 0xC0) {
            case 0x00: {
                ++pos;
                if (c == 0) {
                    m_pos = jumped ? end : pos;
                    return {};
                }
                if (m_msg.size() - pos < c)
                    return fail("insufficient data for name label");
                length += c + 1u;
                if (length > maxNameLength)
                    return fail("name too long");
                pos += c;
                break;
            }
            case 0xC0: {
                if (pos + 1 >= m_msg.size())
                    return fail("insufficient data for name pointer");
                const size_t target = static_cast<size_t>((c & 0x3F) << 8 | m_msg[pos + 1]);
                if (++pointers > maxPointers)
                    return fail("too many pointers (>10)");
                // Only backward pointers: every jump moves strictly towards the start.
                if (target >= pos)
                    return fail("invalid name pointer");
                if (!jumped) {
                    end = pos + 2;
                    jumped = true;
                }
                pos = target;
                break;
            }
            default:
                return fail("invalid pointer");
            }
        }
    }

    size_t pos() const { return m_pos; }
    std::span<const uint8_t> msg() const { return m_msg; }

private:
    std::span<const uint8_t> m_msg;
    size_t m_pos = 0;
};

std::string rcodeName(unsigned rcode)
{
    switch (rcode) {
    case 1: return "RCodeFormatError";
    case 2: return "RCodeServerFailure";
    case 3: return "RCodeNameError";
    case 4: return "RCodeNotImplemented";
    case 5: return "RCodeRefused";
    default: return std::to_string(rcode);
    }
}

Unexpected malformed(const Error &e) { return wrap("malformed DNS response: ", e); }

} // namespace

Result<std::vector<std::string>> parseTXTResponse(std::span<const uint8_t> message)
{
    Parser p(message);
    uint16_t header[6];
    for (auto &h : header) {
        auto v = p.u16();
        if (!v)
            return malformed(v.error());
        h = *v;
    }
    const unsigned rcode = header[1] & 0x0F;
    if (rcode != 0)
        return fail("DNS server answered " + rcodeName(rcode));

    for (unsigned i = 0; i < header[2]; ++i) {
        if (auto r = p.name(); !r)
            return malformed(r.error());
        if (auto r = p.skip(4); !r)
            return malformed(r.error());
    }

    std::vector<std::string> out;
    bool sawTXT = false;
    for (unsigned i = 0; i < header[3]; ++i) {
        if (auto r = p.name(); !r)
            return malformed(r.error());
        auto type = p.u16();
        if (!type)
            return malformed(type.error());
        if (auto r = p.skip(6); !r) // class and TTL
            return malformed(r.error());
        auto length = p.u16();
        if (!length)
            return malformed(length.error());
        const size_t start = p.pos();
        if (auto r = p.skip(*length); !r)
            return malformed(r.error());
        if (*type != 16)
            continue;
        sawTXT = true;
        std::string text;
        size_t at = start;
        const size_t end = start + *length;
        while (at < end) {
            const size_t l = message[at];
            if (at + 1 + l > end)
                return malformed(Error{"segment length too long"});
            text.append(reinterpret_cast<const char *>(message.data() + at + 1), l);
            at += 1 + l;
        }
        out.push_back(std::move(text));
    }
    if (!sawTXT)
        return fail("no TXT record");
    return out;
}

} // namespace gossway
