#include "link/app/GosswayKey.h"

#include "connections/KeychainStore.h"
#include "connections/SavedConnection.h"
#include "link/app/GosswayBindings.h"

#include <QJsonValue>
#include <QTextBoundaryFinder>

namespace kestrow {

QString GosswayKey::nodeName() const
{
    if (isDefault)
        return QStringLiteral("client-default");
    static const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
    QString stem;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const QStringView character = QStringView(name).mid(start, finder.position() - start);
        start = finder.position();
        if (character.size() == 1 && allowed.contains(character[0]))
            stem += character[0];
        else
            stem += u'-';
    }
    qsizetype first = 0;
    while (first < stem.size() && stem[first] == u'-')
        ++first;
    qsizetype last = stem.size();
    while (last > first && stem[last - 1] == u'-')
        --last;
    stem = stem.mid(first, last - first);
    if (stem.isEmpty())
        stem = QStringLiteral("kestrow-") + uuidText(id).left(8).toLower();
    return stem;
}

std::optional<QString> GosswayKey::keyFileJSON() const
{
    auto stored = keychainRead(KeychainAccount::gosswayKeyPrivate(id));
    if (!stored || !*stored)
        return std::nullopt;
    auto pair = gosswayKeyInfo(**stored);
    if (!pair)
        return std::nullopt;
    return pair->fileJSON;
}

QJsonObject GosswayKey::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), uuidText(id));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("publicKey"), publicKey);
    o.insert(QStringLiteral("isDefault"), isDefault);
    o.insert(QStringLiteral("createdAt"), referenceDateSeconds(createdAt));
    return o;
}

Result<GosswayKey> GosswayKey::fromJson(const QJsonValue &json)
{
    const QJsonObject o = json.toObject();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue name = o.value(QStringLiteral("name"));
    const QJsonValue publicKey = o.value(QStringLiteral("publicKey"));
    const QJsonValue isDefault = o.value(QStringLiteral("isDefault"));
    const QJsonValue createdAt = o.value(QStringLiteral("createdAt"));
    if (!json.isObject() || !id.isString() || !name.isString() || !publicKey.isString() || !isDefault.isBool()
        || !createdAt.isDouble())
        return fail(QStringLiteral("A Gossway key record lacks a field or has one of the wrong type."));
    const auto uuid = uuidFromText(id.toString());
    if (!uuid)
        return fail(QStringLiteral("A Gossway key record has an invalid id."));
    return GosswayKey{*uuid, name.toString(), publicKey.toString(), isDefault.toBool(),
                      dateFromReferenceSeconds(createdAt.toDouble())};
}

} // namespace kestrow
