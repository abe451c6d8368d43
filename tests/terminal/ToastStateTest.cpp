#include "ManualToastClock.h"
#include "terminal/Toast.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kestrow {
namespace {

class Toast : public ::testing::Test {
protected:
    test::ManualToastClock clock;
    std::unique_ptr<ToastState> state = std::make_unique<ToastState>(clock.makeTimer());
};

TEST_F(Toast, startsWithNoMessage)
{
    EXPECT_FALSE(state->message());
    EXPECT_EQ(clock.pending(), 0);
}

TEST_F(Toast, showsAMessageForOneAndAHalfSeconds)
{
    state->show(QStringLiteral("Copied"));
    EXPECT_EQ(state->message(), QStringLiteral("Copied"));
    clock.advance(1499ms);
    EXPECT_EQ(state->message(), QStringLiteral("Copied"));
    clock.advance(1ms);
    EXPECT_FALSE(state->message());
}

TEST_F(Toast, aSecondMessageShowsAtOnceAndStaysOneAndAHalfSecondsAfterIt)
{
    state->show(QStringLiteral("Copied"));
    clock.advance(1000ms);
    state->show(QStringLiteral("Couldn't copy"));
    EXPECT_EQ(state->message(), QStringLiteral("Couldn't copy"));
    clock.advance(1499ms); // 2.499 s after the first
    EXPECT_EQ(state->message(), QStringLiteral("Couldn't copy"));
    clock.advance(1ms); // 2.5 s after the first
    EXPECT_FALSE(state->message());
}

TEST_F(Toast, theSameTextAgainRestartsTheTime)
{
    state->show(QStringLiteral("Copied"));
    clock.advance(1200ms);
    state->show(QStringLiteral("Copied"));
    clock.advance(1200ms);
    EXPECT_EQ(state->message(), QStringLiteral("Copied"));
    clock.advance(300ms);
    EXPECT_FALSE(state->message());
}

TEST_F(Toast, reportsEachChangeOfTheMessage)
{
    int changes = 0;
    QObject::connect(state.get(), &ToastState::messageChanged, [&] { ++changes; });
    state->show(QStringLiteral("a"));
    state->show(QStringLiteral("b"));
    clock.advance(1500ms);
    EXPECT_EQ(changes, 3);
}

TEST_F(Toast, aReleasedStateLeavesNothingToFire)
{
    state->show(QStringLiteral("Copied"));
    state.reset();
    EXPECT_EQ(clock.pending(), 0);
    clock.advance(2000ms);
}

} // namespace
} // namespace kestrow
