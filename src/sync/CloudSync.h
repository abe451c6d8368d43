#pragma once

#include "core/Result.h"
#include "link/app/GosswayKey.h"
#include "platform/CloudKeyValueStore.h"
#include "sync/CloudRecords.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class GosswayKeyManager;
class UserDefaults;

// The name and platform this device's shared key records carry.
struct CloudDevice {
    QString name;
    QString platform;
    bool operator==(const CloudDevice &) const = default;
};

// Whether the test runner started this process (KESTROW_UNDER_TEST set).
bool cloudSyncUnderTests();

// What the controller reaches outside itself; each has a standard default.
struct CloudSyncServices {
    // Whether this device holds the private part of a Gossway key: true or
    // false, or an error when the keyring could not be asked (locked, absent).
    // The default asks the keychain for "Kestrow.gossway.priv." + id without
    // loading the secret.
    std::function<Result<bool>(const QUuid &keyId)> hasPrivateKey;
    // Appends one line to the connection log (default: the shared log).
    std::function<void(const QString &line)> log;
    // Start does nothing while this holds (default: cloudSyncUnderTests()).
    std::optional<bool> underTests;
    // How long key-list changes settle before they are shared.
    std::chrono::milliseconds keyDebounce = std::chrono::seconds(1);
};

// Mirrors this device's Gossway keys, this computer's Server Mode record and
// block entries through the shared store, and publishes the store's snapshot.
// Main thread only. Each device writes and removes only its own key and
// computer entries (by `deviceId`); block entries belong to whoever blocks.
//
// Secrets: a computer record carries the screen-sharing password. It goes to
// the store only; no log line ever names a record's contents.
class CloudSync : public QObject {
    Q_OBJECT
public:
    // Over the folder store and the standard user defaults, made on first use.
    static CloudSync &shared();

    CloudSync(std::shared_ptr<CloudKeyValueStore> store, std::shared_ptr<UserDefaults> defaults,
              std::optional<CloudDevice> device = std::nullopt, CloudSyncServices services = {},
              QObject *parent = nullptr);
    ~CloudSync() override;

    static constexpr const char *deviceIdKey = "iCloudDeviceId";
    static constexpr const char *enabledKey = "iCloudSyncEnabled";

    const CloudSnapshot &snapshot() const { return m_snapshot; }
    bool isEnabled() const { return m_enabled; }
    QUuid deviceId() const { return m_deviceId; }
    const CloudDevice &device() const { return m_device; }
    CloudKeyValueStore &store() const { return *m_store; }
    bool isStarted() const { return m_started; }
    const std::optional<QList<CloudKeyRecord>> &localKeys() const { return m_localKeys; }

    // Begins observing the store and the key manager (the shared one when
    // none is given) and shares this device's keys. Once per process; never
    // under the test runner.
    void start(GosswayKeyManager *keyManager = nullptr);
    void reloadSnapshot();
    void refresh();
    void setLocalKeys(const QList<GosswayKey> &keys);
    void publishLocalKeys(const QList<CloudKeyRecord> &records);
    void publishMac(const CloudMacRecord &record);
    void block(const QString &publicKey, const QString &label, const QString &by);
    void setEnabled(bool enabled);
    void removeOwnEntries();
    // The store's entries changed under it; `reason` as the store reports it.
    void handleExternalChange(std::optional<int> reason = std::nullopt);

    // The keys whose private part this device holds, in order; none when the
    // keyring could not be asked for one of them, so that a locked keyring
    // never reads as "no keys".
    std::optional<QList<GosswayKey>> keysWithPrivatePart(const QList<GosswayKey> &keys) const;

    // The id of this computer's own record (Server Mode sets it); the list of
    // the user's other computers leaves that record out.
    std::optional<QUuid> ownServerId() const { return m_ownServerId; }
    void setOwnServerId(std::optional<QUuid> id);

    // Sync on: every other computer's record / that id's record / the blocked
    // keys; sync off: nothing.
    QList<CloudMacRecord> otherMacs() const;
    std::optional<CloudMacRecord> macRecord(const QUuid &id) const;
    QSet<QString> blockedKeys() const;
    // This device's key records in the snapshot, whether sync is on or off.
    QList<CloudKeyRecord> keysFromThisDevice() const;

    // Called with the current value after every change, in registration order.
    void addSnapshotObserver(std::function<void(const CloudSnapshot &)> observer);
    void addEnabledObserver(std::function<void(bool)> observer);

signals:
    void snapshotChanged();
    void enabledChanged();

private:
    void takeKeyList(const QList<GosswayKey> &keys);
    void log(const QString &line) const;

    CloudSnapshot m_snapshot;
    bool m_enabled = true;
    QUuid m_deviceId;
    std::shared_ptr<CloudKeyValueStore> m_store;
    std::shared_ptr<UserDefaults> m_defaults;
    CloudDevice m_device;
    CloudSyncServices m_services;
    bool m_started = false;
    std::optional<QList<CloudKeyRecord>> m_localKeys;
    std::optional<QUuid> m_ownServerId;
    QList<std::function<void(const CloudSnapshot &)>> m_snapshotObservers;
    QList<std::function<void(bool)>> m_enabledObservers;
    QPointer<GosswayKeyManager> m_keyManager;
    QTimer m_keyDebounce;
};

// The link keys Server Mode admits: valid node keys that are not blocked,
// without duplicates, in ascending order.
QStringList allowedKeys(const QList<CloudKeyRecord> &records, const QSet<QString> &blocked);

// What changed between this device's key records and the snapshot's.
struct CloudKeyChanges {
    QList<CloudKeyRecord> toWrite;
    QList<QUuid> toRemove;
};
CloudKeyChanges keyChanges(const QList<CloudKeyRecord> &local, const QList<CloudKeyRecord> &stored,
                           const QUuid &deviceId);

} // namespace kestrow
