#pragma once

#include "quorl/QuorlRecords.h"

#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace kestrow {

class TerminalView;

// Why a pane's terminal is asked to take the keyboard focus.
enum class PaneFocusReason { userAction, focusWanted, becameVisible };

// Decides when a pane's terminal view takes the keyboard focus: when the pane
// becomes the focused one wanting the keyboard, when its screen comes back
// into view (without taking it from a text field or other control), or on the
// user's own click.
class QuorlTerminalFocusCoordinator {
public:
    enum class Update { focusWanted, becameVisible, noChange };
    enum class Responder { noResponder, thisView, otherTerminal, otherResponder };

    // Records the new wish and visibility and says what changed.
    Update update(bool focusWished, bool visible);

    // Whether focusing for `reason` is allowed while `responder` holds the keyboard.
    bool mayFocus(PaneFocusReason reason, Responder responder) const;

    // Who holds the keyboard in the terminal view's window.
    Responder responderState() const;

    // Gives the terminal view the keyboard focus when allowed.
    void focusIfAllowed(PaneFocusReason reason);

    std::optional<bool> appliedWantsKeyboard;
    std::optional<bool> appliedWantsFocus;
    std::optional<bool> appliedVisible;
    bool wantsFocus = false;
    bool visible = false;
    QPointer<TerminalView> terminalView;
};

// The "Scroll to bottom" button shows at half a screen from the bottom, and at
// least one line.
bool paneBottomButtonShown(int offsetFromBottom, int rows);

// The terminal shows an earlier stream's picture until the new one sends a full frame.
bool paneRefreshing(bool showsCachedPicture, bool sawFullFrame, bool hasError);

// The header's agent status symbol (an icon name) and its colour; none for unknown.
struct PaneAgentSymbol {
    QString name;
    QString colour;  // "secondary", "yellow", "red", "green"
    bool operator==(const PaneAgentSymbol &) const = default;
};
std::optional<PaneAgentSymbol> paneAgentSymbol(std::optional<QuorlAgentStatus> status);

} // namespace kestrow
