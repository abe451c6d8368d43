#include "quorl/QuorlStreamProtocol.h"

#include "quorl/QuorlJson.h"
#include "quorl/QuorlRecords.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <array>

namespace kestrow {

namespace {
constexpr std::array<qint8, 256> makeTable()
{
    std::array<qint8, 256> t{};
    for (auto &v : t)
        v = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
    return t;
}
constexpr std::array<qint8, 256> kTable = makeTable();
} // namespace

std::optional<QByteArray> decodeBase64Strict(QByteArrayView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return std::nullopt;
    if (n == 0)
        return QByteArray();
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    int fill = 0;
    if (in[n - 1] == '=')
        fill = in[n - 2] == '=' ? 2 : 1;
    QByteArray out(n / 4 * 3 - fill, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype whole = (fill ? n - 4 : n);
    qsizetype i = 0;
    for (; i < whole; i += 4) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const quint32 v = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6) | quint32(d);
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    if (fill) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]];
        const int c = fill == 2 ? 0 : kTable[in[i + 2]];
        if ((a | b | c) < 0)
            return std::nullopt;
        const quint32 v = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6);
        *o++ = static_cast<unsigned char>(v >> 16);
        if (fill == 1)
            *o++ = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

QuorlStreamEvent readStreamLineWithQt(QByteArrayView line)
{
    QuorlStreamEvent event;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return event;
    const QJsonObject object = doc.object();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return event;
    const QString typeText = type.toString();
    if (typeText == QLatin1String("terminal.frame")) {
        auto frame = QuorlJson::decode<QuorlTerminalFrame>(object);
        if (!frame)
            return event;
        auto bytes = decodeBase64Strict(frame->bytes.toLatin1());
        // toLatin1 would turn other characters into '?', which the alphabet
        // rejects anyway; a non-Latin-1 text never decodes.
        if (!bytes)
            return event;
        event.kind = QuorlStreamEvent::Kind::frame;
        event.bytes = std::move(*bytes);
        event.full = frame->full.value_or(false);
    } else if (typeText == QLatin1String("terminal.closed")) {
        event.kind = QuorlStreamEvent::Kind::closed;
        const QJsonValue reason = object.value(QLatin1String("reason"));
        if (reason.isString())
            event.reason = reason.toString();
    }
    return event;
}

namespace {

// A reader for the common shape of stream lines: ASCII JSON without escapes,
// plain integers and shallow nesting. It either reads a line exactly as the
// general JSON reader would, or gives up, and the general reader takes over.
// This keeps the frame payload out of a generic JSON tree: its base64 text is
// decoded straight from the line.
class FastLine
{
public:
    enum class Kind { absent, null, text, integer, boolean, other };
    struct Member {
        Kind kind = Kind::absent;
        QByteArrayView text;
        bool flag = false;
    };

    explicit FastLine(QByteArrayView line) : m_p(line.data()), m_end(line.data() + line.size()) {}

    // False: the line is outside what this reader handles (or not JSON).
    bool read()
    {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        if (take('}'))
            return finish();
        for (;;) {
            QByteArrayView key;
            if (!string(key))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            Member *slot = memberFor(key);
            if (!value(slot, 0))
                return false;
            skipSpace();
            if (take(','))
            {
                skipSpace();
                continue;
            }
            if (take('}'))
                return finish();
            return false;
        }
    }

    Member type, bytes, full, seq, width, height, reason;
    std::optional<QByteArray> decodedBytes; // of the last "bytes" text

private:
    Member *memberFor(QByteArrayView key)
    {
        if (key == "type") return &type;
        if (key == "bytes") return &bytes;
        if (key == "full") return &full;
        if (key == "seq") return &seq;
        if (key == "width") return &width;
        if (key == "height") return &height;
        if (key == "reason") return &reason;
        return nullptr;
    }

