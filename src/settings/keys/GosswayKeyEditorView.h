#pragma once

#include "link/app/GosswayKey.h"
#include "link/app/GosswayKeyManager.h"
#include "settings/keys/KeyEditorViewBase.h"

#include <QPointer>
#include <optional>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace kestrow {

// The sheet that imports one Gossway key (no key given) or works with a
// stored one: rename, read and copy its public key, make it the default,
// copy its key file, install it for the command-line tool, delete it. It
// keeps the key record as it was when it opened.
class GosswayKeyEditorView : public KeyEditorOf<GosswayKeyManager, GosswayKey> {
    Q_OBJECT
public:
    GosswayKeyEditorView(GosswayKeyManager &manager, std::optional<GosswayKey> key, QWidget *parent = nullptr);

    bool canSave() const override;

    // The clipboard format that tells clipboard managers to keep a copy out
    // of their history.
    static constexpr const char *secretHintFormat = "x-kde-passwordManagerHint";

    // For tests: the parts as drawn.
    QPlainTextEdit *keyTextField() const { return m_keyText; }
    QPushButton *copyPublicKeyButton() const { return m_copyPublic; }
    QCheckBox *defaultToggle() const { return m_default; }
    QPushButton *copyKeyFileButton() const { return m_copyFile; }
    QPushButton *installButton() const { return m_install; }
    QPushButton *deleteButton() const { return m_delete; }

public slots:
    void save() override;
    void copyPublicKey();
    void copyKeyFile();
    void installForCLI();
    void deleteKey();

private:
    void buildIdentity();
    void buildExport();
    void install();
    void showAlert(const QString &title, const QString &message, bool rich = false);

    QPushButton *m_copyPublic = nullptr;
    QCheckBox *m_default = nullptr;
    QPushButton *m_copyFile = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_delete = nullptr;
};

} // namespace kestrow
