#pragma once

#include "connections/ConnectionResolveError.h"
#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "core/Result.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <optional>

namespace kestrow {

class SavedConnectionsManager;

// What the list and the sheet read of the keychain, always off the main
// thread: the Secret Service answers over D-Bus and may sit behind an unlock
// prompt, which must never freeze the window.
using SecretRead = Result<std::optional<QString>>;
using SecretReader = std::function<SecretRead(const QString &account)>;

// The standard reader: the application's keychain.
SecretReader keychainSecretReader();

// Reads each account with `reader` on the thread pool.
QCoro::Task<QHash<QString, SecretRead>> readSecrets(QStringList accounts, SecretReader reader);
QCoro::Task<SecretRead> readSecret(QString account, SecretReader reader);

// Resolves a saved connection as the store does, its secrets read off the
// main thread first. The store must outlive the call.
QCoro::Task<std::expected<SSHConnectionInfo, ConnectionResolveError>>
resolveOffThread(const SavedConnectionsManager *store, SavedConnection entry, SecretReader reader);

} // namespace kestrow
