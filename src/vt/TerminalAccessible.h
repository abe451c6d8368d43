#pragma once

#include <QAccessibleWidget>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace kestrow {

class TerminalView;

// A place in the terminal's text: absolute line index (TerminalCore) and column.
using TerminalTextPosition = std::pair<int64_t, int>;

// The lines in a terminal's view as one text, the way assistive technology
// reads it: each line without its trailing blanks (the cursor's line kept up
// to the cursor), lines joined by a line break unless one wraps into the next.
// Offsets are in UTF-16 units of `text`.
struct TerminalScreenText {
    struct Line {
        int64_t index = 0;
        int offset = 0; // where the line starts in `text`
        int length = 0;
        QList<int> starts;  // of each character, relative to `offset`
        QList<int> columns; // of each character
        int endColumn = 0;  // the column after the last character kept
    };
    QString text;
    QList<Line> lines;

    static TerminalScreenText of(const TerminalView &view);

    // The offset of a position; positions above the view give 0 and below it
    // the end of the text.
    int offsetOf(TerminalTextPosition position) const;
    // The position of the character at an offset; none for an empty view.
    std::optional<TerminalTextPosition> positionOf(int offset) const;
};

// What assistive technology sees of a TerminalView: one object with the
// terminal role and a text interface over the lines in view (no scroll area
// parts), whose new output is announced as inserted text.
class TerminalAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TerminalAccessible(TerminalView *view);

    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    TerminalView *view() const;
};

// Where a view's output has been announced up to.
struct TerminalAnnouncement {
    std::optional<TerminalTextPosition> position;
    bool alternateScreen = false;
    // The main screen's mark while the alternate screen is shown, so what is
    // printed after a full-screen program quits is read out even when it
    // comes in the same frame as the return to the main screen.
    std::optional<TerminalTextPosition> mainScreenPosition;
};

// Announces the output that arrived since the last call as inserted text (the
// text from the last announced place up to the cursor), as Linux terminals
// do, and moves the accessible caret with the cursor. Output that rewrites
// what was there (a cursor moved back, the alternate screen) only moves the mark.
void announceTerminalOutput(TerminalView &view, TerminalAnnouncement &mark);

// Makes QAccessible build a TerminalAccessible for every TerminalView.
void installTerminalAccessibility();

} // namespace kestrow
