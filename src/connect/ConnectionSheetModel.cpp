#include "connect/ConnectionSheetModel.h"

#include "core/CoAwait.h"
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "connections/TextTrim.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "sync/CloudSync.h"

#include <QDateTime>
#include <QPointer>

namespace kestrow {

using Field = ConnectFormCheck::Field;
using Severity = ConnectFormCheck::Severity;
using Transport = SavedConnection::Transport;

namespace {

// Counts an operation in flight for as long as it lives. The model may be
// gone when an awaited operation ends: its count is then left alone.
struct BusyScope {
    BusyScope(QObject *owner, int &count)
        : m_owner(owner)
        , m_count(count)
    {
        ++m_count;
    }
    ~BusyScope()
    {
        if (m_owner)
            --m_count;
    }
    QPointer<QObject> m_owner;
    int &m_count;
};

} // namespace

ConnectionSheetModel::ConnectionSheetModel(ConnectionSheetServices services, std::optional<SavedConnection> editing,
                                           std::optional<SavedConnection> prefill, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_editing(std::move(editing))
    , m_prefill(m_editing ? std::nullopt : std::move(prefill))
{
    if (m_services.keyManager)
        QObject::connect(m_services.keyManager, &SSHKeyManager::keysChanged, this, &ConnectionSheetModel::changed);
    if (m_services.gosswayKeys)
        QObject::connect(m_services.gosswayKeys, &GosswayKeyManager::keysChanged, this, &ConnectionSheetModel::changed);
    if (m_services.cloud)
        QObject::connect(m_services.cloud, &CloudSync::snapshotChanged, this, &ConnectionSheetModel::changed);
    if (m_services.savedConnections)
        QObject::connect(m_services.savedConnections, &SavedConnectionsManager::connectionsChanged, this,
                         &ConnectionSheetModel::changed);
    m_myMacRefresh.setInterval(m_services.myMacRefreshInterval);
    QObject::connect(&m_myMacRefresh, &QTimer::timeout, this, &ConnectionSheetModel::refreshMyMac);
    QObject::connect(this, &ConnectionSheetModel::changed, this, &ConnectionSheetModel::updateMyMacRefresh);
}

void ConnectionSheetModel::updateMyMacRefresh()
{
    const bool waiting = m_state.isPresented && m_services.cloud && isMyMac()
        && myMacStatus().kind == MyMacStatus::Kind::waiting;
    if (waiting == m_myMacRefresh.isActive())
        return;
    if (!waiting) {
        m_myMacRefresh.stop();
        return;
    }
    m_myMacRefresh.start();
    // The first pass at once; a snapshot it brings in may end the waiting.
    QTimer::singleShot(0, this, [this] {
        if (m_myMacRefresh.isActive())
            refreshMyMac();
    });
}

void ConnectionSheetModel::refreshMyMac()
{
    CloudSync *cloud = m_services.cloud;
    if (!cloud)
        return;
    cloud->store().synchronize();
    cloud->reloadSnapshot();
    if (const auto &keys = cloud->localKeys())
        cloud->publishLocalKeys(*keys);
}

void ConnectionSheetModel::touch()
{
    emit changed();
}

// ---- Derived values

bool ConnectionSheetModel::isMyMac() const
{
    return inHand() && inHand()->cloudServerId.has_value();
}

std::optional<CloudMacRecord> ConnectionSheetModel::myMacRecord() const
{
    if (!inHand() || !inHand()->cloudServerId || !m_services.cloud)
        return std::nullopt;
    return m_services.cloud->macRecord(*inHand()->cloudServerId);
}

QString ConnectionSheetModel::myMacName() const
{
    if (const auto record = myMacRecord(); record && !record->name.isEmpty())
        return record->name;
    if (inHand() && !inHand()->name.isEmpty())
        return inHand()->name;
    return QStringLiteral("Computer");
}

std::optional<QString> ConnectionSheetModel::gosswayKeyPublicKey() const
{
    if (!m_state.gosswayKeyId || !m_services.gosswayKeys)
        return std::nullopt;
    const auto key = m_services.gosswayKeys->key(*m_state.gosswayKeyId);
    return key ? std::optional<QString>(key->publicKey) : std::nullopt;
}

MyMacStatus ConnectionSheetModel::myMacStatus() const
{
    return MyMacStatus::evaluate(myMacRecord(), gosswayKeyPublicKey(),
                                 m_services.cloud ? m_services.cloud->blockedKeys() : QSet<QString>());
}

QList<ConnectionSheetModel::AuthType> ConnectionSheetModel::availableAuthTypes() const
{
    if (m_state.transport == Transport::Gossway && !isMyMac())
        return {AuthType::Password, AuthType::PrivateKey, AuthType::None};
    return {AuthType::Password, AuthType::PrivateKey};
}

QString ConnectionSheetModel::sheetTitle() const
{
    if (isMyMac())
        return (m_editing ? QStringLiteral("Edit ") : QStringLiteral("Connect to ")) + myMacName();
    if (m_editing)
        return QStringLiteral("Edit Connection");
    if (m_state.transport == Transport::Gossway)
        return QStringLiteral("New Gossway Connection");
    return QStringLiteral("New SSH Connection");
}

QString ConnectionSheetModel::confirmTitle() const
{
    if (m_editing)
        return QStringLiteral("Save");
    if (m_state.connectAnyway) {
        const auto issues = formIssues();
        const bool anyError =
            std::any_of(issues.begin(), issues.end(), [](const auto &i) { return i.severity == Severity::Error; });
        if (!anyError)
            return QStringLiteral("Connect Anyway");
    }
    return QStringLiteral("Connect");
}

int ConnectionSheetModel::sheetHeight() const
{
    return m_state.transport == Transport::Gossway && !isMyMac() ? 620 : 500;
}

ConnectFormCheck::Input ConnectionSheetModel::formCheckInput() const
{
    ConnectFormCheck::Input input;
    input.isGossway = m_state.transport == Transport::Gossway && !isMyMac();
    input.host = m_state.host;
    input.hostBlockError = m_state.hostBlockError;
    if (input.isGossway) {
        const QString trimmed = text::trimBlanksAndLineBreaks(m_state.host);
        if (!trimmed.isEmpty() && m_services.classifyDestination) {
            const auto kind = m_services.classifyDestination(trimmed);
            if (kind.kind == GosswayDestinationKind::Kind::invalid)
                input.gosswayHostProblem = kind.message;
        }
    }
    input.port = m_state.port;
    input.username = m_state.username;
    input.authType = m_state.authType;
    input.password = m_state.password;
    input.storedKeyCount = m_services.keyManager ? int(m_services.keyManager->keys().size()) : 0;
    input.selectedKeyId = m_state.selectedKeyId;
    input.gosswayKeyId = m_state.gosswayKeyId;
    return input;
}

QList<ConnectFormCheck::Issue> ConnectionSheetModel::formIssues() const
{
    return ConnectFormCheck::check(formCheckInput(), editingFlag());
}

QList<ConnectFormCheck::Issue> ConnectionSheetModel::visibleIssues() const
{
    if (m_state.attempted)
        return formIssues();
    if (m_state.hostBlockError) {
        QList<ConnectFormCheck::Issue> host;
        for (const auto &issue : formIssues()) {
            if (issue.field == Field::Host)
                host.append(issue);
        }
        return host;
    }
    return {};
}

std::optional<ConnectFormCheck::Issue> ConnectionSheetModel::firstIssue(Field field) const
{
    for (const auto &issue : visibleIssues()) {
        if (issue.field == field)
            return issue;
    }
    return std::nullopt;
}

std::optional<QString> ConnectionSheetModel::bannerText() const
{
    if (!m_state.attempted)
        return std::nullopt;
    return ConnectFormCheck::summary(formIssues(), editingFlag());
}

bool ConnectionSheetModel::bannerIsWarning() const
{
    const auto issues = visibleIssues();
    return std::all_of(issues.begin(), issues.end(), [](const auto &i) { return i.severity == Severity::Warning; });
}

std::optional<GosswayDestinationKind> ConnectionSheetModel::gosswayHostHint() const
{
    if (m_state.transport != Transport::Gossway || m_state.host.isEmpty() || !m_services.classifyDestination)
        return std::nullopt;
    return m_services.classifyDestination(m_state.host);
}

bool ConnectionSheetModel::isSandboxed() const
{
    if (m_services.sandboxed)
        return m_services.sandboxed();
    return qEnvironmentVariableIsSet("FLATPAK_ID");
}

bool ConnectionSheetModel::showsAgentSourcePicker() const
{
    return m_state.agentForwarding && !isSandboxed();
}

QString ConnectionSheetModel::agentForwardingHelp() const
{
    const QString phrase = m_state.agentSource == AgentSource::System && !isSandboxed()
        ? QStringLiteral("the keys in your computer's ssh-agent")
        : QStringLiteral("all keys stored in Kestrow");
    return QStringLiteral("Lets programs on the server (git, ssh) sign with ") + phrase
        + QStringLiteral(", without copying them there. ")
        + QStringLiteral("Anyone with root on the server can use them while you're connected. ")
        + QStringLiteral("In quorl panes, the shell must use SSH_AUTH_SOCK=~/.ssh/agent-sock:\n")
        + QStringLiteral("[[ \"$QUORL_ENV\" == 1 ]] && export SSH_AUTH_SOCK=\"$HOME/.ssh/agent-sock\"");
}

// ---- Setters and the form's change handlers

void ConnectionSheetModel::setName(const QString &name)
{
    m_state.name = name;
    touch();
}

void ConnectionSheetModel::setTransport(Transport transport)
{
    if (m_state.transport == transport)
        return;
    m_state.transport = transport;
    m_state.connectAnyway = false;
    if (transport == Transport::Gossway) {
        if (!m_state.gosswayKeyId && m_services.gosswayKeys) {
            if (const auto key = m_services.gosswayKeys->defaultKey())
                m_state.gosswayKeyId = key->id;
        }
    } else if (m_state.authType == AuthType::None) {
        m_state.authType = AuthType::Password;
    }
    touch();
}

void ConnectionSheetModel::setHost(const QString &host)
{
    if (m_state.host == host)
        return;
    m_state.host = host;
    m_state.connectAnyway = false;
    if (!m_editing && !isMyMac() && normalizePastedText(host).startsWith(u'{')) {
        touch();
        (void)applyPastedText(host, true);
        return;
    }
    m_state.hostBlockError.reset();
    if (m_state.pastedHost && *m_state.pastedHost != host) {
        m_state.pastedName.clear();
        m_state.pastedHost.reset();
    }
    touch();
}

void ConnectionSheetModel::setPort(const QString &port)
{
    m_state.port = port;
    touch();
}

void ConnectionSheetModel::setUsername(const QString &username)
{
    m_state.username = username;
    touch();
}

void ConnectionSheetModel::setAuthType(AuthType type)
{
    if (!availableAuthTypes().contains(type))
        return;
    m_state.authType = type;
    touch();
}

void ConnectionSheetModel::setPassword(const QString &password)
{
    if (m_state.password == password)
        return;
    m_state.password = password;
    m_passwordEdited = true;
    touch();
}

void ConnectionSheetModel::setSelectedKeyId(std::optional<QUuid> id)
{
    m_state.selectedKeyId = id;
    touch();
}

void ConnectionSheetModel::setGosswayKeyId(std::optional<QUuid> id)
{
    m_state.gosswayKeyId = id;
    m_state.connectAnyway = false;
    touch();
}

void ConnectionSheetModel::setSelectedSaved(std::optional<SavedConnection> saved)
{
    m_state.selectedSaved = saved;
    touch();
    if (!saved)
        return;
    m_state.pastedName.clear();
    m_state.pastedHost.reset();
    (void)loadConnection(*saved);
}

void ConnectionSheetModel::setNotifyEnabled(bool on)
{
    m_state.notifyEnabled = on;
    touch();
}

void ConnectionSheetModel::setAgentForwarding(bool on)
{
    m_state.agentForwarding = on;
    touch();
}

void ConnectionSheetModel::setAgentAskBeforeSigning(bool on)
{
    m_state.agentAskBeforeSigning = on;
    touch();
}

void ConnectionSheetModel::setAgentSource(AgentSource source)
{
    m_state.agentSource = source;
    touch();
}

void ConnectionSheetModel::setFocus(std::optional<Field> field)
{
    m_state.focus = field;
}

void ConnectionSheetModel::dismissConnectError()
{
    m_state.connectError.reset();
    touch();
}

void ConnectionSheetModel::cancel()
{
    close();
}

void ConnectionSheetModel::close()
{
    if (!m_state.isPresented)
        return;
    m_state.isPresented = false;
    touch();
    emit closed();
}

// ---- Loading

ConnectionFormValues ConnectionSheetModel::formValues() const
{
    ConnectionFormValues v;
    v.transport = m_state.transport;
    v.host = m_state.host;
    v.port = m_state.port;
    v.username = m_state.username;
    v.authType = m_state.authType;
    v.password = m_state.password;
    v.selectedKeyId = m_state.selectedKeyId;
    v.gosswayKeyId = m_state.gosswayKeyId;
    v.name = m_state.pastedName;
    return v;
}

void ConnectionSheetModel::applyFormValues(const ConnectionFormValues &v)
{
    m_state.transport = v.transport;
    m_state.host = v.host;
    m_state.port = v.port;
    m_state.username = v.username;
    m_state.authType = v.authType;
    if (m_state.password != v.password)
        m_passwordEdited = true;
    m_state.password = v.password;
    m_state.selectedKeyId = v.selectedKeyId;
    m_state.gosswayKeyId = v.gosswayKeyId;
    m_state.pastedName = v.name;
}

QCoro::Task<> ConnectionSheetModel::appear()
{
    if (m_editing) {
        m_state.name = m_editing->name;
        co_await loadConnection(*m_editing);
    } else if (m_prefill) {
        const SavedConnection draft = *m_prefill;
        QPointer<ConnectionSheetModel> alive(this);
        co_await loadConnection(draft);
        if (!alive)
            co_return;
        if (draft.transport == Transport::Gossway && !m_state.gosswayKeyId && m_services.gosswayKeys) {
            if (const auto key = m_services.gosswayKeys->defaultKey())
                m_state.gosswayKeyId = key->id;
            touch();
        }
    }
}

QCoro::Task<> ConnectionSheetModel::loadConnection(SavedConnection connection)
{
    BusyScope busy(this, m_busy);
    const quint64 generation = ++m_loadGeneration;
    m_state.transport = connection.transport;
    m_state.host = connection.host;
    m_state.port = QString::number(connection.port);
    m_state.username = connection.username;
    m_state.authType = connection.authType;
    m_state.selectedKeyId = connection.keyId;
    m_state.gosswayKeyId = connection.gosswayKeyId;
    m_state.notifyEnabled = connection.notifyEnabled;
    m_state.agentForwarding = connection.agentForwarding;
    m_state.agentAskBeforeSigning = connection.agentAskBeforeSigning;
    m_state.agentSource = connection.agentSource;
    // The field stays empty until the keyring answers.
    m_state.password.clear();
    m_state.keychainProblem.reset();
    touch();

    QPointer<ConnectionSheetModel> alive(this);
    const SecretRead read =
        co_await readSecret(KeychainAccount::savedConnectionPassword(connection.id), m_services.readSecret);
    if (!alive || generation != m_loadGeneration)
        co_return;
    if (read) {
        m_state.password = read->value_or(QString());
    } else {
        m_state.keychainProblem = read.error().message;
    }
    m_passwordEdited = false;
    touch();
}

// ---- Paste

PasteImporters ConnectionSheetModel::importers()
{
    return PasteImporters::over(m_services.gosswayKeys, m_services.keyManager, m_services.readSecret);
}

QCoro::Task<> ConnectionSheetModel::applyPastedText(QString text, bool fromHostField)
{
    BusyScope busy(this, m_busy);
    QPointer<ConnectionSheetModel> alive(this);
    const ConnectionBlockChecks checks = m_services.blockChecks.value_or(ConnectionBlockChecks::defaults());
    const PasteOutcome outcome = co_await applyPastedConnection(text, formValues(), checks, importers());
    if (!alive)
        co_return;
    if (outcome.result.succeeded) {
        m_state.hostBlockError.reset();
        m_state.pasteResult = outcome.result;
        m_state.selectedSaved.reset();
        m_state.connectAnyway = false;
        applyFormValues(outcome.values);
        m_state.pastedHost = outcome.values.host;
    } else if (fromHostField) {
        m_state.hostBlockError = outcome.result.message;
    } else {
        m_state.pasteResult = outcome.result;
    }
    touch();
}

// ---- Confirm

QCoro::Task<> ConnectionSheetModel::submit()
{
    if (m_busy > 0 || !m_state.isPresented)
        co_return;
    m_state.attempted = true;
    const auto issues = formIssues();
    const bool anyError =
        std::any_of(issues.begin(), issues.end(), [](const auto &i) { return i.severity == Severity::Error; });
    if (!anyError) {
        if (issues.isEmpty() || m_state.connectAnyway) {
            touch();
            if (m_editing)
                co_await saveEdits();
            else
                co_await connect();
            co_return;
        }
        m_state.connectAnyway = true;
    }
    touch();
    revealIssues(issues);
}

void ConnectionSheetModel::revealIssues(const QList<ConnectFormCheck::Issue> &issues)
{
    if (issues.isEmpty())
        return;
    const Field field = issues.first().field;
    m_state.revealField = field;
    ++m_state.revealRequest;
    const bool textField = field == Field::Host || field == Field::Port || field == Field::Username
        || field == Field::Password;
    m_state.focus = textField ? std::optional<Field>(field) : std::nullopt;
    touch();
    emit revealRequested(field, ConnectFormCheck::summary(issues, editingFlag()));
}

QCoro::Task<> ConnectionSheetModel::connect()
{
    BusyScope busy(this, m_busy);
    QPointer<ConnectionSheetModel> alive(this);
    const auto port = text::decimalInteger(text::trimBlanks(m_state.port));
    if (!port || *port < 1 || *port > 65535)
        co_return;
    QString host = text::trimBlanksAndLineBreaks(m_state.host);

    // The secrets, read off the main thread in one go.
    std::optional<SSHKey> sshKey;
    std::optional<GosswayKey> gosswayKey;
    const auto accounts = connectAccounts(sshKey, gosswayKey);
    if (!accounts) {
        touch();
        co_return;
    }
    QHash<QString, SecretRead> secrets;
    if (!accounts->isEmpty()) {
        secrets = co_await readSecrets(*accounts, m_services.readSecret);
        if (!alive || !m_state.isPresented)
            co_return;
    }
    const auto method = authMethod(sshKey, secrets);
    const auto transport = method ? sessionTransport(gosswayKey, secrets) : std::nullopt;
    if (!transport) {
        touch();
        co_return;
    }

    const bool myMac = isMyMac();
    const auto record = myMacRecord();
    if (myMac && record)
        host = record->address;
    std::optional<QString> chosenName;
    if (!m_state.pastedName.isEmpty())
        chosenName = m_state.pastedName;
    if (myMac)
        chosenName = myMacName();
    const QString username = text::trimBlanks(m_state.username);
    const SavedConnection saved = connectionToSave(host, int(*port), username, chosenName, sshKey);

    const std::optional<QString> password =
        m_state.authType == AuthType::Password ? std::optional<QString>(m_state.password) : std::nullopt;
    // A connection already saved for this endpoint keeps its secrets (and
    // the rest of its entry) until the ones typed here have logged in: a
    // mistyped password must not replace one that works. The merge `add`
    // does by endpoint then happens as it always does, only later.
    SavedConnectionsManager *store = m_services.savedConnections;
    const std::optional<SavedConnection> existing = sameEndpoint(*store, saved);
    SavedConnection stored;
    std::function<void()> saveOnLogin;
    if (existing) {
        stored = saved;
        stored.id = existing->id;
        stored.lastUsed = existing->lastUsed;
        saveOnLogin = [store = QPointer<SavedConnectionsManager>(store), saved, password] {
            if (store)
                (void)store->add(saved, password);
        };
    } else {
        KESTROW_CO_AWAIT(const SavedConnectionsManager::Added added, store->add(saved, password));
        if (!alive || !m_state.isPresented)
            co_return;
        if (added.passwordError) {
            // The entry is saved but its password is not: a later reconnect
            // or restore would find none. Say so before connecting; Connect
            // again goes ahead and stores it once the login works.
            m_state.connectError = added.passwordError->message;
            touch();
            co_return;
        }
        stored = added.connection;
    }

    const SSHConnectionInfo info = sessionInfo(stored, int(*port), username, *method, *transport, myMac,
                                               myMac || chosenName.has_value(), record);
    if (m_services.openSession)
        m_services.openSession(info, stored, std::move(saveOnLogin));
    close();
}

SSHConnectionInfo ConnectionSheetModel::sessionInfo(const SavedConnection &stored, int port, const QString &username,
                                                    const SSHConnectionInfo::AuthMethod &method,
                                                    const SSHConnectionInfo::Transport &transport, bool myMac, bool named,
                                                    const std::optional<CloudMacRecord> &record) const
{
    SSHConnectionInfo info;
    info.id = QUuid::createUuid();
    info.host = stored.host;
    info.port = port;
    info.username = username;
    info.authMethod = method;
    info.connectedAt = QDateTime::currentDateTimeUtc();
    if (named)
        info.displayName = stored.name;
    info.transport = transport;
    info.agentForwarding = stored.agentForwardingConfig();
    if (myMac) {
        info.myMac = makeMyMacContext(stored, record, gosswayKeyPublicKey());
        const auto &path = info.myMac->quorlPath;
        if (path && path->startsWith(u'/') && path->size() > 1)
            info.quorlPath = path;
    }
    return info;
}

std::optional<QStringList> ConnectionSheetModel::connectAccounts(std::optional<SSHKey> &sshKey,
                                                                 std::optional<GosswayKey> &gosswayKey)
{
    QStringList accounts;
    if (m_state.authType == AuthType::PrivateKey) {
        if (m_state.selectedKeyId && m_services.keyManager)
            sshKey = m_services.keyManager->key(*m_state.selectedKeyId);
        if (!sshKey) {
            m_state.connectError = QStringLiteral("Select an SSH key, or add one in Settings → SSH Keys.");
            return std::nullopt;
        }
        accounts << KeychainAccount::sshKeyPrivate(sshKey->id) << KeychainAccount::sshKeyPassphrase(sshKey->id);
    }
    if (m_state.transport == Transport::Gossway && m_state.gosswayKeyId && m_services.gosswayKeys) {
        gosswayKey = m_services.gosswayKeys->key(*m_state.gosswayKeyId);
        if (gosswayKey)
            accounts << KeychainAccount::gosswayKeyPrivate(gosswayKey->id);
    }
    return accounts;
}

std::optional<std::optional<QString>> ConnectionSheetModel::secretRead(const QHash<QString, SecretRead> &secrets,
                                                                        const QString &account)
{
    // A keyring that can't be read is said as such: the secret may well be there.
    const SecretRead value = secrets.value(account);
    if (!value) {
        m_state.connectError = value.error().message;
        return std::nullopt;
    }
    return *value;
}

std::optional<SSHConnectionInfo::AuthMethod>
ConnectionSheetModel::authMethod(const std::optional<SSHKey> &sshKey, const QHash<QString, SecretRead> &secrets)
{
    switch (m_state.authType) {
    case AuthType::Password: return SSHConnectionInfo::AuthMethod::password(m_state.password);
    case AuthType::PrivateKey: {
        const auto priv = secretRead(secrets, KeychainAccount::sshKeyPrivate(sshKey->id));
        if (!priv)
            return std::nullopt;
        if (!*priv) {
            m_state.connectError = QStringLiteral("Couldn't read the private key for \"%1\" from the login keyring. "
                                                  "Re-add the key in Settings → SSH Keys.")
                                       .arg(sshKey->name);
            return std::nullopt;
        }
        const auto pass = secretRead(secrets, KeychainAccount::sshKeyPassphrase(sshKey->id));
        if (!pass)
            return std::nullopt;
        return SSHConnectionInfo::AuthMethod::privateKey(**priv, *pass);
    }
    case AuthType::None: break;
    }
    return SSHConnectionInfo::AuthMethod::none();
}

std::optional<SSHConnectionInfo::Transport>
ConnectionSheetModel::sessionTransport(const std::optional<GosswayKey> &gosswayKey,
                                       const QHash<QString, SecretRead> &secrets)
{
    if (m_state.transport != Transport::Gossway)
        return SSHConnectionInfo::Transport::direct();
    if (!gosswayKey)
        return SSHConnectionInfo::Transport::gossway(std::nullopt, std::nullopt);
    const auto priv = secretRead(secrets, KeychainAccount::gosswayKeyPrivate(gosswayKey->id));
    if (!priv)
        return std::nullopt;
    if (!*priv) {
        m_state.connectError = QStringLiteral("Couldn't read the Gossway key \"%1\" from the login keyring. "
                                              "Re-create it in Settings → Gossway Keys.")
                                   .arg(gosswayKey->name);
        return std::nullopt;
    }
    return SSHConnectionInfo::Transport::gossway(**priv, gosswayKey->name);
}

SavedConnection ConnectionSheetModel::connectionToSave(const QString &host, int port, const QString &username,
                                                       const std::optional<QString> &chosenName,
                                                       const std::optional<SSHKey> &sshKey) const
{
    SavedConnection saved;
    saved.id = QUuid::createUuid();
    saved.name = chosenName.value_or(username + u'@' + host);
    saved.host = host;
    saved.port = port;
    saved.username = username;
    saved.authType = m_state.authType;
    if (m_state.authType == AuthType::PrivateKey)
        saved.keyId = sshKey->id;
    saved.transport = m_state.transport;
    if (m_state.transport == Transport::Gossway)
        saved.gosswayKeyId = m_state.gosswayKeyId;
    saved.notifyEnabled = m_state.notifyEnabled;
    saved.cloudServerId = inHand() ? inHand()->cloudServerId : std::nullopt;
    saved.agentForwarding = m_state.authType == AuthType::PrivateKey && m_state.agentForwarding;
    saved.agentAskBeforeSigning = m_state.agentAskBeforeSigning;
    saved.agentSource = m_state.agentSource;
    return saved;
}

std::optional<SavedConnection> ConnectionSheetModel::sameEndpoint(const SavedConnectionsManager &store,
                                                                  const SavedConnection &saved)
{
    for (const SavedConnection &c : store.connections()) {
        if (c.isSameEndpoint(saved))
            return c;
    }
    return std::nullopt;
}

QCoro::Task<> ConnectionSheetModel::saveEdits()
{
    if (!m_editing)
        co_return;
    BusyScope busy(this, m_busy);
    const QString portText = text::trimBlanks(m_state.port);
    const auto port = text::decimalInteger(portText);
    if (portText.isEmpty() || !port || *port < 1 || *port > 65535)
        co_return;
    SavedConnection updated = *m_editing;
    const QString trimmedName = text::trimBlanks(m_state.name);
    updated.name = trimmedName.isEmpty() ? text::trimBlanks(m_state.username) + u'@' + m_state.host : trimmedName;
    updated.host = text::trimBlanksAndLineBreaks(m_state.host);
    updated.port = int(*port);
    updated.username = text::trimBlanks(m_state.username);
    updated.authType = m_state.authType;
    updated.keyId = m_state.authType == AuthType::PrivateKey ? m_state.selectedKeyId : std::nullopt;
    updated.transport = m_state.transport;
    updated.gosswayKeyId = m_state.transport == Transport::Gossway ? m_state.gosswayKeyId : std::nullopt;
    updated.notifyEnabled = m_state.notifyEnabled;
    updated.agentForwarding = m_state.authType == AuthType::PrivateKey && m_state.agentForwarding;
    updated.agentAskBeforeSigning = m_state.agentAskBeforeSigning;
    updated.agentSource = m_state.agentSource;
    // A password that could not be read and was not retyped is left as
    // stored: saving must never wipe it.
    std::optional<QString> password;
    if (m_state.authType == AuthType::Password && (m_passwordEdited || !m_state.keychainProblem))
        password = m_state.password;
    QPointer<ConnectionSheetModel> alive(this);
    auto updating = m_services.savedConnections->update(updated, password);
    const Result<> result = co_await std::move(updating);
    if (!alive || !m_state.isPresented)
        co_return;
    if (!result) {
        // The entry is saved, but its password is not: say so rather than
        // close as if all went well.
        m_state.connectError = result.error().message;
        touch();
        co_return;
    }
    close();
}

} // namespace kestrow
