#pragma once

#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::ssh::test {

using kestrow::test::TestHost;

// A test host of its own and a host-key store in a temp dir for every test.
class ClientTest : public ::testing::Test {
protected:
    virtual TestHost::Options hostOptions() const { return {}; }

    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host, hostOptions());
        keys = std::make_shared<KnownHostKeys>(dir.filePath(QStringLiteral("keys.json")));
    }

    SshConnectOptions options(SshAuth auth) const
    {
        SshConnectOptions o;
        o.host = host->host();
        o.port = host->port();
        o.username = host->user();
        o.auth = std::move(auth);
        o.hostKeys = keys;
        o.timeout = std::chrono::seconds(20);
        return o;
    }
    SshConnectOptions passwordOptions() const { return options(PasswordAuth{host->password()}); }
    SshConnectOptions keyOptions() const
    {
        QFile f(host->privateKeyPath());
        f.open(QIODevice::ReadOnly);
        return options(PrivateKeyAuth{f.readAll(), {}, {}});
    }

    SshResult<std::shared_ptr<SshClient>> connect(SshConnectOptions o, Resolver r = {})
    {
        return kestrow::test::runTask(SshClient::connect(std::move(o), std::move(r)));
    }
    std::shared_ptr<SshClient> connected()
    {
        auto c = connect(passwordOptions());
        EXPECT_TRUE(c) << (c ? "" : c.error().message.toStdString());
        return c ? *c : nullptr;
    }

    // Reads a channel to its end; standard output only unless asked.
    static QCoro::Task<SshResult<QByteArray>> readAll(std::shared_ptr<SshChannel> ch, bool withStderr = false)
    {
        QByteArray all;
        for (;;) {
            auto chunk = co_await ch->read();
            if (!chunk)
                co_return std::unexpected(chunk.error());
            if (!*chunk)
                co_return all;
            if (!(*chunk)->isStderr || withStderr)
                all.append((*chunk)->data);
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::shared_ptr<KnownHostKeys> keys;
};

} // namespace kestrow::ssh::test
