#pragma once

#include "app/KestrowApp.h"
#include "notify/NotificationPayloads.h"
#include "notify/NotificationRouting.h"
#include "connections/SavedConnection.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/client/SshError.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>
#include <memory>

namespace kestrow::test {

// An SSH session whose every connect attempt fails at once, without a network.
// `attempts`, when given, counts the attempts.
inline SSHSession *refusingSession(std::shared_ptr<int> attempts = nullptr)
{
    SSHSession::Services services;
    services.connectSsh = [attempts](ssh::SshConnectOptions) {
        if (attempts)
            ++*attempts;
        return []() -> QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshClient>>> {
            co_return std::unexpected(ssh::SshError::make(ssh::SshErrorKind::Unreachable, QStringLiteral("refused")));
        }();
    };
    return new SSHSession(services);
}

// The real start-up services on the given defaults, except that nothing of
// the user's own caches or link library is touched.
inline StartupServices quietStartupServices(std::shared_ptr<UserDefaults> defaults)
{
    StartupServices services = StartupServices::standard();
    services.pruneFileViewerCache = [](const QSet<QString> &) {};
    services.touchGosswaySetUp = [] {};
    services.touchAgentNotifyCoordinator = [] {};
    services.gosswaySetVerbose = [](int) {};
    services.gosswayShutdown = [] {};
    services.defaults = std::move(defaults);
    return services;
}

// An in-memory keychain and user defaults that already hold two saved
// connections without a login secret, with notification host ids.
class SavedConnectionsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        defaults = UserDefaults::inMemory();
        SavedConnectionsManager seed(defaults);
        ASSERT_TRUE(waitUntil([&] { return seed.isLoaded(); }));
        a = runTask(seed.add(connection(QStringLiteral("Alpha"), QStringLiteral("alpha.test"), QStringLiteral("relay-a"))))
                .connection;
        b = runTask(seed.add(connection(QStringLiteral("Beta"), QStringLiteral("beta.test"), QStringLiteral("relay-b"))))
                .connection;
    }
    void TearDown() override { setKeychainBackend(nullptr); }

    static SavedConnection connection(const QString &name, const QString &host, const QString &notifyHostId)
    {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.host = host;
        c.username = QStringLiteral("me");
        c.authType = SavedConnection::AuthType::None;
        c.notifyHostId = notifyHostId;
        return c;
    }

    static AgentNotificationPayload payloadFor(const QString &hostId)
    {
        AgentNotificationPayload p;
        p.hostId = hostId;
        p.session = QStringLiteral("default");
        p.workspaceId = QStringLiteral("ws1");
        p.paneId = QStringLiteral("p1");
        p.agent = QStringLiteral("claude");
        p.kind = AgentNotifyKind::finished;
        return p;
    }

    std::shared_ptr<UserDefaults> defaults;
    SavedConnection a;
    SavedConnection b;
};

} // namespace kestrow::test
