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
    : QDialog(parent), m_manager(&manager), m_key(std::move(key)), m_presence(new KeychainPresence(this))
{
    setWindowTitle(isEditing() ? tr("Gossway Key") : tr("Import Gossway Key"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(480, isEditing() ? 560 : 420);

    const EditorFrame frame = editorFrame(this);
    QVBoxLayout *const outer = frame.outer;
    QWidget *const form = frame.form;
    QVBoxLayout *const layout = frame.layout;

    m_name = keyview::nameField(frame, m_key ? m_key->name : QString(), tr("e.g. Work laptop"));

    if (!m_key) {
        layout->addWidget(sectionHeader(tr("Private Key"), form));
        m_paste = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-paste")), tr("Paste from Clipboard"), form);
        m_paste->setAutoDefault(false);
        layout->addWidget(m_paste, 0, Qt::AlignLeft);
        m_keyText = new QPlainTextEdit(form);
        m_keyText->setFont(monospaced(font(), 0.85));
        m_keyText->setMinimumHeight(120);
        m_keyText->setTabChangesFocus(true);
        m_keyText->setAccessibleName(tr("Private Key"));
        keepTypedLineBreaks(m_keyText);
        layout->addWidget(m_keyText);
        layout->addWidget(sectionFooter(codeSpans(tr("Paste either the `privkey:…` string or the contents of a gossway "
                                                     "`*.private.json` key file (from `gossway genkey --client`).")),
                                        form));
        connect(m_paste, &QPushButton::clicked, this, &GosswayKeyEditorView::pasteFromClipboard);
        connect(m_keyText, &QPlainTextEdit::textChanged, this, &GosswayKeyEditorView::updateState);
    } else {
        // Identity
        layout->addWidget(sectionHeader(tr("Identity"), form));
        auto *stored = new QHBoxLayout();
        m_storedIcon = new QLabel(form);
        m_storedIcon->setFixedSize(18, 18);
        stored->addWidget(m_storedIcon);
        m_storedText = new QLabel(form);
        m_storedText->setTextFormat(Qt::PlainText);
        m_storedText->setWordWrap(true);
        stored->addWidget(m_storedText, 1);
        layout->addLayout(stored);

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

        // Export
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

        connect(m_copyPublic, &QPushButton::clicked, this, &GosswayKeyEditorView::copyPublicKey);
        connect(m_default, &QCheckBox::toggled, this, [this](bool on) {
            // Switching it off does nothing: another key must be made the default.
            if (on && m_manager && m_key)
                m_manager->makeDefault(m_key->id);
        });
        connect(m_copyFile, &QPushButton::clicked, this, &GosswayKeyEditorView::copyKeyFile);
        connect(m_install, &QPushButton::clicked, this, &GosswayKeyEditorView::installForCLI);
        connect(m_delete, &QPushButton::clicked, this, &GosswayKeyEditorView::deleteKey);
        connect(m_presence, &KeychainPresence::changed, this, &GosswayKeyEditorView::showStoredState);
        m_presence->refresh({KeychainAccount::gosswayKeyPrivate(m_key->id)});
    }
    layout->addStretch();

    auto *buttons = new QDialogButtonBox(this);
    auto *cancel = buttons->addButton(isEditing() ? tr("Close") : tr("Cancel"), QDialogButtonBox::RejectRole);
    m_save = buttons->addButton(isEditing() ? tr("Save") : tr("Import"), QDialogButtonBox::AcceptRole);
    m_save->setDefault(true);
    outer->addWidget(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &GosswayKeyEditorView::save);
    connect(m_name, &QLineEdit::textChanged, this, &GosswayKeyEditorView::updateState);

    updateState();
    m_name->setFocus();
}

bool GosswayKeyEditorView::canSave() const
{
    if (isEditing())
        return !text::trimSpacesAndTabs(m_name->text()).isEmpty();
    return !text::trimBlanksAndLineBreaks(m_keyText->toPlainText()).isEmpty();
}

void GosswayKeyEditorView::updateState()
{
    m_save->setEnabled(canSave());
    if (m_paste) {
        const bool offerPaste = m_keyText->document()->isEmpty();
        if (m_paste->hasFocus() && !offerPaste)
            m_keyText->setFocus();
        m_paste->setVisible(offerPaste);
    }
}

void GosswayKeyEditorView::showStoredState()
{
    if (!m_key)
        return;
    const QString account = KeychainAccount::gosswayKeyPrivate(m_key->id);
    const auto state = m_presence->state(account);
    switch (state) {
    case KeychainPresence::State::Stored:
        m_storedIcon->setPixmap(symbol(Symbol::StoredSeal, storedColor()).pixmap(16, 16));
        m_storedText->setText(tr("Private key stored in the login keyring"));
        break;
    case KeychainPresence::State::Missing:
        m_storedIcon->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(16, 16));
        m_storedText->setText(tr("Private key missing from the login keyring — delete and re-import"));
        break;
    case KeychainPresence::State::Unavailable:
        m_storedIcon->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(16, 16));
        m_storedText->setText(m_presence->problem(account));
        break;
    case KeychainPresence::State::Unknown: break;
    }
    QPalette p = m_storedText->palette();
    p.setColor(QPalette::WindowText, state == KeychainPresence::State::Stored ? storedColor() : warningColor());
    m_storedText->setPalette(p);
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

void GosswayKeyEditorView::pasteFromClipboard()
{
    const QMimeData *data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasText())
        return;
    const QString text = data->text();
    if (!text.isEmpty())
        m_keyText->setPlainText(text);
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
