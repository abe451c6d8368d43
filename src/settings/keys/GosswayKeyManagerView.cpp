#include "settings/keys/GosswayKeyManagerView.h"

#include "connections/KeychainStore.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/IconPicture.h"
#include "settings/keys/GosswayKeyEditorView.h"
#include "settings/keys/GosswayKeyRow.h"
#include "settings/keys/KeyViewParts.h"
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
// Key files are a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
} // namespace

GosswayKeyManagerView::GosswayKeyManagerView(GosswayKeyManager &manager, CloudSync *cloud, QWidget *parent)
    : GosswayKeyListView(manager, tr("Gossway Keys"), Symbol::IdentityKey, parent), m_cloud(cloud)
{
    buildAddMenu();

    auto *scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // as the editors' forms
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    body()->addWidget(scroll, 1);

    layout->addWidget(createPages(content), 1);
    const auto emptyButtons =
        addEmptyPage(tr("No Gossway Keys"),
                     tr("A Gossway key identifies this device to gossway servers. Servers started with `--allow` "
                        "only answer keys on their list; without a key, connections use a throwaway identity."),
                     {tr("Generate Key"), tr("Import…")});
    connect(emptyButtons.at(0), &QPushButton::clicked, this, &GosswayKeyManagerView::generate);
    connect(emptyButtons.at(1), &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    m_footer = addListPage(tr("Gossway Keys"), QString());

    buildImportSection(content);
    layout->addWidget(m_importSection);
    wireList();

    connect(&manager, &GosswayKeyManager::keysChanged, this, [this] {
        askKeyring();
        redraw();
        redrawImports();
    });
    if (m_cloud)
        connect(m_cloud, &CloudSync::enabledChanged, this, &GosswayKeyManagerView::redraw);
    askKeyring();
    redraw();
    redrawImports();
}

// "Add Key" opens a menu: generate a key or import one.
void GosswayKeyManagerView::buildAddMenu()
{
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
    header()->addWidget(m_add);
}

// Import from the command-line tool's folder; its rows are drawn by redrawImports.
void GosswayKeyManagerView::buildImportSection(QWidget *parent)
{
    m_importSection = new QWidget(parent);
    auto *section = new QVBoxLayout(m_importSection);
    section->setContentsMargins(0, 8, 0, 0);
    section->addWidget(sectionHeader(tr("Import from gossway CLI"), m_importSection));
    m_importRows = new QVBoxLayout();
    m_importRows->setSpacing(2);
    section->addLayout(m_importRows);
    m_importFooter = sectionFooter(QString(), m_importSection);
    section->addWidget(m_importFooter);
}

void GosswayKeyManagerView::changeEvent(QEvent *event)
{
    KeyManagerViewBase::changeEvent(event);
    if (isThemeChange(event))
        redrawImports();
}

QString GosswayKeyManagerView::footerText() const { return m_footer->text(); }

void GosswayKeyManagerView::showEvent(QShowEvent *event)
{
    KeyManagerViewBase::showEvent(event);
    redrawImports();
}

QString GosswayKeyManagerView::accountOf(const GosswayKey &key) const
{
    return KeychainAccount::gosswayKeyPrivate(key.id);
}

void GosswayKeyManagerView::redraw()
{
    if (!m_manager)
        return;
    fillList();
    QString footer = escaped(tr("Private keys are stored in your login keyring. Share only the public key "
                                "(nodekey:…) with server admins for their "))
                     + code(QStringLiteral("gossway serve --allow"))
                     + escaped(tr(" list. The default key is used by quick connect and new connections."));
    if (m_cloud && m_cloud->isEnabled())
        footer += QStringLiteral("<br>") + escaped(tr("Your computers in Server Mode allow these keys automatically through Sync."));
    m_footer->setText(footer);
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
    const auto key = m_manager->key(keyId(item));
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

} // namespace kestrow
