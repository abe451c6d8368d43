#pragma once

#include "servermode/MacServerDependencies.h"
#include "sync/CloudRecords.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <optional>

namespace kestrow {

class CloudSync;
class UserDefaults;

// The sentences of Server Mode's own failures.
struct MacServerError {
    static QString keychain() { return QStringLiteral("The server identity couldn't be saved to the login keyring."); }
    static QString screenPasswordKeychain()
    {
        return QStringLiteral("Couldn't save the screen password to the login keyring.");
    }
    static QString screenSharingUnsupported()
    {
        return QStringLiteral("Screen sharing needs the Developer ID build of Kestrow.");
    }
};

// This computer as a host for the user's other devices: one link server in
// front of the local SSH server that admits the keys the user's devices share
// (less blocked ones), this computer's record in sync, the SSH server probe,
// keep-awake, and the screen host while screen sharing is on. Main thread
// only; one per process (`shared()`); every side effect goes through
// `MacServerDependencies`.
class MacServerController : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { off, starting, on, failed };
        Kind kind = Kind::off;
        QString message; // failed only
        bool operator==(const State &) const = default;
        static State off() { return {Kind::off, {}}; }
        static State starting() { return {Kind::starting, {}}; }
        static State on() { return {Kind::on, {}}; }
        static State failed(QString m) { return {Kind::failed, std::move(m)}; }
    };

    static MacServerController &shared();
    MacServerController(MacServerDependencies deps, CloudSync &cloud, std::shared_ptr<UserDefaults> defaults,
                        QObject *parent = nullptr);
    ~MacServerController() override;

    // Published state.
    const State &state() const { return m_state; }
    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &address() const { return m_address; }
    std::optional<bool> remoteLogin() const { return m_remoteLogin; }
    const std::optional<GosswayServerStatus> &serverStatus() const { return m_serverStatus; }
    bool keepAwake() const { return m_keepAwake; }
    bool screenSharingEnabled() const { return m_screenSharingEnabled; }
    const std::optional<QString> &screenSharingError() const { return m_screenSharingError; }
    bool screenSharingBusy() const { return m_screenSharingBusy; }
    bool screenRecordingAllowed() const { return m_screenRecordingAllowed; }
    bool inputControlAllowed() const { return m_inputControlAllowed; }
    const QList<ScreenViewer> &screenViewers() const { return m_screenViewers; }
    std::optional<int> screenHostPort() const { return m_screenHostPort; }

    // Read by the panel and tests.
    const QStringList &appliedAllowed() const { return m_appliedAllowed; }
    ScreenHostHandle *screenHost() const { return m_screenHost.get(); }
    const MacServerDependencies &deps() const { return m_deps; }
    CloudSync &cloud() const { return m_cloud; }
    std::optional<QUuid> serverId() const { return m_serverId; }
    const std::optional<QString> &publicKey() const { return m_publicKey; }
    bool isServerRunning() const { return bool(m_server); }
    bool isRetryPending() const { return m_retry.isActive(); }
    bool isStartPending() const { return m_startPending; }

    // Lifecycle.
    void start();
    void stop(bool republish, std::optional<ScreenHostReason> reason);
    void setEnabled(bool enabled);
    void setKeepAwake(bool keepAwake);
    void checkStatus();
    QCoro::Task<> refreshRemoteLogin();

    // Screen sharing.
    void setScreenSharing(bool on);
    QCoro::Task<> startScreenSharing(bool newPassword, bool publishAfter) { return runScreenStart(newPassword, publishAfter); }
    void stopScreenSharing(ScreenHostReason reason, std::optional<QString> errorText, const QString &noteText);
    void tearDownScreenHost(ScreenHostReason reason);
    void rotateScreenPassword();
    void refreshPermissions();
    void handleScreenEvent(const ScreenHostEvent &event, int screenGeneration);
    // Ends one viewer's session (the panel's Disconnect).
    void disconnectViewer(const QUuid &viewerId);
    // Takes control back from every viewer at once (the panel's and the
    // tray's Take Back Control): they are told, and what they hold is let go.
    void withdrawControl();

    // The record and the allow-list.
    void publishRecord();
    void applyAllowed(const QList<CloudKeyRecord> &keys, const QList<CloudBlockRecord> &blocks);
    void resetAddress();
    // The record as it would be published now (none without id or address).
    std::optional<CloudMacRecord> currentRecord() const;

    // A 20-character password from the screen password alphabet; none when
    // the secure source fails.
    static std::optional<QString> makeScreenPassword(const std::function<std::optional<QByteArray>(int)> &random);
    // The address as the "on" note shows it.
    static QString shortAddress(const QString &address);

signals:
    void changed();

private:
    QCoro::Task<> runStart(int generation);
    // The bridge server runs: Server Mode is on with it.
    void serverStarted(const std::shared_ptr<ServerHandle> &server, const QStringList &allowed);
    QCoro::Task<> runScreenStart(bool newPassword, bool publishAfter);
    QCoro::Task<> runRemoteLoginPoll();
    // Takes a probe's answer; a change is shown and published.
    void applyRemoteLogin(bool answering);
    void scheduleRetry();
    void startPolls();
    void stopPolls();
    void renewKeepAwake();
    void beginViewing();
    void endViewing();
    void screenSharingFailed(const QString &errorText);
    void setState(State state);
    void note(const QString &line) const;
    QStringList allowedNow() const;

    MacServerDependencies m_deps;
    CloudSync &m_cloud;
    std::shared_ptr<UserDefaults> m_defaults;

    State m_state;
    bool m_isEnabled = false;
    std::optional<QString> m_address;
    std::optional<bool> m_remoteLogin;
    std::optional<GosswayServerStatus> m_serverStatus;
    bool m_keepAwake = true;
    bool m_screenSharingEnabled = false;
    std::optional<QString> m_screenSharingError;
    bool m_screenSharingBusy = false;
    bool m_screenRecordingAllowed = false;
    bool m_inputControlAllowed = false;
    QList<ScreenViewer> m_screenViewers;
    std::optional<int> m_screenHostPort;

    std::optional<QUuid> m_serverId;
    std::shared_ptr<ServerHandle> m_server;
    std::optional<QString> m_publicKey;
    QStringList m_appliedAllowed;
    ActivityToken m_activity;
    bool m_hasActivity = false;
    bool m_startPending = false;
    QTimer m_retry;
    QTimer m_statusPoll;
    QTimer m_remoteLoginPoll;
    int m_generation = 0;
    int m_pollGeneration = 0;
    std::shared_ptr<ScreenHostHandle> m_screenHost;
    std::optional<QString> m_screenPassword;
    int m_screenGeneration = 0;
    ActivityToken m_viewingActivity;
    bool m_hasViewingActivity = false;
    QTimer m_userActivity;
};

} // namespace kestrow
