#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <algorithm>
#include <limits>
#include <optional>

// The pane stream's wire format: one compact JSON object per line, "type"
// first. Pure functions, no state beyond the line cutter's buffer.
namespace kestrow {

// Cuts received output at line feeds. It remembers how far it has looked, so
// a long line arriving in many small chunks is scanned once in total. A line
// longer than the cutter's limit is never held: the cutter empties itself and
// reports it, so an endless line from a host cannot fill memory.
class QuorlLineCutter
{
public:
    static constexpr qsizetype kNoLimit = std::numeric_limits<qsizetype>::max();

    explicit QuorlLineCutter(qsizetype lineLimit = kNoLimit) : m_lineLimit(lineLimit) {}

    // Appends a chunk and calls onLine(QByteArrayView) for each complete,
    // non-empty line, in order, without its line feed. False when a line
    // passed the limit: that line and everything after it in the chunk are
    // dropped, and the cutter is empty.
    template <class OnLine>
    bool feed(QByteArrayView chunk, OnLine &&onLine)
    {
        if (m_start > 0 && m_start == m_buffer.size()) {
            m_buffer.clear();
            m_start = m_scanned = 0;
        }
        m_buffer.append(chunk.data(), chunk.size());
        qsizetype from = std::max(m_start, m_scanned);
        for (;;) {
            const qsizetype nl = m_buffer.indexOf('\n', from);
            if (nl < 0)
                break;
            if (nl - m_start > m_lineLimit) {
                clear();
                return false;
            }
            if (nl > m_start)
                onLine(QByteArrayView(m_buffer.constData() + m_start, nl - m_start));
            m_start = from = nl + 1;
        }
        if (m_buffer.size() - m_start > m_lineLimit) {
            clear();
            return false;
        }
        m_scanned = m_buffer.size();
        // Drop consumed lines once they outweigh what is still waiting.
        if (m_start > 0 && m_start >= m_buffer.size() - m_start) {
            m_buffer.remove(0, m_start);
            m_scanned -= m_start;
            m_start = 0;
        }
        return true;
    }

    void clear()
    {
        m_buffer.clear();
        m_start = m_scanned = 0;
    }

    // Bytes of the partial line waiting for its line feed.
    qsizetype pendingSize() const { return m_buffer.size() - m_start; }

private:
    qsizetype m_lineLimit;
    QByteArray m_buffer;
    qsizetype m_start = 0;   // first byte not yet handed out as a line
    qsizetype m_scanned = 0; // bytes before this hold no line feed past m_start
};

// One received line, read.
struct QuorlStreamEvent {
    enum class Kind { ignored, frame, closed };
    Kind kind = Kind::ignored;
    QByteArray bytes;              // frame: decoded terminal output
    bool full = false;             // frame: "full" present and true
    std::optional<QString> reason; // closed: "reason" when it is text
};

QuorlStreamEvent readStreamLine(QByteArrayView line);
// The same through Qt's general JSON reader; readStreamLine falls back to it
// for lines outside its fast path, and tests compare the two.
QuorlStreamEvent readStreamLineWithQt(QByteArrayView line);

// Strict RFC 4648 base64 (standard alphabet, "=" fill, length a multiple of
// four, no white space); none for anything else.
std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);

namespace QuorlStreamMessage {
// Each without its line feed.
QByteArray input(QByteArrayView keystrokes);
QByteArray resize(int cols, int rows);
QString scroll(bool up, int lines);
QByteArray release();
} // namespace QuorlStreamMessage

} // namespace kestrow
