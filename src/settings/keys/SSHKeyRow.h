#pragma once

#include "keys/SSHKey.h"
#include "settings/keys/KeychainPresence.h"

#include <QWidget>

class QLabel;

namespace kestrow {

// One SSH key in the key manager's list: key symbol, name, a detail line
// (type, passphrase, fingerprint) and the keyring marker.
class SSHKeyRow : public QWidget {
    Q_OBJECT
public:
    SSHKeyRow(const SSHKey &key, KeychainPresence::State stored, const QString &problem, QWidget *parent = nullptr);

    // What a screen reader says for the row: name, type, passphrase,
    // fingerprint and the storage state.
    static QString spokenText(const SSHKey &key, KeychainPresence::State stored, const QString &problem);

private:
    QLabel *m_marker = nullptr;
};

} // namespace kestrow
