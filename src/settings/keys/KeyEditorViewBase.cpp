#include "settings/keys/KeyEditorViewBase.h"

#include "settings/keys/KeychainPresence.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

KeyEditorViewBase::KeyEditorViewBase(const QString &title, QSize size, const QString &name, QWidget *parent)
    : QDialog(parent), m_presence(new KeychainPresence(this))
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setFixedSize(size);
    m_frame = editorFrame(this);
    m_name = keyview::nameField(m_frame, name, tr("e.g. Work laptop"));
}

QPlainTextEdit *KeyEditorViewBase::addKeyText(const QString &header, int height, const QString &footerHtml)
{
    QWidget *const form = m_frame.form;
    m_frame.layout->addWidget(sectionHeader(header, form));
    m_paste = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-paste")), tr("Paste from Clipboard"), form);
    m_paste->setAutoDefault(false);
    m_frame.layout->addWidget(m_paste, 0, Qt::AlignLeft);
    m_keyText = new QPlainTextEdit(form);
    m_keyText->setFont(monospaced(font(), 0.85));
    m_keyText->setMinimumHeight(height);
    m_keyText->setTabChangesFocus(true);
    m_keyText->setAccessibleName(header);
    keepTypedLineBreaks(m_keyText);
    m_frame.layout->addWidget(m_keyText);
    m_frame.layout->addWidget(sectionFooter(footerHtml, form));
    connect(m_paste, &QPushButton::clicked, this, &KeyEditorViewBase::pasteFromClipboard);
    connect(m_keyText, &QPlainTextEdit::textChanged, this, &KeyEditorViewBase::updateState);
    return m_keyText;
}

void KeyEditorViewBase::addStoredState(const QString &header, const QString &account, const QString &missing)
{
    m_storedAccount = account;
    m_missingText = missing;
    m_frame.layout->addWidget(sectionHeader(header, m_frame.form));
    auto *stored = new QHBoxLayout();
    m_storedIcon = new QLabel(m_frame.form);
    m_storedIcon->setFixedSize(18, 18);
    stored->addWidget(m_storedIcon);
    m_storedText = new QLabel(m_frame.form);
    m_storedText->setTextFormat(Qt::PlainText);
    m_storedText->setWordWrap(true);
    stored->addWidget(m_storedText, 1);
    m_frame.layout->addLayout(stored);
    connect(m_presence, &KeychainPresence::changed, this, &KeyEditorViewBase::showStoredState);
    m_presence->refresh({account});
}

void KeyEditorViewBase::showStoredState()
{
    if (!m_storedText)
        return;
    const auto state = m_presence->state(m_storedAccount);
    switch (state) {
    case KeychainPresence::State::Stored:
        m_storedIcon->setPixmap(symbol(Symbol::StoredSeal, storedColor()).pixmap(16, 16));
        m_storedText->setText(tr("Private key stored in the login keyring"));
        break;
    case KeychainPresence::State::Missing:
        m_storedIcon->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(16, 16));
        m_storedText->setText(m_missingText);
        break;
    case KeychainPresence::State::Unavailable:
        m_storedIcon->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(16, 16));
        m_storedText->setText(m_presence->problem(m_storedAccount));
        break;
    case KeychainPresence::State::Unknown: break;
    }
    QPalette p = m_storedText->palette();
    p.setColor(QPalette::WindowText, state == KeychainPresence::State::Stored ? storedColor() : warningColor());
    m_storedText->setPalette(p);
}

void KeyEditorViewBase::addButtons(const QString &cancel, const QString &save,
                                   QDialogButtonBox::StandardButton cancelKind)
{
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *cancelButton = cancelKind != QDialogButtonBox::NoButton
                                    ? buttons->addButton(cancelKind)
                                    : buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    cancelButton->setText(cancel);
    m_save = buttons->addButton(save, QDialogButtonBox::AcceptRole);
    m_save->setDefault(true);
    m_frame.outer->addWidget(buttons);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &KeyEditorViewBase::save);
}

void KeyEditorViewBase::updateState()
{
    m_save->setEnabled(canSave());
    if (m_paste) {
        const bool offerPaste = m_keyText->document()->isEmpty();
        if (m_paste->hasFocus() && !offerPaste)
            m_keyText->setFocus();
        m_paste->setVisible(offerPaste);
    }
}

void KeyEditorViewBase::pasteFromClipboard()
{
    if (!m_keyText)
        return;
    const QMimeData *data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasText())
        return;
    const QString text = data->text();
    if (!text.isEmpty())
        m_keyText->setPlainText(text);
}

} // namespace kestrow
