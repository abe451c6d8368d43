#include "quorl/session/SessionRecord.h"

namespace kestrow {

namespace {
const QString kUndecided = QStringLiteral("undecided");
const QString kPlainTerminal = QStringLiteral("plainTerminal");
const QString kQuorl = QStringLiteral("quorl");
const QString kSession = QStringLiteral("session");

std::optional<QUuid> readUuid(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    const QUuid id = QUuid::fromString(v.toString());
    if (id.isNull() && v.toString() != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}
} // namespace

QString SessionRecord::uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString SessionRecord::dateText(const QDateTime &date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> SessionRecord::parseDate(const QString &text)
{
    // The stored form, and the same with fractions or an offset in place of Z.
    if (!text.contains(QLatin1Char('T')))
        return std::nullopt;
    QDateTime d = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!d.isValid())
        return std::nullopt;
    return d.toUTC();
}

QJsonObject SessionRecord::Mode::toJson() const
{
    QJsonObject o;
    switch (kind) {
    case Kind::undecided: o.insert(kUndecided, QJsonObject()); break;
    case Kind::plainTerminal: o.insert(kPlainTerminal, QJsonObject()); break;
    case Kind::quorl: {
        QJsonObject q;
        if (session)
            q.insert(kSession, *session);
        o.insert(kQuorl, q);
        break;
    }
    }
    return o;
}

Result<SessionRecord::Mode> SessionRecord::Mode::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return fail(QStringLiteral("A session mode must be an object."));
    const QJsonObject o = value.toObject();
    const int present = int(o.contains(kUndecided)) + int(o.contains(kPlainTerminal)) + int(o.contains(kQuorl));
    if (present != 1)
        return fail(QStringLiteral("A session mode must name exactly one case."));
    if (o.contains(kUndecided))
        return o.value(kUndecided).isObject() ? Result<Mode>(undecided())
                                              : fail(QStringLiteral("A session mode's case must be an object."));
    if (o.contains(kPlainTerminal))
        return o.value(kPlainTerminal).isObject() ? Result<Mode>(plainTerminal())
                                                  : fail(QStringLiteral("A session mode's case must be an object."));
    const QJsonValue q = o.value(kQuorl);
    if (!q.isObject())
        return fail(QStringLiteral("A session mode's case must be an object."));
    const QJsonValue name = q.toObject().value(kSession);
    if (name.isUndefined() || name.isNull())
        return quorl();
    if (!name.isString())
        return fail(QStringLiteral("A quorl session name must be text."));
    return quorl(name.toString());
}

QJsonObject SessionRecord::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), uuidText(id));
    o.insert(QStringLiteral("savedConnectionId"), uuidText(savedConnectionId));
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("createdAt"), dateText(createdAt));
    o.insert(QStringLiteral("mode"), mode.toJson());
    if (quorl)
        o.insert(QStringLiteral("quorl"), quorl->toJson());
    return o;
}

Result<SessionRecord> SessionRecord::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return fail(QStringLiteral("A session record must be an object."));
    const QJsonObject o = value.toObject();
    SessionRecord r;
    const auto id = readUuid(o.value(QStringLiteral("id")));
    const auto saved = readUuid(o.value(QStringLiteral("savedConnectionId")));
    if (!id || !saved)
        return fail(QStringLiteral("A session record needs its ids."));
    r.id = *id;
    r.savedConnectionId = *saved;
    const QJsonValue title = o.value(QStringLiteral("title"));
    if (!title.isString())
        return fail(QStringLiteral("A session record needs its title."));
    r.title = title.toString();
    const QJsonValue created = o.value(QStringLiteral("createdAt"));
    const auto date = created.isString() ? parseDate(created.toString()) : std::nullopt;
    if (!date)
        return fail(QStringLiteral("A session record needs its creation time."));
    r.createdAt = *date;
    auto mode = Mode::fromJson(o.value(QStringLiteral("mode")));
    if (!mode)
        return std::unexpected(mode.error());
    r.mode = *mode;
    const QJsonValue snapshot = o.value(QStringLiteral("quorl"));
    if (!snapshot.isUndefined() && !snapshot.isNull()) {
        auto s = QuorlSnapshot::fromJson(snapshot);
        if (!s)
            return std::unexpected(s.error());
        r.quorl = *s;
    }
    return r;
}

} // namespace kestrow
