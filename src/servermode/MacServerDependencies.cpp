#include "servermode/MacServerDependencies.h"

#include "connections/KeychainStore.h"
#include "connections/LocalUser.h"
#include "link/app/GosswayBindings.h"
#include "link/app/GosswayLog.h"
#include "link/app/GosswayServer.h"
#include "link/app/PortCheck.h"
#include "platform/BlockingPool.h"
#include "platform/KeepAwake.h"
#include "platform/ScreenCapture.h"
#include "platform/UserDefaults.h"
#include "quorl/QuorlClient.h"
#include "screenhost/ScreenHost.h"
#include "screenhost/ScreenHostEnvironment.h"
#include "screenhost/ScreenHostSignIn.h"
#include "servermode/MacServerController.h"
#include "servermode/ServerModeConsent.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <unistd.h>

namespace kestrow {

namespace {

// The running link server as Server Mode holds it.
class LiveServerHandle : public ServerHandle {
public:
    explicit LiveServerHandle(std::shared_ptr<GosswayServer> server) : m_server(std::move(server)) {}
    QString address() const override { return m_server->address(); }
    std::optional<GosswayServerStatus> status() override { return m_server->status(); }
    Result<> setAllowed(const QStringList &keys) override
    {
        auto r = m_server->setAllowed(keys);
        if (!r)
            return std::unexpected(r.error().toError());
        return {};
    }
    void stop() override { m_server->stop(); }

private:
    std::shared_ptr<GosswayServer> m_server;
};

} // namespace

std::shared_ptr<ServerHandle> serverHandleOf(std::shared_ptr<GosswayServer> server)
{
    return std::make_shared<LiveServerHandle>(std::move(server));
}

namespace {

class LiveScreenHostHandle : public ScreenHostHandle {
public:
    explicit LiveScreenHostHandle(std::shared_ptr<ScreenHost> host) : m_host(std::move(host)) {}
    ~LiveScreenHostHandle() override { m_host->stop(ScreenHostReason::serverModeTurnedOff); }
    int port() const override { return m_host->port(); }
    void stop(ScreenHostReason reason) override { m_host->stop(reason); }
    void setPassword(const QString &password) override { m_host->setPassword(password); }
    void setControlAllowed(bool allowed) override { m_host->setControlAllowed(allowed); }
    void closeAll(ScreenHostReason reason) override { m_host->closeAll(reason); }
    void disconnect(const QUuid &id, ScreenHostReason reason) override { m_host->disconnect(id, reason); }

private:
    std::shared_ptr<ScreenHost> m_host;
};

Result<std::optional<QString>> readAccount(const QString &account)
{
    return keychainRead(account);
}

template <class T>
QFuture<Result<T>> readyFailure(const QString &message)
{
    return QtFuture::makeReadyFuture<Result<T>>(std::unexpected(Error(message)));
}

} // namespace

MacServerDependencies MacServerDependencies::live()
{
    MacServerDependencies d;
    d.generateIdentity = [] {
        return generateGosswayServerIdentity(20).then([](GosswayResult<GosswayServerIdentity> r)
                                                           -> Result<GosswayServerIdentity> {
            if (!r)
                return std::unexpected(r.error().toError());
            return *r;
        });
    };
    d.loadIdentity = [] { return readAccount(serverkeys::identityAccount); };
    d.saveIdentity = [](const QString &identity) {
        if (!keychainWrite(identity, serverkeys::identityAccount))
            return false;
        auto back = keychainRead(serverkeys::identityAccount);
        return back && *back && **back == identity;
    };
    d.deleteIdentity = [] { (void)keychainDelete(serverkeys::identityAccount); };
    d.startServer = [](const QString &identity, const QStringList &allowed) {
        return BlockingPool::run([identity, allowed]() -> Result<std::shared_ptr<ServerHandle>> {
            gosswaySetUp();
            auto server = GosswayServer::start(identity, allowed.join(u','), 22, 22, 20000);
            if (!server)
                return std::unexpected(server.error().toError());
            return serverHandleOf(*server);
        });
    };
    d.probeRemoteLogin = [] { return BlockingPool::run([] { return checkPortProbe(quint16(22), 2.0); }); };
    d.macName = [] {
        const QString name = QSysInfo::machineHostName();
        return name.isEmpty() ? QStringLiteral("Computer") : name;
    };
    d.username = [] { return currentLoginName(); };
    d.quorlPath = [] { return QuorlClient::bundledQuorlPath(); };
    d.beginActivity = [](bool keepAwake) -> ActivityToken {
        if (!keepAwake)
            return std::make_shared<int>(0);
        return KeepAwake::inhibitIdle(QStringLiteral("Kestrow Server Mode"));
    };
    d.endActivity = [](ActivityToken token) { token.reset(); };
    d.startScreenHost = [](ScreenHostConfiguration config) -> QFuture<Result<std::shared_ptr<ScreenHostHandle>>> {
        // The capture and input services are made off the main thread; the
        // host itself starts on it.
        return QtConcurrent::run([] { return ScreenHostEnvironment::live(); })
            .then(QCoreApplication::instance(),
                  [config](ScreenHostEnvironment env) -> Result<std::shared_ptr<ScreenHostHandle>> {
                      env.inputControlAllowed = [] { return ServerModeConsent::controlAllowed(); };
                      auto host = ScreenHost::start(config, std::move(env));
                      if (!host)
                          return std::unexpected(Error(host.error().message()));
                      return std::shared_ptr<ScreenHostHandle>(std::make_shared<LiveScreenHostHandle>(*host));
                  });
    };
    d.screenRecordingAllowed = [] { return x11ScreenRecordingAllowed(); };
    // X11 has no recording permission to ask for.
    d.requestScreenRecording = [] {};
    d.inputControlAllowed = [] { return ServerModeConsent::controlAllowed(); };
    d.requestInputControl = [] { ServerModeConsent::ask([] { MacServerController::shared().refreshPermissions(); }); };
    d.withdrawInputControl = [] { ServerModeConsent::setControlAllowed(false); };
    d.beginViewingActivity = [] { return KeepAwake::inhibitScreenSaver(QStringLiteral("Kestrow Screen Sharing")); };
    d.declareUserActivity = [] { KeepAwake::declareUserActivity(); };
    d.loadScreenPassword = [] { return readAccount(serverkeys::screenPasswordAccount); };
    d.saveScreenPassword = [](const QString &password) {
        return bool(keychainWrite(password, serverkeys::screenPasswordAccount));
    };
    d.deleteScreenPassword = [] { (void)keychainDelete(serverkeys::screenPasswordAccount); };
    d.isSandboxed = !qEnvironmentVariableIsEmpty("FLATPAK_ID");
    d.note = [](const QString &line) { GosswayLog::shared().append(GosswayLog::Entry::make(0, line)); };
    d.secureRandom = [](int n) { return secureRandomBytes(n); };
    return d;
}

} // namespace kestrow
