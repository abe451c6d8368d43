#pragma once

#include "core/Result.h"

#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// The one store of every secret of the application: generic-password items of
// the service "Kestrow" in the platform keychain, named by account text alone.
// A locked or absent keyring is an error of its own, never a missing item.

// The stored text, none when the account has no item, or the keychain's error.
Result<std::optional<QString>> keychainRead(const QString &account);
// Whether the account has an item, without loading its secret; a locked or
// absent keyring is an error, never "no item".
Result<bool> keychainContains(const QString &account);
// Stores the value, replacing any earlier item of the account in one step.
Result<> keychainWrite(const QString &value, const QString &account);
// Removes the account's item; an account without one is not an error.
Result<> keychainDelete(const QString &account);

// Account texts: "Kestrow", an area, a kind, then the owning record's id in its
// canonical upper-case form.
namespace KeychainAccount {
QString idText(const QUuid &id);
QString savedConnectionPassword(const QUuid &connectionId); // "Kestrow.ssh."
QString sshKeyPrivate(const QUuid &keyId);                  // "Kestrow.sshkey.priv."
QString sshKeyPassphrase(const QUuid &keyId);               // "Kestrow.sshkey.pass."
QString gosswayKeyPrivate(const QUuid &keyId);              // "Kestrow.gossway.priv."
QString gosswayServer();                                    // "Kestrow.gossway.server"
QString rustDeskServerPassword();                           // "Kestrow.rustdesk.serverpw"
QString rustDeskPassword(const QString &host);              // "Kestrow.rustdesk." + host
QString notifySubscribe(const QUuid &connectionId);         // "Kestrow.notify.subscribe."
} // namespace KeychainAccount

} // namespace kestrow
