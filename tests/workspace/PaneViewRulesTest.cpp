// The pane view's rules: when the terminal takes the keyboard, when the
// bottom button shows, the refreshing state and the agent symbols.
#include "workspace/QuorlTerminalFocusCoordinator.h"

#include <gtest/gtest.h>

using namespace kestrow;
using Update = QuorlTerminalFocusCoordinator::Update;
using Responder = QuorlTerminalFocusCoordinator::Responder;

TEST(PaneFocusCoordinator, answersEachUpdateByWhatChangedSinceTheLast)
{
    struct Step {
        bool focusWished;
        bool visible;
        Update expected;
    };
    // One coordinator through a sequence of updates.
    const Step steps[] = {
        {false, false, Update::noChange},     // first update, nothing wished
        {false, true, Update::becameVisible}, // was hidden (not none), now shown
        {true, true, Update::focusWanted},    // the wish appears
        {true, true, Update::noChange},       // the same again
        {true, false, Update::noChange},      // hidden while wished
        {true, true, Update::becameVisible},  // back in view, still wished
        {false, true, Update::noChange},
        {true, false, Update::focusWanted},   // a wish counts even while hidden
    };
    QuorlTerminalFocusCoordinator c;
    int i = 0;
    for (const Step &s : steps) {
        EXPECT_EQ(c.update(s.focusWished, s.visible), s.expected) << "step " << i++;
        EXPECT_EQ(c.wantsFocus, s.focusWished);
        EXPECT_EQ(c.visible, s.visible);
    }
}

TEST(PaneFocusCoordinator, aFirstUpdateThatIsVisibleButUnwishedIsNoChange)
{
    // Before the first update visibility is none, not false.
    QuorlTerminalFocusCoordinator c;
    EXPECT_EQ(c.update(false, true), Update::noChange);
}

TEST(PaneFocusCoordinator, takesTheKeyboardOnlyFromWhomTheReasonAllows)
{
    struct Case {
        PaneFocusReason reason;
        Responder holder;
        bool allowed;
    };
    const Case cases[] = {
        {PaneFocusReason::userAction, Responder::noResponder, true},
        {PaneFocusReason::userAction, Responder::otherTerminal, true},
        {PaneFocusReason::userAction, Responder::otherResponder, true},
        {PaneFocusReason::userAction, Responder::thisView, false},
        {PaneFocusReason::focusWanted, Responder::otherResponder, true},
        // Coming back into view leaves a text field its keyboard, but takes it from another terminal or nobody.
        {PaneFocusReason::becameVisible, Responder::otherResponder, false},
        {PaneFocusReason::becameVisible, Responder::otherTerminal, true},
        {PaneFocusReason::becameVisible, Responder::noResponder, true},
    };
    QuorlTerminalFocusCoordinator c;
    c.update(true, true);
    for (const Case &k : cases)
        EXPECT_EQ(c.mayFocus(k.reason, k.holder), k.allowed) << int(k.reason) << " " << int(k.holder);
}

TEST(PaneFocusCoordinator, neverFocusesAPaneThatIsNotWishedOrNotVisible)
{
    QuorlTerminalFocusCoordinator c;
    c.update(false, true);
    EXPECT_FALSE(c.mayFocus(PaneFocusReason::userAction, Responder::noResponder));
    c.update(true, false);
    EXPECT_FALSE(c.mayFocus(PaneFocusReason::userAction, Responder::noResponder));
}

TEST(PaneView, showsTheBottomButtonFromHalfAScreenUpAndAtLeastOneLine)
{
    struct Case {
        int offset;
        int rows;
        bool shown;
    };
    const Case cases[] = {{20, 40, true}, {19, 40, false}, {1, 1, true}, {0, 1, false}, {0, 0, false}, {1, 0, true}};
    for (const Case &c : cases)
        EXPECT_EQ(paneBottomButtonShown(c.offset, c.rows), c.shown) << c.offset << " of " << c.rows;
}

TEST(PaneView, isRefreshingOnlyWhileACachedPictureWaitsForAFullFrameWithoutError)
{
    EXPECT_TRUE(paneRefreshing(true, false, false));
    EXPECT_FALSE(paneRefreshing(true, true, false));
    EXPECT_FALSE(paneRefreshing(true, false, true));
    EXPECT_FALSE(paneRefreshing(false, false, false));
}

TEST(PaneView, marksEachAgentStatusWithItsSymbolAndColour)
{
    struct Case {
        std::optional<QuorlAgentStatus> status;
        std::optional<PaneAgentSymbol> symbol;
    };
    const Case cases[] = {
        {QuorlAgentStatus::idle, PaneAgentSymbol{"circle", "secondary"}},
        {QuorlAgentStatus::working, PaneAgentSymbol{"circle.dotted", "yellow"}},
        {QuorlAgentStatus::blocked, PaneAgentSymbol{"exclamationmark.circle.fill", "red"}},
        {QuorlAgentStatus::done, PaneAgentSymbol{"checkmark.circle.fill", "green"}},
        {QuorlAgentStatus::unknown, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(paneAgentSymbol(c.status), c.symbol) << (c.status ? int(*c.status) : -1);
}
