// The Secret Service keychain against a real GNOME Keyring on a private bus.
#include "platform/Keychain.h"
#include "secretservice/SecretServiceBus.h"

#include <QElapsedTimer>
#include <functional>
#include <gtest/gtest.h>

using kestrow::KeychainBackend;
using kestrow::KeychainErrorCode;
using kestrow::makeSecretServiceKeychain;
using kestrow::test::SecretServiceBus;

namespace {

const QString kAccount = QStringLiteral("Kestrow.ssh.0F8E6F5C-2E3B-4C41-9D1A-7B6A5C4D3E2F");

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = SecretServiceBus::start();
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        keychain = makeSecretServiceKeychain();
    }

    std::optional<QString> readOk(const QString &account)
    {
        auto r = keychain->read(account);
        EXPECT_TRUE(r) << r.error().message.toStdString();
        return r ? *r : std::nullopt;
    }

    // The items of the account as secret-tool sees them.
    QByteArray search(const QString &account)
    {
        auto run = bus->secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                                    QStringLiteral("Kestrow"), QStringLiteral("account"), account});
        EXPECT_TRUE(run);
        return run ? run->out + run->err : QByteArray();
    }

    std::unique_ptr<SecretServiceBus> bus;
    std::shared_ptr<KeychainBackend> keychain;
};

TEST_F(SecretServiceKeychainTest, WritesReplacesReadsAndDeletesOneItem)
{
    EXPECT_EQ(readOk(kAccount), std::nullopt);
    EXPECT_TRUE(keychain->remove(kAccount)) << "deleting a missing item is not an error";

    ASSERT_TRUE(keychain->write(kAccount, QStringLiteral("first")));
    EXPECT_EQ(readOk(kAccount), QStringLiteral("first"));
    ASSERT_TRUE(keychain->write(kAccount, QStringLiteral("second")));
    EXPECT_EQ(readOk(kAccount), QStringLiteral("second"));
    EXPECT_EQ(search(kAccount).count("secret = "), 1) << "a second write replaces the item";

    ASSERT_TRUE(keychain->remove(kAccount));
    EXPECT_EQ(readOk(kAccount), std::nullopt);
    EXPECT_EQ(search(kAccount).count("secret = "), 0);
}

TEST_F(SecretServiceKeychainTest, TextRoundTripsUnchanged)
{
    const QString values[] = {
        QStringLiteral("pässwörd — ключ ✓ 🔑 鍵"),
        QString(),
        QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
        QString(4096, QLatin1Char('x')),
    };
    for (const QString &value : values) {
        ASSERT_TRUE(keychain->write(kAccount, value));
        EXPECT_EQ(readOk(kAccount), value);
    }
}

TEST_F(SecretServiceKeychainTest, AccountsDifferingOnlyInTheirIdAreSeparate)
{
    const QString a = QStringLiteral("Kestrow.ssh.11111111-1111-1111-1111-111111111111");
    const QString b = QStringLiteral("Kestrow.ssh.11111111-1111-1111-1111-111111111112");
    ASSERT_TRUE(keychain->write(a, QStringLiteral("alpha")));
    ASSERT_TRUE(keychain->write(b, QStringLiteral("beta")));
    EXPECT_EQ(readOk(a), QStringLiteral("alpha"));
    EXPECT_EQ(readOk(b), QStringLiteral("beta"));
    ASSERT_TRUE(keychain->remove(a));
    EXPECT_EQ(readOk(a), std::nullopt);
    EXPECT_EQ(readOk(b), QStringLiteral("beta"));
}

TEST_F(SecretServiceKeychainTest, ItemsAreTheOnesSecretToolFindsByServiceAndAccount)
{
    ASSERT_TRUE(keychain->write(kAccount, QStringLiteral("pässwörd")));
    auto lookup = bus->secretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Kestrow"),
                                   QStringLiteral("account"), kAccount});
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->exitCode, 0) << lookup->err.toStdString();
    EXPECT_EQ(QString::fromUtf8(lookup->out), QStringLiteral("pässwörd"));
    // Exactly the two attributes, nothing that would keep other tools' items
    // apart (the keyring itself may tag the item with its generic schema).
    const QByteArray found = search(kAccount);
    EXPECT_EQ(found.count("attribute."), 2) << found.toStdString();

    // And an item another tool stored under the same attributes is the same item.
    auto store = bus->secretTool({QStringLiteral("store"), QStringLiteral("--label=elsewhere"), QStringLiteral("service"),
                                  QStringLiteral("Kestrow"), QStringLiteral("account"), kAccount},
                                 "from secret-tool");
    ASSERT_TRUE(store);
    ASSERT_EQ(store->exitCode, 0) << store->err.toStdString();
    EXPECT_EQ(readOk(kAccount), QStringLiteral("from secret-tool"));
    ASSERT_TRUE(keychain->write(kAccount, QStringLiteral("ours again")));
    EXPECT_EQ(search(kAccount).count("secret = "), 1) << search(kAccount).toStdString();
}

