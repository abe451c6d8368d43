// Signatures per second: our signer beside OpenSSH's ssh-agent on the same
// sign requests. The reference is a real ssh-agent driven over its socket with
// our codec; ours is measured in-process and, through our agent service on a
// local socket, over the same protocol.
#include "keys/AgentForwardingService.h"
#include "keys/AgentPrivateKey.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"
#include "keys/SshWire.h"
#include "keys/SystemAgentSource.h"
#include "keys/LocalAgentServer.h" // tests/keys

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <functional>

using namespace kestrow;

namespace {

QString keyData(const QString &name)
{
    QFile f(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Operations per second of `op`, run for about `seconds`.
double rate(const std::function<bool()> &op, double seconds = 1.5)
{
    QElapsedTimer t;
    t.start();
    qint64 n = 0;
    while (t.nsecsElapsed() < qint64(seconds * 1e9)) {
        if (!op())
            return 0;
        ++n;
    }
    return double(n) / (double(t.nsecsElapsed()) / 1e9);
}

// The same, with the operations on a worker thread while this thread's event
// loop serves our agent.
double rateWhileServing(const std::function<bool()> &op)
{
    auto future = QtConcurrent::run([op] { return rate(op); });
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

    QList<AgentKeyMaterial> materials;
    for (const KeyCase &c : cases) {
        const QString path = dir.filePath(c.file);
        QFile::copy(QStringLiteral(KESTROW_KEYS_TEST_DATA "/") + c.file, path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        QProcess add;
        add.setProcessEnvironment(env);
        add.start("ssh-add", {"-q", path});
        add.waitForFinished();
        materials.append({QUuid::createUuid(), c.file, keyData(c.file), std::nullopt});
    }

    // Our agent on a socket of its own: the application's key source, no prompt.
    auto source = std::make_shared<AppKeySource>([materials]() -> QCoro::Task<QList<AgentKeyMaterial>> {
        co_return materials;
    });
    AgentSignCoordinator coordinator(false, std::chrono::seconds(60));
    auto service = std::make_shared<AgentForwardingService>(
        source, [&coordinator](AgentSignRequest r) { return coordinator.request(std::move(r)); },
        [](const QString &) {});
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
        const double ref = rate(viaSocket(agentSocket));
        const double inProcess = rate([&] { return key->sign(data, c.flags).has_value(); });
        const double overSocket = rateWhileServing(viaSocket(oursPath));
        figure(QStringLiteral("agent_sign_%1_in_process").arg(c.label).toUtf8().constData(), inProcess, ref);
        figure(QStringLiteral("agent_sign_%1_over_socket").arg(c.label).toUtf8().constData(), overSocket, ref);
    }

    agent.kill();
    agent.waitForFinished();
    return 0;
}
