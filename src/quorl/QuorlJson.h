#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <expected>
#include <optional>

// Strict reading of quorl's JSON: a required key must be present with its
// JSON type, an optional key may be missing or null, a wrong type fails the
// record, and one failing element fails its whole list. Errors name the path
// of the offending value so a bad reply can be told apart from a bad record.
namespace kestrow::QuorlJson {

inline QString typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a Boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("text");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

inline bool typeError(const QJsonValue &v, const char *wanted, const QString &path, QString &error)
{
    error = QStringLiteral("%1: expected %2, found %3").arg(path.isEmpty() ? QStringLiteral("value") : path,
                                                            QLatin1String(wanted), typeName(v));
    return false;
}

inline bool readValue(const QJsonValue &v, QString &out, QString &error, const QString &path)
{
    if (!v.isString())
        return typeError(v, "text", path, error);
    out = v.toString();
    return true;
}

inline bool readValue(const QJsonValue &v, bool &out, QString &error, const QString &path)
{
    if (!v.isBool())
        return typeError(v, "a Boolean", path, error);
    out = v.toBool();
    return true;
}

inline bool readValue(const QJsonValue &v, double &out, QString &error, const QString &path)
{
    if (!v.isDouble())
        return typeError(v, "a number", path, error);
    out = v.toDouble();
    return true;
}

// A number that is a whole value within 64 bits; 1.5 or 1e30 is no integer.
inline bool readValue(const QJsonValue &v, qint64 &out, QString &error, const QString &path)
{
    if (!v.isDouble())
        return typeError(v, "an integer", path, error);
    constexpr qint64 a = 0x5a5a5a5a5a5a5a5aLL, b = -0x5a5a5a5a5a5a5a5aLL;
    const qint64 x = v.toInteger(a);
    if (x == a && v.toInteger(b) == b) {
        error = QStringLiteral("%1: expected an integer, found %2").arg(path, QString::number(v.toDouble()));
        return false;
    }
    out = x;
    return true;
}

template <class T>
bool readValue(const QJsonValue &v, QList<T> &out, QString &error, const QString &path)
{
    if (!v.isArray())
        return typeError(v, "an array", path, error);
    const QJsonArray array = v.toArray();
    QList<T> items;
    items.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        T item{};
        if (!readValue(array.at(i), item, error, QStringLiteral("%1[%2]").arg(path).arg(i)))
            return false;
        items.append(std::move(item));
    }
    out = std::move(items);
    return true;
}

// Reads the members of one object; the first failure sticks.
class ObjectReader
{
public:
    ObjectReader(const QJsonValue &value, const QString &path, QString &error)
        : m_path(path), m_error(error)
    {
        if (!value.isObject())
            m_ok = typeError(value, "an object", path, error);
        else
            m_object = value.toObject();
    }

    template <class T>
    ObjectReader &required(const char *key, T &out)
    {
        if (!m_ok)
            return *this;
        const QJsonValue v = m_object.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            m_error = QStringLiteral("%1: no value for the key \"%2\"").arg(where(), QLatin1String(key));
            m_ok = false;
            return *this;
        }
        m_ok = readValue(v, out, m_error, member(key));
        return *this;
    }

    template <class T>
    ObjectReader &optional(const char *key, std::optional<T> &out)
    {
        if (!m_ok)
            return *this;
        const QJsonValue v = m_object.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            out.reset();
            return *this;
        }
        T value{};
        m_ok = readValue(v, value, m_error, member(key));
        if (m_ok)
            out = std::move(value);
        return *this;
    }

    bool ok() const { return m_ok; }

private:
    QString where() const { return m_path.isEmpty() ? QStringLiteral("value") : m_path; }
    QString member(const char *key) const
    {
        return m_path.isEmpty() ? QString::fromLatin1(key) : m_path + QLatin1Char('.') + QLatin1String(key);
    }

    QJsonObject m_object;
    QString m_path;
    QString &m_error;
    bool m_ok = true;
};

// Decodes a whole value as T; the error is the reader's sentence.
template <class T>
std::expected<T, QString> decode(const QJsonValue &value, const QString &path = {})
{
    T out{};
    QString error;
    if (!readValue(value, out, error, path))
        return std::unexpected(error);
    return out;
}

// Writing: optional members are written only when present.
inline void put(QJsonObject &o, const char *key, const QString &v) { o.insert(QLatin1String(key), v); }
inline void put(QJsonObject &o, const char *key, bool v) { o.insert(QLatin1String(key), v); }
inline void put(QJsonObject &o, const char *key, qint64 v) { o.insert(QLatin1String(key), v); }
inline void put(QJsonObject &o, const char *key, double v) { o.insert(QLatin1String(key), v); }
inline void put(QJsonObject &o, const char *key, const QJsonValue &v) { o.insert(QLatin1String(key), v); }
template <class T>
void put(QJsonObject &o, const char *key, const std::optional<T> &v)
{
    if (v)
        put(o, key, *v);
}

} // namespace kestrow::QuorlJson
