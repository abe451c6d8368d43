#include "remotedesktop/Wire.h"

#include "connections/TextTrim.h"

#include <cstring>

namespace kestrow::RustDesk {

bool appendFrameHeader(QByteArray &out, qint64 length)
{
    if (length < 0 || length > kMaxFrameLength)
        return false;
    int h = length <= 0x3f ? 1 : length <= 0x3fff ? 2 : length <= 0x3fffff ? 3 : 4;
    uint32_t v = uint32_t(length) * 4 + uint32_t(h - 1);
    for (int i = 0; i < h; ++i)
        out.append(char(uint8_t(v >> (8 * i))));
    return true;
}

std::expected<QByteArray, FramingError> frameHeader(qint64 length)
{
    QByteArray out;
    if (!appendFrameHeader(out, length))
        return std::unexpected(FramingError{length});
    return out;
}

void writeVarint(QByteArray &out, uint64_t value)
{
    char buf[10];
    int n = 0;
    while (value >= 0x80) {
        buf[n++] = char(uint8_t(value) | 0x80);
        value >>= 7;
    }
    buf[n++] = char(uint8_t(value));
    out.append(buf, n);
}

void writePackedInt32(QByteArray &out, uint64_t field, const std::vector<int32_t> &values)
{
    if (values.empty())
        return;
    QByteArray run;
    for (int32_t v : values)
        writeVarint(run, uint64_t(int64_t(v)));
    writeKey(out, field, 2);
    writeVarint(out, uint64_t(run.size()));
    out.append(run);
}

WireResult<uint64_t> ProtoReader::readVarint()
{
    if (m_p >= m_end)
        return std::unexpected(ProtoWireError::truncated());
    // The common one-byte case first.
    if (*m_p < 0x80)
        return uint64_t(*m_p++);
    uint64_t value = 0;
    const uint8_t *p = m_p;
    for (int k = 0; k < 10; ++k) {
        if (p >= m_end)
            return std::unexpected(ProtoWireError::truncated());
        uint8_t b = *p++;
        if (k == 9) {
            if (b > 1)
                return std::unexpected(ProtoWireError::malformed());
            value |= uint64_t(b) << 63;
            m_p = p;
            return value;
        }
        value |= uint64_t(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) {
            m_p = p;
            return value;
        }
    }
    return std::unexpected(ProtoWireError::malformed()); // not reached
}

WireResult<uint64_t> ProtoReader::readFixed64()
{
    if (m_end - m_p < 8)
        return std::unexpected(ProtoWireError::truncated());
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | m_p[i];
    m_p += 8;
    return v;
}

WireResult<uint32_t> ProtoReader::readFixed32()
{
    if (m_end - m_p < 4)
        return std::unexpected(ProtoWireError::truncated());
    uint32_t v = uint32_t(m_p[0]) | uint32_t(m_p[1]) << 8 | uint32_t(m_p[2]) << 16 | uint32_t(m_p[3]) << 24;
    m_p += 4;
    return v;
}

WireResult<ProtoReader> ProtoReader::readLengthDelimited()
{
    auto len = readVarint();
    if (!len)
        return std::unexpected(len.error());
    // Compared unsigned: a length with its top bit set never fits.
    if (*len > uint64_t(m_end - m_p))
        return std::unexpected(ProtoWireError::truncated());
    ProtoReader sub(reinterpret_cast<const char *>(m_p), qsizetype(*len));
    m_p += *len;
    return sub;
}

std::expected<void, ProtoWireError> ProtoReader::readPackedInt32(int wireType, std::vector<int32_t> &out)
{
    if (wireType != 2) {
        auto v = readVarint();
        if (!v)
            return std::unexpected(v.error());
        out.push_back(int32_t(uint32_t(*v)));
        return {};
    }
    auto run = readLengthDelimited();
    if (!run)
        return std::unexpected(run.error());
    while (!run->atEnd()) {
        auto v = run->readVarint();
        if (!v)
            return std::unexpected(v.error());
        out.push_back(int32_t(uint32_t(*v)));
    }
    return {};
}

std::expected<void, ProtoWireError> ProtoReader::skipField(int wireType)
{
    switch (wireType) {
    case 0:
        if (auto v = readVarint(); !v)
            return std::unexpected(v.error());
        return {};
    case 1:
        if (auto v = readFixed64(); !v)
            return std::unexpected(v.error());
        return {};
    case 2:
        if (auto v = readLengthDelimited(); !v)
            return std::unexpected(v.error());
        return {};
    case 5:
        if (auto v = readFixed32(); !v)
            return std::unexpected(v.error());
        return {};
    default:
        return std::unexpected(ProtoWireError::unsupported(wireType));
    }
}

WireResult<QString> ProtoReader::readText()
{
    auto r = readLengthDelimited();
    if (!r)
        return std::unexpected(r.error());
    if (!text::isValidUtf8(QByteArrayView(r->data(), r->remaining())))
        return std::unexpected(ProtoWireError::badText());
    return QString::fromUtf8(r->data(), r->remaining());
}

WireResult<QByteArray> ProtoReader::readBytes()
{
    auto r = readLengthDelimited();
    if (!r)
        return std::unexpected(r.error());
    return QByteArray(r->data(), r->remaining());
}

void FrameDecoder::append(const char *data, qsizetype size)
{
    if (m_start >= 1 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(data, size);
}

std::expected<std::optional<QByteArray>, FramingError> FrameDecoder::next()
{
    qsizetype available = m_buffer.size() - m_start;
    if (available < 1)
        return std::optional<QByteArray>();
    auto p = reinterpret_cast<const uint8_t *>(m_buffer.constData()) + m_start;
    int h = (p[0] & 3) + 1;
    if (available < h)
        return std::optional<QByteArray>();
    uint32_t v = 0;
    for (int i = h - 1; i >= 0; --i)
        v = v << 8 | p[i];
    qint64 length = v >> 2;
    if (length > m_maxLength)
        return std::unexpected(FramingError{length});
    if (available < h + length)
        return std::optional<QByteArray>();
    QByteArray payload(reinterpret_cast<const char *>(p + h), qsizetype(length));
    m_start += h + length;
    if (m_start == m_buffer.size()) {
        m_buffer.resize(0); // keeps the storage for the next frames
        m_start = 0;
    }
    return std::optional<QByteArray>(std::move(payload));
}

} // namespace kestrow::RustDesk
