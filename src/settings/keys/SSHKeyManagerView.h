#pragma once

#include "keys/SSHKey.h"
#include "settings/keys/SSHKeyEditorView.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace kestrow {

class KeychainPresence;

class SSHKeyManager;

// The "SSH Keys" screen: the imported SSH keys with their keyring state, an
// "Add Key" button, the key editor as a sheet, and deletion of rows (Delete
// key or the row's menu) without confirmation.
class SSHKeyManagerView : public QWidget {
    Q_OBJECT
public:
    explicit SSHKeyManagerView(SSHKeyManager &manager, QWidget *parent = nullptr);

    // Opens the editor on a key, or empty to add one; a sheet already open is closed.
    void openEditor(const std::optional<SSHKey> &key);
    // Deletes the selected rows' keys with their keyring items.
    void deleteSelected();

    // For tests: the parts as drawn.
    SSHKeyEditorView *editor() const { return m_editor; }
    QListWidget *list() const { return m_list; }
    bool isEmptyStateShown() const;
    KeychainPresence &presence() const { return *m_presence; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void redraw();
    void askKeyring();
    void showRowMenu(const QPoint &at);

    QPointer<SSHKeyManager> m_manager;
    KeychainPresence *m_presence = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_emptyPage = nullptr;
    QLabel *m_emptyIcon = nullptr;
    QListWidget *m_list = nullptr;
    QPushButton *m_add = nullptr;
    QPointer<SSHKeyEditorView> m_editor;
};

} // namespace kestrow
