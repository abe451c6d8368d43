#include "ssh/LocalHost.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

const LocalHost::UserEntry kUser{QStringLiteral("/home/ada"), QStringLiteral("ada"), QStringLiteral("/usr/bin/fish")};

TEST(LocalHost, KeepsOnlyTheListedVariablesAndAlwaysSetsTheSystemPath)
{
    const LocalHost host = LocalHost::make({{"HOME", "/home/ada"},
                                            {"LANG", "en_GB.UTF-8"},
                                            {"LC_TIME", "de_DE"},
                                            {"SSH_AUTH_SOCK", "/run/agent"},
                                            {"PATH", "/opt/evil:/usr/bin"},
                                            {"EDITOR", "vim"},
                                            {"http_proxy", "http://proxy"},
                                            {"LD_PRELOAD", "/tmp/x.so"}},
                                           kUser);
    EXPECT_EQ(host.environment.value("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(host.environment.value("LC_TIME"), "de_DE");
    EXPECT_EQ(host.environment.value("LANG"), "en_GB.UTF-8");
    EXPECT_EQ(host.environment.value("SSH_AUTH_SOCK"), "/run/agent");
    for (const char *dropped : {"EDITOR", "http_proxy", "LD_PRELOAD"})
        EXPECT_FALSE(host.environment.contains(dropped)) << dropped;
}

TEST(LocalHost, FillsMissingOrEmptyIdentityFromTheUserDatabaseButKeepsInheritedValues)
{
    const LocalHost host = LocalHost::make({{"SHELL", "/bin/custom"}, {"USER", ""}}, kUser);
    EXPECT_EQ(host.environment.value("HOME"), "/home/ada");
    EXPECT_EQ(host.directory, "/home/ada");
    EXPECT_EQ(host.environment.value("USER"), "ada");
    EXPECT_EQ(host.environment.value("LOGNAME"), "ada");
    EXPECT_EQ(host.environment.value("SHELL"), "/bin/custom");
}

TEST(LocalHost, AnEmptyLoginShellFallsBackToBashOrSh)
{
    LocalHost::UserEntry noShell = kUser;
    noShell.shell.clear();
    const LocalHost host = LocalHost::make({}, noShell);
    EXPECT_EQ(host.environment.value("SHELL"), LocalHost::fallbackShell());
    EXPECT_TRUE(LocalHost::fallbackShell() == "/bin/bash" || LocalHost::fallbackShell() == "/bin/sh");
}

TEST(LocalHost, TheCurrentHostWorksInTheHomeFolder)
{
    const LocalHost host = LocalHost::current();
    EXPECT_FALSE(host.directory.isEmpty());
    EXPECT_EQ(host.directory, host.environment.value("HOME"));
    EXPECT_EQ(host, LocalHost::current());
}

} // namespace
} // namespace kestrow
