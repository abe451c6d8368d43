#pragma once

#include "connections/KeyDirectories.h"
#include "core/Result.h"
#include "link/app/GosswayKey.h"
#include "link/app/GosswayRecords.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>
#include <optional>
#include <utility>

namespace kestrow {

class UserDefaults;

// Why a Gossway key could not be stored or read.
struct GosswayKeyError {
    // `fileSystem` carries an export's file error, shown unchanged.
    enum class Kind { invalid, keychainWriteFailed, fileSystem };
    Kind kind = Kind::invalid;
    QString message; // invalid and fileSystem

    static GosswayKeyError invalid(QString message) { return {Kind::invalid, std::move(message)}; }
    static GosswayKeyError keychainWriteFailed() { return {Kind::keychainWriteFailed, {}}; }
    static GosswayKeyError fileSystem(QString message) { return {Kind::fileSystem, std::move(message)}; }
    QString description() const;
    bool operator==(const GosswayKeyError &) const = default;
};

template <class T = void>
using GosswayKeyResult = std::expected<T, GosswayKeyError>;

// The link identities of this device: records in the user defaults under
// "gosswayKeys", private key texts in the keychain ("Kestrow.gossway.priv." +
// id). A main-thread model; every call is synchronous.
class GosswayKeyManager : public QObject {
    Q_OBJECT
public:
    // The process-wide store over the standard user defaults, made and loaded
    // on first use; it also becomes the connections' Gossway key directory.
    static GosswayKeyManager &shared();
    explicit GosswayKeyManager(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);

    static constexpr const char *saveKey = "gosswayKeys";

    // This store as the connections' Gossway key directory: look-ups by id,
    // finding nothing once the store is gone.
    std::shared_ptr<const GosswayKeyDirectory> directory() const;

    const QList<GosswayKey> &keys() const { return m_keys; }

    void load();
    void save();
    std::optional<GosswayKey> key(const QUuid &id) const;
    std::optional<GosswayKey> defaultKey() const;

    GosswayKeyResult<GosswayKey> generateKey(const QString &name);
    GosswayKeyResult<GosswayKey> importKey(const QString &name, const QString &keyText);
    void rename(const QUuid &id, const QString &name);
    void makeDefault(const QUuid &id);
    void deleteKey(const QUuid &id);
    void remove(const QSet<int> &positions);

    // The key file the command-line tool has where `key` would be installed,
    // when it holds another key (or nothing readable as one): installing
    // replaces that key, which servers may know the tool by.
    struct CLIKeyFile {
        QString path;
        std::optional<QString> publicKey; // "nodekey:…", none when unreadable
    };
    std::optional<CLIKeyFile> cliKeyReplacedBy(const GosswayKey &key) const;
    // Writes the key file for the command-line tool (0600, atomically) and
    // returns its path. A file there that holds another key is first copied
    // to "<file>.replaced-<time>" (its path in `backupPath`).
    GosswayKeyResult<QString> exportForCLI(const GosswayKey &key, QString *backupPath = nullptr);
    // Key files in the tool's folder whose keys are not stored yet, by name.
    QList<std::pair<QString, QString>> importableCLIKeys() const;
    // $XDG_DATA_HOME/gossway/keys.
    static QString cliKeysDirectory();

    QString defaultName() const;

signals:
    void keysChanged();

private:
    GosswayKeyResult<GosswayKey> storePair(const QString &name, const GosswayKeyPair &pair);
    // Removes the keys' private parts from the keyring, off the window's thread.
    void forgetPrivateParts(const QStringList &accounts);
    void ensureDefault();
    void setKeys(QList<GosswayKey> keys);

    std::shared_ptr<UserDefaults> m_defaults;
    QList<GosswayKey> m_keys;
};

} // namespace kestrow