TEST_F(SecretServiceKeychainTest, LockedKeyringIsReportedAsLockedAndKeepsItsItems)
{
    ASSERT_TRUE(keychain->write(kAccount, QStringLiteral("kept")));
    ASSERT_TRUE(bus->lockDefaultCollection());
    ASSERT_EQ(bus->isDefaultCollectionLocked(), true);

    auto read = keychain->read(kAccount);
    ASSERT_FALSE(read) << "a locked keyring is never \"no such item\"";
    EXPECT_EQ(read.error().code, int(KeychainErrorCode::Locked));
    EXPECT_FALSE(read.error().message.isEmpty());
    auto write = keychain->write(kAccount, QStringLiteral("new"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, int(KeychainErrorCode::Locked));
    auto remove = keychain->remove(kAccount);
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error().code, int(KeychainErrorCode::Locked));
    auto missing = keychain->read(QStringLiteral("Kestrow.ssh.never-written"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, int(KeychainErrorCode::Locked));

    EXPECT_NE(search(kAccount).indexOf("account = " + kAccount.toUtf8()), -1) << "the locked item is still there";
    EXPECT_EQ(bus->isDefaultCollectionLocked(), true) << "nothing unlocked the keyring";

    ASSERT_TRUE(bus->unlockDefaultCollection());
    EXPECT_EQ(readOk(kAccount), QStringLiteral("kept"));
}

void expectUnavailable(KeychainBackend &keychain)
{
    auto read = keychain.read(kAccount);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, int(KeychainErrorCode::Unavailable)) << read.error().message.toStdString();
    auto write = keychain.write(kAccount, QStringLiteral("hunter2-value"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, int(KeychainErrorCode::Unavailable)) << write.error().message.toStdString();
    EXPECT_FALSE(write.error().message.contains(QLatin1String("hunter2")));
    auto remove = keychain.remove(kAccount);
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error().code, int(KeychainErrorCode::Unavailable)) << remove.error().message.toStdString();
}

TEST(SecretServiceKeychainWithoutService, BusWithoutSecretServiceIsUnavailable)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto bus = SecretServiceBus::start({.secretService = false});
    ASSERT_TRUE(bus) << bus.error().message.toStdString();
    expectUnavailable(*makeSecretServiceKeychain());
}

TEST(SecretServiceKeychainWithoutService, NoSessionBusIsUnavailable)
{
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrow-test-bus");
    expectUnavailable(*makeSecretServiceKeychain());
    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
}

} // namespace

namespace {

// A Secret Service that keeps its name on the bus and answers nothing (hung,
// or stuck behind a dialog): every call ends at its deadline with a sentence
// instead of holding its caller.
TEST(SecretServiceKeychainHung, EveryCallEndsAtItsDeadlineWithASentence)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto bus = SecretServiceBus::start();
    ASSERT_TRUE(bus) << bus.error().message.toStdString();
    ASSERT_TRUE((*bus)->hangService());
    constexpr auto limit = std::chrono::milliseconds(1500);
    auto keychain = makeSecretServiceKeychain(limit);
    struct Case {
        const char *call;
        std::function<std::optional<kestrow::Error>()> run;
    };
    auto errorOf = [](const auto &result) -> std::optional<kestrow::Error> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    const Case cases[] = {
        {"read", [&] { return errorOf(keychain->read(kAccount)); }},
        {"contains", [&] { return errorOf(keychain->contains(kAccount)); }},
        {"write", [&] { return errorOf(keychain->write(kAccount, QStringLiteral("secret"))); }},
        {"remove", [&] { return errorOf(keychain->remove(kAccount)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        QElapsedTimer clock;
        clock.start();
        const std::optional<kestrow::Error> error = c.run();
        const qint64 took = clock.elapsed();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, int(KeychainErrorCode::NoAnswer)) << error->message.toStdString();
        EXPECT_EQ(error->message.toStdString(), "The keyring did not answer in time. Check that the secret service "
                                                "(such as GNOME Keyring or KeePassXC) is running and responding, "
                                                "then try again.");
        EXPECT_GE(took, limit.count() - 100);
        // D-Bus itself gives up on a call only after 25 s.
        EXPECT_LT(took, 12000);
    }
}

} // namespace
