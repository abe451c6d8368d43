#pragma once

#include "core/Result.h"
#include "keys/SSHKey.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <memory>
#include <optional>

namespace kestrow {

class UserDefaults;

// The SSH keys the user imported: records in the user defaults under
// "sshKeys", private texts and passphrases in the keychain. A main-thread
// model; every call is synchronous except storeKey, whose key check runs the
// passphrase's key derivation on the thread pool.
class SSHKeyManager : public QObject {
    Q_OBJECT
public:
    // The process-wide store over the standard user defaults, made and
    // loaded on first use.
    static SSHKeyManager &shared();

    // A store over the given user defaults (tests); loads at once.
    explicit SSHKeyManager(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);

    static constexpr const char *saveKey = "sshKeys";

    const QList<SSHKey> &keys() const { return m_keys; }

    void load();
    void save();
    std::optional<SSHKey> key(const QUuid &id) const;

    // Adds a key, or replaces `existing` (same id, creation time and place).
    // Nothing is stored when the key does not read or a secret can't be
    // written to the keychain. Awaited on the main thread; the key is read
    // off it, so a slow passphrase never freezes the window.
    QCoro::Task<Result<SSHKey>> storeKey(QString name, QString privateKey, std::optional<QString> passphrase,
                                         QString publicKey, std::optional<SSHKey> existing = std::nullopt);

    // Removes the keys at these positions of keys(), with their secrets.
    void remove(const QSet<int> &positions);

    // Changes whenever a key is added, edited or removed, or the list is
    // loaded: a copy of a key's secrets read at an older revision may be stale.
    quint64 revision() const { return m_revision; }

signals:
    void keysChanged();

private:
    std::shared_ptr<UserDefaults> m_defaults;
    QList<SSHKey> m_keys;
    quint64 m_revision = 0;
};

} // namespace kestrow
