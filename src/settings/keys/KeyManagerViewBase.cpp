#include "settings/keys/KeyManagerViewBase.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

KeyManagerViewBase::KeyManagerViewBase(const QString &title, Symbol emptySymbol, QWidget *parent)
    : QWidget(parent), m_presence(new KeychainPresence(this)), m_emptySymbol(emptySymbol)
{
    m_body = new QVBoxLayout(this);
    m_header = new QHBoxLayout();
    auto *titleLabel = sectionHeader(title, this);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleLabel->setFont(titleFont);
    m_header->addWidget(titleLabel);
    m_header->addStretch();
    m_body->addLayout(m_header);
}

QStackedWidget *KeyManagerViewBase::createPages(QWidget *parent)
{
    m_pages = new QStackedWidget(parent);
    return m_pages;
}

QList<QPushButton *> KeyManagerViewBase::addEmptyPage(const QString &title, const QString &description,
                                                      const QStringList &buttons)
{
    m_emptyPage = new QWidget(m_pages);
    auto *layout = new QVBoxLayout(m_emptyPage);
    layout->addStretch();
    m_emptyIcon = new QLabel(m_emptyPage);
    m_emptyIcon->setPixmap(symbol(m_emptySymbol, palette().color(QPalette::WindowText)).pixmap(40, 40));
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_emptyIcon);
    auto *titleLabel = new QLabel(title, m_emptyPage);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont big = titleLabel->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    titleLabel->setFont(big);
    layout->addWidget(titleLabel);
    auto *descriptionLabel = new QLabel(codeSpans(description), m_emptyPage);
    descriptionLabel->setTextFormat(Qt::RichText);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setAlignment(Qt::AlignCenter);
    makeSecondary(descriptionLabel);
    layout->addWidget(descriptionLabel);
    auto *row = new QHBoxLayout();
    row->addStretch();
    QList<QPushButton *> made;
    for (const QString &text : buttons) {
        auto *button = new QPushButton(text, m_emptyPage);
        button->setDefault(made.isEmpty());
        row->addWidget(button);
        made << button;
    }
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    m_pages->addWidget(m_emptyPage);
    return made;
}

QLabel *KeyManagerViewBase::addListPage(const QString &name, const QString &footerHtml)
{
    auto *listPage = new QWidget(m_pages);
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_list = new QListWidget(listPage);
    m_list->setAccessibleName(name);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    softenSelection(m_list);
    m_list->setUniformItemSizes(false);
    listLayout->addWidget(m_list, 1);
    auto *footer = sectionFooter(footerHtml, listPage);
    listLayout->addWidget(footer);
    m_pages->addWidget(listPage);
    return footer;
}

void KeyManagerViewBase::wireList()
{
    openRowsOnClick(m_list, this, [this](QListWidgetItem *item) {
        if (item)
            openKey(keyId(item));
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &KeyManagerViewBase::showRowMenu);
    m_list->installEventFilter(this);
    connect(m_presence, &KeychainPresence::changed, this, &KeyManagerViewBase::redraw);
}

QUuid KeyManagerViewBase::keyId(const QListWidgetItem *item) const { return item->data(kIdRole).toUuid(); }

bool KeyManagerViewBase::isEmptyStateShown() const { return m_pages->currentWidget() == m_emptyPage; }

void KeyManagerViewBase::askKeyring() { m_presence->refresh(privateKeyAccounts()); }

void KeyManagerViewBase::deleteSelected()
{
    const QSet<int> positions = deletePositions(m_list);
    if (!positions.isEmpty())
        removeKeys(positions);
}

void KeyManagerViewBase::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    askKeyring(); // the keyring may have changed outside the application
}

bool KeyManagerViewBase::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list
        && handleListKey(event, [this] { deleteSelected(); }, [this] { showRowMenu(QPoint(-1, -1)); }))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool KeyManagerViewBase::isThemeChange(const QEvent *event)
{
    return event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange;
}

void KeyManagerViewBase::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The symbols are drawn in the palette's colours: draw them again.
    if (isThemeChange(event) && m_list) {
        m_list->setPalette(QPalette());
        softenSelection(m_list);
        if (m_emptyIcon)
            m_emptyIcon->setPixmap(symbol(m_emptySymbol, palette().color(QPalette::WindowText)).pixmap(40, 40));
        redraw();
    }
}

} // namespace kestrow
