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

QuorlStreamEvent readStreamLine(QByteArrayView line)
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
