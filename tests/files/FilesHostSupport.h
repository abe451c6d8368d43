#pragma once

// A real tree for the file service: made by the test on this machine (the
// test host's sshd runs here too), handed to the host account, and reached
// on This Computer, over SSH as the bash account, or over SSH as the fish
// account, whose login shell reads quoting unlike sh.
#include "files/FileViewerCache.h"
#include "files/RemoteFileService.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace kestrow::files::test {

enum class Road { thisComputer, sshBash, sshFish };

inline std::string roadName(const ::testing::TestParamInfo<Road> &info)
{
    switch (info.param) {
    case Road::thisComputer: return "ThisComputer";
    case Road::sshBash: return "SshBash";
    case Road::sshFish: return "SshFish";
    }
    return "unknown";
}

// Names that a shell would read otherwise if any quoting were lost.
inline const QStringList &trickyNames()
{
    static const QStringList names = {"it's \"q\".txt", "back\\slash.txt", "$(touch pwned).txt", "two\nlines.txt",
                                      "-dash.txt", "`echo no`;x.txt"};
    return names;
}

inline bool runIn(const QString &dir, const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

class FilesHostTest : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override
    {
        cacheRoot = scratch.path() + "/cache";
        if (GetParam() == Road::thisComputer) {
            base = scratch.path() + "/host";
            ASSERT_TRUE(QDir().mkpath(base));
            service = std::make_shared<RemoteFileService>(HostLink(LocalHost::current()), std::nullopt, false,
                                                          FileViewerCache("S1", cacheRoot));
            return;
        }
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        ssh::SshConnectOptions o;
        o.host = host->host();
        o.port = host->port();
        o.hostKeys = std::make_shared<ssh::KnownHostKeys>(scratch.path() + "/keys.json");
        o.timeout = std::chrono::seconds(30);
        if (GetParam() == Road::sshFish) {
            auto user = host->fishUser();
            ASSERT_TRUE(user) << user.error().message.toStdString();
            account = *user;
            QFile key(host->privateKeyPath());
            ASSERT_TRUE(key.open(QIODevice::ReadOnly));
            ssh::PrivateKeyAuth keyAuth;
            keyAuth.keyText = key.readAll();
            o.auth = keyAuth;
        } else {
            account = host->user();
            o.auth = ssh::PasswordAuth{host->password()};
        }
        o.username = account;
        auto client = kestrow::test::runTask(ssh::SshClient::connect(o));
        ASSERT_TRUE(client) << client.error().message.toStdString();
        ssh = *client;
        base = host->directory() + "/tree-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(base));
        service = std::make_shared<RemoteFileService>(HostLink(ssh), std::nullopt, false,
                                                      FileViewerCache("S1", cacheRoot));
    }

    void TearDown() override
    {
        if (service)
            service->close();
        if (ssh)
            ssh->close();
        if (!base.isEmpty() && GetParam() != Road::thisComputer)
            QDir(base).removeRecursively();
    }

    // Hands everything under the base to the account the commands run as.
    void handOver()
    {
        if (GetParam() != Road::thisComputer)
            runIn(base, "chown", {"-R", account, base});
    }

    QTemporaryDir scratch;
    QString cacheRoot;
    QString base;
    QString account;
    std::unique_ptr<kestrow::test::TestHost> host;
    std::shared_ptr<ssh::SshClient> ssh;
    std::shared_ptr<RemoteFileService> service;
};

// A repository with a commit, then modified, added, deleted, renamed and
// untracked files, tricky names among them. Returns the repository's path.
inline QString makeChangedRepository(const QString &base)
{
    const QString repo = base + "/repo 'it's'";
    QDir().mkpath(repo + "/sub dir");
    runIn(repo, "git", {"init", "-q", "-b", "trunk"});
    runIn(repo, "git", {"config", "user.email", "t@example.invalid"});
    runIn(repo, "git", {"config", "user.name", "T"});
    writeFile(repo + "/mod.txt", "one\ntwo\nthree\n");
    writeFile(repo + "/del.txt", "gone\n");
    writeFile(repo + "/old.txt", "a file that is renamed, long enough to be found as a rename\n");
    writeFile(repo + "/sub dir/keep.txt", "kept\n");
    for (const QString &n : trickyNames())
        writeFile(repo + "/sub dir/" + n, "tracked\n");
    runIn(repo, "git", {"add", "-A"});
    runIn(repo, "git", {"commit", "-q", "-m", "first"});
    writeFile(repo + "/mod.txt", "one\nTWO changed\nthree\n");
    writeFile(repo + "/sub dir/" + trickyNames()[0], "tracked and changed\n");
    QFile::remove(repo + "/del.txt");
    runIn(repo, "git", {"mv", "old.txt", "new.txt"});
    writeFile(repo + "/added.txt", "added\n");
    runIn(repo, "git", {"add", "added.txt"});
    for (const QString &n : trickyNames())
        writeFile(repo + "/untracked " + n, "u\n");
    return repo;
}

} // namespace kestrow::files::test
