#pragma once

// Our agent (the application's key source, sign approval and service) on a
// local socket, with a stand-in user who answers every prompt, and a way to
// run OpenSSH tools against it without blocking the loop that serves it.

#include "KeyTestSupport.h"
#include "LocalAgentServer.h"

#include "keys/AgentForwardingService.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"

#include "support/AsyncTest.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace kestrow::test {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class OurAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QList<AgentKeyMaterial> materials{
            {QUuid::createUuid(), "deploy key", keyData("ed25519_pass"), QString("correct horse")},
            {QUuid::createUuid(), "old rsa", keyData("rsa3072"), std::nullopt},
        };
        auto source = std::make_shared<AppKeySource>([materials]() -> QCoro::Task<QList<AgentKeyMaterial>> {
            co_return materials;
        });
        coordinator = std::make_unique<AgentSignCoordinator>(true, std::chrono::seconds(60));
        coordinator->setLog([this](const QString &line) { log.append(line); });
        // Plays the user: answers each prompt once the event loop runs again.
        coordinator->setOnPromptChange([this](const std::optional<AgentSignRequest> &r) {
            if (!r)
                return;
            prompts.append(*r);
            const AgentSignAnswer next = answers.isEmpty() ? answer : answers.takeFirst();
            QTimer::singleShot(0, coordinator.get(), [this, next] { coordinator->resolve(next); });
        });
        service = std::make_shared<AgentForwardingService>(
            source, [this](AgentSignRequest r) { return coordinator->request(std::move(r)); },
            [this](const QString &line) { log.append(line); });
        server = std::make_unique<kestrow::test::LocalAgentServer>(service, dir.filePath("agent.sock"));
        ASSERT_TRUE(server->listening());
    }

    // Runs a tool against our agent without blocking the event loop that serves it.
    ToolRun run(const QString &program, const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("SSH_AUTH_SOCK", server->path());
        env.remove("SSH_ASKPASS");
        env.remove("DISPLAY");
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.write(input);
        p.closeWriteChannel();
        kestrow::test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }

    QTemporaryDir dir;
    std::unique_ptr<AgentSignCoordinator> coordinator;
    std::shared_ptr<AgentForwardingService> service;
    std::unique_ptr<kestrow::test::LocalAgentServer> server;
    // The answers to the next prompts, in order; then `answer` for every prompt.
    QList<AgentSignAnswer> answers;
    AgentSignAnswer answer = AgentSignAnswer::Allow;
    QStringList log;
    QList<AgentSignRequest> prompts;
};


} // namespace kestrow::test
