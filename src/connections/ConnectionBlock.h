#pragma once

#include "core/Result.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

namespace kestrow {

// A connection described by pasted JSON: host, port, login and optionally an
// embedded SSH key or link identity key.
struct ConnectionBlock {
    enum class Kind { Gossway, SSH };
    enum class Auth { None, Password, Key };

    struct SSHKeyMaterial {
        std::optional<QString> name;
        QString privateKey; // never empty
        std::optional<QString> passphrase;
        bool operator==(const SSHKeyMaterial &) const = default;
    };

    struct GosswayIdentity {
        std::optional<QString> name;
        QString keyText; // a link private-key text or the JSON text of a key file
        bool operator==(const GosswayIdentity &) const = default;
    };

    std::optional<QString> name;
    Kind kind = Kind::SSH;
    QString host; // never empty
    int port = 22;
    std::optional<QString> username;
    Auth auth = Auth::Password;
    std::optional<QString> password;            // only with Auth::Password
    std::optional<SSHKeyMaterial> sshKey;       // only with Auth::Key
    std::optional<GosswayIdentity> gosswayIdentity; // only with Kind::Gossway

    bool operator==(const ConnectionBlock &) const = default;
};

// What a paste yields: a connection block, or a bare link key / key file.
using PastedConnection = std::variant<ConnectionBlock, ConnectionBlock::GosswayIdentity>;

// Why a paste can't be used; `description()` is the sentence the sheet shows.
struct ConnectionBlockError {
    enum class Kind {
        WrongFormat,  // detail: the member name
        GosswayKey,   // detail: the key check's message
        SSHKey,       // detail: the key check's message
        Incomplete,
        NoHost,
        NewerVersion,
        BadType,
        BadPort,
        BadAuth,
        NoneNeedsGossway,
        TooLong, // more text than any block or key could need
        TooDeep, // JSON nested deeper than any block or key file
        HostWithBlanks, // detail: the host as pasted; more than one word is a command line, not a host
    };

    Kind kind = Kind::Incomplete;
    QString detail;

    QString description() const;
    bool operator==(const ConnectionBlockError &) const = default;
};

template <class T>
using BlockResult = std::expected<T, ConnectionBlockError>;

// The outside tests the parser uses; the sheet passes `defaults()`.
struct ConnectionBlockChecks {
    QString linkPrivateKeyPrefix;
    std::function<bool(const QString &host)> isLinkAddress;
    std::function<Result<>(const QString &keyText)> checkGosswayKey;
    std::function<Result<>(const QString &privateKey, const std::optional<QString> &passphrase)> checkSSHKey;

    // Over the installed link services and SSH key check.
    static ConnectionBlockChecks defaults();
};

using SSHKeyCheck = std::function<Result<>(const QString &privateKey, const std::optional<QString> &passphrase)>;
// Installs the check the SSH key store offers; empty restores the stand-in,
// which accepts every key.
void setDefaultSSHKeyCheck(SSHKeyCheck check);

// Limits on what is parsed at all, so a hostile paste can't exhaust memory or
// the stack.
inline constexpr qsizetype kMaxPastedTextLength = 512 * 1024;
inline constexpr int kMaxPastedJsonDepth = 32;

// Cleans invisible and non-breaking spaces and trims the text.
QString normalizePastedText(const QString &text);
BlockResult<PastedConnection> parsePastedConnection(const QString &text, const ConnectionBlockChecks &checks);
// The same on the thread pool, for the main thread: an embedded SSH key's
// passphrase derivation takes as many rounds as the key asks. The checks run
// on the pool too (the defaults may).
QCoro::Task<BlockResult<PastedConnection>> parsePastedConnectionInBackground(QString text,
                                                                             ConnectionBlockChecks checks);
BlockResult<ConnectionBlock> parseConnectionBlock(const QJsonObject &object, const ConnectionBlockChecks &checks);

} // namespace kestrow
