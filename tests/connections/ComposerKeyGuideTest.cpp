#include "connections/CommandHintState.h"
#include "connections/ComposerKeyGuide.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::ComposerKeyGuide;

TEST(ComposerKeyGuide, ShowsTheLinuxKeysOfEachEnvironment)
{
    EXPECT_EQ(placeholder(Environment::Mac), "Prompt — Ctrl+Return to send, Shift+Return for a new line");
    EXPECT_EQ(placeholder(Environment::IOSHardwareKeyboard), "Prompt — Ctrl+Return to send, Return for a new line");
    EXPECT_EQ(placeholder(Environment::IOSTouch), "Prompt…");
    EXPECT_EQ(rows(Environment::Mac), (QList<Row>{{"Ctrl+Return", "Send"}, {"Shift+Return", "New line"}}));
    EXPECT_TRUE(rows(Environment::IOSTouch).isEmpty());
    EXPECT_EQ(sendShortcut(), QKeyCombination(Qt::ControlModifier, Qt::Key_Return));
}

TEST(CommandHintState, StatesWithDifferentArmingTimesDiffer)
{
    const auto now = CommandHintState::Clock::now();
    CommandHintState a{false, now, true, false};
    CommandHintState b{false, now + std::chrono::milliseconds(1), true, false};
    EXPECT_NE(a, b);
    EXPECT_EQ((CommandHintState{true, std::nullopt, true, true}), (CommandHintState{true, std::nullopt, true, true}));
}
