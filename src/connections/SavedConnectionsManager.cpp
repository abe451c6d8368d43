#include "connections/SavedConnectionsManager.h"

#include "core/CoAwait.h"
#include "platform/DefaultsList.h"

#include "connections/KeychainStore.h"
#include "connections/LocalUser.h"
#include "platform/BlockingPool.h"
#include "platform/UserDefaults.h"

#include <QCoroFuture>

#include <QDateTime>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcSaved, "kestrow.connections.saved")

namespace kestrow {

SavedConnectionsManager::SavedConnectionsManager(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
    cloudMac = [](const QUuid &id) { return cloudMacRecord(id); };
    bundledQuorlPath = [] { return kestrow::defaultBundledQuorlPath(); };
    loginName = [] { return currentLoginName(); };
    connect(m_defaults.get(), &UserDefaults::valueChanged, this, &SavedConnectionsManager::storedValueChanged);
    QMetaObject::invokeMethod(
        this, [this] {
            if (!m_loaded)
                load();
        },
        Qt::QueuedConnection);
}

SavedConnectionsManager::~SavedConnectionsManager() = default;

std::optional<SavedConnection> SavedConnectionsManager::localConnection() const
{
    for (const auto &c : m_connections)
        if (c.isLocalhost)
            return c;
    return std::nullopt;
}

QList<SavedConnection> SavedConnectionsManager::hostConnections() const
{
    QList<SavedConnection> out;
    for (const auto &c : m_connections)
        if (!c.isLocalhost && !c.cloudServerId)
            out.append(c);
    return out;
}

QList<SavedConnection> SavedConnectionsManager::myMacConnections() const
{
    QList<SavedConnection> out;
    for (const auto &c : m_connections)
        if (c.cloudServerId)
            out.append(c);
    return out;
}

QList<SavedConnection> SavedConnectionsManager::readStored()
{
    DefaultsList stored(m_defaults, saveKey);
    m_saving = true;
    QList<SavedConnection> list = stored.read<SavedConnection>(&SavedConnection::fromJson);
    m_saving = false;
    if (!stored.setAsideKey().isEmpty())
        m_setAsideKey = stored.setAsideKey();
    return list;
}

void SavedConnectionsManager::load()
{
    const bool present = m_defaults->contains(saveKey);
    QList<SavedConnection> list = readStored();
    if (present) {
        std::stable_sort(list.begin(), list.end(), [](const SavedConnection &a, const SavedConnection &b) {
            if (!b.lastUsed)
                return bool(a.lastUsed);
            return a.lastUsed && *a.lastUsed > *b.lastUsed;
        });
        setConnections(std::move(list));
    }
    normalizeLocalEntries();
    if (!m_loaded) {
        m_loaded = true;
        emit isLoadedChanged();
    }
}

void SavedConnectionsManager::storedValueChanged(const QString &key)
{
    // Another manager over the same store saved: its list is the truth now,
    // in its order.
    if (key != saveKey || m_saving || !m_loaded)
        return;
    setConnections(readStored());
}

void SavedConnectionsManager::normalizeLocalEntries()
{
    bool changed = false;
    const QString login = loginName();
    for (auto &entry : m_connections) {
        if (!entry.isLocalhost)
            continue;
        SavedConnection fixed = entry;
        fixed.host = QStringLiteral("127.0.0.1");
        fixed.port = 22;
        fixed.username = login;
        fixed.authType = SavedConnection::AuthType::None;
        fixed.keyId.reset();
        fixed.transport = SavedConnection::Transport::Direct;
        fixed.gosswayKeyId.reset();
        fixed.agentForwarding = false;
        fixed.agentAskBeforeSigning = true;
        fixed.agentSource = AgentSource::App;
        if (fixed == entry)
            continue;
        // Nothing waits on this one: a failure is only logged.
        BlockingPool::run([account = KeychainAccount::savedConnectionPassword(entry.id)] {
            if (auto deleted = keychainDelete(account); !deleted)
                qCWarning(lcSaved) << "could not delete the password of This Computer:" << deleted.error().message;
        });
        entry = fixed;
        changed = true;
    }
    if (changed) {
        emit connectionsChanged();
        save();
    }
}

SavedConnection SavedConnectionsManager::ensureThisMac()
{
    if (!m_loaded)
        load();
    if (auto local = localConnection())
        return *local;
    return addEntry(SavedConnection::thisMacEntry(loginName()));
}

QCoro::Task<SavedConnectionsManager::Added> SavedConnectionsManager::add(SavedConnection record,
                                                                         std::optional<QString> password)
{
    Added added;
    added.connection = addEntry(record);
    if (password && !password->isEmpty()) {
        const QString account = KeychainAccount::savedConnectionPassword(added.connection.id);
        QPointer<SavedConnectionsManager> self(this);
        KESTROW_CO_AWAIT(Result<> written,
                         BlockingPool::run([value = *password, account] { return keychainWrite(value, account); }));
        if (!written)
            added.passwordError = written.error();
        if (self)
            emit self->credentialsChanged();
    }
    co_return added;
}

SavedConnection SavedConnectionsManager::addEntry(const SavedConnection &record)
{
    // A change before the first load would otherwise save over the stored list.
    if (!m_loaded)
        load();
    SavedConnection result;
    auto list = m_connections;
    auto existing = std::find_if(list.begin(), list.end(),
                                 [&](const SavedConnection &c) { return c.isSameEndpoint(record); });
    if (existing != list.end()) {
        SavedConnection merged = *existing;
        merged.name = record.name;
        if (record.cloudServerId) {
            merged.host = record.host;
            merged.port = record.port;
            merged.username = record.username;
        }
        merged.authType = record.authType;
        merged.keyId = record.keyId;
        merged.gosswayKeyId = record.gosswayKeyId;
        merged.notifyEnabled = record.notifyEnabled;
        merged.agentForwarding = record.agentForwarding;
        merged.agentAskBeforeSigning = record.agentAskBeforeSigning;
        merged.agentSource = record.agentSource;
        merged.lastUsed = QDateTime::currentDateTimeUtc();
        *existing = merged;
        result = merged;
    } else {
        result = record;
        result.lastUsed = QDateTime::currentDateTimeUtc();
        list.append(result);
    }
    setConnections(std::move(list));
    save();
    return result;
}

QCoro::Task<Result<>> SavedConnectionsManager::update(SavedConnection record, std::optional<QString> password)
{
    if (!m_loaded)
        load();
    const int index = indexOf(record.id);
    if (index < 0) {
        KESTROW_CO_AWAIT(Added added, add(record, password));
        if (added.passwordError)
            co_return std::unexpected(*added.passwordError);
        co_return Result<>{};
    }
    SavedConnection entry = record;
    entry.lastUsed = m_connections.at(index).lastUsed.value_or(QDateTime::currentDateTimeUtc());
    auto list = m_connections;
    list[index] = entry;
    setConnections(std::move(list));
    save();
    const QString account = KeychainAccount::savedConnectionPassword(record.id);
    QFuture<Result<>> asking;
    if (password && !password->isEmpty())
        asking = BlockingPool::run([value = *password, account] { return keychainWrite(value, account); });
    else if (record.authType != SavedConnection::AuthType::Password)
        asking = BlockingPool::run([account] { return keychainDelete(account); });
    else
        co_return Result<>{};
    QPointer<SavedConnectionsManager> self(this);
    Result<> answer = co_await asking;
    if (self)
        emit self->credentialsChanged();
    co_return answer;
}

std::optional<SavedConnection> SavedConnectionsManager::connection(const QUuid &id) const
{
    const int index = indexOf(id);
    return index < 0 ? std::nullopt : std::optional<SavedConnection>(m_connections.at(index));
}

void SavedConnectionsManager::changeEntry(const QUuid &id, const std::function<void(SavedConnection &)> &change)
{
    if (!m_loaded)
        load();
    const int index = indexOf(id);
    if (index < 0)
        return;
    SavedConnection changed = m_connections.at(index);
    change(changed);
    if (changed == m_connections.at(index))
        return;
    auto list = m_connections;
    list[index] = changed;
    setConnections(std::move(list));
    save();
}

void SavedConnectionsManager::disableSignApproval(const QUuid &id)
{
    changeEntry(id, [](SavedConnection &c) { c.agentAskBeforeSigning = false; });
}

void SavedConnectionsManager::clearNotifyToken(const QUuid &id)
{
    changeEntry(id, [](SavedConnection &c) { c.notifyRegisteredToken.reset(); });
}

void SavedConnectionsManager::setNotifyEnabled(const QUuid &id, bool enabled)
{
    changeEntry(id, [enabled](SavedConnection &c) { c.notifyEnabled = enabled; });
}

void SavedConnectionsManager::markUsed(const QUuid &id)
{
    changeEntry(id, [](SavedConnection &c) { c.lastUsed = QDateTime::currentDateTimeUtc(); });
}

QCoro::Task<Result<>> SavedConnectionsManager::remove(QUuid id)
{
    if (!m_loaded)
        load();
    auto list = m_connections;
    list.removeIf([&](const SavedConnection &c) { return c.id == id; });
    setConnections(std::move(list));
    save();
    QPointer<SavedConnectionsManager> self(this);
    KESTROW_CO_AWAIT(Result<> deleted, BlockingPool::run([account = KeychainAccount::savedConnectionPassword(id)] {
                         return keychainDelete(account);
                     }));
    if (self)
        emit self->credentialsChanged();
    co_return deleted;
}

void SavedConnectionsManager::save()
{
    QJsonArray array;
    for (const auto &c : m_connections)
        array.append(c.toJson());
    m_saving = true;
    m_defaults->setValue(saveKey, array);
    m_saving = false;
}

void SavedConnectionsManager::setConnections(QList<SavedConnection> list)
{
    if (list == m_connections)
        return;
    m_connections = std::move(list);
    emit connectionsChanged();
}

int SavedConnectionsManager::indexOf(const QUuid &id) const
{
    for (int i = 0; i < m_connections.size(); ++i)
        if (m_connections.at(i).id == id)
            return i;
    return -1;
}

} // namespace kestrow
