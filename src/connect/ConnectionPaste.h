#pragma once

#include "connect/SecretReads.h"
#include "connections/ConnectionBlock.h"
#include "connections/SavedConnection.h"
#include "core/Result.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace kestrow {

class GosswayKeyManager;
class SSHKeyManager;

// The fields of the connection sheet that a pasted block can set.
struct ConnectionFormValues {
    SavedConnection::Transport transport = SavedConnection::Transport::Direct;
    QString host;
    QString port = QStringLiteral("22");
    QString username;
    SavedConnection::AuthType authType = SavedConnection::AuthType::Password;
    QString password;
    std::optional<QUuid> selectedKeyId;
    std::optional<QUuid> gosswayKeyId;
    QString name;
    bool operator==(const ConnectionFormValues &) const = default;
};

// A key a paste brought in: the stored key, and whether it was stored already.
struct ImportedKey {
    QUuid id;
    QString name;
    bool existed = false;
    bool operator==(const ImportedKey &) const = default;
};

// The outcome of one paste, as the paste-result row shows it.
struct ConnectionPasteResult {
    bool succeeded = false;
    QString message;
    bool operator==(const ConnectionPasteResult &) const = default;
};

// The key stores as a paste uses them.
struct PasteImporters {
    std::function<QCoro::Task<Result<ImportedKey>>(std::optional<QString> name, QString keyText)> importGosswayIdentity;
    std::function<QCoro::Task<Result<ImportedKey>>(ConnectionBlock::SSHKeyMaterial material)> importSSHKey;
    std::function<std::optional<QUuid>()> defaultGosswayKeyId;

    // Over the given stores; secrets are read with `reader` off the main thread.
    static PasteImporters over(GosswayKeyManager *gosswayKeys, SSHKeyManager *sshKeys, SecretReader reader);
};

struct PasteOutcome {
    ConnectionPasteResult result;
    ConnectionFormValues values; // the form as it should be; unchanged on failure
};

// Parses the text (off the main thread) and fills the form from it, importing
// or reusing the keys it carries. A failure leaves `values` as given.
QCoro::Task<PasteOutcome> applyPastedConnection(QString text, ConnectionFormValues values, ConnectionBlockChecks checks,
                                                PasteImporters importers);

} // namespace kestrow
