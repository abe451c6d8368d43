#include "connections/CommandHintState.h"
#include "connections/ComposerKeyGuide.h"

#include <gtest/gtest.h>

#include <QKeySequence>

using namespace kestrow;
using namespace kestrow::ComposerKeyGuide;

// The guide's keys in their Linux form: ⌘↩ is Ctrl+Return and ⌥↩ Shift+Return.
TEST(ComposerKeyGuide, ShowsTheLinuxKeysOfEachEnvironment)
{
    EXPECT_EQ(placeholder(Environment::Mac), "Prompt — Ctrl+Return to send, Shift+Return for a new line");
    EXPECT_EQ(placeholder(Environment::IOSHardwareKeyboard), "Prompt — Ctrl+Return to send, Return for a new line");
    EXPECT_EQ(placeholder(Environment::IOSTouch), QStringLiteral("Prompt\u2026"));
    EXPECT_EQ(rows(Environment::Mac), (QList<Row>{{"Ctrl+Return", "Send"}, {"Shift+Return", "New line"}}));
    EXPECT_EQ(rows(Environment::IOSHardwareKeyboard), (QList<Row>{{"Ctrl+Return", "Send"}, {"Return", "New line"}}));
    EXPECT_TRUE(rows(Environment::IOSTouch).isEmpty());
}

TEST(ComposerKeyGuide, NamesTheKeyTheSendButtonIsBoundTo)
{
    // Qt's own name for the bound shortcut is the text the guide shows.
    const QString bound = QKeySequence(sendShortcut()).toString(QKeySequence::PortableText);
    EXPECT_EQ(bound, QStringLiteral("Ctrl+Return"));
    for (Environment e : {Environment::Mac, Environment::IOSHardwareKeyboard}) {
        ASSERT_FALSE(rows(e).isEmpty());
        EXPECT_EQ(rows(e).first().keys, bound);
        EXPECT_TRUE(placeholder(e).contains(bound + QStringLiteral(" to send")));
    }
}

TEST(ComposerKeyGuide, PlaceholdersOfTheDesktopAndTheHardwareKeyboardDifferOnlyInTheNewLineKeys)
{
    const QString desktopNewLine = rows(Environment::Mac).at(1).keys;
    const QString hardwareNewLine = rows(Environment::IOSHardwareKeyboard).at(1).keys;
    ASSERT_NE(desktopNewLine, hardwareNewLine);
    QString desktop = placeholder(Environment::Mac);
    desktop.replace(desktopNewLine + QStringLiteral(" for a new line"), hardwareNewLine + QStringLiteral(" for a new line"));
    EXPECT_EQ(desktop, placeholder(Environment::IOSHardwareKeyboard));
}

TEST(CommandHintState, EqualityComparesAllFourFields)
{
    const auto now = CommandHintState::Clock::now();
    const CommandHintState base{false, now, true, false};
    struct Case {
        const char *change;
        CommandHintState other;
    };
    const Case differing[] = {
        {"visible", {true, now, true, false}},
        {"armedAt, a later time", {false, now + std::chrono::milliseconds(1), true, false}},
        {"armedAt, none", {false, std::nullopt, true, false}},
        {"commandDown", {false, now, false, false}},
        {"locked", {false, now, true, true}},
    };
    for (const Case &c : differing) {
        EXPECT_NE(base, c.other) << c.change;
        EXPECT_FALSE(base == c.other) << c.change;
    }
    // Two states built apart, with the same flags and no arming time, are equal.
    CommandHintState a;
    a.visible = true;
    a.commandDown = true;
    a.locked = true;
    const CommandHintState b{true, std::nullopt, true, true};
    EXPECT_EQ(a, b);
}
