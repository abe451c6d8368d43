#include "settings/keys/GosswayKeyEditorView.h"

#include "connections/KeychainStore.h"
#include "connections/TextTrim.h"
#include "link/app/GosswayKeyManager.h"
#include "settings/keys/KeyViewParts.h"
#include "settings/keys/KeychainPresence.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

namespace {

// A read-only field drawn on the window's background, like a caption.
void makeFieldQuiet(QLineEdit *field)
{
    QPalette p = field->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    QColor text = p.color(QPalette::WindowText);
    text.setAlphaF(0.75f);
    p.setColor(QPalette::Text, text);
    field->setPalette(p);
}

} // namespace

GosswayKeyEditorView::GosswayKeyEditorView(GosswayKeyManager &manager, std::optional<GosswayKey> key,
                                           QWidget *parent)
    : KeyEditorOf(manager, std::move(key), key ? tr("Gossway Key") : tr("Import Gossway Key"),
                  QSize(480, key ? 560 : 420), parent)
{
    if (!m_key) {
        addKeyText(tr("Private Key"), 120,
                   codeSpans(tr("Paste either the `privkey:…` string or the contents of a gossway "
                                "`*.private.json` key file (from `gossway genkey --client`).")));
    } else {
        buildIdentity();
        buildExport();
    }
    m_frame.layout->addStretch();

    addButtons(isEditing() ? tr("Close") : tr("Cancel"), isEditing() ? tr("Save") : tr("Import"));
    connect(m_name, &QLineEdit::textChanged, this, &GosswayKeyEditorView::updateState);

    updateState();
    m_name->setFocus();
}

// The stored key: its keyring state, public key, default toggle and the
// command that allows it on a server.
void GosswayKeyEditorView::buildIdentity()
{
    QWidget *const form = m_frame.form;
    QVBoxLayout *const layout = m_frame.layout;
    addStoredState(tr("Identity"), KeychainAccount::gosswayKeyPrivate(m_key->id),
                   tr("Private key missing from the login keyring — delete and re-import"));

    auto *caption = new QLabel(tr("Public key"), form);
    caption->setTextFormat(Qt::PlainText);
    QFont small = caption->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption->setFont(small);
    makeSecondary(caption);
    layout->addWidget(caption);
    auto *publicKey = new QLineEdit(m_key->publicKey, form);
    publicKey->setReadOnly(true);
    publicKey->setFont(monospaced(font(), 0.85));
    publicKey->setAccessibleName(tr("Public key"));
    publicKey->setCursorPosition(0);
    layout->addWidget(publicKey);

    m_copyPublic = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-copy")), tr("Copy Public Key"), form);
    m_copyPublic->setAutoDefault(false);
    layout->addWidget(m_copyPublic, 0, Qt::AlignLeft);

    m_default = new QCheckBox(tr("Default identity"), form);
    m_default->setChecked(m_key->isDefault);
    m_default->setEnabled(!m_key->isDefault);
    layout->addWidget(m_default);
    // The command is one long word: a read-only field shows it whole
    // (scrolling) and lets it be selected and copied.
    layout->addWidget(sectionFooter(escaped(tr("On the server, allow this device with:")), form));
    auto *command = new QLineEdit(QStringLiteral("gossway serve --allow=") + m_key->publicKey + QStringLiteral(" 22"),
                                  form);
    command->setReadOnly(true);
    command->setFont(monospaced(font(), 0.85));
    command->setAccessibleName(tr("On the server, allow this device with:"));
    command->setCursorPosition(0);
    command->setFrame(false);
    makeFieldQuiet(command);
    layout->addWidget(command);
    layout->addSpacing(8);

    connect(m_copyPublic, &QPushButton::clicked, this, &GosswayKeyEditorView::copyPublicKey);
    connect(m_default, &QCheckBox::toggled, this, [this](bool on) {
        // Switching it off does nothing: another key must be made the default.
        if (on && m_manager && m_key)
            m_manager->makeDefault(m_key->id);
    });
}

// Copying the key file, installing it for the command-line tool, deleting the key.
void GosswayKeyEditorView::buildExport()
{
    QWidget *const form = m_frame.form;
    QVBoxLayout *const layout = m_frame.layout;
    layout->addWidget(sectionHeader(tr("Export"), form));
    m_copyFile = new QPushButton(QIcon::fromTheme(QStringLiteral("document-properties")),
                                 tr("Copy Key File (secret)"), form);
    m_copyFile->setAutoDefault(false);
    layout->addWidget(m_copyFile, 0, Qt::AlignLeft);
    m_install = new QPushButton(QIcon::fromTheme(QStringLiteral("utilities-terminal")),
                                tr("Install for gossway CLI"), form);
    m_install->setAutoDefault(false);
    layout->addWidget(m_install, 0, Qt::AlignLeft);
    layout->addWidget(
        sectionFooter(escaped(tr("The CLI reads keys from ")) + escaped(GosswayKeyManager::cliKeysDirectory())
                          + escaped(tr(". The default key is written as client-default.private.json, which "))
                          + code(QStringLiteral("gossway ssh"))
                          + escaped(tr(" loads automatically.")),
                      form));
    layout->addSpacing(8);

    m_delete = new QPushButton(QIcon::fromTheme(QStringLiteral("user-trash")), tr("Delete Key"), form);
    m_delete->setAutoDefault(false);
    QPalette danger = m_delete->palette();
    danger.setColor(QPalette::ButtonText, QColor(0xd7, 0x3a, 0x31));
    m_delete->setPalette(danger);
    layout->addWidget(m_delete, 0, Qt::AlignLeft);

    connect(m_copyFile, &QPushButton::clicked, this, &GosswayKeyEditorView::copyKeyFile);
    connect(m_install, &QPushButton::clicked, this, &GosswayKeyEditorView::installForCLI);
    connect(m_delete, &QPushButton::clicked, this, &GosswayKeyEditorView::deleteKey);
}

