#include "settings/keys/GosswayKeyManagerView.h"

#include "connections/KeychainStore.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/IconPicture.h"
#include "settings/keys/GosswayKeyEditorView.h"
#include "settings/keys/GosswayKeyRow.h"
#include "settings/keys/KeyViewParts.h"
#include "settings/keys/KeychainPresence.h"
#include "sync/CloudSync.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

namespace {
constexpr int kIdRole = Qt::UserRole + 1;
// Key files are a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
} // namespace

GosswayKeyManagerView::GosswayKeyManagerView(GosswayKeyManager &manager, CloudSync *cloud, QWidget *parent)
    : QWidget(parent), m_manager(&manager), m_cloud(cloud), m_presence(new KeychainPresence(this))
{
    auto *outer = new QVBoxLayout(this);

    auto *header = new QHBoxLayout();
    auto *title = sectionHeader(tr("Gossway Keys"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch();
    m_add = new QToolButton(this);
    m_add->setText(tr("Add Key"));
    m_add->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
    m_add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_add->setAccessibleName(tr("Add Key"));
    auto *addMenu = new QMenu(m_add);
    addMenu->addAction(tr("Generate New Key"), this, &GosswayKeyManagerView::generate);
    addMenu->addAction(tr("Import Key…"), this, [this] { openEditor(std::nullopt); });
    // Popped up rather than run: the window's event loop keeps going.
    connect(m_add, &QToolButton::clicked, this, [this, addMenu] {
        addMenu->popup(m_add->mapToGlobal(QPoint(0, m_add->height())));
        if (!addMenu->actions().isEmpty())
            addMenu->setActiveAction(addMenu->actions().first());
    });
    header->addWidget(m_add);
    outer->addLayout(header);

    auto *scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // as the editors' forms
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    m_pages = new QStackedWidget(content);
    // Empty state
    m_emptyPage = new QWidget(m_pages);
    {
        auto *empty = new QVBoxLayout(m_emptyPage);
        empty->addStretch();
        auto *icon = new QLabel(m_emptyPage);
        icon->setPixmap(symbol(Symbol::IdentityKey, palette().color(QPalette::WindowText)).pixmap(40, 40));
        icon->setAlignment(Qt::AlignCenter);
        empty->addWidget(icon);
        m_emptyIcon = icon;
        auto *emptyTitle = new QLabel(tr("No Gossway Keys"), m_emptyPage);
        emptyTitle->setTextFormat(Qt::PlainText);
        emptyTitle->setAlignment(Qt::AlignCenter);
        QFont big = emptyTitle->font();
        big.setBold(true);
        big.setPointSizeF(big.pointSizeF() * 1.3);
        emptyTitle->setFont(big);
        empty->addWidget(emptyTitle);
        auto *description = new QLabel(
            codeSpans(tr("A Gossway key identifies this device to gossway servers. Servers started with `--allow` "
                         "only answer keys on their list; without a key, connections use a throwaway identity.")),
            m_emptyPage);
        description->setTextFormat(Qt::RichText);
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignCenter);
        makeSecondary(description);
        empty->addWidget(description);
        auto *buttons = new QHBoxLayout();
        buttons->addStretch();
        auto *generateButton = new QPushButton(tr("Generate Key"), m_emptyPage);
        generateButton->setDefault(true);
        auto *importButton = new QPushButton(tr("Import…"), m_emptyPage);
        buttons->addWidget(generateButton);
        buttons->addWidget(importButton);
        buttons->addStretch();
        empty->addLayout(buttons);
        empty->addStretch();
        connect(generateButton, &QPushButton::clicked, this, &GosswayKeyManagerView::generate);
        connect(importButton, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    }
    m_pages->addWidget(m_emptyPage);

    // Key list
    auto *listPage = new QWidget(m_pages);
    {
        auto *listLayout = new QVBoxLayout(listPage);
        listLayout->setContentsMargins(0, 0, 0, 0);
        m_list = new QListWidget(listPage);
        m_list->setAccessibleName(tr("Gossway Keys"));
        m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        m_list->setContextMenuPolicy(Qt::CustomContextMenu);
        softenSelection(m_list);
        listLayout->addWidget(m_list, 1);
        m_footer = sectionFooter(QString(), listPage);
        listLayout->addWidget(m_footer);
    }
    m_pages->addWidget(listPage);
    layout->addWidget(m_pages, 1);

    // Import from the command-line tool's folder
    m_importSection = new QWidget(content);
    {
        auto *section = new QVBoxLayout(m_importSection);
        section->setContentsMargins(0, 8, 0, 0);
        section->addWidget(sectionHeader(tr("Import from gossway CLI"), m_importSection));
        m_importRows = new QVBoxLayout();
        m_importRows->setSpacing(2);
        section->addLayout(m_importRows);
        m_importFooter = sectionFooter(QString(), m_importSection);
        section->addWidget(m_importFooter);
    }
    layout->addWidget(m_importSection);

    openRowsOnClick(m_list, this, [this](QListWidgetItem *item) {
        if (!item || !m_manager)
            return;
        if (auto key = m_manager->key(item->data(kIdRole).toUuid()))
            openEditor(*key);
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &GosswayKeyManagerView::showRowMenu);
    m_list->installEventFilter(this);

    connect(&manager, &GosswayKeyManager::keysChanged, this, [this] {
        askKeyring();
        redraw();
        redrawImports();
    });
    connect(m_presence, &KeychainPresence::changed, this, &GosswayKeyManagerView::redraw);
    if (m_cloud)
        connect(m_cloud, &CloudSync::enabledChanged, this, &GosswayKeyManagerView::redraw);
    askKeyring();
    redraw();
    redrawImports();
}

bool GosswayKeyManagerView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list
        && handleListKey(event, [this] { deleteSelected(); }, [this] { showRowMenu(QPoint(-1, -1)); }))
        return true;
    return QWidget::eventFilter(watched, event);
}

void GosswayKeyManagerView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The symbols are drawn in the palette's colours: draw them again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        m_list->setPalette(QPalette());
        softenSelection(m_list);
        if (m_emptyIcon)
            m_emptyIcon->setPixmap(symbol(Symbol::IdentityKey, palette().color(QPalette::WindowText)).pixmap(40, 40));
        redraw();
        redrawImports();
    }
}

