// Saved connections against a real keyring: a GNOME Keyring on a private bus.
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"
#include "support/AsyncTest.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::SecretServiceBus;
using kestrow::test::runTask;

namespace {

class SavedConnectionsKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = SecretServiceBus::start();
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        setKeychainBackend(makeSecretServiceKeychain());
        ASSERT_TRUE(dir.isValid());
        file = dir.filePath(QStringLiteral("defaults.json"));
    }

    void TearDown() override
    {
        setKeychainBackend(nullptr);
        UserDefaults::resetSharedStoresForTesting();
    }

    // A manager over the defaults file as a fresh start of the application
    // would open it.
    std::unique_ptr<SavedConnectionsManager> start()
    {
        UserDefaults::resetSharedStoresForTesting();
        auto m = std::make_unique<SavedConnectionsManager>(UserDefaults::forFile(file));
        EXPECT_TRUE(test::waitUntil([&] { return m->isLoaded(); }));
        return m;
    }

    QByteArray lookup(const QUuid &id)
    {
        auto run = bus->secretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Kestrow"),
                                    QStringLiteral("account"), QStringLiteral("Kestrow.ssh.") + uuidText(id)});
        EXPECT_TRUE(run);
        return run && run->exitCode == 0 ? run->out : QByteArray("<none>");
    }

    std::unique_ptr<SecretServiceBus> bus;
    QTemporaryDir dir;
    QString file;
};

SavedConnection webHost()
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("web");
    c.host = QStringLiteral("web.example");
    c.username = QStringLiteral("ann");
    return c;
}

} // namespace

TEST_F(SavedConnectionsKeyringTest, APasswordIsFoundBySecretToolAndSurvivesARestart)
{
    const QString password = QString::fromUtf8("s3cret pässwörd");
    QUuid id;
    {
        auto m = start();
        auto added = runTask(m->add(webHost(), password));
        ASSERT_FALSE(added.passwordError) << added.passwordError->message.toStdString();
        id = added.connection.id;
    }
    EXPECT_EQ(QString::fromUtf8(lookup(id)), password);

    setKeychainBackend(makeSecretServiceKeychain());
    auto m = start();
    auto info = m->resolveById(id);
    ASSERT_TRUE(info) << info.error().message().toStdString();
    ASSERT_TRUE(info->authMethod.asPassword());
    EXPECT_EQ(info->authMethod.asPassword()->password, password);

    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_FALSE(stored.readAll().contains("s3cret"));

    ASSERT_TRUE(runTask(m->remove(id)));
    EXPECT_EQ(lookup(id), "<none>");
}

TEST_F(SavedConnectionsKeyringTest, ALockedKeyringIsReportedAndNeverTakenForAMissingPassword)
{
    auto m = start();
    const auto id = runTask(m->add(webHost(), QStringLiteral("pw"))).connection.id;
    ASSERT_TRUE(bus->lockDefaultCollection());

    auto info = m->resolveById(id);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ConnectionResolveError::Kind::KeychainUnavailable);
    EXPECT_NE(info.error().message(), QStringLiteral("Its password is no longer stored."));

    auto added = runTask(m->add(webHost(), QStringLiteral("other")));
    EXPECT_TRUE(added.passwordError);
    EXPECT_EQ(m->connections().size(), 1);
}

// Saving, editing and deleting against a keyring that has stopped answering:
// the list changes at once, the event loop keeps turning while the keyring is
// asked, and each ends at the keyring's deadline with its sentence.
TEST_F(SavedConnectionsKeyringTest, AHungKeyringNeitherFreezesTheEventLoopNorSilencesASave)
{
    constexpr auto limit = std::chrono::milliseconds(2000);
    setKeychainBackend(makeSecretServiceKeychain(limit));
    auto m = start();
    const SavedConnection kept = runTask(m->add(webHost())).connection;
    ASSERT_TRUE(bus->hangService());

    SavedConnection other = webHost();
    other.host = QStringLiteral("other.example");
    SavedConnection renamed = kept;
    renamed.name = QStringLiteral("renamed");
    struct Case {
        const char *what;
        std::function<QCoro::Task<Result<>>()> run;
        std::function<bool()> listChanged;
    };
    const QList<Case> cases{
        {"add",
         [&]() -> QCoro::Task<Result<>> {
             auto adding = m->add(other, QStringLiteral("pw"));
             SavedConnectionsManager::Added added = co_await std::move(adding);
             if (added.passwordError)
                 co_return std::unexpected(*added.passwordError);
             co_return Result<>{};
         },
         [&] { return m->connections().size() == 2; }},
        {"update", [&] { return m->update(renamed, QStringLiteral("pw2")); },
         [&] { return m->connection(kept.id) && m->connection(kept.id)->name == renamed.name; }},
        {"remove", [&] { return m->remove(kept.id); }, [&] { return !m->connection(kept.id); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QElapsedTimer clock;
        clock.start();
        qint64 tickAt = -1;
        QTimer tick;
        tick.setSingleShot(true);
        QObject::connect(&tick, &QTimer::timeout, [&] { tickAt = clock.elapsed(); });
        tick.start(100);
        std::optional<Result<>> result;
        auto collecting = test::resultInto(c.run(), result);
        EXPECT_TRUE(c.listChanged()) << "the list waits for the keyring";
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        const qint64 took = clock.elapsed();
        EXPECT_GE(tickAt, 0);
        EXPECT_LT(tickAt, limit.count() / 2) << "the event loop stood still while the keyring was asked";
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().message.startsWith(QStringLiteral("The keyring did not answer in time.")))
            << result->error().message.toStdString();
        EXPECT_GE(took, limit.count() - 100);
    }
}
