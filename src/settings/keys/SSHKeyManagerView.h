#pragma once

#include "keys/SSHKey.h"
#include "keys/SSHKeyManager.h"
#include "settings/keys/KeyManagerViewBase.h"
#include "settings/keys/SSHKeyEditorView.h"
#include "settings/keys/SSHKeyRow.h"

class QPushButton;

namespace kestrow {

using SSHKeyListView = KeyListView<SSHKeyManager, SSHKey, SSHKeyRow, SSHKeyEditorView>;

// The "SSH Keys" screen: the imported SSH keys with their keyring state, an
// "Add Key" button, the key editor as a sheet, and deletion of rows (Delete
// key or the row's menu) without confirmation.
class SSHKeyManagerView : public SSHKeyListView {
    Q_OBJECT
public:
    explicit SSHKeyManagerView(SSHKeyManager &manager, QWidget *parent = nullptr);

protected:
    QString accountOf(const SSHKey &key) const override { return key.privateKeyAccount(); }
    void redraw() override;
    void showRowMenu(const QPoint &at) override;

private:
    QPushButton *m_add = nullptr;
};

} // namespace kestrow
