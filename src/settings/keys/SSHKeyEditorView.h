#pragma once

#include "keys/SSHKey.h"

#include <QCoroTask>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <optional>

class QLabel;
class QLineEdit;

class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kestrow {

class KeychainPresence;
class SSHKeyManager;

// The sheet that adds an SSH private key or edits a stored one. It never
// shows a stored secret: when editing, the private-key field starts empty and
// leaving it empty keeps the stored key (and, with an empty passphrase field,
// the stored passphrase).
class SSHKeyEditorView : public QDialog {
    Q_OBJECT
public:
    SSHKeyEditorView(SSHKeyManager &manager, std::optional<SSHKey> key, QWidget *parent = nullptr);

    bool isEditing() const { return m_key.has_value(); }
    bool canSave() const;

    // For tests: the parts as drawn.
    QLineEdit *nameField() const { return m_name; }
    QPlainTextEdit *privateKeyField() const { return m_privateKey; }
    QLineEdit *passphraseField() const { return m_passphrase; }
    QPlainTextEdit *publicKeyField() const { return m_publicKey; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *pasteButton() const { return m_paste; }
    QToolButton *publicKeyDisclosure() const { return m_disclosure; }
    QMessageBox *alert() const { return m_alert; }
    QLabel *storedLabel() const { return m_storedText; }
    bool isRsaWarningShown() const { return m_rsaWarning != nullptr; }

public slots:
    // Replaces the private-key field with the clipboard's plain text, if any.
    void pasteFromClipboard();
    void save();

private:
    QCoro::Task<> saveTask();
    void updateState();
    void showError(const QString &message);
    void showStoredState();

    QPointer<SSHKeyManager> m_manager;
    std::optional<SSHKey> m_key;
    KeychainPresence *m_presence = nullptr;
    bool m_saving = false;

    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_privateKey = nullptr;
    QLineEdit *m_passphrase = nullptr;
    QPlainTextEdit *m_publicKey = nullptr;
    QToolButton *m_disclosure = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_paste = nullptr;
    QLabel *m_storedIcon = nullptr;
    QLabel *m_storedText = nullptr;
    QLabel *m_rsaWarning = nullptr;
    QPointer<QMessageBox> m_alert;
};

} // namespace kestrow
