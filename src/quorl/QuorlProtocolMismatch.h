#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace kestrow {

// The facts of a refused attach: what quorl's status probe says of client and
// server, the quorl programs on the host, and the server's own message. All
// texts come from the host and are shown as plain text.
struct QuorlProtocolMismatch {
    struct Binary {
        QString path;
        std::optional<QString> version;
        bool operator==(const Binary &) const = default;
    };

    std::optional<QString> clientVersion;
    std::optional<qint64> clientProtocol;
    std::optional<QString> clientPath;
    std::optional<QString> serverVersion;
    std::optional<qint64> serverProtocol;
    bool serverIsOlder = true;
    QList<Binary> binaries;
    std::optional<QString> bundledDir;
    QString message;

    bool operator==(const QuorlProtocolMismatch &) const = default;

    static QuorlProtocolMismatch make(const QString &statusText, const QString &message, const QList<Binary> &binaries,
                                      const std::optional<QString> &bundledDir);
    static QList<Binary> parseBinaries(const QString &probeText);

    struct MessageFacts {
        qint64 clientProtocol = 0;
        qint64 serverProtocol = 0;
        bool clientIsNewer = false;
    };
    static std::optional<MessageFacts> parseMessage(const QString &message);

    // The quorl the user installed: the first one outside the built-in folder.
    std::optional<Binary> installedBinary() const;
};

} // namespace kestrow
