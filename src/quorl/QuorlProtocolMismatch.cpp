#include "quorl/QuorlProtocolMismatch.h"

#include "connections/TextTrim.h"
#include "quorl/QuorlDecode.h"
#include "quorl/QuorlVersion.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace kestrow {

namespace {
struct StatusFacts {
    std::optional<QString> clientVersion, clientBinary, serverVersion;
    std::optional<qint64> clientProtocol, serverProtocol;
};

struct StatusSide {
    std::optional<QString> version;
    std::optional<qint64> protocol;
    std::optional<QString> binary;
};

bool readSide(const QJsonValue &v, StatusSide &out, QString &error, const QString &path, bool withBinary)
{
    QuorlJson::ObjectReader reader(v, path, error);
    reader.optional("version", out.version).optional("protocol", out.protocol);
    if (withBinary)
        reader.optional("binary", out.binary);
    return reader.ok();
}

std::optional<StatusFacts> readStatus(const QString &statusText)
{
    const auto json = QuorlDecode::findJSON(statusText.trimmed());
    if (!json)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*json);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    StatusSide client, server;
    QString error;
    const QJsonValue c = o.value(QLatin1String("client")), s = o.value(QLatin1String("server"));
    if (!c.isUndefined() && !c.isNull() && !readSide(c, client, error, QStringLiteral("client"), true))
        return std::nullopt;
    if (!s.isUndefined() && !s.isNull() && !readSide(s, server, error, QStringLiteral("server"), false))
        return std::nullopt;
    return StatusFacts{client.version, client.binary, server.version, client.protocol, server.protocol};
}

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}
} // namespace

QList<QuorlProtocolMismatch::Binary> QuorlProtocolMismatch::parseBinaries(const QString &probeText)
{
    QList<Binary> list;
    const auto lines = QStringView(probeText).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QStringView raw : lines) {
        const QString line = text::trimSpacesAndTabs(raw.toString());
        static const QLatin1String marker("__QUORL_BIN__=");
        if (line.startsWith(marker)) {
            const QString path = line.mid(marker.size());
            if (path.isEmpty())
                continue;
            if (std::any_of(list.cbegin(), list.cend(), [&](const Binary &b) { return b.path == path; }))
                continue;
            list.append(Binary{path, std::nullopt});
            continue;
        }
        if (auto version = quorlVersionFromOutput(line); version && !list.isEmpty() && !list.last().version)
            list.last().version = *version;
    }
    return list;
}

std::optional<QuorlProtocolMismatch::MessageFacts> QuorlProtocolMismatch::parseMessage(const QString &message)
{
    static const QRegularExpression pattern(
        QStringLiteral("client protocol (\\d+) is (newer|older) than server protocol (\\d+)"));
    const QRegularExpressionMatch m = pattern.match(message);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok1 = false, ok3 = false;
    const qint64 client = m.captured(1).toLongLong(&ok1);
    const qint64 server = m.captured(3).toLongLong(&ok3);
    if (!ok1 || !ok3)
        return std::nullopt;
    return MessageFacts{client, server, m.captured(2) == QLatin1String("newer")};
}

QuorlProtocolMismatch QuorlProtocolMismatch::make(const QString &statusText, const QString &message,
                                                  const QList<Binary> &binaries,
                                                  const std::optional<QString> &bundledDir)
{
    QuorlProtocolMismatch m;
    if (auto status = readStatus(statusText)) {
        m.clientVersion = status->clientVersion;
        m.clientProtocol = status->clientProtocol;
        m.clientPath = status->clientBinary;
        m.serverVersion = status->serverVersion;
        m.serverProtocol = status->serverProtocol;
    }
    if (auto facts = parseMessage(message)) {
        if (!m.clientProtocol)
            m.clientProtocol = facts->clientProtocol;
        if (!m.serverProtocol)
            m.serverProtocol = facts->serverProtocol;
        m.serverIsOlder = facts->clientIsNewer;
    } else if (m.clientProtocol && m.serverProtocol) {
        m.serverIsOlder = *m.serverProtocol < *m.clientProtocol;
    } else {
        m.serverIsOlder = true;
    }
    if (!m.clientPath && !binaries.isEmpty())
        m.clientPath = binaries.first().path;
    if (!m.clientVersion && m.clientPath) {
        for (const Binary &b : binaries)
            if (b.path == *m.clientPath) {
                m.clientVersion = b.version;
                break;
            }
    }
    m.binaries = binaries;
    m.bundledDir = bundledDir;
    m.message = message;
    return m;
}

std::optional<QuorlProtocolMismatch::Binary> QuorlProtocolMismatch::installedBinary() const
{
    if (!bundledDir)
        return binaries.isEmpty() ? std::nullopt : std::optional<Binary>(binaries.first());
    for (const Binary &b : binaries)
        if (folderOf(b.path) != *bundledDir)
            return b;
    return std::nullopt;
}

} // namespace kestrow
