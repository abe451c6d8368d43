#pragma once

#include "link/app/GosswayKey.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;

class QPlainTextEdit;
class QPushButton;

namespace kestrow {

class GosswayKeyManager;
class KeychainPresence;

// The sheet that imports one Gossway key (no key given) or works with a
// stored one: rename, read and copy its public key, make it the default,
// copy its key file, install it for the command-line tool, delete it. It
// keeps the key record as it was when it opened.
class GosswayKeyEditorView : public QDialog {
    Q_OBJECT
public:
    GosswayKeyEditorView(GosswayKeyManager &manager, std::optional<GosswayKey> key, QWidget *parent = nullptr);

    bool isEditing() const { return m_key.has_value(); }
    bool canSave() const;

    // The clipboard format that tells clipboard managers to keep a copy out
    // of their history.
    static constexpr const char *secretHintFormat = "x-kde-passwordManagerHint";

    // For tests: the parts as drawn.
    QLineEdit *nameField() const { return m_name; }
    QPlainTextEdit *keyTextField() const { return m_keyText; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *pasteButton() const { return m_paste; }
    QPushButton *copyPublicKeyButton() const { return m_copyPublic; }
    QCheckBox *defaultToggle() const { return m_default; }
    QPushButton *copyKeyFileButton() const { return m_copyFile; }
    QPushButton *installButton() const { return m_install; }
    QPushButton *deleteButton() const { return m_delete; }
    QLabel *storedLabel() const { return m_storedText; }
    QMessageBox *alert() const { return m_alert; }

public slots:
    void save();
    void pasteFromClipboard();
    void copyPublicKey();
    void copyKeyFile();
    void installForCLI();
    void deleteKey();

private:
    void install();
    void updateState();
    void showStoredState();
    void showAlert(const QString &title, const QString &message, bool rich = false);

    QPointer<GosswayKeyManager> m_manager;
    std::optional<GosswayKey> m_key;
    KeychainPresence *m_presence = nullptr;

    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_keyText = nullptr;
    QPushButton *m_paste = nullptr;
    QLabel *m_storedIcon = nullptr;
    QLabel *m_storedText = nullptr;
    QPushButton *m_copyPublic = nullptr;
    QCheckBox *m_default = nullptr;
    QPushButton *m_copyFile = nullptr;
    QPushButton *m_install = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_save = nullptr;
    QPointer<QMessageBox> m_alert;
};

} // namespace kestrow
