#include "settings/keys/SSHKeyEditorView.h"

#include "connections/KeychainStore.h"
#include "platform/BlockingPool.h"
#include "connections/TextTrim.h"
#include "core/SecretBytes.h"
#include "keys/SSHKeyManager.h"
#include "settings/keys/KeyViewParts.h"
#include "settings/keys/KeychainPresence.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroFuture>

namespace kestrow {

using namespace keyview;

namespace {

QLabel *plain(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

struct StoredSecrets {
    Result<std::optional<QString>> privateKey;
    Result<std::optional<QString>> passphrase;
};

} // namespace

SSHKeyEditorView::SSHKeyEditorView(SSHKeyManager &manager, std::optional<SSHKey> key, QWidget *parent)
    : KeyEditorOf(manager, std::move(key), key ? tr("Edit Key") : tr("Add SSH Key"), QSize(460, 560), parent)
{
    QVBoxLayout *const layout = m_frame.layout;
    if (m_key)
        buildStoredKey();

    addKeyText(m_key ? tr("Replace Private Key") : tr("Private Key"), 120,
               escaped(m_key ? tr("For security, the stored key is never shown. Leave this empty to keep it; paste a "
                                  "new key only to replace it.")
                             : tr("Paste the full OpenSSH private key, including the BEGIN/END lines.")));
    m_keyText->setMaximumHeight(140);
    layout->addSpacing(8);
    buildPassphrase();
    buildPublicKey();
    addButtons(tr("Cancel"), tr("Save"), QDialogButtonBox::Cancel);

    updateState();
    m_name->setFocus();
}

// The stored key's keyring state and facts: type (with a warning for RSA),
// passphrase and fingerprint.
void SSHKeyEditorView::buildStoredKey()
{
    QWidget *const form = m_frame.form;
    QVBoxLayout *const layout = m_frame.layout;
    addStoredState(tr("Stored Key"), m_key->privateKeyAccount(), tr("Private key missing — paste below to fix"));

    auto *facts = new QFormLayout();
    facts->addRow(plain(tr("Type"), form), plain(m_key->keyType.toUpper(), form));
    if (m_key->keyType == QLatin1String("rsa")) {
        m_rsaWarning = plain(tr("RSA keys use ssh-rsa (SHA-1) signatures, which modern servers (OpenSSH 8.8+) "
                                "reject by default. If the server refuses authentication, use an ed25519 key "
                                "instead."),
                             form);
        m_rsaWarning->setWordWrap(true);
        QFont small = m_rsaWarning->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        m_rsaWarning->setFont(small);
        QPalette p = m_rsaWarning->palette();
        p.setColor(QPalette::WindowText, warningColor());
        m_rsaWarning->setPalette(p);
        auto *warningIcon = new QLabel(form);
        warningIcon->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(14, 14));
        auto *warningRow = new QHBoxLayout();
        warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
        warningRow->addWidget(m_rsaWarning, 1);
        facts->addRow(warningRow);
    }
    facts->addRow(plain(tr("Passphrase"), form), plain(m_key->hasPassphrase ? tr("Yes") : tr("None"), form));
    if (m_key->fingerprint) {
        auto *fingerprint = plain(QString(), form);
        fingerprint->setFont(monospaced(font(), 0.85));
        makeSecondary(fingerprint);
        fingerprint->setText(QFontMetrics(fingerprint->font()).elidedText(*m_key->fingerprint, Qt::ElideMiddle, 300));
        fingerprint->setToolTip(*m_key->fingerprint);
        fingerprint->setAccessibleName(*m_key->fingerprint);
        facts->addRow(plain(tr("Fingerprint"), form), fingerprint);
    }
    layout->addLayout(facts);
    layout->addSpacing(8);
}

void SSHKeyEditorView::buildPassphrase()
{
    QVBoxLayout *const layout = m_frame.layout;
    m_passphrase = new QLineEdit(m_frame.form);
    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setPlaceholderText(tr("Passphrase (optional)"));
    m_passphrase->setAccessibleName(tr("Passphrase (optional)"));
    layout->addWidget(m_passphrase);
    layout->addWidget(sectionFooter(escaped(m_key && m_key->hasPassphrase
                                                ? tr("This key has a passphrase. Re-enter it if you replace the key.")
                                                : tr("Leave blank if the key has no passphrase.")),
                                    m_frame.form));
    layout->addSpacing(8);
}

// The public key, behind a disclosure that starts open when the key has one.
void SSHKeyEditorView::buildPublicKey()
{
    QWidget *const form = m_frame.form;
    QVBoxLayout *const layout = m_frame.layout;
    m_disclosure = new QToolButton(form);
    m_disclosure->setText(tr("Public Key (optional)"));
    m_disclosure->setCheckable(true);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setAutoRaise(true);
    layout->addWidget(m_disclosure, 0, Qt::AlignLeft);
    m_publicKey = new QPlainTextEdit(m_key && m_key->publicKey ? *m_key->publicKey : QString(), form);
    m_publicKey->setFont(monospaced(font(), 0.85));
    m_publicKey->setMinimumHeight(60);
    m_publicKey->setMaximumHeight(90);
    m_publicKey->setTabChangesFocus(true);
    m_publicKey->setAccessibleName(tr("Public Key (optional)"));
    keepTypedLineBreaks(m_publicKey);
    layout->addWidget(m_publicKey);
    layout->addWidget(sectionFooter(escaped(tr("Used to display the key's SHA256 fingerprint.")), form));
    layout->addStretch();
    const auto showAdvanced = [this](bool open) {
        m_disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_publicKey->setVisible(open);
    };
    connect(m_disclosure, &QToolButton::toggled, this, showAdvanced);
    const bool startOpen = m_key && m_key->publicKey.has_value();
    m_disclosure->setChecked(startOpen);
    showAdvanced(startOpen);
}

bool SSHKeyEditorView::canSave() const
{
    if (m_saving)
        return false;
    if (isEditing())
        return true;
    return !text::trimBlanksAndLineBreaks(m_keyText->toPlainText()).isEmpty();
}

void SSHKeyEditorView::showError(const QString &message)
{
    openAlert(m_alert, this, QMessageBox::Warning, tr("Invalid Key"), message);
}

void SSHKeyEditorView::save()
{
    if (!canSave())
        return;
    saveTask();
}

QCoro::Task<> SSHKeyEditorView::saveTask()
{
    QPointer<SSHKeyEditorView> self(this);
    m_saving = true;
    updateState();
    const auto done = [&] {
        if (self) {
            m_saving = false;
            updateState();
        }
    };

    QString privateKey = m_keyText->toPlainText();
    QString passphrase = m_passphrase->text();
    const QString name = m_name->text();
    const QString publicKey = m_publicKey->toPlainText();

    if (m_key && text::trimBlanksAndLineBreaks(privateKey).isEmpty()) {
        // Keeping the stored key: read it (and its passphrase, unless a new one
        // was typed) off the main thread, since the keyring answers over D-Bus.
        const QString privAccount = m_key->privateKeyAccount();
        const QString passAccount = m_key->passphraseAccount();
        // Named futures and tasks: temporaries inside a co_await expression
        // are not safe with this compiler.
        QFuture<StoredSecrets> reading = BlockingPool::run([privAccount, passAccount] {
            auto priv = keychainRead(privAccount);
            auto pass = priv && priv->has_value() ? keychainRead(passAccount) : Result<std::optional<QString>>{};
            return StoredSecrets{std::move(priv), std::move(pass)};
        });
        const StoredSecrets stored = co_await reading;
        if (!self)
            co_return;
        if (!stored.privateKey) {
            // A keyring that cannot answer is not a missing key: say why.
            showError(stored.privateKey.error().message);
            done();
            co_return;
        }
        if (stored.privateKey->has_value()) {
            privateKey = **stored.privateKey;
            if (passphrase.isEmpty()) {
                if (!stored.passphrase) {
                    wipe(privateKey);
                    showError(stored.passphrase.error().message);
                    done();
                    co_return;
                }
                passphrase = stored.passphrase->value_or(QString());
            }
        }
    }

    if (!m_manager) {
        done();
        co_return;
    }
    std::optional<QString> secret;
    if (!passphrase.isEmpty())
        secret = passphrase;
    QCoro::Task<Result<SSHKey>> storing = m_manager->storeKey(name, privateKey, secret, publicKey, m_key);
    const Result<SSHKey> saved = co_await std::move(storing);
    if (secret)
        wipe(*secret);
    wipe(privateKey);
    wipe(passphrase);
    if (!self)
        co_return;
    done();
    if (!saved) {
        showError(saved.error().message);
        co_return;
    }
    accept();
}

} // namespace kestrow
