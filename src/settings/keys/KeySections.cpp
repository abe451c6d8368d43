#include "settings/keys/KeySections.h"

#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "settings/keys/GosswayKeyManagerView.h"
#include "settings/keys/SSHKeyManagerView.h"
#include "sync/CloudSync.h"

namespace kestrow {

QWidget *makeSshKeysSection(QWidget *parent) { return new SSHKeyManagerView(SSHKeyManager::shared(), parent); }

QWidget *makeGosswayKeysSection(QWidget *parent)
{
    return new GosswayKeyManagerView(GosswayKeyManager::shared(), &CloudSync::shared(), parent);
}

} // namespace kestrow
