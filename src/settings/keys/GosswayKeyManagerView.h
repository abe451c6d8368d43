#pragma once

#include "link/app/GosswayKey.h"
#include "link/app/GosswayKeyManager.h"
#include "settings/keys/GosswayKeyEditorView.h"
#include "settings/keys/GosswayKeyRow.h"
#include "settings/keys/KeyManagerViewBase.h"

#include <QMessageBox>
#include <QPointer>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace kestrow {

class CloudSync;

using GosswayKeyListView = KeyListView<GosswayKeyManager, GosswayKey, GosswayKeyRow, GosswayKeyEditorView>;

// The "Gossway Keys" screen: this device's link identities with their
// keyring state, generating and importing keys (pasted, or the key files the
// command-line tool left in its folder), a row menu (copy the public key,
// make it the default, delete), and the key editor as a sheet.
class GosswayKeyManagerView : public GosswayKeyListView {
    Q_OBJECT
public:
    // `cloud` decides the footer's sync line; none leaves it out.
    GosswayKeyManagerView(GosswayKeyManager &manager, CloudSync *cloud, QWidget *parent = nullptr);

    void generate();
    // Imports a key file the command-line tool left (name, path).
    void importCandidate(const QString &name, const QString &path);
    void copyPublicKey(const GosswayKey &key);

    // For tests: the parts as drawn.
    QToolButton *addMenuButton() const { return m_add; }
    QWidget *importSection() const { return m_importSection; }
    QMessageBox *alert() const { return m_alert; }
    QString footerText() const;
    // The row menu's actions for a key, in order (a separator is an empty text).
    QStringList rowMenuTexts(const GosswayKey &key) const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    QString accountOf(const GosswayKey &key) const override;
    void redraw() override;
    void showRowMenu(const QPoint &at) override;

private:
    void buildAddMenu();
    void buildImportSection(QWidget *parent);
    void redrawImports();
    void showError(const QString &message);

    QPointer<CloudSync> m_cloud;
    QLabel *m_footer = nullptr;
    QToolButton *m_add = nullptr;
    QWidget *m_importSection = nullptr;
    QVBoxLayout *m_importRows = nullptr;
    QLabel *m_importFooter = nullptr;
    QPointer<QMessageBox> m_alert;
};

} // namespace kestrow
