#include "keys/AgentSignCoordinator.h"

#include "support/AsyncTest.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

const AgentSignRequest kWork{"work", "SHA256:work", QString("alice")};
const AgentSignRequest kWorkAsRoot{"work", "SHA256:work", QString("root")};
const AgentSignRequest kDeploy{"deploy", "SHA256:deploy", QString("alice")};

struct Harness {
    explicit Harness(bool ask = true, std::chrono::milliseconds timeout = 60s) : coordinator(ask, timeout)
    {
        coordinator.setCanPrompt([this] {
            ++canPromptCalls;
            return canPrompt;
        });
        coordinator.setOnPromptChange([this](const std::optional<AgentSignRequest> &r) { prompts.append(r); });
        coordinator.setOnAlwaysAllow([this] { ++alwaysAllowCalls; });
        coordinator.setLog([this](const QString &line) { log.append(line); });
    }

    // Starts a request; its answer lands in the returned slot.
    std::shared_ptr<std::optional<bool>> ask(const AgentSignRequest &r)
    {
        auto slot = std::make_shared<std::optional<bool>>();
        [](AgentSignCoordinator &c, AgentSignRequest r, std::shared_ptr<std::optional<bool>> slot) -> QCoro::Task<> {
            *slot = co_await c.request(r);
        }(coordinator, r, slot);
        return slot;
    }

    AgentSignCoordinator coordinator;
    bool canPrompt = true;
    int canPromptCalls = 0;
    int alwaysAllowCalls = 0;
    QList<std::optional<AgentSignRequest>> prompts;
    QStringList log;
};

} // namespace

TEST(AgentSignApproval, GrantsAtOnceWhenNotAsking)
{
    Harness h(false);
    auto answer = h.ask(kWork);
    EXPECT_EQ(*answer, true);
    EXPECT_EQ(h.canPromptCalls, 1);
    EXPECT_TRUE(h.prompts.isEmpty());
    EXPECT_TRUE(h.log.isEmpty());
}

TEST(AgentSignApproval, RefusesInTheBackgroundWithoutAPrompt)
{
    Harness h;
    h.canPrompt = false;
    auto answer = h.ask(kWork);
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(h.log, QStringList{"agent: signature denied (app in background)"});
    EXPECT_TRUE(h.prompts.isEmpty());
    EXPECT_EQ(h.coordinator.waitingCount(), 0);
}

TEST(AgentSignApproval, AllowHoldsForTheRestOfTheSession)
{
    Harness h;
    auto first = h.ask(kWork);
    EXPECT_FALSE(*first);
    EXPECT_EQ(h.coordinator.prompt(), kWork);
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_EQ(*first, true);
    auto later = h.ask(kDeploy);
    EXPECT_EQ(*later, true);
    EXPECT_EQ(h.prompts.size(), 2);
    EXPECT_TRUE(h.log.isEmpty());
    EXPECT_TRUE(h.coordinator.askBeforeSigning());
}

TEST(AgentSignApproval, AlwaysAllowStopsAskingAndTellsTheOwnerOnce)
{
    Harness h;
    auto first = h.ask(kWork);
    h.coordinator.resolve(AgentSignAnswer::AlwaysAllow);
    EXPECT_EQ(*first, true);
    EXPECT_FALSE(h.coordinator.askBeforeSigning());
    EXPECT_EQ(*h.ask(kDeploy), true);
    EXPECT_EQ(h.alwaysAllowCalls, 1);
}

TEST(AgentSignApproval, RequestsForTheSameKeyAndUserShareOnePrompt)
{
    Harness h;
    QList<std::shared_ptr<std::optional<bool>>> answers{h.ask(kWork), h.ask(kWork), h.ask(kWork)};
    EXPECT_EQ(h.prompts.size(), 1);
    h.coordinator.resolve(AgentSignAnswer::Deny);
    for (const auto &a : answers)
        EXPECT_EQ(*a, false);
    EXPECT_EQ(h.prompts, (QList<std::optional<AgentSignRequest>>{kWork, std::nullopt}));
    EXPECT_EQ(h.log, QStringList{"agent: signature denied (denied)"});
}

TEST(AgentSignApproval, AnotherKeyOrUserWaitsForItsOwnAnswer)
{
    Harness h;
    auto work = h.ask(kWork);
    auto deploy = h.ask(kDeploy);
    auto asRoot = h.ask(kWorkAsRoot);
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_EQ(*work, true);
    EXPECT_FALSE(*deploy) << "an approval of one key is not an approval of another";
    EXPECT_FALSE(*asRoot);
    EXPECT_EQ(h.coordinator.prompt(), kDeploy);

    h.coordinator.resolve(AgentSignAnswer::Deny);
    EXPECT_EQ(*deploy, false);
    EXPECT_FALSE(*asRoot);
    EXPECT_EQ(h.coordinator.prompt(), kWorkAsRoot);
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_EQ(*asRoot, true);
    EXPECT_EQ(h.coordinator.prompt(), std::nullopt);
}

TEST(AgentSignApproval, ADisconnectRefusesEveryWaitingRequest)
{
    Harness h;
    auto work = h.ask(kWork);
    auto deploy = h.ask(kDeploy);
    h.coordinator.resolve(AgentSignAnswer::Disconnected);
    EXPECT_EQ(*work, false);
    EXPECT_EQ(*deploy, false);
    EXPECT_EQ(h.coordinator.prompt(), std::nullopt);
    EXPECT_EQ(h.log, QStringList{"agent: signature denied (disconnected)"});
}

TEST(AgentSignApproval, TimesOutAndRefuses)
{
    Harness h(true, 20ms);
    auto work = h.ask(kWork);
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return work->has_value(); }));
    EXPECT_EQ(*work, false);
    EXPECT_EQ(h.log, QStringList{"agent: signature denied (timed out)"});
    EXPECT_EQ(h.coordinator.prompt(), std::nullopt);
}

TEST(AgentSignApproval, AnAnswerStopsTheTimeout)
{
    Harness h;
    auto work = h.ask(kWork);
    EXPECT_TRUE(h.coordinator.timeoutRunning());
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_FALSE(h.coordinator.timeoutRunning());
    EXPECT_TRUE(h.log.isEmpty());
}

TEST(AgentSignApproval, ALateAnswerChangesNothingAndADenialIsNotRemembered)
{
    Harness h;
    h.coordinator.resolve(AgentSignAnswer::Deny);
    EXPECT_TRUE(h.log.isEmpty());
    EXPECT_TRUE(h.prompts.isEmpty());

    auto first = h.ask(kWork);
    h.coordinator.resolve(AgentSignAnswer::Deny);
    auto second = h.ask(kWork);
    EXPECT_EQ(h.coordinator.prompt(), kWork) << "a denial, then a new request: a new prompt";
    EXPECT_FALSE(*second);
}

TEST(AgentSignApproval, RequestsLeftWaitingAreRefusedWhenTheCoordinatorGoes)
{
    auto h = std::make_unique<Harness>();
    auto work = h->ask(kWork);
    h.reset();
    EXPECT_EQ(*work, false);
}
