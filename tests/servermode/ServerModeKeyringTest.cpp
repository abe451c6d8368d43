// Server Mode's secrets in a real GNOME Keyring on a private bus: a locked
// keyring fails the start and retries, and once it is unlocked the stored
// identity (and with it the address) and screen password come back unchanged.
// The bridge server and screen host are substitutes; the keyring is not.
#include "ServerModeFakes.h"
#include "connections/KeychainStore.h"
#include "platform/Keychain.h"
#include "secretservice/SecretServiceBus.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = MacServerController::State::Kind;

namespace {

TEST(ServerModeKeyring, ALockedKeyringFailsAndRetriesAndTheUnlockedOneGivesBackTheSameIdentity)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto started = SecretServiceBus::start();
    ASSERT_TRUE(started) << started.error().message.toStdString();
    std::unique_ptr<SecretServiceBus> bus = std::move(*started);
    setKeychainBackend(makeSecretServiceKeychain());

    FakeWorld world;
    FakeSync sync;
    MacServerDependencies deps = world.deps();
    const MacServerDependencies live = MacServerDependencies::live();
    deps.loadIdentity = live.loadIdentity;
    deps.saveIdentity = live.saveIdentity;
    deps.deleteIdentity = live.deleteIdentity;
    deps.loadScreenPassword = live.loadScreenPassword;
    deps.saveScreenPassword = live.saveScreenPassword;
    deps.deleteScreenPassword = live.deleteScreenPassword;
    MacServerController server(deps, *sync.cloud, UserDefaults::inMemory());
    auto isOn = [&] { return server.state().kind == Kind::on && !server.isStartPending(); };

    server.setEnabled(true);
    ASSERT_TRUE(waitUntil(isOn)) << server.state().message.toStdString();
    server.setScreenSharing(true);
    ASSERT_TRUE(waitUntil([&] { return server.screenHost() && !server.screenSharingBusy(); }));
    const QString address = *server.address();
    const auto identity = keychainRead(serverkeys::identityAccount);
    ASSERT_TRUE(identity && *identity);
    EXPECT_EQ(**identity, world.lastIdentity);
    const QString screenPassword = world.lastScreenConfig->password;
    server.setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return server.state().kind == Kind::off; }));

    ASSERT_TRUE(bus->lockDefaultCollection());
    const QString locked = QStringLiteral("Server Mode: couldn't start: The keyring is locked. Unlock it and try again.");
    server.setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return server.state().kind == Kind::failed; }));
    EXPECT_EQ(server.state().message, QStringLiteral("The keyring is locked. Unlock it and try again."));
    EXPECT_TRUE(server.isRetryPending());
    ASSERT_TRUE(waitUntil([&] { return world.notes.count(locked) >= 2; })) << "the retry meets the lock again";
    EXPECT_EQ(world.generated, 1) << "a locked keyring is not an empty one";
    EXPECT_EQ(bus->isDefaultCollectionLocked(), true) << "nothing unlocked it behind the user's back";

    ASSERT_TRUE(bus->unlockDefaultCollection());
    ASSERT_TRUE(waitUntil(isOn)) << server.state().message.toStdString();
    EXPECT_EQ(world.generated, 1);
    EXPECT_EQ(world.lastIdentity, **identity);
    EXPECT_EQ(*server.address(), address);
    ASSERT_TRUE(waitUntil([&] { return server.screenHost() && !server.screenSharingBusy(); }));
    EXPECT_EQ(world.lastScreenConfig->password, screenPassword);
    EXPECT_EQ(keychainRead(serverkeys::screenPasswordAccount).value_or(std::nullopt), screenPassword);
    server.setEnabled(false);
    setKeychainBackend(nullptr);
}

} // namespace
