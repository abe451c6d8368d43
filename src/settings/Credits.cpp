#include "settings/Credits.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow {

QString creditSectionKey(CreditSection section)
{
    switch (section) {
    case CreditSection::debian: return QStringLiteral("debian");
    case CreditSection::web: return QStringLiteral("web");
    case CreditSection::link: return QStringLiteral("link");
    case CreditSection::quorl: return QStringLiteral("quorl");
    }
    return {};
}

std::optional<CreditSection> creditSectionFromKey(const QString &key)
{
    for (CreditSection s : kCreditSections) {
        if (creditSectionKey(s) == key)
            return s;
    }
    return std::nullopt;
}

QString creditSectionCaption(CreditSection section)
{
    switch (section) {
    case CreditSection::debian: return QStringLiteral("Debian packages");
    case CreditSection::web: return QStringLiteral("Bundled web assets");
    case CreditSection::link: return QStringLiteral("Gossway (Debian packages)");
    case CreditSection::quorl: return QStringLiteral("quorl (Debian packages)");
    }
    return {};
}

QString CreditEntry::shortVersion() const
{
    const qsizetype at = version.indexOf(QLatin1String("-pre."));
    if (at < 0)
        return version;
    return version.left(at) + QStringLiteral("-pre");
}

namespace {

std::optional<QString> requiredString(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// Absent and null are both none; any other kind than text fails the file.
bool optionalString(const QJsonObject &o, const char *key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

std::optional<CreditEntry> decodeEntry(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    CreditEntry e;
    auto id = requiredString(o, "id");
    auto section = requiredString(o, "section");
    auto name = requiredString(o, "name");
    auto version = requiredString(o, "version");
    auto license = requiredString(o, "license");
    auto url = requiredString(o, "url");
    auto licenseFile = requiredString(o, "licenseFile");
    if (!id || !section || !name || !version || !license || !url || !licenseFile)
        return std::nullopt;
    auto group = creditSectionFromKey(*section);
    // An address must parse as one: an empty text or one without a scheme is no URL.
    const QUrl parsed(*url, QUrl::StrictMode);
    if (!group || url->isEmpty() || !parsed.isValid() || parsed.scheme().isEmpty())
        return std::nullopt;
    if (!optionalString(o, "copyright", e.copyright) || !optionalString(o, "note", e.note))
        return std::nullopt;
    e.id = *id;
    e.section = *group;
    e.name = *name;
    e.version = *version;
    e.license = *license;
    e.url = parsed;
    e.licenseFile = *licenseFile;
    return e;
}

std::optional<QByteArray> readFile(const QString &path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

QString joined(const QString &root, const QString &rest)
{
    if (root.isEmpty() || root.endsWith(u'/'))
        return root + rest;
    return root + u'/' + rest;
}

} // namespace

std::optional<Credits> Credits::decode(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject top = doc.object();
    auto generatedAt = requiredString(top, "generatedAt");
    const QJsonValue entries = top.value(QLatin1String("entries"));
    if (!generatedAt || !entries.isArray())
        return std::nullopt;
    Credits credits;
    credits.generatedAt = *generatedAt;
    // One bad element rejects the whole file.
    for (const QJsonValue &v : entries.toArray()) {
        auto entry = decodeEntry(v);
        if (!entry)
            return std::nullopt;
        credits.entries.append(*entry);
    }
    return credits;
}

std::optional<Credits> Credits::load(const QString &resourceRoot)
{
    for (const QString &candidate : {QStringLiteral("credits/credits.json"), QStringLiteral("credits.json")}) {
        const QString path = joined(resourceRoot, candidate);
        if (!QFile::exists(path))
            continue;
        auto bytes = readFile(path);
        if (!bytes)
            return std::nullopt;
        return decode(*bytes);
    }
    return std::nullopt;
}

QList<CreditEntry> Credits::entriesIn(CreditSection section) const
{
    QList<CreditEntry> out;
    for (const CreditEntry &e : entries) {
        if (e.section == section)
            out.append(e);
    }
    return out;
}

std::optional<QString> Credits::licenseText(const CreditEntry &entry, const QString &resourceRoot)
{
    // A licence file names a file of the resources, nothing outside them.
    if (entry.licenseFile.isEmpty() || entry.licenseFile.contains(u'/') || entry.licenseFile == QLatin1String("..")
        || entry.licenseFile == QLatin1String("."))
        return std::nullopt;
    for (const QString &folder : {QStringLiteral("credits/licenses/"), QStringLiteral("credits/"), QString()}) {
        const QString path = joined(resourceRoot, folder + entry.licenseFile);
        if (!QFile::exists(path))
            continue;
        auto bytes = readFile(path);
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(*bytes);
    }
    return std::nullopt;
}

} // namespace kestrow
