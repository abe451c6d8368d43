// sshd runs every exec through the account's login shell. With fish (which
// reads \' and \\ inside single quotes as escapes) and with bash, a command
// must reach sh exactly as written, its input still the channel's.
#include "ClientTestSupport.h"

#include "ssh/client/LoginShellCommand.h"

#include <QProcess>

namespace kestrow::ssh::test {
namespace {

using kestrow::test::runTask;

// sh's single quoting, written here rather than taken from the code under test.
QByteArray quoted(const QByteArray &word)
{
    QByteArray q = word;
    q.replace("'", "'\"'\"'");
    return "'" + q + "'";
}

const QList<QByteArray> kWords{"trailing\\", "\\'", "a\\\\b", "it's", "\"q\"", "$(echo no)", "`echo no`",
                               "two\nlines", "$HOME", "'\"'\"'", "; echo no", "!x", "%1", "{a,b}", "~"};

class LoginShell : public ClientTest, public ::testing::WithParamInterface<bool> {
protected:
    // A client logged in to the fish account, or to the bash one.
    std::shared_ptr<SshClient> login()
    {
        SshConnectOptions o = keyOptions();
        if (GetParam()) {
            auto user = host->fishUser();
            EXPECT_TRUE(user) << user.error().message.toStdString();
            if (!user)
                return nullptr;
            o.username = *user;
        }
        auto c = connect(o);
        EXPECT_TRUE(c) << (c ? "" : c.error().message.toStdString());
        return c ? *c : nullptr;
    }
};

TEST_P(LoginShell, everyWordReachesShUnchanged)
{
    auto client = login();
    ASSERT_TRUE(client);
    QByteArray command = "printf '[%s]\\n'";
    QByteArray expected;
    for (const QByteArray &w : kWords) {
        command += " " + quoted(w);
        expected += "[" + w + "]\n";
    }
    // sh's own reading: POSIX arithmetic, and its exit status comes back.
    command += "; echo $((6*7)); exit 3";
    auto out = runTask(client->execCollect(command));
    ASSERT_TRUE(out) << out.error().message.toStdString();
    EXPECT_EQ(out->stdoutBytes, expected + "42\n") << out->stderrBytes.constData();
    EXPECT_EQ(out->exitStatus, 3);
}

TEST_P(LoginShell, aCommandsInputIsTheChannels)
{
    auto client = login();
    ASSERT_TRUE(client);
    auto ch = runTask(client->openExec("read -r line && printf '<%s>' \"$line\"; cat"));
    ASSERT_TRUE(ch) << ch.error().message.toStdString();
    ASSERT_TRUE(runTask((*ch)->write("first line\nrest\\")));
    ASSERT_TRUE(runTask((*ch)->sendEof()));
    auto out = runTask(readAll(*ch));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "<first line>rest\\");
    EXPECT_EQ((*ch)->exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, LoginShell, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "fish" : "bash"; });

// The line itself is read alike by every shell at hand, whatever it carries.
TEST(LoginShellLine, isReadAlikeByEveryShell)
{
    QByteArray command = "printf '[%s]'";
    QByteArray expected;
    for (const QByteArray &w : kWords) {
        command += " " + quoted(w);
        expected += "[" + w + "]";
    }
    const QByteArray line = commandForLoginShell(command);
    int tried = 0;
    for (const char *shell : {"/bin/bash", "/bin/dash", "/usr/bin/fish", "/usr/bin/zsh", "/usr/bin/tcsh"}) {
        if (!QFile::exists(shell))
            continue;
        ++tried;
        QProcess p;
        p.start(shell, {"-c", QString::fromLatin1(line)});
        ASSERT_TRUE(p.waitForFinished(30000)) << shell;
        EXPECT_EQ(p.readAllStandardOutput(), expected) << shell << ": " << p.readAllStandardError().constData();
        EXPECT_EQ(p.exitCode(), 0) << shell;
    }
    EXPECT_GE(tried, 2);
}

} // namespace
} // namespace kestrow::ssh::test
