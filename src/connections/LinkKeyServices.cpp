#include "connections/LinkKeyServices.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow {

namespace {
std::shared_ptr<const LinkKeyServices> &slot()
{
    static std::shared_ptr<const LinkKeyServices> s = std::make_shared<StandInLinkKeyServices>();
    return s;
}
} // namespace

const LinkKeyServices &linkKeyServices()
{
    return *slot();
}

void setLinkKeyServices(std::shared_ptr<const LinkKeyServices> services)
{
    slot() = services ? std::move(services) : std::make_shared<StandInLinkKeyServices>();
}

StandInLinkKeyServices::StandInLinkKeyServices(QString privateKeyPrefix, QString addressPrefix)
    : m_prefix(std::move(privateKeyPrefix)), m_addressPrefix(std::move(addressPrefix))
{
}

bool StandInLinkKeyServices::isLinkAddress(const QString &host) const
{
    return !m_addressPrefix.isEmpty() && host.startsWith(m_addressPrefix) && host.size() > m_addressPrefix.size();
}

Result<> StandInLinkKeyServices::checkPrivateText(const QString &text) const
{
    if (!text.startsWith(m_prefix))
        return fail(QStringLiteral("parsing private key: missing prefix"));
    const QString hex = text.mid(m_prefix.size());
    if (hex.size() != 64)
        return fail(QStringLiteral("parsing private key: wrong length"));
    bool allZero = true;
    for (QChar c : hex) {
        const bool digit = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit)
            return fail(QStringLiteral("parsing private key: invalid hex"));
        allZero = allZero && c == u'0';
    }
    if (allZero)
        return fail(QStringLiteral("private key is zero"));
    return {};
}

Result<> StandInLinkKeyServices::checkKey(const QString &keyText) const
{
    const QString text = keyText.trimmed();
    if (text.isEmpty())
        return fail(QStringLiteral("empty private key"));
    if (!text.startsWith(u'{'))
        return checkPrivateText(text);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("parsing key file: ") + (doc.isNull() ? error.errorString() : QStringLiteral("not an object")));
    const QJsonValue priv = doc.object().value(QLatin1String("Private"));
    if (!priv.isString())
        return fail(QStringLiteral("key file has no \"Private\" field"));
    auto checked = checkPrivateText(priv.toString());
    if (!checked && checked.error().message == QLatin1String("private key is zero"))
        return fail(QStringLiteral("key file has no \"Private\" field"));
    return checked;
}

} // namespace kestrow
