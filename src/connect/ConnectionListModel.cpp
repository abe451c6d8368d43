#include "connect/ConnectionListModel.h"

#include "connections/LocalUser.h"
#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlVersionChoice.h"
#include "sync/CloudSync.h"

#include <QPointer>
#include <QTimer>

namespace kestrow {

using Action = ConnectionListModel::MenuItem::Action;

namespace {

ConnectionListModel::Row textRow(ConnectionListModel::Row::Kind kind, const QString &text)
{
    ConnectionListModel::Row row;
    row.kind = kind;
    row.text = text;
    return row;
}

ConnectionListModel::MenuItem item(Action action, const QString &title)
{
    ConnectionListModel::MenuItem entry;
    entry.action = action;
    entry.title = title;
    return entry;
}

} // namespace

OpenBadgeColor openBadgeColor(OpenLinkKind kind, const std::optional<QString> &reason)
{
    switch (kind) {
    case OpenLinkKind::Disconnected:
        return reason && !reason->isEmpty() ? OpenBadgeColor::Red : OpenBadgeColor::Gray;
    case OpenLinkKind::Connected:
        return OpenBadgeColor::Green;
    case OpenLinkKind::Connecting:
    case OpenLinkKind::Reconnecting:
        return OpenBadgeColor::Orange;
    }
    return OpenBadgeColor::Gray;
}

ConnectionListModel::ConnectionListModel(ConnectionListServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_credentials(m_services.presence)
{
    const QString login = m_services.savedConnections && m_services.savedConnections->loginName
        ? m_services.savedConnections->loginName()
        : QString();
    m_thisMacTemplate = SavedConnection::thisMacEntry(login);

    auto *store = m_services.savedConnections;
    QObject::connect(store, &SavedConnectionsManager::connectionsChanged, this, [this] {
        refreshCredentials();
        emit changed();
    });
    // A password is written or removed after its entry changes: asked again then.
    QObject::connect(store, &SavedConnectionsManager::credentialsChanged, this,
                     &ConnectionListModel::refreshCredentials);
    QObject::connect(store, &SavedConnectionsManager::isLoadedChanged, this, [this] {
        refreshCredentials();
        emit changed();
    });
    if (m_services.keyManager)
        QObject::connect(m_services.keyManager, &SSHKeyManager::keysChanged, this, [this] {
            refreshCredentials();
            emit changed();
        });
    if (m_services.gosswayKeys)
        QObject::connect(m_services.gosswayKeys, &GosswayKeyManager::keysChanged, this, &ConnectionListModel::changed);
    if (m_services.cloud) {
        QObject::connect(m_services.cloud, &CloudSync::snapshotChanged, this, &ConnectionListModel::changed);
        QObject::connect(m_services.cloud, &CloudSync::enabledChanged, this, &ConnectionListModel::changed);
    }
    if (m_services.server)
        QObject::connect(m_services.server, &ServerModeControl::changed, this, &ConnectionListModel::changed);
    QObject::connect(&m_credentials, &CredentialCache::changed, this, &ConnectionListModel::changed);
    refreshCredentials();
}

void ConnectionListModel::refresh()
{
    refreshCredentials();
    emit changed();
}

void ConnectionListModel::refreshCredentials()
{
    // Asked once the current call has finished: several changes in a row
    // make one refresh.
    if (m_credentialsPending)
        return;
    m_credentialsPending = true;
    QTimer::singleShot(0, this, [this] {
        m_credentialsPending = false;
        if (m_services.savedConnections->isLoaded())
            m_credentials.refresh(m_services.savedConnections->connections());
    });
}

SavedConnection ConnectionListModel::thisMacConnection() const
{
    return m_services.savedConnections->localConnection().value_or(m_thisMacTemplate);
}

QList<SavedConnection> ConnectionListModel::selectableConnections() const
{
    QList<SavedConnection> list{thisMacConnection()};
    list.append(m_services.savedConnections->hostConnections());
    return list;
}

QList<MyMacRow> ConnectionListModel::myMacRows() const
{
    const QList<CloudMacRecord> records = m_services.cloud ? m_services.cloud->otherMacs() : QList<CloudMacRecord>();
    return MyMacRow::rows(records, m_services.savedConnections->myMacConnections());
}

std::optional<QString> ConnectionListModel::thisDevicePublicKey(const MyMacRow &row) const
{
    // The key this device shows the computer: the saved connection's, else the
    // default one. Whether its private part is still stored is found out when
    // connecting, off the main thread.
    if (!m_services.gosswayKeys)
        return std::nullopt;
    if (row.saved && row.saved->gosswayKeyId) {
        if (const auto key = m_services.gosswayKeys->key(*row.saved->gosswayKeyId))
            return key->publicKey;
    }
    if (const auto key = m_services.gosswayKeys->defaultKey())
        return key->publicKey;
    return std::nullopt;
}

std::optional<QUuid> ConnectionListModel::windowFor(const QUuid &savedId) const
{
    return m_services.windowShowing ? m_services.windowShowing(savedId) : std::nullopt;
}

QList<ConnectionListModel::Row> ConnectionListModel::rows() const
{
    QList<Row> rows;
    auto badgeFor = [this](const QUuid &savedId) -> std::optional<OpenBadgeColor> {
        if (!m_services.showingLink)
            return std::nullopt;
        const auto link = m_services.showingLink(savedId);
        return link ? std::optional<OpenBadgeColor>(openBadgeColor(link->first, link->second)) : std::nullopt;
    };
    auto savedRow = [&](const SavedConnection &c) {
        Row row;
        row.kind = c.isLocalhost ? Row::Kind::ThisMac : Row::Kind::Saved;
        row.id = c.id;
        row.identifier = c.isLocalhost ? QStringLiteral("connections.thisMac")
                                       : QStringLiteral("connections.saved.") + uuidText(c.id);
        row.saved = c;
        row.hasCredentials = c.authType == SavedConnection::AuthType::None || m_credentials.hasCredentials(c.id);
        row.badge = badgeFor(c.id);
        return row;
    };

    rows.append(textRow(Row::Kind::Header, QStringLiteral("This Computer")));
    rows.append(savedRow(thisMacConnection()));
    Row server;
    server.kind = Row::Kind::ServerMode;
    server.identifier = QStringLiteral("connections.serverMode");
    rows.append(server);

    const auto macs = myMacRows();
    if (!macs.isEmpty()) {
        rows.append(textRow(Row::Kind::Header, QStringLiteral("My Computers")));
        const QSet<QString> blocked = m_services.cloud ? m_services.cloud->blockedKeys() : QSet<QString>();
        for (const MyMacRow &mac : macs) {
            Row row;
            row.kind = Row::Kind::MyMac;
            row.id = mac.id;
            row.identifier = QStringLiteral("mymacs.row.") + uuidText(mac.id);
            row.myMac = mac;
            row.saved = mac.saved;
            row.status = MyMacStatus::evaluate(mac.record, thisDevicePublicKey(mac), blocked);
            row.hasCredentials = mac.saved && m_credentials.hasCredentials(mac.saved->id);
            if (mac.saved)
                row.badge = badgeFor(mac.saved->id);
            rows.append(row);
        }
    }

    rows.append(textRow(Row::Kind::Header, QStringLiteral("Saved")));
    const auto hosts = m_services.savedConnections->hostConnections();
    if (hosts.isEmpty())
        rows.append(textRow(Row::Kind::EmptySaved, QStringLiteral("Click New Connection to add a server.")));
    for (const SavedConnection &c : hosts)
        rows.append(savedRow(c));
    return rows;
}

bool ConnectionListModel::quorlChoiceStored() const
{
    (void)m_quorlChoiceVersion; // read so the menu follows "Forget quorl Choice"
    return m_services.defaults && QuorlVersionChoice::Stored::load(*m_services.defaults).has_value();
}

QList<ConnectionListModel::MenuItem> ConnectionListModel::menuFor(const QUuid &rowId) const
{
    QList<MenuItem> items;
    for (const Row &row : rows()) {
        if (!row.selectable() || row.id != rowId)
            continue;
        const bool shown = row.saved && windowFor(row.saved->id).has_value();
        items.append(shown ? item(Action::ShowWindow, QStringLiteral("Show Window"))
                           : item(Action::Connect, QStringLiteral("Connect")));
        if (row.kind == Row::Kind::ThisMac) {
            MenuItem notify = item(Action::ToggleNotifications, QStringLiteral("Agent Notifications"));
            notify.checkable = true;
            notify.checked = row.saved->notifyEnabled;
            items.append(notify);
            items.append(MenuItem());
            MenuItem forget = item(Action::ForgetQuorlChoice, QStringLiteral("Forget quorl Choice"));
            forget.enabled = quorlChoiceStored();
            items.append(forget);
        } else if (row.kind == Row::Kind::Saved) {
            items.append(item(Action::Edit, QStringLiteral("Edit")));
            items.append(MenuItem());
            MenuItem del = item(Action::Delete, QStringLiteral("Delete"));
            del.destructive = true;
            items.append(del);
        } else {
            if (row.saved)
                items.append(item(Action::Edit, QStringLiteral("Edit")));
            items.append(MenuItem());
            MenuItem remove = item(Action::RemoveFromList, QStringLiteral("Remove from List"));
            remove.destructive = true;
            items.append(remove);
        }
        break;
    }
    return items;
}

bool ConnectionListModel::serverModeOn() const
{
    return m_services.server && m_services.server->isEnabled();
}

bool ConnectionListModel::serverModeToggleEnabled() const
{
    const bool sync = m_services.cloud && m_services.cloud->isEnabled();
    return sync || serverModeOn();
}

QString ConnectionListModel::serverModeCaption() const
{
    const bool sync = m_services.cloud && m_services.cloud->isEnabled();
    if (serverModeOn() || !sync)
        return m_services.server ? m_services.server->summary(sync) : QString();
    return QStringLiteral("Let your other devices connect to this computer through Sync");
}

int ConnectionListModel::serverModeLevel() const
{
    const bool sync = m_services.cloud && m_services.cloud->isEnabled();
    return m_services.server ? m_services.server->statusLevel(sync) : 0;
}

void ConnectionListModel::setSelection(std::optional<QUuid> id)
{
    if (m_selection == id)
        return;
    m_selection = id;
    emit changed();
}

void ConnectionListModel::selectAndRun(const QUuid &rowId)
{
    setSelection(rowId);
    for (const Row &row : rows()) {
        if (!row.selectable() || row.id != rowId)
            continue;
        if (row.kind == Row::Kind::MyMac)
            connectMyMac(*row.myMac);
        else
            (void)connectSaved(*row.saved);
        return;
    }
}

void ConnectionListModel::runMenu(const QUuid &rowId, MenuItem::Action action)
{
    std::optional<Row> found;
    for (const Row &row : rows()) {
        if (row.selectable() && row.id == rowId)
            found = row;
    }
    if (!found)
        return;
    auto *store = m_services.savedConnections;
    switch (action) {
    case Action::Connect:
    case Action::ShowWindow:
        if (found->kind == Row::Kind::MyMac)
            connectMyMac(*found->myMac);
        else
            (void)connectSaved(*found->saved);
        break;
    case Action::ToggleNotifications: {
        const SavedConnection entry = store->ensureThisMac();
        store->setNotifyEnabled(entry.id, !found->saved->notifyEnabled);
        break;
    }
    case Action::ForgetQuorlChoice:
        forgetQuorlChoice();
        break;
    case Action::Edit: {
        if (!found->saved)
            break;
        // A My Mac row edits the connection as the row holds it; a saved row
        // the stored entry, if it still exists.
        const auto entry = found->kind == Row::Kind::MyMac ? found->saved : store->connection(found->saved->id);
        if (entry)
            emit sheetRequested(std::nullopt, entry);
        break;
    }
    case Action::Delete:
        (void)deleteSaved(found->saved->id);
        break;
    case Action::RemoveFromList:
        m_removing = found->myMac;
        emit removalRequested();
        break;
    case Action::Separator:
        break;
    }
}

QCoro::Task<> ConnectionListModel::deleteSaved(QUuid id)
{
    // The row goes at once; the keyring is asked off the window's thread.
    QPointer<ConnectionListModel> alive(this);
    auto removing = m_services.savedConnections->remove(id);
    const Result<> removed = co_await std::move(removing);
    if (!alive || removed)
        co_return;
    m_keychainProblem = removed.error().message;
    emit changed();
}

QCoro::Task<> ConnectionListModel::connectSaved(SavedConnection c)
{
    if (const auto window = windowFor(c.id)) {
        if (m_services.focusWindow)
            m_services.focusWindow(*window);
        co_return;
    }
    auto *store = m_services.savedConnections;
    std::optional<SavedConnection> entry;
    if (c.isLocalhost)
        entry = store->ensureThisMac();
    else
        entry = store->connection(c.id);
    if (!entry) {
        emit sheetRequested(c, std::nullopt);
        co_return;
    }
    QPointer<ConnectionListModel> alive(this);
    const auto resolved = co_await resolveOffThread(store, *entry, m_services.readSecret);
    if (!alive)
        co_return;
    if (resolved) {
        m_keychainProblem.reset();
        if (m_services.openSession)
            m_services.openSession(*resolved, *entry);
        m_services.savedConnections->markUsed(entry->id);
        emit changed();
        co_return;
    }
    if (c.isLocalhost)
        co_return;
    if (resolved.error().kind == ConnectionResolveError::Kind::KeychainUnavailable) {
        // The secret may well be stored: say why it can't be used rather
        // than ask for it again.
        m_keychainProblem = resolved.error().message();
        emit changed();
        co_return;
    }
    emit sheetRequested(*entry, std::nullopt);
}

void ConnectionListModel::connectMyMac(const MyMacRow &row)
{
    if (row.saved) {
        if (const auto window = windowFor(row.saved->id)) {
            if (m_services.focusWindow)
                m_services.focusWindow(*window);
            return;
        }
    }
    if (!m_services.myMacs)
        return;
    const MyMacNext next = m_services.myMacs->next(row, *m_services.savedConnections);
    if (const auto *connect = std::get_if<MyMacNext::Connect>(&next.value)) {
        if (m_services.openSession)
            m_services.openSession(connect->info, connect->saved);
    } else if (const auto *ask = std::get_if<MyMacNext::Ask>(&next.value)) {
        emit sheetRequested(ask->saved, std::nullopt);
    } else if (const auto *failed = std::get_if<MyMacNext::Failed>(&next.value)) {
        m_failure = failed->message;
        emit failureRaised();
    }
}

bool ConnectionListModel::handleReturnKey()
{
    if (!m_selection)
        return false;
    for (const SavedConnection &c : selectableConnections()) {
        if (c.id == *m_selection) {
            (void)connectSaved(c);
            return true;
        }
    }
    for (const MyMacRow &row : myMacRows()) {
        if (row.id == *m_selection) {
            connectMyMac(row);
            return true;
        }
    }
    return false;
}

void ConnectionListModel::newConnection()
{
    emit sheetRequested(std::nullopt, std::nullopt);
}

void ConnectionListModel::forgetQuorlChoice()
{
    if (m_services.defaults)
        QuorlVersionChoice::Stored::forget(*m_services.defaults);
    ++m_quorlChoiceVersion;
    emit changed();
}

void ConnectionListModel::setServerMode(bool on)
{
    if (m_services.server && (on == false || serverModeToggleEnabled()))
        m_services.server->setEnabled(on);
}

QString ConnectionListModel::removalTitle() const
{
    QString name = QStringLiteral("Computer");
    if (m_removing) {
        if (m_removing->saved)
            name = m_removing->saved->name;
        else if (m_removing->record)
            name = m_removing->record->name;
    }
    return QStringLiteral("Remove \u201C") + name + QStringLiteral("\u201D from the list?");
}

void ConnectionListModel::confirmRemoval()
{
    if (m_removing && m_services.myMacs)
        m_services.myMacs->forget(*m_removing, *m_services.savedConnections);
    m_removing.reset();
    emit changed();
}

void ConnectionListModel::cancelRemoval()
{
    m_removing.reset();
}

void ConnectionListModel::dismissFailure()
{
    m_failure.reset();
}

} // namespace kestrow
