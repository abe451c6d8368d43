#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

namespace kestrow {

// Reads the SSH wire encodings (RFC 4251 section 5) from a byte view. Every
// read fails (gives none) rather than run past the end.
class SshWireReader {
public:
    explicit SshWireReader(QByteArrayView bytes) : m_bytes(bytes) {}

    std::optional<quint8> readByte()
    {
        if (m_pos >= m_bytes.size())
            return std::nullopt;
        return quint8(m_bytes[m_pos++]);
    }

    std::optional<quint32> readUint32()
    {
        if (m_bytes.size() - m_pos < 4)
            return std::nullopt;
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.data() + m_pos);
        m_pos += 4;
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    }

    std::optional<QByteArrayView> readString()
    {
        const qsizetype start = m_pos;
        auto length = readUint32();
        if (!length)
            return std::nullopt;
        if (quint64(*length) > quint64(m_bytes.size() - m_pos)) {
            m_pos = start;
            return std::nullopt;
        }
        QByteArrayView s = m_bytes.sliced(m_pos, qsizetype(*length));
        m_pos += qsizetype(*length);
        return s;
    }

    qsizetype remaining() const { return m_bytes.size() - m_pos; }
    bool atEnd() const { return m_pos >= m_bytes.size(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
};

// Writes the SSH wire encodings.
class SshWireWriter {
public:
    SshWireWriter &byte(quint8 b)
    {
        m_out.append(char(b));
        return *this;
    }
    SshWireWriter &uint32(quint32 v)
    {
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        m_out.append(bytes, 4);
        return *this;
    }
    SshWireWriter &string(QByteArrayView s)
    {
        uint32(quint32(s.size()));
        m_out.append(s.data(), s.size());
        return *this;
    }
    SshWireWriter &text(const QString &text) { return string(QByteArrayView(text.toUtf8())); }
    // An mpint from a big-endian unsigned magnitude (RFC 4251): no leading zero
    // bytes, and one zero byte in front when the top bit is set.
    SshWireWriter &mpint(QByteArrayView magnitude)
    {
        qsizetype i = 0;
        while (i < magnitude.size() && magnitude[i] == 0)
            ++i;
        QByteArray m = magnitude.sliced(i).toByteArray();
        if (!m.isEmpty() && (uchar(m[0]) & 0x80))
            m.prepend('\0');
        return string(QByteArrayView(m));
    }
    SshWireWriter &raw(QByteArrayView bytes)
    {
        m_out.append(bytes.data(), bytes.size());
        return *this;
    }

    const QByteArray &bytes() const { return m_out; }
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
};

} // namespace kestrow
