#include "connections/AgentForwardingConfig.h"
#include "connections/SSHConnectionInfo.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(AgentSource, IsBuiltOnlyFromItsExactTexts)
{
    EXPECT_EQ(agentSourceFromRawValue("app"), AgentSource::App);
    EXPECT_EQ(agentSourceFromRawValue("system"), AgentSource::System);
    for (const char *other : {"App", "", "SYSTEM", " app"})
        EXPECT_FALSE(agentSourceFromRawValue(other).has_value()) << other;
    EXPECT_EQ(allAgentSources(), (QList<AgentSource>{AgentSource::App, AgentSource::System}));
}

TEST(AgentForwardingConfig, ConfigsThatDifferOnlyInTheSavedConnectionAreUnequal)
{
    AgentForwardingConfig a{AgentSource::App, true, QUuid::createUuid()};
    AgentForwardingConfig b = a;
    EXPECT_EQ(a, b);
    b.savedConnectionId = QUuid::createUuid();
    EXPECT_NE(a, b);
    b.savedConnectionId.reset();
    EXPECT_NE(a, b);
}

TEST(SSHConnectionInfo, LoginAndTransportCompareByKindAlone)
{
    SSHConnectionInfo a;
    a.id = QUuid::createUuid();
    a.host = "example.org";
    a.authMethod = SSHConnectionInfo::AuthMethod::password("one");
    a.transport = SSHConnectionInfo::Transport::gossway(QString("k1"), QString("n1"));
    SSHConnectionInfo b = a;
    b.authMethod = SSHConnectionInfo::AuthMethod::password("two");
    b.transport = SSHConnectionInfo::Transport::gossway(std::nullopt, std::nullopt);
    EXPECT_EQ(a, b);
    b.authMethod = SSHConnectionInfo::AuthMethod::none();
    EXPECT_NE(a, b);
    b = a;
    b.transport = SSHConnectionInfo::Transport::direct();
    EXPECT_NE(a, b);
    b = a;
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);
}
