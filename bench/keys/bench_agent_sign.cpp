// Signatures per second through our agent against OpenSSH's ssh-agent, like
// with like: two agents holding the same keys, each on its own Unix socket,
// driven by the same client code with one connection per request. Ours serves
// the application's stored keys (the key store over a real Secret Service on a
// private bus when one can be started) through the agent service with signing
// approved, as a session forwarding its agent does.
#include "keys/AgentForwardingService.h"
#include "keys/AgentPrivateKey.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"
#include "keys/SSHKeyManager.h"
#include "keys/SshWire.h"
#include "keys/SystemAgentSource.h"
#include "keys/LocalAgentServer.h" // tests/keys
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#ifdef KESTROW_BENCH_SECRET_SERVICE
#include "secretservice/SecretServiceBus.h"
#endif

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace kestrow;

namespace {

QString keyData(const QString &name)
{
    QFile f(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Operations per second of `op` on a worker thread, run for about `seconds`,
// while this thread's event loop serves our agent. A failed operation fails
// the figure (rate 0).
double rate(const std::function<bool()> &op, double seconds = 1.5)
{
    auto future = QtConcurrent::run([op, seconds] {
        QElapsedTimer t;
        t.start();
        qint64 n = 0;
        while (t.nsecsElapsed() < qint64(seconds * 1e9)) {
            if (!op())
                return 0.0;
            ++n;
        }
        return double(n) / (double(t.nsecsElapsed()) / 1e9);
    });
    QFutureWatcher<double> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<double>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.result();
}

void figure(const char *name, double ours, double ref)
{
    std::printf("figure: %s ours=%.1f sig/s ref=%.1f sig/s ratio=%.3f\n", name, ours, ref, ref > 0 ? ours / ref : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

#ifdef KESTROW_BENCH_SECRET_SERVICE
    std::unique_ptr<kestrow::test::SecretServiceBus> bus;
    if (!kestrow::test::SecretServiceBus::unavailableReason()) {
        auto started = kestrow::test::SecretServiceBus::start();
        if (started)
            bus = std::move(*started);
    }
#endif
    bool realKeychain = false;
#ifdef KESTROW_BENCH_SECRET_SERVICE
    realKeychain = bus != nullptr;
#endif
    setKeychainBackend(realKeychain ? makeSecretServiceKeychain() : std::make_shared<InMemoryKeychain>());
    std::printf("keychain: %s\n", realKeychain ? "Secret Service on a private bus" : "in memory (no Secret Service)");

    const QString agentSocket = dir.filePath("ssh-agent.sock");
    QProcess agent;
    agent.start("ssh-agent", {"-D", "-a", agentSocket});
    for (int i = 0; i < 200 && !QFile::exists(agentSocket); ++i)
        QThread::msleep(10);
    if (!QFile::exists(agentSocket)) {
        std::fprintf(stderr, "ssh-agent did not start\n");
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SSH_AUTH_SOCK", agentSocket);

    struct KeyCase {
        const char *file;
        const char *label;
        quint32 flags;
    };
    const KeyCase cases[] = {{"ed25519", "ed25519", 0}, {"rsa3072", "rsa3072_sha512", kAgentFlagRsaSha512}};

    SSHKeyManager manager(UserDefaults::inMemory());
    for (const KeyCase &c : cases) {
        const QString path = dir.filePath(c.file);
        QFile::copy(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + c.file, path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        QProcess add;
        add.setProcessEnvironment(env);
        add.start("ssh-add", {"-q", path});
        add.waitForFinished();
        if (add.exitCode() != 0) {
            std::fprintf(stderr, "ssh-add %s failed\n", c.file);
            return 1;
        }
        auto stored = QCoro::waitFor(manager.storeKey(c.file, keyData(c.file), std::nullopt, QString()));
        if (!stored) {
            std::fprintf(stderr, "storing %s failed: %s\n", c.file, qPrintable(stored.error().message));
            return 1;
        }
    }

    // Our agent on a socket of its own: the stored keys, signing approved.
    AgentSignCoordinator coordinator(false, std::chrono::seconds(60));
    auto service = std::make_shared<AgentForwardingService>(
        AppKeySource::forStoredKeys(manager),
        [&coordinator](AgentSignRequest r) { return coordinator.request(std::move(r)); }, [](const QString &) {});
    kestrow::test::LocalAgentServer ours(service, dir.filePath("ours.sock"));
    const QString oursPath = ours.path();

    // A user-authentication request, as ssh signs it.
    const QByteArray data = SshWireWriter()
                                .string(QByteArray(32, '\x5a'))
                                .byte(50)
                                .string("alice")
                                .string("ssh-connection")
                                .string("publickey")
                                .byte(1)
                                .string("ssh-ed25519")
                                .string(QByteArray(51, '\x01'))
                                .take();

    int failures = 0;
    for (const KeyCase &c : cases) {
        auto key = AgentPrivateKey::parse(keyData(c.file), std::nullopt);
        if (!key) {
            std::fprintf(stderr, "cannot read %s\n", c.file);
            return 1;
        }
        const AgentMessage request = AgentMessage::sign(key->publicKeyBlob(), data, c.flags);
        auto viaSocket = [request](const QString &path) {
            return [request, path] {
                auto reply = SystemAgentSource::exchange(path, request);
                return reply && reply->kind == AgentReply::Kind::Signature;
            };
        };
        // Alternating rounds, best of each, so a burst of load elsewhere on
        // the machine doesn't land on one side only.
        double ref = 0, mine = 0;
        for (int round = 0; round < 5; ++round) {
            ref = std::max(ref, rate(viaSocket(agentSocket)));
            mine = std::max(mine, rate(viaSocket(oursPath)));
        }
        if (ref == 0 || mine == 0)
            ++failures;
        figure(QStringLiteral("agent_sign_%1_over_socket").arg(c.label).toUtf8().constData(), mine, ref);
    }

    agent.kill();
    agent.waitForFinished();
    setKeychainBackend(nullptr);
    return failures ? 1 : 0;
}
