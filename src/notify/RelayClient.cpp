#include "notify/RelayClient.h"

#include "platform/BoundedReply.h"

#include "connections/BundleInfo.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QCoro/QCoroNetworkReply>

#ifndef KESTROW_NOTIFY_RELAY_URL
#define KESTROW_NOTIFY_RELAY_URL "https://notify.invalid/"
#endif

namespace kestrow {

namespace {
// A device list is a few hundred bytes; nothing a relay says needs more.
constexpr qint64 kAnswerLimit = 256 * 1024;
} // namespace

namespace {

// An id that a path would read as "here" or "the parent", or as nothing.
bool unusableSegment(const QString &text)
{
    return text.isEmpty() || text.count(QLatin1Char('.')) == text.size();
}

// One path segment, percent-encoded so that nothing in it is structure.
QByteArray pathSegment(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '_' || u == '~' || u == '.';
        if (unreserved) {
            out.append(c);
        } else {
            out.append('%');
            out.append(QByteArray::number(u, 16).rightJustified(2, '0').toUpper());
        }
    }
    return out;
}

std::optional<QDateTime> isoDate(const QJsonValue &v, bool &ok)
{
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    QDateTime d = v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODateWithMs) : QDateTime();
    if (!d.isValid())
        ok = false;
    return d;
}

} // namespace

RelayEndpoints RelayEndpoints::defaultBase()
{
    static const QUrl base(QStringLiteral(KESTROW_NOTIFY_RELAY_URL));
    return {base};
}

std::optional<QUrl> RelayEndpoints::deviceURL(const QString &hostId, const QString &deviceId) const
{
    if (unusableSegment(hostId) || unusableSegment(deviceId))
        return std::nullopt;
    QByteArray path = base.path(QUrl::FullyEncoded).toUtf8();
    if (!path.endsWith('/'))
        path.append('/');
    path += "v1/hosts/" + pathSegment(hostId) + "/devices/" + pathSegment(deviceId);
    QUrl url = base;
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

std::optional<RelayDeviceList> RelayDeviceList::decode(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue devices = doc.object().value(QLatin1String("devices"));
    if (!devices.isArray())
        return std::nullopt;
    RelayDeviceList list;
    for (const QJsonValue &entry : devices.toArray()) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject o = entry.toObject();
        if (!o.value("id").isString() || !o.value("name").isString())
            return std::nullopt;
        bool ok = true;
        RelayDevice d{o.value("id").toString(), o.value("name").toString(), isoDate(o.value("registered_at"), ok),
                      isoDate(o.value("last_ok_at"), ok), std::nullopt, std::nullopt, std::nullopt};
        const QJsonValue unlimited = o.value("unlimited");
        if (unlimited.isBool())
            d.unlimited = unlimited.toBool();
        else if (!unlimited.isUndefined() && !unlimited.isNull())
            ok = false;
        for (auto [key, field] : {std::pair{"today", &d.today}, std::pair{"limit", &d.limit}}) {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isDouble() && v.toDouble() == double(v.toInteger()))
                *field = v.toInteger();
            else if (!v.isUndefined() && !v.isNull())
                ok = false;
        }
        if (!ok)
            return std::nullopt;
        list.devices.append(std::move(d));
    }
    return list;
}

QString RelayError::description() const
{
    switch (kind) {
    case Kind::status:
        return reason ? QStringLiteral("relay answered %1 (%2)").arg(QString::number(code), *reason)
                      : QStringLiteral("relay answered ") + QString::number(code);
    case Kind::transport:
        return text;
    case Kind::decoding:
        break;
    }
    return QStringLiteral("relay answer unreadable");
}

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

RelayClient::RelayClient(RelayEndpoints endpoints, QNetworkAccessManager *network)
    : m_endpoints(std::move(endpoints))
    , m_network(network)
{
}

QCoro::Task<std::expected<RelayDeviceList, RelayError>> RelayClient::remove(QString hostId, QString bearerToken,
                                                                           QString deviceId) const
{
    const std::optional<QUrl> url = m_endpoints.deviceURL(hostId, deviceId);
    if (!url)
        co_return std::unexpected(RelayError::transport(QStringLiteral("The relay id can’t be part of an address.")));
    QNetworkRequest request(*url);
    request.setTransferTimeout(m_timeoutMs);
    // The bearer token goes to the relay only, never to wherever it redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("User-Agent", "kestrow/" + appShortVersion().toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearerToken.toUtf8());
    if (!m_ca.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_ca);
        request.setSslConfiguration(tls);
    }
    QPointer<QNetworkReply> reply = m_network->sendCustomRequest(request, "DELETE");
    BoundedReply answer(reply.data(), kAnswerLimit);
    co_await reply.data();
    if (!reply)
        co_return std::unexpected(RelayError::transport(QStringLiteral("The request was cancelled.")));
    reply->deleteLater();
    if (answer.tooLarge())
        co_return std::unexpected(RelayError::transport(
            QStringLiteral("The relay's answer is larger than %1 KB.").arg(kAnswerLimit / 1024)));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            co_return std::unexpected(RelayError::transport(reply->errorString()));
        co_return std::unexpected(RelayError::status(0, std::nullopt));
    }
    const QByteArray body = answer.body();
    const int code = status.toInt();
    if (code >= 200 && code <= 299) {
        if (auto list = RelayDeviceList::decode(body))
            co_return *list;
        co_return std::unexpected(RelayError::decoding());
    }
    std::optional<QString> reason;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject() && doc.object().value("error").isString())
        reason = doc.object().value("error").toString();
    co_return std::unexpected(RelayError::status(code, reason));
}

} // namespace kestrow
