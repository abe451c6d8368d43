#pragma once

#include "connect/ConnectionPaste.h"
#include "connect/SecretReads.h"
#include "connections/AgentForwardingConfig.h"
#include "connections/CloudMacRecord.h"
#include "connections/ConnectFormCheck.h"
#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "keys/SSHKey.h"
#include "link/app/GosswayBindings.h"
#include "link/app/GosswayKey.h"
#include "link/app/MyMacStatus.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <optional>

namespace kestrow {

class CloudSync;
class GosswayKeyManager;
class SSHKeyManager;
class SavedConnectionsManager;

// What the sheet reaches outside itself. The models must outlive the sheet.
struct ConnectionSheetServices {
    SavedConnectionsManager *savedConnections = nullptr;
    SSHKeyManager *keyManager = nullptr;
    GosswayKeyManager *gosswayKeys = nullptr;
    // Key sync: the computer records and blocked keys. None: nothing synced.
    CloudSync *cloud = nullptr;
    // Opens a session tab in the sheet's window and makes it active. The
    // third argument, when given, is run once the host has accepted the
    // tab's login (and never when it does not).
    std::function<void(const SSHConnectionInfo &, const SavedConnection &, std::function<void()> saveOnLogin)>
        openSession;
    // Secret reads; they run on the thread pool.
    SecretReader readSecret = keychainSecretReader();
    // The link library's destination classifier.
    std::function<GosswayDestinationKind(const QString &)> classifyDestination = gosswayClassifyDestination;
    // The parser's outside checks; none: the installed defaults.
    std::optional<ConnectionBlockChecks> blockChecks;
    // Whether the build runs sandboxed; asked afresh each time.
    std::function<bool()> sandboxed;
    // While a My Computers connection waits for that computer to allow this
    // device: how often sync is asked again and this device's keys are
    // published anew.
    std::chrono::milliseconds myMacRefreshInterval = std::chrono::seconds(10);
};

// The connection sheet apart from its widgets: its state, the values derived
// from it, the form checks, pasting, connecting and saving. The view renders
// `state()` and the derived values after every `changed`, and writes through
// the setters, which run the form's change handlers. Main thread only.
class ConnectionSheetModel : public QObject {
    Q_OBJECT
public:
    // The authentication picker's cases: the saved connection's, with their texts.
    using AuthType = SavedConnection::AuthType;

    struct State {
        QString name;
        SavedConnection::Transport transport = SavedConnection::Transport::Direct;
        QString host;
        QString port = QStringLiteral("22");
        QString username;
        AuthType authType = AuthType::Password;
        QString password;
        std::optional<QUuid> selectedKeyId;
        std::optional<QUuid> gosswayKeyId;
        std::optional<SavedConnection> selectedSaved;
        std::optional<QString> connectError;
        bool notifyEnabled = true;
        bool agentForwarding = false;
        bool agentAskBeforeSigning = true;
        AgentSource agentSource = AgentSource::App;
        bool attempted = false;
        bool connectAnyway = false;
        int revealRequest = 0;
        std::optional<ConnectFormCheck::Field> revealField;
        std::optional<ConnectFormCheck::Field> focus;
        std::optional<ConnectionPasteResult> pasteResult;
        std::optional<QString> hostBlockError;
        QString pastedName;
        std::optional<QString> pastedHost;
        // Why the stored password could not be read (a locked or absent
        // keyring); never shown as an empty password.
        std::optional<QString> keychainProblem;
        bool isPresented = true;
    };

