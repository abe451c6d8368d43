#pragma once

#include "remotedesktop/Connection.h"
#include "remotedesktop/HostProbe.h"
#include "remotedesktop/Login.h"
#include "remotedesktop/Messages.h"
#include "remotedesktop/PeerPlatform.h"
#include "remotedesktop/Pointer.h"
#include "remotedesktop/client/RemoteScreenRenderer.h"
#include "remotedesktop/client/RemoteVideoPipeline.h"
#include "ssh/RemoteDesktopModel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>

namespace kestrow {

class BootTimer;
class KeychainBackend;
class UserDefaults;
class RemoteVideoWorker;

// What the remote computer reported about itself.
struct RemotePeer {
    QString hostname;
    QString platformName;
    QString version;
    std::vector<RustDesk::DisplayInfo> displays;
    int current = 0;
    bool operator==(const RemotePeer &) const = default;

    static RemotePeer fromPeerInfo(const RustDesk::PeerInfo &info);
    // The display at `current`, else the first, else none.
    std::optional<RustDesk::DisplayInfo> selectedDisplay() const;
    // That display's rectangle when both sides are positive.
    std::optional<QRectF> selectedRect() const;
};

// The remote desktop of one SSH session: it reaches RustDesk (or the screen
// host of one of the user's own computers) over an SSH direct-tcpip stream to
// the host's loopback address, signs in, streams the video into its renderer
// and takes input from the canvas. Main thread; the video decodes on a thread
// of its own. Every attempt and every abandonment raises `generation`, and
// every late result of an older attempt is dropped.
class RemoteDesktopClientModel : public QObject, public RemoteDesktopModel {
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { idle, connecting, signingIn, password, twoFactor, awaitingApproval, streaming, paused, ended, failed };
        Kind kind = Kind::idle;
        std::optional<QString> error; // password, twoFactor
        QString reason;               // ended
        RemoteDesktopProblem problem; // failed
        bool operator==(const Phase &) const = default;

        static Phase of(Kind k) { return {k, {}, {}, {}}; }
        static Phase password(std::optional<QString> e) { return {Kind::password, std::move(e), {}, {}}; }
        static Phase twoFactor(std::optional<QString> e) { return {Kind::twoFactor, std::move(e), {}, {}}; }
        static Phase ended(QString r) { return {Kind::ended, {}, std::move(r), {}}; }
        static Phase failed(RemoteDesktopProblem p) { return {Kind::failed, {}, {}, std::move(p)}; }
    };

    // What the model needs from outside; tests shorten the waits and supply
    // their own stores.
    struct Services {
        std::shared_ptr<KeychainBackend> keychain;      // none: the process-wide backend
        std::shared_ptr<UserDefaults> defaults;         // none: the standard store
        std::function<QString()> computerName;          // none: the host name
        // Whether H.265 is offered (before any failure); none: not offered.
        std::function<bool()> offersHevc;
        std::chrono::milliseconds hideDelay = std::chrono::seconds(20);
        std::chrono::milliseconds hashWait = std::chrono::seconds(10);
        std::chrono::milliseconds streamOpenWait = std::chrono::seconds(10);
        std::chrono::milliseconds probeWait = std::chrono::seconds(8);
        std::chrono::milliseconds pingInterval = std::chrono::seconds(3);
        RemoteVideoPipeline::Clock clock; // none: CLOCK_BOOTTIME
    };

    static constexpr const char *kCloseReason = "Closed by Kestrow";

    explicit RemoteDesktopClientModel(Setup setup, QObject *parent = nullptr);
    RemoteDesktopClientModel(Setup setup, Services services, QObject *parent = nullptr);
    ~RemoteDesktopClientModel() override;

    // --- published state (announced by `changed`)
    const Phase &phase() const { return m_phase; }
    const std::optional<RemotePeer> &peer() const { return m_peer; }
    const std::optional<RustDesk::VideoCodec> &codec() const { return m_codec; }
    const std::optional<qint64> &roundTripMs() const { return m_roundTripMs; }
    bool keyboardAllowed() const { return m_keyboardAllowed; }
    const std::optional<QString> &notice() const { return m_notice; }
    void clearNotice();
    bool hasSavedPassword() const { return m_hasSavedPassword; }
    bool showsPicture() const { return m_showsPicture; }

