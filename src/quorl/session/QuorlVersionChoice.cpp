#include "quorl/session/QuorlVersionChoice.h"

#include "platform/UserDefaults.h"

#include <QJsonObject>
#include <QStringList>

namespace kestrow::QuorlVersionChoice {

QString rawText(Pick pick)
{
    return pick == Pick::bundled ? QStringLiteral("bundled") : QStringLiteral("installed");
}

std::optional<Pick> pickFromRaw(const QString &text)
{
    if (text == QLatin1String("installed"))
        return Pick::installed;
    if (text == QLatin1String("bundled"))
        return Pick::bundled;
    return std::nullopt;
}

const QString Stored::kKey = QStringLiteral("thisMacQuorlChoice");

std::optional<Stored> Stored::load(const UserDefaults &defaults)
{
    const QJsonValue value = defaults.value(kKey);
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue path = o.value(QStringLiteral("path"));
    const QJsonValue version = o.value(QStringLiteral("version"));
    const QJsonValue pick = o.value(QStringLiteral("pick"));
    if (!path.isString() || !version.isString() || !pick.isString())
        return std::nullopt;
    const auto p = pickFromRaw(pick.toString());
    if (!p)
        return std::nullopt;
    return Stored{path.toString(), version.toString(), *p};
}

void Stored::save(UserDefaults &defaults, const Question &question, Pick pick)
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), question.installedPath);
    o.insert(QStringLiteral("version"), question.installedVersion);
    o.insert(QStringLiteral("pick"), rawText(pick));
    defaults.setValue(kKey, o);
}

void Stored::forget(UserDefaults &defaults)
{
    defaults.remove(kKey);
}

std::optional<Version> parseVersion(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QStringList pieces = text->split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString token;
    for (const QString &piece : pieces)
        if (piece.front().isNumber()) {
            token = piece;
            break;
        }
    QList<qint64> numbers;
    for (const QString &part : token.split(QLatin1Char('.'))) {
        qsizetype n = 0;
        while (n < part.size() && part.at(n).isNumber())
            ++n;
        if (n == 0)
            break;
        const QString run = part.left(n);
        bool ascii = true;
        for (QChar c : run)
            ascii = ascii && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        bool ok = false;
        const qint64 value = ascii ? run.toLongLong(&ok, 10) : 0;
        if (!ok)
            break;
        numbers.append(value);
        if (n < part.size())
            break;
    }
    if (numbers.size() < 2)
        return std::nullopt;
    return Version{numbers.at(0), numbers.at(1), numbers.size() > 2 ? numbers.at(2) : 0};
}

Decision decide(const std::optional<QString> &detectedPath, const std::optional<QString> &detectedVersion,
                const QString &bundledPath, const std::optional<QString> &bundledVersion,
                const std::optional<Stored> &stored)
{
    if (!detectedPath || !bundledVersion)
        return UseDetected{};
    if (*detectedPath == bundledPath || !detectedVersion)
        return UseDetected{};
    const auto installed = parseVersion(detectedVersion);
    const auto bundled = parseVersion(bundledVersion);
    if (!installed || !bundled)
        return Pick::installed;
    if (std::make_pair(installed->major, installed->minor) >= std::make_pair(bundled->major, bundled->minor))
        return Pick::installed;
    if (stored && stored->path == *detectedPath && stored->version == *detectedVersion)
        return stored->pick;
    return Question{*detectedPath, *detectedVersion, *bundledVersion};
}

} // namespace kestrow::QuorlVersionChoice
