#pragma once

#include "keys/SSHKey.h"
#include "keys/SSHKeyManager.h"
#include "settings/keys/KeyEditorViewBase.h"

#include <QCoroTask>
#include <QPointer>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace kestrow {

// The sheet that adds an SSH private key or edits a stored one. It never
// shows a stored secret: when editing, the private-key field starts empty and
// leaving it empty keeps the stored key (and, with an empty passphrase field,
// the stored passphrase).
class SSHKeyEditorView : public KeyEditorOf<SSHKeyManager, SSHKey> {
    Q_OBJECT
public:
    SSHKeyEditorView(SSHKeyManager &manager, std::optional<SSHKey> key, QWidget *parent = nullptr);

    bool canSave() const override;

    // For tests: the parts as drawn.
    QPlainTextEdit *privateKeyField() const { return m_keyText; }
    QLineEdit *passphraseField() const { return m_passphrase; }
    QPlainTextEdit *publicKeyField() const { return m_publicKey; }
    QToolButton *publicKeyDisclosure() const { return m_disclosure; }
    bool isRsaWarningShown() const { return m_rsaWarning != nullptr; }

public slots:
    void save() override;

private:
    void buildStoredKey();
    void buildPassphrase();
    void buildPublicKey();
    QCoro::Task<> saveTask();
    void showError(const QString &message);

    bool m_saving = false;

    QLineEdit *m_passphrase = nullptr;
    QPlainTextEdit *m_publicKey = nullptr;
    QToolButton *m_disclosure = nullptr;
    QLabel *m_rsaWarning = nullptr;
};

} // namespace kestrow
