#pragma once

#include "link/app/GosswayKey.h"
#include "settings/keys/KeychainPresence.h"

#include <QWidget>

namespace kestrow {

// One Gossway key in the key manager's list: symbol, name with the
// "DEFAULT" badge, the short public key and the keyring marker.
class GosswayKeyRow : public QWidget {
    Q_OBJECT
public:
    GosswayKeyRow(const GosswayKey &key, KeychainPresence::State stored, const QString &problem,
                  QWidget *parent = nullptr);

    // "nodekey:" + the first 6 and last 5 characters of the key body, joined
    // by "…"; a body under 17 characters is shown whole.
    static QString shortPublicKey(const QString &publicKey);
    static QString spokenText(const GosswayKey &key, KeychainPresence::State stored, const QString &problem);
};

} // namespace kestrow
