// The key store over a real Secret Service keyring.
#include "KeyTestSupport.h"

#include "keys/SSHKeyManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"

#include "support/AsyncTest.h"

#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::runTask;
using kestrow::test::SecretServiceBus;

TEST(SSHKeyKeyring, KeepsSecretsWhereSecretToolFindsThemAndFailsOnALockedKeyring)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto bus = SecretServiceBus::start();
    ASSERT_TRUE(bus) << bus.error().message.toStdString();
    setKeychainBackend(makeSecretServiceKeychain());

    SSHKeyManager manager(UserDefaults::inMemory());
    auto key = runTask(manager.storeKey("laptop", keyData("ed25519_pass"), "correct horse", ""));
    ASSERT_TRUE(key) << key.error().message.toStdString();
    auto lookup = (*bus)->secretTool({"lookup", "service", "Kestrow", "account", key->privateKeyAccount()});
    ASSERT_TRUE(lookup);
    EXPECT_EQ(QString::fromUtf8(lookup->out).trimmed(), keyData("ed25519_pass").trimmed());
    auto pass = (*bus)->secretTool({"lookup", "service", "Kestrow", "account", key->passphraseAccount()});
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->out, "correct horse");

    ASSERT_TRUE((*bus)->lockDefaultCollection());
    auto locked = runTask(manager.storeKey("other", keyData("ed25519"), std::nullopt, ""));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, int(SSHKeyParseError::KeychainWriteFailed));
    EXPECT_EQ(manager.keys().size(), 1);
    setKeychainBackend(nullptr);
}
