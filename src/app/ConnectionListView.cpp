#include "app/ConnectionListView.h"

#include "app/SavedConnectionLabel.h"
#include "app/SessionManager.h"
#include "connections/SavedConnectionsManager.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace kestrow {

ConnectionListView::ConnectionListView(SessionManager *manager, SavedConnectionsManager *store, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_store(store)
{
    setObjectName(QStringLiteral("connections.list"));
    auto *layout = new QVBoxLayout(this);
    auto *note = new QLabel(tr("Connection list"), this);
    note->setObjectName(QStringLiteral("connections.list.placeholder"));
    QFont f = note->font();
    f.setBold(true);
    note->setFont(f);
    layout->addWidget(note);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("connections.list.rows"));
    layout->addWidget(m_list, 1);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("connections.list.status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    connect(m_list, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        openConnection(item->data(Qt::UserRole).toUuid());
    });
    connect(m_store, &SavedConnectionsManager::connectionsChanged, this, &ConnectionListView::reload);
    connect(m_store, &SavedConnectionsManager::isLoadedChanged, this, &ConnectionListView::reload);
    reload();
}

void ConnectionListView::reload()
{
    m_list->clear();
    if (!m_store->isLoaded())
        return;
    for (const SavedConnection &c : m_store->connections()) {
        auto *item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, c.id);
        auto *label = new SavedConnectionLabel(c, hasStoredCredentials(c), m_list);
        label->setObjectName(QStringLiteral("connections.row.") + c.id.toString(QUuid::WithoutBraces));
        // The row's widget draws it; a screen reader reads the item.
        item->setData(Qt::AccessibleTextRole, label->content().name);
        item->setData(Qt::AccessibleDescriptionRole, label->content().spokenCaption());
        item->setSizeHint(label->sizeHint());
        m_list->setItemWidget(item, label);
    }
}

void ConnectionListView::openConnection(const QUuid &id)
{
    const auto connection = m_store->connection(id);
    auto resolved = m_store->resolveById(id);
    if (!connection || !resolved) {
        m_status->setText(resolved ? tr("Its saved connection was deleted.") : resolved.error().message());
        return;
    }
    m_status->clear();
    m_manager->open(*resolved, connection);
}

} // namespace kestrow
