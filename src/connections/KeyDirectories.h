#pragma once

#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

namespace kestrow {

// What resolution needs to know of an imported SSH key.
struct SSHKeyRef {
    QUuid id;
    QString name;
    bool operator==(const SSHKeyRef &) const = default;
};

// What resolution needs to know of a link identity key.
struct GosswayKeyRef {
    QUuid id;
    QString name;
    QString publicKey; // "nodekey:" text
    bool operator==(const GosswayKeyRef &) const = default;
};

// The process-wide SSH key store as connections see it: a look-up by id.
class SSHKeyDirectory {
public:
    virtual ~SSHKeyDirectory() = default;
    virtual std::optional<SSHKeyRef> sshKey(const QUuid &id) const = 0;
};

// The process-wide link key store as connections see it: a look-up by id.
class GosswayKeyDirectory {
public:
    virtual ~GosswayKeyDirectory() = default;
    virtual std::optional<GosswayKeyRef> gosswayKey(const QUuid &id) const = 0;
};

// The installed directories. Until the key stores install theirs, both are
// empty directories that find no key.
const SSHKeyDirectory &sshKeyDirectory();
const GosswayKeyDirectory &gosswayKeyDirectory();
// Install a directory for this process; null restores the empty one.
void setSSHKeyDirectory(std::shared_ptr<const SSHKeyDirectory> directory);
void setGosswayKeyDirectory(std::shared_ptr<const GosswayKeyDirectory> directory);

} // namespace kestrow
