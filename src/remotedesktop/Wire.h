#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow::RustDesk {

// The largest payload a frame header can state (30 bits).
inline constexpr qint64 kMaxFrameLength = 0x3fffffff;

struct FramingError {
    qint64 length = 0; // the offending length (the only case is "too long")
    bool operator==(const FramingError &) const = default;
};

// Reading failures of the wire format, in the order of their cases.
struct ProtoWireError {
    enum class Kind { unsupportedWireType, truncated, malformedVarint, invalidUTF8 };
    Kind kind = Kind::truncated;
    int wireType = 0; // for unsupportedWireType only
    static ProtoWireError unsupported(int wt) { return {Kind::unsupportedWireType, wt}; }
    static ProtoWireError truncated() { return {Kind::truncated, 0}; }
    static ProtoWireError malformed() { return {Kind::malformedVarint, 0}; }
    static ProtoWireError badText() { return {Kind::invalidUTF8, 0}; }
    bool operator==(const ProtoWireError &) const = default;
};

// A frame whose payload could not be read as a message.
struct DecodeError {
    ProtoWireError wire;
    bool operator==(const DecodeError &) const = default;
};

template <class T>
using WireResult = std::expected<T, ProtoWireError>;

// The header bytes for a payload of `length` bytes: 1 to 4 bytes, the
// shortest form. Negative lengths and lengths above kMaxFrameLength fail.
std::expected<QByteArray, FramingError> frameHeader(qint64 length);
// The same, appended to `out`; false (nothing written) when it cannot be framed.
bool appendFrameHeader(QByteArray &out, qint64 length);

void writeVarint(QByteArray &out, uint64_t value);
inline void writeKey(QByteArray &out, uint64_t field, int wireType) { writeVarint(out, field << 3 | unsigned(wireType)); }
inline uint32_t zigzag32(int32_t n) { return (uint32_t(n) << 1) ^ uint32_t(n >> 31); }
inline int32_t unzigzag32(uint32_t n) { return int32_t((n >> 1) ^ (0u - (n & 1))); }
// A packed run of int32 values as field `field`; an empty list writes nothing.
void writePackedInt32(QByteArray &out, uint64_t field, const std::vector<int32_t> &values);

// A cursor over one slice of bytes; every read checks what is left first.
class ProtoReader {
public:
    ProtoReader(const char *data, qsizetype size) : m_p(reinterpret_cast<const uint8_t *>(data)), m_end(m_p + size) {}
    explicit ProtoReader(const QByteArray &bytes) : ProtoReader(bytes.constData(), bytes.size()) {}

    bool atEnd() const { return m_p >= m_end; }
    qsizetype remaining() const { return m_end - m_p; }

    WireResult<uint64_t> readVarint();
    WireResult<uint64_t> readFixed64();
    WireResult<uint32_t> readFixed32();
    // A sub-slice of the data (no copy), as a reader of its own.
    WireResult<ProtoReader> readLengthDelimited();
    // Appends the low 32 bits of each value: one varint, or a packed run for wire type 2.
    std::expected<void, ProtoWireError> readPackedInt32(int wireType, std::vector<int32_t> &out);
    std::expected<void, ProtoWireError> skipField(int wireType);
    WireResult<QString> readText();
    WireResult<QByteArray> readBytes();

    const char *data() const { return reinterpret_cast<const char *>(m_p); }

private:
    const uint8_t *m_p;
    const uint8_t *m_end;
};

// Cuts received chunks into whole frame payloads under a size limit.
class FrameDecoder {
public:
    explicit FrameDecoder(qint64 maxLength) : m_maxLength(maxLength) {}

    // Adds a received chunk; first drops consumed bytes once they are at
    // least half the buffer, so moving bytes costs in proportion to the
    // bytes received.
    void append(const char *data, qsizetype size);
    void append(const QByteArray &chunk) { append(chunk.constData(), chunk.size()); }
    // The next whole payload, none while no whole frame is buffered, or
    // tooLong as soon as a header states more than the limit. tooLong leaves
    // the header in place, so a second call fails alike.
    std::expected<std::optional<QByteArray>, FramingError> next();

    qint64 maxLength() const { return m_maxLength; }
    qsizetype bufferedBytes() const { return m_buffer.size() - m_start; }
    qsizetype bufferSize() const { return m_buffer.size(); }

private:
    qint64 m_maxLength;
    QByteArray m_buffer;
    qsizetype m_start = 0;
};

} // namespace kestrow::RustDesk
