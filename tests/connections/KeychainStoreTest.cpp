#include "ConnectionsTestSupport.h"
#include "connections/KeychainStore.h"

using namespace kestrow;

class KeychainStoreTest : public test::KeychainFixture {};

TEST_F(KeychainStoreTest, ReadingAnAccountNeverWrittenGivesNoneAndDeletingItIsNoError)
{
    auto read = keychainRead("Kestrow.ssh.X");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(keychainDelete("Kestrow.ssh.X"));
}

TEST_F(KeychainStoreTest, WritingTwiceLeavesOneItemWithTheSecondValueAndNonAsciiTextSurvives)
{
    ASSERT_TRUE(keychainWrite("first", "Kestrow.ssh.A"));
    ASSERT_TRUE(keychainWrite(QString::fromUtf8("pässwörd 🔑"), "Kestrow.ssh.A"));
    EXPECT_EQ(keychain->itemCount(), 1);
    EXPECT_EQ(keychainRead("Kestrow.ssh.A")->value(), QString::fromUtf8("pässwörd 🔑"));
}

TEST_F(KeychainStoreTest, ALockedKeyringIsAnErrorNotAMissingItem)
{
    ASSERT_TRUE(keychainWrite("secret", "Kestrow.ssh.A"));
    keychain->setLocked(true);
    auto read = keychainRead("Kestrow.ssh.A");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, int(KeychainErrorCode::Locked));
    EXPECT_FALSE(keychainWrite("other", "Kestrow.ssh.A"));
    keychain->setLocked(false);
    EXPECT_EQ(keychainRead("Kestrow.ssh.A")->value(), "secret");
}

TEST_F(KeychainStoreTest, TextThatCannotBeEncodedIsRefusedAndTheOldItemKept)
{
    ASSERT_TRUE(keychainWrite("old", "Kestrow.ssh.A"));
    const QChar lone[] = {QChar(0xD800)};
    EXPECT_FALSE(keychainWrite(QString(lone, 1), "Kestrow.ssh.A"));
    EXPECT_EQ(keychainRead("Kestrow.ssh.A")->value(), "old");
}

TEST_F(KeychainStoreTest, AccountsAppendTheUpperCaseIdSoOneUuidAlwaysNamesOneItem)
{
    const QUuid id = QUuid::fromString(QStringLiteral("6f1c2b3a-1d2e-4f50-9a8b-7c6d5e4f3a2b"));
    EXPECT_EQ(KeychainAccount::savedConnectionPassword(id), "Kestrow.ssh.6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");
    EXPECT_EQ(KeychainAccount::sshKeyPrivate(id), "Kestrow.sshkey.priv.6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");
    EXPECT_EQ(KeychainAccount::sshKeyPassphrase(id), "Kestrow.sshkey.pass.6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");
    EXPECT_EQ(KeychainAccount::gosswayKeyPrivate(id), "Kestrow.gossway.priv.6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");
    EXPECT_EQ(KeychainAccount::notifySubscribe(id), "Kestrow.notify.subscribe.6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");
    EXPECT_EQ(KeychainAccount::rustDeskPassword("mac.local"), "Kestrow.rustdesk.mac.local");

    const QUuid other = QUuid::createUuid();
    ASSERT_TRUE(keychainWrite("a", KeychainAccount::savedConnectionPassword(id)));
    ASSERT_TRUE(keychainWrite("b", KeychainAccount::savedConnectionPassword(other)));
    EXPECT_EQ(keychainRead(KeychainAccount::savedConnectionPassword(id))->value(), "a");
}