    const QString &hostLabel() const { return setup().hostLabel; }
    bool provisioned() const { return setup().provisioned; }
    RemoteDesktopCredentials &credentials() const { return *setup().credentials; }
    RemoteScreenRenderer &renderer() { return *m_renderer; }
    RemoteVideoPipeline &pipeline() { return *m_pipeline; }
    RustDeskConnection *connection() const { return m_connection.get(); }
    int generation() const { return m_generation; }
    int port() const { return m_port; }
    uint64_t sessionId() const { return m_sessionId; }
    const std::optional<RustDeskLogin> &login() const { return m_login; }
    const std::optional<RustDeskHostInfo> &hostInfo() const { return m_hostInfo; }
    const std::set<RustDesk::VideoCodec> &unsupportedCodecs() const { return m_unsupportedCodecs; }
    const RemoteCursorCache &cursors() const { return m_cursors; }
    const std::optional<QString> &rejectedPassword() const { return m_rejectedPassword; }
    bool isVisible() const { return m_visible; }

    bool canSendInput() const;
    QString displayName() const;
    RemotePeerPlatform peerPlatform() const;
    std::optional<QString> statusLine() const;
    static QString lossText(const std::optional<Error> &error, bool provisioned);

    // --- operations (main thread)
    void setVisible(bool visible);
    void connect();
    void close(std::optional<QString> reason = std::nullopt);
    void stop() override;
    void submitPassword(const QString &password, bool remember);
    void submitCode(const QString &code);
    void selectDisplay(int index);
    void sendMouse(const std::vector<RustDesk::MouseEvent> &events);
    void sendKey(RustDesk::KeyEvent event);
    void typeText(const QString &text);
    void sendControlKey(RustDesk::ControlKey key);
    void forgetSavedPassword();
    // The screen's cancel: abandons the attempt and goes back to idle.
    void cancelSession();

    // --- steps of the attempt, public for the tests
    void handle(const RustDesk::Message &message, int generation);
    void handleMisc(const RustDesk::Misc &misc);
    void connectionEnded(const std::optional<Error> &error, int generation);
    void handlePipelineEvent(const RemoteVideoPipeline::Event &event, int generation);
    void apply(const std::vector<RustDeskLogin::Action> &actions);
    void pauseIfHidden();
    RustDesk::SupportedDecoding supportedDecoding() const;
    // Takes an open stream as the connection task does once a target answers,
    // without the receive loop (tests feed messages through `handle`).
    void openConnectionForTest(std::shared_ptr<ssh::SSHByteStream> stream);

    // The client id of this installation ("rustdesk.clientId").
    static QString remoteDesktopClientId(UserDefaults &defaults);
    // The probe script run on the host (after the quorl PATH prefix).
    static QString rustDeskProbeScript();
    // The whole probe command for the given prefix.
    static QString probeCommand(const QString &environmentPrefix);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run(int generation);
    void adoptConnection(std::shared_ptr<RustDeskConnection> connection);
    QCoro::Task<std::optional<RustDeskHostInfo>> probeHost();
    QCoro::Task<void> receiveLoop(std::shared_ptr<RustDeskConnection> connection, int generation);
    void hashTimedOut(int generation);
    void startPing();
    void pingTick();
    void fail(RemoteDesktopProblem problem);
    void setPhase(Phase phase);
    bool refreshProvisioned();
    void storePassword(const QString &password);
    void closeConnectionNow(const std::shared_ptr<RustDeskConnection> &connection);
    RustDeskLogin::Identity identity() const;
    KeychainBackend &keychain() const;
    UserDefaults &defaults() const;
    void changedNow() { Q_EMIT changed(); }

    Services m_services;
    std::unique_ptr<RemoteScreenRenderer> m_renderer;
    std::unique_ptr<RemoteVideoPipeline> m_pipeline;
    std::unique_ptr<RemoteVideoWorker> m_video;
    Phase m_phase;
    std::optional<RemotePeer> m_peer;
    std::optional<RustDesk::VideoCodec> m_codec;
    std::optional<qint64> m_roundTripMs;
    bool m_keyboardAllowed = true;
    std::optional<QString> m_notice;
    bool m_hasSavedPassword = false;
    bool m_showsPicture = false;
    uint64_t m_sessionId = 1;
    std::optional<RustDeskHostInfo> m_hostInfo;
    int m_port = 21118;
    std::shared_ptr<RustDeskConnection> m_connection;
    bool m_connectionOpen = false;
    std::optional<RustDeskLogin> m_login;
    int m_generation = 0;
    bool m_runActive = false;
    BootTimer *m_hashTimer = nullptr;
    BootTimer *m_pingTimer = nullptr;
    BootTimer *m_hideTimer = nullptr;
    bool m_visible = false;
    std::set<RustDesk::VideoCodec> m_unsupportedCodecs;
    RemoteCursorCache m_cursors{64};
    std::optional<std::pair<QString, bool>> m_pendingTyped;
    std::optional<QString> m_rejectedPassword;
    std::optional<QString> m_signInPassword;
};

} // namespace kestrow
