#include "keys/AgentFrameDecoder.h"

namespace kestrow {

AgentWireResult<QList<QByteArray>> AgentFrameDecoder::feed(QByteArrayView bytes)
{
    m_buffer.append(bytes.data(), bytes.size());
    QList<QByteArray> bodies;
    qsizetype pos = 0;
    // Bodies are cut at an offset and the buffer compacted once, so a burst
    // of small frames costs linear time.
    while (m_buffer.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const uchar *>(m_buffer.constData() + pos);
        const quint32 n = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        if (n == 0 || n > kAgentMaxFrameBody) {
            m_buffer.remove(0, pos);
            return std::unexpected(AgentWireError::tooLong(n));
        }
        if (quint64(m_buffer.size() - pos) < quint64(n) + 4)
            break;
        bodies.append(m_buffer.mid(pos + 4, qsizetype(n)));
        pos += 4 + qsizetype(n);
    }
    m_buffer.remove(0, pos);
    return bodies;
}

} // namespace kestrow
