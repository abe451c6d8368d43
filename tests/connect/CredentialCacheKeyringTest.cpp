// The saved connections' credential check against a Secret Service on a
// private session bus that has stopped answering.
#include "connect/CredentialCache.h"
#include "platform/Keychain.h"
#include "secretservice/SecretServiceBus.h"
#include "support/AsyncTest.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::SecretServiceBus;
using kestrow::test::waitUntil;

namespace {

// A hung keyring (stopped, or stuck behind a dialog) ends each check at its
// deadline with a sentence, is asked once rather than once per connection,
// and holds no thread of Qt's global pool meanwhile.
TEST(CredentialCacheOnAHungKeyring, SaysSoAfterOneDeadlineAndLeavesTheGlobalPoolFree)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto bus = SecretServiceBus::start();
    ASSERT_TRUE(bus) << bus.error().message.toStdString();
    ASSERT_TRUE((*bus)->hangService());
    constexpr auto limit = std::chrono::milliseconds(3000);
    setKeychainBackend(makeSecretServiceKeychain(limit));
    test::GlobalPoolHold oneThread(false);
    auto restore = qScopeGuard([] { setKeychainBackend(nullptr); });

    QList<SavedConnection> entries;
    for (int i = 0; i < 5; ++i) {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("host %1").arg(i);
        c.host = QStringLiteral("host%1.test").arg(i);
        c.username = QStringLiteral("ann");
        c.authType = SavedConnection::AuthType::Password;
        entries.append(c);
    }
    CredentialCache cache;
    QElapsedTimer clock;
    clock.start();
    cache.refresh(entries);
    QFuture<int> other = QtConcurrent::run([] { return 7; });
    EXPECT_TRUE(waitUntil([&] { return other.isFinished(); }, std::chrono::seconds(2)))
        << "the hung keyring holds the global pool";
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(entries.begin(), entries.end(), [&](const SavedConnection &c) {
            return cache.state(c.id) != CredentialCache::State::Unknown;
        });
    }));
    const qint64 took = clock.elapsed();
    for (const SavedConnection &c : entries)
        EXPECT_EQ(cache.state(c.id), CredentialCache::State::Unavailable) << "never shown as missing";
    EXPECT_TRUE(cache.problem().startsWith(QStringLiteral("The keyring did not answer in time.")))
        << cache.problem().toStdString();
    EXPECT_GE(took, limit.count() - 100);
    EXPECT_LT(took, 2 * limit.count()) << "one deadline, not one per connection";
}

} // namespace
