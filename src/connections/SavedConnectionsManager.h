#pragma once

#include "connections/CloudMacRecord.h"
#include "connections/ConnectionResolveError.h"
#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "core/Result.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class UserDefaults;

// The user's saved hosts: an observable main-thread list persisted as one JSON
// array under "savedConnections". Several managers over the same user defaults
// see each other's saves at once, since the store is shared per file.
class SavedConnectionsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY isLoadedChanged)
public:
    static inline const QString saveKey = QStringLiteral("savedConnections");

    // What `add` stored, and why its password couldn't be stored, if it couldn't.
    struct Added {
        SavedConnection connection;
        std::optional<Error> passwordError;
    };

    // Schedules the first load on the event loop.
    explicit SavedConnectionsManager(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    ~SavedConnectionsManager() override;

    const QList<SavedConnection> &connections() const { return m_connections; }
    bool isLoaded() const { return m_loaded; }
    std::shared_ptr<UserDefaults> defaults() const { return m_defaults; }

    std::optional<SavedConnection> localConnection() const;
    QList<SavedConnection> hostConnections() const;
    QList<SavedConnection> myMacConnections() const;

    // Look-ups that resolution uses; replaceable (tests, and until the real
    // providers exist).
    CloudMacLookup cloudMac;
    std::function<std::optional<QString>()> bundledQuorlPath;
    // The login name of this machine's user; replaceable for tests.
    std::function<QString()> loginName;

    void load();
    void normalizeLocalEntries();
    SavedConnection ensureThisMac();
    // The list changes at once; the keyring (which answers over D-Bus and may
    // hang until its deadline) is then asked on the pool for blocking calls,
    // and the task ends with its answer (and `credentialsChanged`). A task may
    // outlive the manager.
    //
    // Adds or merges by endpoint. The record is saved even when its password
    // couldn't be stored; `passwordError` then says why.
    QCoro::Task<Added> add(SavedConnection record, std::optional<QString> password = std::nullopt);
    // Replaces the entry with the record's id (or adds it). The record is saved
    // either way; an error means its password couldn't be stored or removed.
    QCoro::Task<Result<>> update(SavedConnection record, std::optional<QString> password = std::nullopt);
    std::optional<SavedConnection> connection(const QUuid &id) const;
    void disableSignApproval(const QUuid &id);
    void clearNotifyToken(const QUuid &id);
    void setNotifyEnabled(const QUuid &id, bool enabled);
    void markUsed(const QUuid &id);
    // Deletes the entry; an error means its password is still in the keyring.
    QCoro::Task<Result<>> remove(QUuid id);

    std::expected<SSHConnectionInfo, ConnectionResolveError> resolveConnection(const SavedConnection &entry) const;
    // The same with the secrets read through `read` (account -> value, none
    // when absent), so callers can read them off the main thread first.
    using SecretReader = std::function<Result<std::optional<QString>>(const QString &account)>;
    std::expected<SSHConnectionInfo, ConnectionResolveError> resolveConnection(const SavedConnection &entry,
                                                                               const SecretReader &read) const;
    std::expected<SSHConnectionInfo, ConnectionResolveError> resolveById(const QUuid &id) const;

    void save();

    // The user-defaults key an unreadable stored list was moved to by the last
    // load, if any.
    QString setAsideKey() const { return m_setAsideKey; }

signals:
    void connectionsChanged();
    // The keyring has answered a password write or removal (stored or not).
    void credentialsChanged();
    void isLoadedChanged();

private:
    // `add` without the keyring: the merged or appended entry.
    SavedConnection addEntry(const SavedConnection &record);
    void setConnections(QList<SavedConnection> list);
    void changeEntry(const QUuid &id, const std::function<void(SavedConnection &)> &change);
    int indexOf(const QUuid &id) const;
    void storedValueChanged(const QString &key);
    // Reads the stored list element by element; bad elements and unreadable
    // values are moved aside so no later save loses them.
    QList<SavedConnection> readStored();

    std::shared_ptr<UserDefaults> m_defaults;
    QList<SavedConnection> m_connections;
    bool m_loaded = false;
    bool m_saving = false;
    QString m_setAsideKey;
};

// What an entry's login needs from the keyring: nothing (no secret, or This
// Computer's entry), one item (its account), or an item that cannot be there
// (the SSH key it names is gone).
struct CredentialNeed {
    enum class Kind { nothing, item, missing };
    Kind kind = Kind::nothing;
    QString account; // for `item`
    bool operator==(const CredentialNeed &) const = default;
};
CredentialNeed credentialNeed(const SavedConnection &entry);

} // namespace kestrow
