#include "quorl/QuorlDecode.h"

#include "connections/TextTrim.h"

#include <QJsonParseError>

namespace kestrow {

bool readValue(const QJsonValue &v, QuorlError &out, QString &error, const QString &path)
{
    return QuorlJson::ObjectReader(v, path, error).required("code", out.code).required("message", out.message).ok();
}

QJsonObject toJson(const QuorlError &e)
{
    QJsonObject o;
    o.insert(QLatin1String("code"), e.code);
    o.insert(QLatin1String("message"), e.message);
    return o;
}

namespace QuorlDecode {

QString Failure::description() const
{
    switch (kind) {
    case Kind::notJSON:
        return QStringLiteral("quorl did not return JSON: ") + text.left(200);
    case Kind::server:
        return error.message;
    case Kind::missing:
        return QStringLiteral("quorl response has no \"%1\"").arg(text);
    case Kind::exit:
        if (!text.isEmpty())
            return text.left(500);
        return QStringLiteral("quorl exited with code %1").arg(exitCode);
    case Kind::decoding:
    case Kind::link:
        return text;
    }
    return text;
}

namespace {
std::optional<QJsonDocument> parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || doc.isNull())
        return std::nullopt;
    return doc;
}

// An "error" member that reads as QuorlError; anything else is no error reply.
std::optional<QuorlError> envelopeError(const QJsonDocument &doc)
{
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue error = doc.object().value(QLatin1String("error"));
    if (error.isUndefined() || error.isNull())
        return std::nullopt;
    auto decoded = QuorlJson::decode<QuorlError>(error, QStringLiteral("error"));
    if (!decoded)
        return std::nullopt;
    return *decoded;
}
} // namespace

std::optional<QByteArray> findJSON(const QString &text)
{
    const QByteArray whole = text.toUtf8();
    if (parse(whole))
        return whole;
    const auto lines = QStringView(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QStringView raw : lines) {
        const QString line = text::trimSpacesAndTabs(raw.toString());
        if (!line.startsWith(QLatin1Char('{')))
            continue;
        const QByteArray bytes = line.toUtf8();
        if (parse(bytes))
            return bytes;
    }
    return std::nullopt;
}

std::optional<QuorlError> peekError(const QString &text)
{
    const auto json = findJSON(text::trimBlanksAndLineBreaks(text));
    if (!json)
        return std::nullopt;
    const auto doc = parse(*json);
    return doc ? envelopeError(*doc) : std::nullopt;
}

namespace {
// The JSON document of a reply; a reply without one fails with its text.
Result<QJsonDocument> replyDocument(const QString &output)
{
    const QString text = text::trimBlanksAndLineBreaks(output);
    const auto json = findJSON(text);
    const auto doc = json ? parse(*json) : std::nullopt;
    if (!doc)
        return std::unexpected(Failure::notJSON(text));
    return *doc;
}
} // namespace

Result<QJsonValue> resultValue(const QString &key, const QString &output)
{
    const auto doc = replyDocument(output);
    if (!doc)
        return std::unexpected(doc.error());
    if (auto error = envelopeError(*doc))
        return std::unexpected(Failure::server(*error));
    if (!doc->isObject())
        return std::unexpected(Failure::missing(QStringLiteral("result")));
    const QJsonValue result = doc->object().value(QLatin1String("result"));
    if (!result.isObject())
        return std::unexpected(Failure::missing(QStringLiteral("result")));
    const QJsonObject members = result.toObject();
    const auto it = members.constFind(key);
    if (it == members.constEnd())
        return std::unexpected(Failure::missing(key));
    return it.value();
}

Result<QList<QuorlSessionInfo>> decodeSessions(const QString &output)
{
    const auto doc = replyDocument(output);
    if (!doc)
        return std::unexpected(doc.error());
    QList<QuorlSessionInfo> sessions;
    QString error;
    const QJsonValue root = doc->isObject() ? QJsonValue(doc->object()) : QJsonValue(doc->array());
    if (!QuorlJson::ObjectReader(root, {}, error).required("sessions", sessions).ok())
        return std::unexpected(Failure::decoding(error));
    return sessions;
}

} // namespace QuorlDecode
} // namespace kestrow