bool GosswayKeyManagerView::isEmptyStateShown() const { return m_pages->currentWidget() == m_emptyPage; }

QString GosswayKeyManagerView::footerText() const { return m_footer->text(); }

void GosswayKeyManagerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    askKeyring();
    redrawImports();
}

void GosswayKeyManagerView::askKeyring()
{
    if (!m_manager)
        return;
    QStringList accounts;
    for (const GosswayKey &key : m_manager->keys())
        accounts << KeychainAccount::gosswayKeyPrivate(key.id);
    m_presence->refresh(accounts);
}

void GosswayKeyManagerView::redraw()
{
    if (!m_manager)
        return;
    const QList<GosswayKey> &keys = m_manager->keys();
    const QUuid current = m_list->currentItem() ? m_list->currentItem()->data(kIdRole).toUuid() : QUuid();
    m_list->clear();
    for (const GosswayKey &key : keys) {
        const QString account = KeychainAccount::gosswayKeyPrivate(key.id);
        const auto state = m_presence->state(account);
        const QString problem = m_presence->problem(account);
        auto *item = new QListWidgetItem(m_list);
        item->setData(kIdRole, key.id);
        item->setData(Qt::AccessibleTextRole, GosswayKeyRow::spokenText(key, state, problem));
        auto *row = new GosswayKeyRow(key, state, problem);
        item->setSizeHint(row->sizeHint());
        m_list->setItemWidget(item, row);
        if (key.id == current)
            m_list->setCurrentItem(item);
    }
    if (!m_list->currentItem() && m_list->count() > 0)
        m_list->setCurrentRow(0, QItemSelectionModel::NoUpdate);

    QString footer = escaped(tr("Private keys are stored in your login keyring. Share only the public key "
                                "(nodekey:…) with server admins for their "))
                     + code(QStringLiteral("gossway serve --allow"))
                     + escaped(tr(" list. The default key is used by quick connect and new connections."));
    if (m_cloud && m_cloud->isEnabled())
        footer += QStringLiteral("<br>") + escaped(tr("Your computers in Server Mode allow these keys automatically through Sync."));
    m_footer->setText(footer);
    m_pages->setCurrentIndex(keys.isEmpty() ? 0 : 1);
}

