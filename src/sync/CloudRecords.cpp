#include "sync/CloudRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace kestrow {

namespace {

// Each record's fields are declared once, in `fields`, and both the reader and
// the writer walk that declaration. A field given `std::nullopt` as its
// fallback is required: its absence makes the record unreadable.

template <class V>
void fields(V &v, CloudKeyRecord &r)
{
    v.integer("v", r.v, qint64(1));
    v.uuid("id", r.id, std::nullopt);
    v.text("publicKey", r.publicKey, std::nullopt);
    v.text("name", r.name, QString());
    v.text("device", r.device, QString());
    v.text("platform", r.platform, QString());
    v.uuid("deviceId", r.deviceId, std::nullopt);
    v.date("createdAt", r.createdAt, cloudDistantPast());
}

template <class V>
void fields(V &v, CloudMacRecord &r)
{
    v.integer("v", r.v, qint64(1));
    v.uuid("id", r.id, std::nullopt);
    // A record written without a name is still one of the user's computers.
    v.text("name", r.name, QStringLiteral("Computer"));
    v.text("address", r.address, std::nullopt);
    v.text("publicKey", r.publicKey, QString());
    v.text("username", r.username, QString());
    v.integer("port", r.port, 22);
    v.boolean("serving", r.serving, true);
    v.optionalBoolean("remoteLogin", r.remoteLogin);
    v.textList("allowed", r.allowed);
    v.uuid("deviceId", r.deviceId, QUuid());
    v.date("updatedAt", r.updatedAt, cloudDistantPast());
    v.boolean("screenSharing", r.screenSharing, false);
    v.optionalInteger("rustDeskPort", r.rustDeskPort);
    v.optionalText("rustDeskPassword", r.rustDeskPassword);
    v.absolutePath("quorlPath", r.quorlPath);
}

template <class V>
void fields(V &v, CloudBlockRecord &r)
{
    v.integer("v", r.v, qint64(1));
    v.text("publicKey", r.publicKey, std::nullopt);
    v.text("label", r.label, QString());
    v.text("by", r.by, QString());
    v.date("blockedAt", r.blockedAt, cloudDistantPast());
}

bool isCanonicalUuidShape(const QString &text)
{
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// ISO 8601 internet date-time with whole seconds: a fraction is refused.
std::optional<QDateTime> parseDate(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(Z|([+-])([0-9]{2}):([0-9]{2}))$"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    int offset = 0;
    if (m.captured(7) != u"Z") {
        const int oh = m.captured(9).toInt(), om = m.captured(10).toInt();
        if (oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (m.captured(8) == u"-" ? -1 : 1);
    }
    QDateTime local(date, QTime(hour, minute, second), Qt::UTC);
    return local.addSecs(-offset);
}

// A value that JSON calls an integer: a number without a fraction.
std::optional<qint64> integerOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const qint64 a = value.toInteger(0), b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

class Reader {
public:
    explicit Reader(QJsonObject object) : m_object(std::move(object)) {}
    bool ok = true;

    template <class I>
    void integer(const char *name, I &out, std::type_identity_t<std::optional<I>> fallback)
    {
        read(name, out, fallback, [](const QJsonValue &value) -> std::optional<I> {
            auto i = integerOf(value);
            if (!i || *i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max())
                return std::nullopt;
            return I(*i);
        });
    }
    void text(const char *name, QString &out, std::optional<QString> fallback)
    {
        read(name, out, fallback, [](const QJsonValue &value) -> std::optional<QString> {
            if (!value.isString())
                return std::nullopt;
            return value.toString();
        });
    }
    void boolean(const char *name, bool &out, std::optional<bool> fallback)
    {
        read(name, out, fallback, [](const QJsonValue &value) -> std::optional<bool> {
            if (!value.isBool())
                return std::nullopt;
            return value.toBool();
        });
    }
    void uuid(const char *name, QUuid &out, std::optional<QUuid> fallback)
    {
        read(name, out, fallback, [](const QJsonValue &value) -> std::optional<QUuid> {
            if (!value.isString() || !isCanonicalUuidShape(value.toString()))
                return std::nullopt;
            return QUuid::fromString(value.toString());
        });
    }
    void date(const char *name, QDateTime &out, std::optional<QDateTime> fallback)
    {
        read(name, out, fallback, [](const QJsonValue &value) -> std::optional<QDateTime> {
            if (!value.isString())
                return std::nullopt;
            return parseDate(value.toString());
        });
    }
    void textList(const char *name, QList<QString> &out)
    {
        read(name, out, std::optional<QList<QString>>(QList<QString>()),
             [](const QJsonValue &value) -> std::optional<QList<QString>> {
                 if (!value.isArray())
                     return std::nullopt;
                 QList<QString> list;
                 for (const QJsonValue &element : value.toArray()) {
                     // The list is read whole: one bad element spoils the record.
                     if (!element.isString())
                         return std::nullopt;
                     list.append(element.toString());
                 }
                 return list;
             });
    }
    void optionalBoolean(const char *name, std::optional<bool> &out) { readOptional(name, out, &Reader::boolean); }
    void optionalInteger(const char *name, std::optional<qint64> &out)
    {
        readOptional(name, out, &Reader::integer<qint64>);
    }
    void optionalText(const char *name, std::optional<QString> &out) { readOptional(name, out, &Reader::text); }
    // Kept only as an absolute path longer than "/"; anything else, a value of
    // another type included, reads as absent without spoiling the record.
    void absolutePath(const char *name, std::optional<QString> &out)
    {
        const QJsonValue value = m_object.value(QLatin1String(name));
        out.reset();
        if (value.isString() && value.toString().startsWith(u'/') && value.toString().size() > 1)
            out = value.toString();
    }

private:
    template <class T, class Read>
    void readOptional(const char *name, std::optional<T> &out, Read read)
    {
        out.reset();
        if (!present(name))
            return;
        T value{};
        (this->*read)(name, value, std::nullopt);
        if (ok)
            out = std::move(value);
    }
    // Null counts as absent.
    bool present(const char *name) const
    {
        const QJsonValue value = m_object.value(QLatin1String(name));
        return !value.isUndefined() && !value.isNull();
    }
    template <class T, class Convert>
    void read(const char *name, T &out, const std::optional<T> &fallback, Convert convert)
    {
        if (!present(name)) {
            if (fallback)
                out = *fallback;
            else
                ok = false;
            return;
        }
        if (auto converted = convert(m_object.value(QLatin1String(name))))
            out = std::move(*converted);
        else
            ok = false;
    }

    QJsonObject m_object;
};

class Writer {
public:
    bool ok = true;

    template <class I>
    void integer(const char *name, const I &value, std::type_identity_t<std::optional<I>>)
    {
        add(name, QByteArray::number(qint64(value)));
    }
    void text(const char *name, const QString &value, const std::optional<QString> &) { add(name, quote(value)); }
    void boolean(const char *name, bool value, std::optional<bool>) { add(name, value ? "true" : "false"); }
    void uuid(const char *name, const QUuid &value, const std::optional<QUuid> &)
    {
        add(name, quote(cloudUuidText(value)));
    }
    void date(const char *name, const QDateTime &value, const std::optional<QDateTime> &)
    {
        add(name, quote(dateText(value)));
    }
    void textList(const char *name, const QList<QString> &value)
    {
        QByteArray array = "[";
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (i)
                array += ',';
            array += quote(value[i]);
        }
        add(name, array + ']');
    }
    void optionalBoolean(const char *name, const std::optional<bool> &value)
    {
        if (value)
            boolean(name, *value, std::nullopt);
    }
    void optionalInteger(const char *name, const std::optional<qint64> &value)
    {
        if (value)
            integer(name, *value, std::optional<qint64>());
    }
    void optionalText(const char *name, const std::optional<QString> &value)
    {
        if (value)
            text(name, *value, std::nullopt);
    }
    void absolutePath(const char *name, const std::optional<QString> &value) { optionalText(name, value); }

    QByteArray finish()
    {
        std::sort(m_members.begin(), m_members.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        QByteArray out = "{";
        for (qsizetype i = 0; i < m_members.size(); ++i) {
            if (i)
                out += ',';
            out += '"' + m_members[i].first + "\":" + m_members[i].second;
        }
        return out + '}';
    }

    static QString dateText(const QDateTime &value)
    {
        const QDateTime when = value.isValid() ? value : cloudDistantPast();
        qint64 ms = when.toMSecsSinceEpoch();
        // Cut down to the whole second, before 1970 too.
        const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        const QDate d = utc.date();
        const QTime t = utc.time();
        return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                                 t.second());
    }

private:
    QByteArray quote(const QString &value)
    {
        if (!value.isValidUtf16()) {
            ok = false;
            return {};
        }
        QByteArray out = "\"";
        for (const char c : value.toUtf8()) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += QByteArray("\\u00") + QByteArray::number(int(c), 16).rightJustified(2, '0');
                else
                    out += c;
            }
        }
        return out + '"';
    }
    void add(const char *name, QByteArray json) { m_members.append({QByteArray(name), std::move(json)}); }

