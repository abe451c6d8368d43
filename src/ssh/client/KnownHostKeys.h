#pragma once

#include "ssh/client/SshError.h"

#include <QJsonObject>
#include <QString>
#include <memory>
#include <mutex>

namespace kestrow::ssh {

// Host keys pinned per (host, port): the first key seen is stored, a later
// different key is refused. Kept as a JSON file (0600) under the data folder.
// Thread-safe: the SSH workers check keys on their own threads.
class KnownHostKeys {
public:
    explicit KnownHostKeys(QString filePath);

    // The process-wide store in $XDG_DATA_HOME/Kestrow/known_host_keys.json.
    static std::shared_ptr<KnownHostKeys> shared();

    struct Key {
        QString type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
        QString base64;  // the public key blob
    };

    // The pinned key for host and port, if any.
    std::optional<Key> pinned(const QString &host, int port) const;
    // Pins the key when none is stored; refuses a different one with the
    // changed-key sentence.
    SshResult<void> checkAndPin(const QString &host, int port, const Key &key);
    void forget(const QString &host, int port);

    static QString changedKeyMessage(const QString &host, int port);

private:
    QJsonObject load() const;
    bool save(const QJsonObject &all) const;
    static QString entryName(const QString &host, int port);

    QString m_path;
    mutable std::mutex m_mutex;
};

} // namespace kestrow::ssh
