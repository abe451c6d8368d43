#include "link/library/Cbor.h"
#include "link/library/Format.h"

#include <cmath>
#include <cstring>

namespace gossway::cbor {

namespace {

double halfToDouble(uint16_t h)
{
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double v;
    if (exp == 0)
        v = std::ldexp(mant, -24);
    else if (exp != 31)
        v = std::ldexp(mant + 1024, exp - 25);
    else
        v = mant == 0 ? INFINITY : NAN;
    return (h & 0x8000) ? -v : v;
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : m_in(in) {}

    Result<Item> item(int depth)
    {
        if (depth > maxDepth)
            return fail("cbor: exceeded max nested level " + std::to_string(maxDepth));
        uint8_t initial;
        if (!byte(initial))
            return eof();
        const uint8_t major = initial >> 5;
        const uint8_t info = initial & 0x1F;
        if (major == 7)
            return simple(info);
        if (info == 31) {
            if (major == 0 || major == 1 || major == 6)
                return fail("cbor: invalid additional information 31 for type " + std::to_string(major));
            return indefinite(major, depth);
        }
        uint64_t arg;
        if (auto r = argument(info, arg); !r)
            return Unexpected(r.error());
        Item it;
        switch (major) {
        case 0:
            it.type = Item::Type::Unsigned;
            it.value = arg;
            return it;
        case 1:
            it.type = Item::Type::Negative;
            it.value = arg;
            return it;
        case 2:
        case 3: {
            if (arg > left())
                return declaredTooLong();
            it.type = major == 2 ? Item::Type::Bytes : Item::Type::Text;
            it.bytes.assign(reinterpret_cast<const char *>(m_in.data() + m_pos), arg);
            m_pos += arg;
            if (major == 3 && !validUtf8(it.bytes))
                return fail("cbor: invalid UTF-8 string");
            return it;
        }
        case 4: {
            if (arg > left())
                return declaredTooLong();
            it.type = Item::Type::Array;
            it.items.reserve(arg);
            for (uint64_t i = 0; i < arg; ++i) {
                auto e = item(depth + 1);
                if (!e)
                    return e;
                it.items.push_back(std::move(*e));
            }
            return it;
        }
        case 5: {
            if (arg > left() / 2)
                return declaredTooLong();
            it.type = Item::Type::Map;
            it.keys.reserve(arg);
            it.values.reserve(arg);
            for (uint64_t i = 0; i < arg; ++i) {
                auto k = item(depth + 1);
                if (!k)
                    return k;
                auto v = item(depth + 1);
                if (!v)
                    return v;
                it.keys.push_back(std::move(*k));
                it.values.push_back(std::move(*v));
            }
            return it;
        }
        default: // 6: a tag; its content is the item
            return item(depth + 1);
        }
    }

    size_t left() const { return m_in.size() - m_pos; }
    size_t pos() const { return m_pos; }

private:
    static Unexpected eof() { return fail("cbor: unexpected EOF"); }
    static Unexpected declaredTooLong() { return fail("cbor: declared length exceeds the data"); }

    bool byte(uint8_t &b)
    {
        if (m_pos >= m_in.size())
            return false;
        b = m_in[m_pos++];
        return true;
    }

    Result<> argument(uint8_t info, uint64_t &out)
    {
        if (info < 24) {
            out = info;
            return {};
        }
        int n;
        switch (info) {
        case 24: n = 1; break;
        case 25: n = 2; break;
        case 26: n = 4; break;
        case 27: n = 8; break;
        default: return fail("cbor: invalid additional information " + std::to_string(info));
        }
        if (left() < static_cast<size_t>(n))
            return eof();
        out = 0;
        for (int i = 0; i < n; ++i)
            out = out << 8 | m_in[m_pos++];
        return {};
    }

    Result<Item> simple(uint8_t info)
    {
        Item it;
        if (info < 20) {
            it.type = Item::Type::Simple;
            it.value = info;
            return it;
        }
        switch (info) {
        case 20:
        case 21:
            it.type = Item::Type::Bool;
            it.boolean = info == 21;
            return it;
        case 22: it.type = Item::Type::Null; return it;
        case 23: it.type = Item::Type::Undefined; return it;
        case 24: {
            uint8_t v;
            if (!byte(v))
                return eof();
            if (v < 32)
                return fail("cbor: invalid simple value " + std::to_string(v) + " for type primitives");
            it.type = Item::Type::Simple;
            it.value = v;
            return it;
        }
        case 25:
        case 26:
        case 27: {
            uint64_t raw;
            if (auto r = argument(info, raw); !r)
                return Unexpected(r.error());
            it.type = Item::Type::Float;
            if (info == 25) {
                it.number = halfToDouble(static_cast<uint16_t>(raw));
            } else if (info == 26) {
                const uint32_t bits = static_cast<uint32_t>(raw);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                it.number = f;
            } else {
                std::memcpy(&it.number, &raw, sizeof it.number);
            }
            return it;
        }
        case 31: return fail("cbor: unexpected \"break\" code");
        default: return fail("cbor: invalid additional information " + std::to_string(info) + " for type primitives");
        }
    }

    bool atBreak() const { return m_pos < m_in.size() && m_in[m_pos] == 0xFF; }

    Result<Item> indefinite(uint8_t major, int depth)
    {
        Item it;
        if (major == 2 || major == 3) {
            it.type = major == 2 ? Item::Type::Bytes : Item::Type::Text;
            while (!atBreak()) {
                if (left() == 0)
                    return eof();
                if ((m_in[m_pos] >> 5) != major || (m_in[m_pos] & 0x1F) == 31)
                    return fail("cbor: wrong element type in indefinite-length string");
                auto chunk = item(depth + 1);
                if (!chunk)
                    return chunk;
                it.bytes += chunk->bytes;
            }
            ++m_pos;
            return it;
        }
        it.type = major == 4 ? Item::Type::Array : Item::Type::Map;
        while (!atBreak()) {
            if (left() == 0)
                return eof();
            auto e = item(depth + 1);
            if (!e)
                return e;
            if (major == 4) {
                it.items.push_back(std::move(*e));
            } else {
                if (left() == 0)
                    return eof();
                auto v = item(depth + 1);
                if (!v)
                    return v;
                it.keys.push_back(std::move(*e));
                it.values.push_back(std::move(*v));
            }
        }
        ++m_pos;
        return it;
    }

    std::span<const uint8_t> m_in;
    size_t m_pos = 0;
};

} // namespace

const char *Item::typeName() const
{
    switch (type) {
    case Type::Unsigned: return "positive integer";
    case Type::Negative: return "negative integer";
    case Type::Bytes: return "byte string";
    case Type::Text: return "UTF-8 text string";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Bool: return "primitives";
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::Simple: return "primitives";
    case Type::Float: return "primitives";
    }
    return "unknown";
}

Result<Item> decode(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return fail("EOF");
    Reader reader(bytes);
    auto it = reader.item(0);
    if (!it)
        return it;
    if (reader.left() != 0)
        return fail("cbor: " + std::to_string(reader.left()) + " bytes of extraneous data starting at index "
                    + std::to_string(reader.pos()));
    return it;
}

void Writer::head(uint8_t major, uint64_t v)
{
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
        out.push_back(static_cast<uint8_t>(m | v));
        return;
    }
    int n;
    uint8_t info;
    if (v <= 0xFF) {
        n = 1;
        info = 24;
    } else if (v <= 0xFFFF) {
        n = 2;
        info = 25;
    } else if (v <= 0xFFFFFFFFu) {
        n = 4;
        info = 26;
    } else {
        n = 8;
        info = 27;
    }
    out.push_back(static_cast<uint8_t>(m | info));
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::signedInt(int64_t v)
{
    if (v >= 0)
        head(0, static_cast<uint64_t>(v));
    else
        head(1, static_cast<uint64_t>(-(v + 1)));
}

void Writer::byteString(std::span<const uint8_t> b)
{
    head(2, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

void Writer::textString(std::string_view s)
{
    head(3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

} // namespace gossway::cbor
