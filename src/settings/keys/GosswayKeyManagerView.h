#pragma once

#include "link/app/GosswayKey.h"
#include "settings/keys/GosswayKeyEditorView.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QListWidget;

class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kestrow {

class CloudSync;

class GosswayKeyManager;
class KeychainPresence;

// The "Gossway Keys" screen: this device's link identities with their
// keyring state, generating and importing keys (pasted, or the key files the
// command-line tool left in its folder), a row menu (copy the public key,
// make it the default, delete), and the key editor as a sheet.
class GosswayKeyManagerView : public QWidget {
    Q_OBJECT
public:
    // `cloud` decides the footer's sync line; none leaves it out.
    GosswayKeyManagerView(GosswayKeyManager &manager, CloudSync *cloud, QWidget *parent = nullptr);

    void generate();
    void openEditor(const std::optional<GosswayKey> &key);
    // Imports a key file the command-line tool left (name, path).
    void importCandidate(const QString &name, const QString &path);
    void copyPublicKey(const GosswayKey &key);
    void deleteSelected();

    // For tests: the parts as drawn.
    GosswayKeyEditorView *editor() const { return m_editor; }
    QListWidget *list() const { return m_list; }
    QToolButton *addMenuButton() const { return m_add; }
    bool isEmptyStateShown() const;
    QWidget *importSection() const { return m_importSection; }
    QMessageBox *alert() const { return m_alert; }
    QString footerText() const;
    KeychainPresence &presence() const { return *m_presence; }
    // The row menu's actions for a key, in order (a separator is an empty text).
    QStringList rowMenuTexts(const GosswayKey &key) const;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void redraw();
    void redrawImports();
    void askKeyring();
    void showError(const QString &message);
    void showRowMenu(const QPoint &at);

    QPointer<GosswayKeyManager> m_manager;
    QPointer<CloudSync> m_cloud;
    KeychainPresence *m_presence = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_emptyPage = nullptr;
    QLabel *m_emptyIcon = nullptr;
    QListWidget *m_list = nullptr;
    QLabel *m_footer = nullptr;
    QToolButton *m_add = nullptr;
    QWidget *m_importSection = nullptr;
    QVBoxLayout *m_importRows = nullptr;
    QLabel *m_importFooter = nullptr;
    QPointer<GosswayKeyEditorView> m_editor;
    QPointer<QMessageBox> m_alert;
};

} // namespace kestrow