    bool finish()
    {
        skipSpace();
        return m_p == m_end;
    }
    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n'))
            ++m_p;
    }
    bool take(char c)
    {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    bool literal(const char *word)
    {
        const qsizetype n = qsizetype(qstrlen(word));
        if (m_end - m_p < n || memcmp(m_p, word, size_t(n)) != 0)
            return false;
        m_p += n;
        return true;
    }

    // Printable ASCII without escapes only.
    bool string(QByteArrayView &out)
    {
        if (!take('"'))
            return false;
        const char *start = m_p;
        const void *q = memchr(m_p, '"', size_t(m_end - m_p));
        if (!q)
            return false;
        const char *close = static_cast<const char *>(q);
        for (const char *c = start; c < close; ++c) {
            const auto u = static_cast<unsigned char>(*c);
            if (u < 0x20 || u >= 0x7f || u == '\\')
                return false;
        }
        out = QByteArrayView(start, close - start);
        m_p = close + 1;
        return true;
    }

    // The payload: decoded at once; a text that is no base64 is scanned to
    // tell a plain bad payload from a string this reader does not handle.
    bool payload(QByteArrayView &out)
    {
        if (!take('"'))
            return false;
        const void *q = memchr(m_p, '"', size_t(m_end - m_p));
        if (!q)
            return false;
        const char *close = static_cast<const char *>(q);
        out = QByteArrayView(m_p, close - m_p);
        decodedBytes = decodeBase64Strict(out);
        if (!decodedBytes) {
            for (const char *c = m_p; c < close; ++c) {
                const auto u = static_cast<unsigned char>(*c);
                if (u < 0x20 || u >= 0x7f || u == '\\')
                    return false;
            }
        }
        m_p = close + 1;
        return true;
    }

    bool integer()
    {
        const char *start = m_p;
        take('-');
        if (m_p >= m_end || *m_p < '0' || *m_p > '9')
            return false;
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        // Fractions, exponents and long numbers are left to the general reader.
        if (m_p < m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E'))
            return false;
        return m_p - start <= 18;
    }

    bool value(Member *slot, int depth)
    {
        if (m_p >= m_end)
            return false;
        Member m;
        switch (*m_p) {
        case '"':
            m.kind = Kind::text;
            if (slot == &bytes) {
                if (!payload(m.text))
                    return false;
            } else if (!string(m.text)) {
                return false;
            }
            break;
        case '{':
        case '[': {
            if (depth >= 32)
                return false;
            const char open = *m_p++, close = open == '{' ? '}' : ']';
            m.kind = Kind::other;
            skipSpace();
            if (take(close))
                break;
            for (;;) {
                if (open == '{') {
                    QByteArrayView key;
                    if (!string(key))
                        return false;
                    skipSpace();
                    if (!take(':'))
                        return false;
                    skipSpace();
                }
                if (!value(nullptr, depth + 1))
                    return false;
                skipSpace();
                if (take(','))
                {
                    skipSpace();
                    continue;
                }
                if (take(close))
                    break;
                return false;
            }
            break;
        }
        case 't':
            if (!literal("true"))
                return false;
            m.kind = Kind::boolean;
            m.flag = true;
            break;
        case 'f':
            if (!literal("false"))
                return false;
            m.kind = Kind::boolean;
            break;
        case 'n':
            if (!literal("null"))
                return false;
            m.kind = Kind::null;
            break;
        default: {
            const char *start = m_p;
            if (!integer())
                return false;
            m.kind = Kind::integer;
            m.text = QByteArrayView(start, m_p - start);
            break;
        }
        }
        if (slot)
            *slot = m; // a later duplicate key wins, as in the general reader
        return true;
    }

    const char *m_p;
    const char *m_end;
};

bool optionalOk(const FastLine::Member &m, FastLine::Kind kind)
{
    return m.kind == FastLine::Kind::absent || m.kind == FastLine::Kind::null || m.kind == kind;
}

} // namespace

QuorlStreamEvent readStreamLine(QByteArrayView line)
{
    FastLine fast(line);
    if (!fast.read())
        return readStreamLineWithQt(line);
    QuorlStreamEvent event;
    if (fast.type.kind != FastLine::Kind::text)
        return event;
    if (fast.type.text == "terminal.frame") {
        using K = FastLine::Kind;
        if (fast.bytes.kind != K::text || !optionalOk(fast.full, K::boolean) || !optionalOk(fast.seq, K::integer)
            || !optionalOk(fast.width, K::integer) || !optionalOk(fast.height, K::integer) || !fast.decodedBytes)
            return event;
        event.kind = QuorlStreamEvent::Kind::frame;
        event.bytes = std::move(*fast.decodedBytes);
        event.full = fast.full.kind == K::boolean && fast.full.flag;
    } else if (fast.type.text == "terminal.closed") {
        event.kind = QuorlStreamEvent::Kind::closed;
        if (fast.reason.kind == FastLine::Kind::text)
            event.reason = QString::fromLatin1(fast.reason.text);
    }
    return event;
}

namespace QuorlStreamMessage {

QByteArray input(QByteArrayView keystrokes)
{
    return QByteArrayLiteral("{\"type\":\"terminal.input\",\"bytes\":\"") + keystrokes.toByteArray().toBase64()
        + QByteArrayLiteral("\"}");
}

QByteArray resize(int cols, int rows)
{
    return QByteArrayLiteral("{\"type\":\"terminal.resize\",\"cols\":") + QByteArray::number(cols)
        + QByteArrayLiteral(",\"rows\":") + QByteArray::number(rows) + '}';
}

QString scroll(bool up, int lines)
{
    return QStringLiteral("{\"type\":\"terminal.scroll\",\"direction\":\"%1\",\"lines\":%2}")
        .arg(up ? QStringLiteral("up") : QStringLiteral("down"))
        .arg(std::min(lines, 65535));
}

QByteArray release()
{
    return QByteArrayLiteral("{\"type\":\"terminal.release\"}");
}

} // namespace QuorlStreamMessage
} // namespace kestrow