    ConnectionSheetModel(ConnectionSheetServices services, std::optional<SavedConnection> editing,
                         std::optional<SavedConnection> prefill, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    const std::optional<SavedConnection> &editing() const { return m_editing; }
    const std::optional<SavedConnection> &prefill() const { return m_prefill; }
    const ConnectionSheetServices &services() const { return m_services; }

    // Derived values.
    bool isMyMac() const;
    std::optional<CloudMacRecord> myMacRecord() const;
    QString myMacName() const;
    MyMacStatus myMacStatus() const;
    QList<AuthType> availableAuthTypes() const;
    QString sheetTitle() const;
    QString confirmTitle() const;
    // Height of the sheet's fixed size; it is always 440 wide.
    int sheetHeight() const;
    ConnectFormCheck::Input formCheckInput() const;
    QList<ConnectFormCheck::Issue> formIssues() const;
    QList<ConnectFormCheck::Issue> visibleIssues() const;
    std::optional<ConnectFormCheck::Issue> firstIssue(ConnectFormCheck::Field field) const;
    // The banner: its text and whether every visible issue is a warning.
    std::optional<QString> bannerText() const;
    bool bannerIsWarning() const;
    // The Gossway host hint under the host field; none for direct SSH or an
    // empty host.
    std::optional<GosswayDestinationKind> gosswayHostHint() const;
    // Agent forwarding rows.
    bool isSandboxed() const;
    bool showsAgentSourcePicker() const;
    QString agentForwardingHelp() const;

    // Setters; each runs the form's handler for that control.
    void setName(const QString &name);
    void setTransport(SavedConnection::Transport transport);
    void setHost(const QString &host);
    void setPort(const QString &port);
    void setUsername(const QString &username);
    void setAuthType(AuthType type);
    void setPassword(const QString &password);
    void setSelectedKeyId(std::optional<QUuid> id);
    void setGosswayKeyId(std::optional<QUuid> id);
    void setSelectedSaved(std::optional<SavedConnection> saved);
    void setNotifyEnabled(bool on);
    void setAgentForwarding(bool on);
    void setAgentAskBeforeSigning(bool on);
    void setAgentSource(AgentSource source);
    void setFocus(std::optional<ConnectFormCheck::Field> field);
    // The "Can't Connect" alert was dismissed.
    void dismissConnectError();
    // "Cancel": closes without saving.
    void cancel();

    // The appearance step: loads the edited connection or the draft. The
    // password is read off the main thread.
    QCoro::Task<> appear();
    // The confirm button.
    QCoro::Task<> submit();
    // A paste through the paste button (fromHostField false) or into the host
    // field.
    QCoro::Task<> applyPastedText(QString text, bool fromHostField);
    // Fills the form from a saved connection (its password read off thread).
    QCoro::Task<> loadConnection(SavedConnection connection);

    ConnectionFormValues formValues() const;
    void applyFormValues(const ConnectionFormValues &values);

    // Whether a paste, a load, a connect or a save is in flight.
    bool isBusy() const { return m_busy > 0; }

signals:
    void changed();
    // The first issue to reveal: scroll to `field`, focus it (or clear the
    // focus), and announce `summary` when there is one.
    void revealRequested(ConnectFormCheck::Field field, std::optional<QString> summary);
    // isPresented turned false.
    void closed();

private:
    QCoro::Task<> connect();
    // The steps of connecting. Each failing one leaves its sentence in
    // `connectError` and answers none.
    // The keyring accounts to read, and the keys they belong to.
    std::optional<QStringList> connectAccounts(std::optional<SSHKey> &sshKey, std::optional<GosswayKey> &gosswayKey);
    // A secret as read; none when the keyring could not answer.
    std::optional<std::optional<QString>> secretRead(const QHash<QString, SecretRead> &secrets, const QString &account);
    std::optional<SSHConnectionInfo::AuthMethod> authMethod(const std::optional<SSHKey> &sshKey,
                                                            const QHash<QString, SecretRead> &secrets);
    std::optional<SSHConnectionInfo::Transport> sessionTransport(const std::optional<GosswayKey> &gosswayKey,
                                                                 const QHash<QString, SecretRead> &secrets);
    // The entry the form describes, under a new id.
    SavedConnection connectionToSave(const QString &host, int port, const QString &username,
                                     const std::optional<QString> &chosenName,
                                     const std::optional<SSHKey> &sshKey) const;
    // The session to open for the stored entry; `named` gives it the entry's name,
    // `myMac` what reaching this computer needs.
    SSHConnectionInfo sessionInfo(const SavedConnection &stored, int port, const QString &username,
                                  const SSHConnectionInfo::AuthMethod &method,
                                  const SSHConnectionInfo::Transport &transport, bool myMac, bool named,
                                  const std::optional<CloudMacRecord> &record) const;
    static std::optional<SavedConnection> sameEndpoint(const SavedConnectionsManager &store,
                                                       const SavedConnection &saved);
    QCoro::Task<> saveEdits();
    void revealIssues(const QList<ConnectFormCheck::Issue> &issues);
    // Starts or stops the waiting refresh to match the status.
    void updateMyMacRefresh();
    void refreshMyMac();
    void close();
    void touch();
    PasteImporters importers();
    std::optional<QString> gosswayKeyPublicKey() const;
    bool editingFlag() const { return m_editing.has_value(); }
    const std::optional<SavedConnection> &inHand() const { return m_editing ? m_editing : m_prefill; }

    ConnectionSheetServices m_services;
    std::optional<SavedConnection> m_editing;
    std::optional<SavedConnection> m_prefill;
    State m_state;
    int m_busy = 0;
    // Raised by every load so a slow password read never overwrites a later one.
    quint64 m_loadGeneration = 0;
    // The password as loaded: an edit that leaves it untouched keeps the
    // stored one even when it could not be read.
    bool m_passwordEdited = false;
    QTimer m_myMacRefresh;
};

} // namespace kestrow
