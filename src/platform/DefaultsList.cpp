#include "platform/DefaultsList.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDefaultsList, "kestrow.platform.defaults")

namespace kestrow {

DefaultsList::DefaultsList(std::shared_ptr<UserDefaults> defaults, QString key)
    : m_defaults(std::move(defaults)), m_key(std::move(key))
{
}

bool DefaultsList::isPresent() const
{
    return m_defaults->contains(m_key);
}

void DefaultsList::write(const QJsonArray &records) const
{
    m_defaults->setValue(m_key, records);
}

void DefaultsList::readElements(const std::function<bool(const QJsonValue &)> &accept)
{
    m_setAsideKey.clear();
    const QJsonValue stored = m_defaults->value(m_key);
    if (stored.isUndefined())
        return;
    QJsonValue unreadable;
    QJsonValue kept(QJsonValue::Undefined);
    if (!stored.isArray()) {
        // Nothing in it can be read: keep it whole.
        unreadable = stored;
    } else {
        QJsonArray good;
        QJsonArray bad;
        for (const QJsonValue &element : stored.toArray())
            (accept(element) ? good : bad).append(element);
        if (bad.isEmpty())
            return;
        unreadable = bad;
        kept = good;
    }
    QString aside = m_key + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString base = aside;
    for (int n = 2; m_defaults->contains(aside); ++n)
        aside = base + QLatin1Char('-') + QString::number(n);
    qCWarning(lcDefaultsList) << "unreadable records of" << m_key << "moved to the key" << aside;
    m_setAsideKey = aside;
    m_defaults->setValues({{aside, unreadable}, {m_key, kept}});
}

} // namespace kestrow
