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

TEST(AgentSignApproval, AllowHoldsForTheRestOfTheSessionForThatKeyAndUserOnly)
{
    Harness h;
    auto first = h.ask(kWork);
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(h.coordinator.prompt(), kWork);
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_EQ(*first, true);

    auto again = h.ask(kWork);
    EXPECT_EQ(*again, true) << "the allowed key and user are granted at once";
    EXPECT_EQ(h.prompts.size(), 2);
    EXPECT_TRUE(h.coordinator.askBeforeSigning());

    struct Case {
        const char *what;
        AgentSignRequest request;
    };
    for (const Case &c : {Case{"another key", kDeploy}, Case{"the same key as another user", kWorkAsRoot},
                          Case{"the same key with no user", AgentSignRequest{"work", "SHA256:work", std::nullopt}}}) {
        SCOPED_TRACE(c.what);
        auto other = h.ask(c.request);
        EXPECT_FALSE(other->has_value()) << "an approval of one key and user is not an approval of another";
        EXPECT_EQ(h.coordinator.prompt(), c.request);
        h.coordinator.resolve(AgentSignAnswer::Deny);
        EXPECT_EQ(*other, false);
    }
    EXPECT_EQ(*h.ask(kWork), true) << "denying others leaves the first approval standing";
}

TEST(AgentSignApproval, ADeniedRequestAskedAgainAsksAgain)
{
    Harness h;
    auto denied = h.ask(kDeploy);
    h.coordinator.resolve(AgentSignAnswer::Deny);
    EXPECT_EQ(*denied, false);

    auto retried = h.ask(kDeploy);
    EXPECT_FALSE(retried->has_value()) << "the retry waits for the user";
    EXPECT_EQ(h.coordinator.prompt(), kDeploy);
    h.coordinator.resolve(AgentSignAnswer::Deny);
    EXPECT_EQ(*retried, false);

    // Allowing another key in between doesn't let the denied one through.
    auto work = h.ask(kWork);
    h.coordinator.resolve(AgentSignAnswer::Allow);
    EXPECT_EQ(*work, true);
    auto retriedAfterAllow = h.ask(kDeploy);
    EXPECT_FALSE(retriedAfterAllow->has_value());
    EXPECT_EQ(h.coordinator.prompt(), kDeploy);
    EXPECT_EQ(h.log, QStringList({"agent: signature denied (denied)", "agent: signature denied (denied)"}));
}

TEST(AgentSignApproval, AlwaysAllowStopsAskingAndTellsTheOwnerOnce)
{
    Harness h;
    auto first = h.ask(kWork);
    auto waiting = h.ask(kDeploy);
    h.coordinator.resolve(AgentSignAnswer::AlwaysAllow);
    EXPECT_EQ(*first, true);
    EXPECT_EQ(*waiting, true) << "nothing is asked any more, so what waited is granted too";
    EXPECT_FALSE(h.coordinator.askBeforeSigning());
    EXPECT_EQ(*h.ask(kWorkAsRoot), true);
    EXPECT_EQ(h.alwaysAllowCalls, 1);
    EXPECT_EQ(h.coordinator.prompt(), std::nullopt);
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
    EXPECT_FALSE(deploy->has_value()) << "another key waits for an answer of its own";
    EXPECT_FALSE(asRoot->has_value());
    EXPECT_EQ(h.coordinator.prompt(), kDeploy);

    h.coordinator.resolve(AgentSignAnswer::Deny);
    EXPECT_EQ(*deploy, false);
    EXPECT_FALSE(asRoot->has_value());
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
    EXPECT_FALSE(second->has_value());
}

TEST(AgentSignApproval, RequestsLeftWaitingAreRefusedWhenTheCoordinatorGoes)
{
    auto h = std::make_unique<Harness>();
    auto work = h->ask(kWork);
    h.reset();
    EXPECT_EQ(*work, false);
}