void GosswayKeyManagerView::redrawImports()
{
    if (!m_manager)
        return;
    while (QLayoutItem *item = m_importRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto candidates = m_manager->importableCLIKeys();
    for (const auto &[name, path] : candidates) {
        auto *button = new QPushButton(m_importSection);
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setAccessibleName(name);
        button->setAccessibleDescription(path);
        button->setToolTip(path);
        auto *row = new QHBoxLayout(button);
        row->setContentsMargins(8, 4, 8, 4);
        auto *icon = new QLabel(button);
        icon->setPixmap(iconPicture(QIcon::fromTheme(QStringLiteral("document-save"),
                                                     symbol(Symbol::IdentityKey, palette().color(QPalette::Highlight))),
                                    18, this));
        row->addWidget(icon);
        auto *texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto *nameLabel = new QLabel(name, button);
        nameLabel->setTextFormat(Qt::PlainText);
        texts->addWidget(nameLabel);
        auto *pathLabel = new QLabel(button);
        pathLabel->setTextFormat(Qt::PlainText);
        QFont small = pathLabel->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        pathLabel->setFont(small);
        pathLabel->setText(QFontMetrics(small).elidedText(path, Qt::ElideMiddle, 380));
        makeSecondary(pathLabel);
        texts->addWidget(pathLabel);
        row->addLayout(texts, 1);
        button->setMinimumHeight(row->sizeHint().height());
        m_importRows->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, name, path] { importCandidate(name, path); });
    }
    m_importFooter->setText(escaped(tr("Keys the gossway command-line tool has saved in "))
                            + escaped(GosswayKeyManager::cliKeysDirectory()) + escaped(QStringLiteral(".")));
    m_importSection->setVisible(!candidates.isEmpty());
}

void GosswayKeyManagerView::showError(const QString &message)
{
    openAlert(m_alert, this, QMessageBox::Warning, tr("Gossway Key"), message);
}

void GosswayKeyManagerView::generate()
{
    if (!m_manager)
        return;
    auto key = m_manager->generateKey(QString());
    if (!key) {
        showError(key.error().description());
        return;
    }
    openEditor(*key);
}

void GosswayKeyManagerView::importCandidate(const QString &name, const QString &path)
{
    if (!m_manager)
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        showError(file.errorString());
        return;
    }
    const QByteArray bytes = file.read(kMaxKeyFileBytes);
    if (file.error() != QFileDevice::NoError) {
        showError(file.errorString());
        return;
    }
    auto key = m_manager->importKey(name, QString::fromUtf8(bytes));
    if (!key) {
        showError(key.error().description());
        return;
    }
    openEditor(*key);
}

void GosswayKeyManagerView::copyPublicKey(const GosswayKey &key)
{
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(key.publicKey);
}

QStringList GosswayKeyManagerView::rowMenuTexts(const GosswayKey &key) const
{
    QStringList texts{tr("Copy Public Key")};
    if (!key.isDefault)
        texts << tr("Use as Default");
    texts << QString() << tr("Delete");
    return texts;
}

void GosswayKeyManagerView::showRowMenu(const QPoint &at)
{
    QPoint where;
    QListWidgetItem *item = menuRow(m_list, at, where);
    if (!item || !m_manager)
        return;
    const auto key = m_manager->key(item->data(kIdRole).toUuid());
    if (!key)
        return;
    m_list->setCurrentItem(item);
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr("Copy Public Key"), this, [this, key] { copyPublicKey(*key); });
    if (!key->isDefault)
        menu->addAction(tr("Use as Default"), this, [this, id = key->id] {
            if (m_manager)
                m_manager->makeDefault(id);
        });
    menu->addSeparator();
    menu->addAction(tr("Delete"), this, [this, id = key->id] {
        if (m_manager)
            m_manager->deleteKey(id);
    });
    menu->popup(m_list->viewport()->mapToGlobal(where));
}

void GosswayKeyManagerView::deleteSelected()
{
    if (!m_manager)
        return;
    const QSet<int> positions = keyview::deletePositions(m_list);
    if (!positions.isEmpty())
        m_manager->remove(positions);
}

void GosswayKeyManagerView::openEditor(const std::optional<GosswayKey> &key)
{
    keyview::reopenEditor(m_editor, m_manager.data(), key, this);
}

} // namespace kestrow
