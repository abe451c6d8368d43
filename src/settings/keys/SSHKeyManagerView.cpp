#include "settings/keys/SSHKeyManagerView.h"

#include "keys/SSHKeyManager.h"
#include "settings/keys/KeyViewParts.h"
#include "settings/keys/SSHKeyEditorView.h"
#include "settings/keys/SSHKeyRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

SSHKeyManagerView::SSHKeyManagerView(SSHKeyManager &manager, QWidget *parent)
    : SSHKeyListView(manager, tr("SSH Keys"), Symbol::Key, parent)
{
    m_add = new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")), tr("Add Key"), this);
    header()->addWidget(m_add);

    body()->addWidget(createPages(this), 1);
    const auto emptyButtons = addEmptyPage(tr("No SSH Keys"),
                                           tr("Add a private key to authenticate without a password. Paste a key "
                                              "copied from your password manager or `~/.ssh`."),
                                           {tr("Add Key")});
    addListPage(tr("SSH Keys"),
                escaped(tr("Private keys are stored in your login keyring. Only ed25519 and RSA keys are supported.")));

    connect(m_add, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    connect(emptyButtons.first(), &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    wireList();

    connect(&manager, &SSHKeyManager::keysChanged, this, [this] {
        askKeyring();
        redraw();
    });
    askKeyring();
    redraw();
}

void SSHKeyManagerView::showRowMenu(const QPoint &at)
{
    QPoint where;
    QListWidgetItem *item = menuRow(m_list, at, where);
    if (!item)
        return;
    if (!item->isSelected()) {
        m_list->clearSelection();
        item->setSelected(true);
    }
    m_list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr("Delete"), this, &SSHKeyManagerView::deleteSelected);
    menu->popup(m_list->viewport()->mapToGlobal(where));
}

void SSHKeyManagerView::redraw()
{
    if (!m_manager)
        return;
    const bool listHadFocus = m_list->hasFocus();
    fillList();
    if (listHadFocus && m_manager->keys().isEmpty())
        m_add->setFocus();
}

} // namespace kestrow
