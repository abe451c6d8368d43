// Reading a connection's private key happens off the main thread: the key's
// passphrase derivation can take as long as the file asks.
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::TestHost;
using test::waitUntil;

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Counts turns of the main thread's event loop: each tick posts the next one.
class MainThreadTicks : public QObject {
public:
    int count = 0;
    bool stopped = false;
    void start() { post(); }

private:
    void post()
    {
        QMetaObject::invokeMethod(this, [this] {
            if (stopped)
                return;
            ++count;
            post();
        }, Qt::QueuedConnection);
    }
};

TEST(SSHSessionKeyReadTest, TheMainThreadKeepsTickingWhileAConnectReadsAHundredRoundKey)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    std::unique_ptr<TestHost> host;
    KESTROW_START_TESTHOST(host);
    const QString data = QStringLiteral(KESTROW_KEYS_TEST_DATA);
    const QString privateKey = readText(data + "/ed25519_a100");
    ASSERT_FALSE(privateKey.isEmpty());
    ASSERT_TRUE(host->authorizeKey(readText(data + "/ed25519_a100.pub").trimmed()));

    QTemporaryDir dir;
    SSHSession::Services services;
    services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
    services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
        QuorlDetection d;
        d.installed = false;
        co_return d;
    };
    // The login starts once the key has been read.
    MainThreadTicks ticks;
    std::optional<int> ticksWhenKeyRead;
    const auto standard = SSHSession::Services::standard().connectSsh;
    services.connectSsh = [&](ssh::SshConnectOptions options) {
        ticksWhenKeyRead = ticks.count;
        return standard(std::move(options));
    };
    SSHSession s(services);
    SSHConnectionInfo info;
    info.host = host->host();
    info.port = host->port();
    info.username = host->user();
    info.authMethod = SSHConnectionInfo::AuthMethod::privateKey(privateKey, QStringLiteral("a hundred rounds"));

    // The first tick is queued before the read starts, so a read on the main
    // thread would finish before any tick could run.
    ticks.start();
    bool done = false;
    [](SSHSession &s, SSHConnectionInfo info, bool &done) -> QCoro::Task<void> {
        co_await s.connect(std::move(info));
        done = true;
    }(s, info, done);
    ASSERT_TRUE(waitUntil([&] { return done; }, std::chrono::minutes(2)));
    ticks.stopped = true;

    ASSERT_TRUE(ticksWhenKeyRead);
    EXPECT_GE(*ticksWhenKeyRead, 1);
    EXPECT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
}

} // namespace
} // namespace kestrow