bool GosswayKeyEditorView::canSave() const
{
    if (isEditing())
        return !text::trimSpacesAndTabs(m_name->text()).isEmpty();
    return !text::trimBlanksAndLineBreaks(m_keyText->toPlainText()).isEmpty();
}

void GosswayKeyEditorView::showAlert(const QString &title, const QString &message, bool rich)
{
    openAlert(m_alert, this, title == tr("Invalid Key") ? QMessageBox::Warning : QMessageBox::Information, title,
              message, rich ? Qt::RichText : Qt::PlainText);
}

void GosswayKeyEditorView::save()
{
    if (!canSave() || !m_manager)
        return;
    if (!m_key) {
        auto imported = m_manager->importKey(m_name->text(), m_keyText->toPlainText());
        if (!imported) {
            showAlert(tr("Invalid Key"), imported.error().description());
            return;
        }
        accept();
        return;
    }
    m_manager->rename(m_key->id, m_name->text());
    accept();
}

void GosswayKeyEditorView::copyPublicKey()
{
    if (!m_key)
        return;
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_key->publicKey);
    m_copyPublic->setText(tr("Copied"));
    m_copyPublic->setIcon(symbol(Symbol::Check, palette().color(QPalette::ButtonText)));
    // Each click's own timer ends the "Copied" state 1.5 s after that click.
    QTimer::singleShot(1500, Qt::PreciseTimer, this, [this] {
        m_copyPublic->setText(tr("Copy Public Key"));
        m_copyPublic->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy")));
    });
}

void GosswayKeyEditorView::copyKeyFile()
{
    if (!m_key)
        return;
    const auto text = m_key->keyFileJSON();
    if (!text) {
        showAlert(tr("Invalid Key"), tr("The private key is missing from the login keyring."));
        return;
    }
    // The file holds the private key: ask clipboard managers to keep it out of
    // their history.
    auto *data = new QMimeData;
    data->setText(*text);
    data->setData(QLatin1String(secretHintFormat), QByteArrayLiteral("secret"));
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setMimeData(data);
    showAlert(tr("Gossway Key"),
              tr("The key file (gossway *.private.json format) was copied to the clipboard. Keep it secret."));
}

void GosswayKeyEditorView::installForCLI()
{
    if (!m_key || !m_manager)
        return;
    const auto replaced = m_manager->cliKeyReplacedBy(*m_key);
    if (!replaced) {
        install();
        return;
    }
    // The tool's own key may be the one servers know it by: never replaced
    // without asking, and never without a copy.
    const QString fileName = QFileInfo(replaced->path).fileName();
    const QString text =
        replaced->publicKey
            ? tr("The gossway command-line tool already has another key in %1 (%2). Installing this key "
                 "replaces it, and servers that allow only that key will refuse the tool until they allow this one.")
                  .arg(fileName, replaced->publicKey->left(24) + QStringLiteral("…"))
            : tr("The gossway command-line tool's folder already has a file %1 that is not this key. Installing "
                 "this key replaces it.")
                  .arg(fileName);
    if (m_alert)
        m_alert->close();
    m_alert = new QMessageBox(QMessageBox::Warning, tr("Replace the Command-Line Tool's Key?"), text,
                              QMessageBox::NoButton, this);
    m_alert->setObjectName(QStringLiteral("gossway.key.install.replace"));
    m_alert->setTextFormat(Qt::PlainText);
    m_alert->setInformativeText(tr("A copy of the file is kept beside it."));
    QPushButton *replace = m_alert->addButton(tr("Replace"), QMessageBox::DestructiveRole);
    replace->setObjectName(QStringLiteral("gossway.key.install.replace.confirm"));
    QPushButton *cancel = m_alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    m_alert->setDefaultButton(cancel);
    m_alert->setEscapeButton(cancel);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->setWindowModality(Qt::WindowModal);
    connect(m_alert, &QMessageBox::buttonClicked, this, [this, replace](QAbstractButton *clicked) {
        if (clicked == replace)
            QTimer::singleShot(0, this, &GosswayKeyEditorView::install);
    });
    m_alert->open();
}

void GosswayKeyEditorView::install()
{
    if (!m_key || !m_manager)
        return;
    QString backup;
    auto written = m_manager->exportForCLI(*m_key, &backup);
    if (!written) {
        showAlert(tr("Invalid Key"), written.error().description());
        return;
    }
    QString message = escaped(tr("Installed for the command-line tool as ")) + escaped(QFileInfo(*written).fileName())
                      + QStringLiteral(".<br><br>");
    if (m_key->isDefault)
        message += code(QStringLiteral("gossway ssh user@server")) + escaped(tr(" now uses this identity automatically."));
    else
        message += escaped(tr("Use it with ")) + code(QStringLiteral("gossway --key=") + m_key->nodeName()
                                                      + QStringLiteral(" ssh user@server"))
                   + escaped(QStringLiteral("."));
    if (!backup.isEmpty())
        message += QStringLiteral("<br><br>")
                   + escaped(tr("The key it replaced was kept as %1.").arg(QFileInfo(backup).fileName()));
    showAlert(tr("Gossway Key"), message, true);
}

void GosswayKeyEditorView::deleteKey()
{
    if (!m_key || !m_manager)
        return;
    m_manager->deleteKey(m_key->id);
    accept();
}

} // namespace kestrow