    QList<std::pair<QByteArray, QByteArray>> m_members;
};

template <class R>
std::optional<QByteArray> encode(const R &record)
{
    R copy = record;
    Writer writer;
    fields(writer, copy);
    if (!writer.ok)
        return std::nullopt;
    return writer.finish();
}

template <class R>
std::optional<R> decode(const QByteArray &utf8)
{
    QStringDecoder check(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)check(utf8);
    if (check.hasError())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    Reader reader(doc.object());
    R record;
    fields(reader, record);
    if (!reader.ok)
        return std::nullopt;
    return record;
}

// Texts compare by Unicode scalar values once canonically normalised.
std::u32string scalars(const QString &text)
{
    const QList<uint> ucs4 = text.normalized(QString::NormalizationForm_C).toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

} // namespace

QString CloudKeyRecord::displayLabel() const
{
    if (!device.isEmpty() && !name.isEmpty())
        return device + QStringLiteral(" \u00B7 ") + name;
    if (!device.isEmpty())
        return device;
    return name;
}

bool isValidNodeKey(const QString &text)
{
    static const QString prefix = QStringLiteral("nodekey:");
    if (!text.startsWith(prefix) || text.size() != prefix.size() + 64)
        return false;
    for (qsizetype i = prefix.size(); i < text.size(); ++i) {
        const QChar c = text[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QSet<QString> blockedKeySet(const QList<CloudBlockRecord> &blocks)
{
    QSet<QString> set;
    for (const CloudBlockRecord &b : blocks)
        set.insert(b.publicKey);
    return set;
}

QString cloudUuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString cloudKeyStoreKey(const QUuid &id)
{
    return QStringLiteral("v1.key.") + cloudUuidText(id);
}

QString cloudMacStoreKey(const QUuid &id)
{
    return QStringLiteral("v1.mac.") + cloudUuidText(id);
}

std::optional<QString> cloudBlockStoreKey(const QString &publicKey)
{
    if (!isValidNodeKey(publicKey))
        return std::nullopt;
    return QStringLiteral("v1.block.") + publicKey.mid(8, 40);
}

QDateTime cloudDistantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

std::optional<QByteArray> encodeCloudRecord(const CloudKeyRecord &record) { return encode(record); }
std::optional<QByteArray> encodeCloudRecord(const CloudMacRecord &record) { return encode(record); }
std::optional<QByteArray> encodeCloudRecord(const CloudBlockRecord &record) { return encode(record); }

template <>
std::optional<CloudKeyRecord> decodeCloudRecord<CloudKeyRecord>(const QByteArray &utf8)
{
    return decode<CloudKeyRecord>(utf8);
}
template <>
std::optional<CloudMacRecord> decodeCloudRecord<CloudMacRecord>(const QByteArray &utf8)
{
    return decode<CloudMacRecord>(utf8);
}
template <>
std::optional<CloudBlockRecord> decodeCloudRecord<CloudBlockRecord>(const QByteArray &utf8)
{
    return decode<CloudBlockRecord>(utf8);
}

std::optional<CloudMacRecord> CloudSnapshot::macRecord(const QUuid &id) const
{
    for (const CloudMacRecord &mac : macs)
        if (mac.id == id)
            return mac;
    return std::nullopt;
}

CloudSnapshot CloudSnapshot::parse(const QMap<QString, QString> &entries)
{
    static const QString keyPrefix = QStringLiteral("v1.key.");
    static const QString macPrefix = QStringLiteral("v1.mac.");
    static const QString blockPrefix = QStringLiteral("v1.block.");
    CloudSnapshot snapshot;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QString &storeKey = it.key();
        const QByteArray value = it.value().toUtf8();
        if (storeKey.startsWith(keyPrefix)) {
            auto record = decodeCloudRecord<CloudKeyRecord>(value);
            if (record && storeKey == cloudKeyStoreKey(record->id) && isValidNodeKey(record->publicKey))
                snapshot.keys.append(std::move(*record));
        } else if (storeKey.startsWith(macPrefix)) {
            auto record = decodeCloudRecord<CloudMacRecord>(value);
            if (record && storeKey == cloudMacStoreKey(record->id) && !record->address.isEmpty())
                snapshot.macs.append(std::move(*record));
        } else if (storeKey.startsWith(blockPrefix)) {
            auto record = decodeCloudRecord<CloudBlockRecord>(value);
            if (record && isValidNodeKey(record->publicKey) && cloudBlockStoreKey(record->publicKey) == storeKey)
                snapshot.blocks.append(std::move(*record));
        }
    }

    std::stable_sort(snapshot.keys.begin(), snapshot.keys.end(), [](const CloudKeyRecord &a, const CloudKeyRecord &b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt < b.createdAt;
        return cloudUuidText(a.id) < cloudUuidText(b.id);
    });
    const QLocale locale;
    std::stable_sort(snapshot.macs.begin(), snapshot.macs.end(),
                     [&locale](const CloudMacRecord &a, const CloudMacRecord &b) {
                         const std::u32string na = scalars(locale.toLower(a.name));
                         const std::u32string nb = scalars(locale.toLower(b.name));
                         if (na != nb)
                             return na < nb;
                         return cloudUuidText(a.id) < cloudUuidText(b.id);
                     });
    std::stable_sort(snapshot.blocks.begin(), snapshot.blocks.end(),
                     [](const CloudBlockRecord &a, const CloudBlockRecord &b) { return a.blockedAt < b.blockedAt; });
    return snapshot;
}

} // namespace kestrow
