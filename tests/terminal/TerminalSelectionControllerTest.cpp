// The selection of one terminal view driven through its gestures as a
// hosting view would call them, over real engines and both text sources, and
// the one-holder arbiter between terminals.
#include "terminal/QuorlScreenTextSource.h"
#include "terminal/TerminalBufferTextSource.h"
#include "terminal/TerminalSelectionArbiter.h"
#include "terminal/TerminalSelectionController.h"
#include "TerminalHarness.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace kestrow {
namespace {

using test::makeTerminal;
using test::waitUntil;

TerminalViewProvider providerOf(TerminalView *view)
{
    QPointer<TerminalView> weak(view);
    return [weak]() -> TerminalView * { return weak.data(); };
}

struct Scroll {
    bool up;
    int rows;
    bool operator==(const Scroll &) const = default;
};

// One terminal with its controller, as a hosting view wires them.
struct Terminal {
    Terminal(TerminalSelectionArbiter &arbiter, int cols, int rows, bool quorl = false, int64_t limit = 3000)
        : view(makeTerminal(cols, rows))
    {
        if (quorl)
            source = std::make_shared<QuorlScreenTextSource>(providerOf(view.get()), limit);
        else
            source = std::make_shared<TerminalBufferTextSource>(providerOf(view.get()));
        controller = std::make_unique<TerminalSelectionController>(view.get(), source, arbiter);
        controller->writePasteboard = [this](const QString &text) { copied << text; };
        controller->scroll = [this](bool up, int n) {
            scrolls.push_back({up, n});
            view->scrollLines(up ? n : -n);
        };
        controller->onActiveChange = [this](bool active) { activeChanges.push_back(active); };
        controller->sourceDidChange();
    }

    // The middle of the cell at a column and a row counted from the top of
    // the view, shifted by fractions of a cell.
    QPointF at(double col, double row) const
    {
        const QSizeF cell = view->cellSize();
        return {col * cell.width(), (row + 0.5) * cell.height()};
    }
    int64_t line(int visibleRow) const { return view->viewportTop() + visibleRow; }

    void press(QPointF p) { controller->mouseDown(p); }
    // What a hosting view does on a drag event.
    void drag(QPointF p)
    {
        controller->lastDragLocation = p;
        controller->mouseDragged(p);
        controller->updateAutoscroll();
        controller->mirrorSelection();
        controller->reportState();
    }
    void output(const QByteArray &bytes)
    {
        view->feed(bytes);
        controller->sourceDidChange();
    }

    std::unique_ptr<TerminalView> view;
    std::shared_ptr<TerminalTextSource> source;
    std::unique_ptr<TerminalSelectionController> controller;
    QStringList copied;
    std::vector<Scroll> scrolls;
    std::vector<bool> activeChanges;
};

class TerminalSelectionControllerTest : public ::testing::Test {
protected:
    TerminalSelectionArbiter arbiter;
};

TEST_F(TerminalSelectionControllerTest, AClickWithoutADragLeavesNothingAndClaimsNothing)
{
    Terminal t(arbiter, 40, 10);
    t.output("hello world");
    t.press(t.at(3, 0));
    ASSERT_TRUE(t.controller->selection);
    EXPECT_TRUE(t.controller->selection->isEmpty());
    EXPECT_TRUE(t.controller->dragging);
    t.controller->mouseUp();
    EXPECT_FALSE(t.controller->selection);
    EXPECT_EQ(arbiter.holder(), nullptr);
    EXPECT_TRUE(t.activeChanges.empty());
    EXPECT_FALSE(t.view->selection());

    // Copying nothing writes nothing, with an empty selection too.
    t.controller->copy();
    t.press(t.at(3, 0));
    t.controller->copy();
    EXPECT_TRUE(t.copied.isEmpty());
}

TEST_F(TerminalSelectionControllerTest, DraggingRoundsToTheNearerCellEdgeAndNeverSplitsAWideCharacter)
{
    Terminal t(arbiter, 40, 10);
    t.output("hello world\r\na\xe4\xb8\x96\xe7\x95\x8c" "b");
    t.press(t.at(2.4, 0));
    t.drag(t.at(6.6, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("llo w"));
    t.controller->mouseUp();
    EXPECT_EQ(arbiter.holder(), t.controller.get());
    EXPECT_EQ(t.activeChanges, std::vector<bool>{true});

    // a (column 0), two ideographs (1-2 and 3-4), b (5): a press in the
    // middle of the first and a drag into the middle of the second.
    t.controller->clear();
    t.press(t.at(2.0, 1));
    t.drag(t.at(3.9, 1));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(1), 1}));
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{t.line(1), 3}));
    EXPECT_EQ(t.controller->selectedText(), QString::fromUtf8("\u4e16"));
    t.controller->mouseUp();
}

TEST_F(TerminalSelectionControllerTest, APressNearTheStartGrabsItEvenWhenTheEndIsAsNear)
{
    Terminal t(arbiter, 40, 10);
    t.output("alpha beta gamma");
    t.press(t.at(2, 0));
    t.drag(t.at(4, 0));
    t.controller->mouseUp();
    ASSERT_EQ(t.controller->selectedText(), QStringLiteral("ph"));

    // Half way between the two ends, both within 24 px.
    ASSERT_LE(t.view->cellSize().width(), 24);
    t.press(t.at(3, 0));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 4}));
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{t.line(0), 2}));
    t.drag(t.at(0, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("alph"));
    t.controller->mouseUp();

    // Far from both ends a press starts afresh.
    t.press(t.at(12, 0));
    EXPECT_TRUE(t.controller->selection->isEmpty());
    t.controller->mouseUp();
}

TEST_F(TerminalSelectionControllerTest, ADragFromADoubleClickKeepsTheWordAndGrowsFromIt)
{
    Terminal t(arbiter, 40, 10);
    t.output("alpha beta gamma");
    t.controller->selectWord(true, t.at(7, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("beta"));
    EXPECT_TRUE(t.controller->dragging);

    t.drag(t.at(2, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("pha beta"));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 10}));
    t.drag(t.at(13, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("beta ga"));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 6}));
    t.drag(t.at(8, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("beta"));
    t.controller->mouseUp();
    EXPECT_FALSE(t.controller->dragBase);

    // A double click on a blank run selects it; past the text, nothing.
    t.controller->selectWord(false, t.at(5, 0));
    EXPECT_EQ(t.controller->selection, (TerminalSelection{{t.line(0), 5}, {t.line(0), 6}}));
    t.controller->selectWord(false, t.at(30, 0));
    EXPECT_FALSE(t.controller->selection);
}

TEST_F(TerminalSelectionControllerTest, ATripleClickSelectsAWholeSoftWrappedLine)
{
    Terminal t(arbiter, 20, 10);
    t.output(QByteArray(20, 'a') + "bcd\r\nnext");
    t.controller->selectLine(true, t.at(4, 0));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 0}));
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{t.line(1), 20}));
    EXPECT_EQ(t.controller->selectedText(), QString(20, QLatin1Char('a')) + QStringLiteral("bcd"));
    t.controller->mouseUp();
    t.controller->selectLine(false, t.at(1, 1));
    EXPECT_EQ(t.controller->selectedText(), QString(20, QLatin1Char('a')) + QStringLiteral("bcd"));

    // A row the source does not hold changes nothing.
    Terminal quorl(arbiter, 20, 4, true);
    quorl.output("x");
    quorl.controller->selectWord(false, quorl.at(0, 0));
    ASSERT_EQ(quorl.controller->selectedText(), QStringLiteral("x"));
    quorl.controller->selectLine(false, QPointF(0, -200));
    EXPECT_EQ(quorl.controller->selectedText(), QStringLiteral("x"));
}

TEST_F(TerminalSelectionControllerTest, ExtendingMovesTheNearerEndAndKeepsTheOther)
{
    Terminal t(arbiter, 40, 10);
    t.output("0123456789abcdef");
    t.press(t.at(2, 0));
    t.drag(t.at(5, 0));
    t.controller->mouseUp();
    t.controller->extendSelection(t.at(8, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("234567"));
    t.controller->extendSelection(t.at(0, 0));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 8}));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("01234567"));
    t.controller->extendSelection(t.at(4, 0));
    EXPECT_EQ(t.controller->selection->anchor, (TerminalTextPoint{t.line(0), 8}));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("4567"));

    // Switched off, the gestures do nothing.
    t.controller->isEnabled = false;
    t.controller->extendSelection(t.at(12, 0));
    t.controller->selectWord(true, t.at(12, 0));
    t.press(t.at(12, 0));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("4567"));
}

TEST_F(TerminalSelectionControllerTest, ADragPastAnEdgeSelectsToTheEndOfTheRowOrScrolls)
{
    Terminal t(arbiter, 30, 5);
    QByteArray lines;
    for (int i = 0; i < 40; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    t.output(lines + "last");
    const qreal width = t.view->viewport()->width();
    t.press(t.at(2, 1));
    t.drag(QPointF(width + 50, t.at(0, 1).y()));
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{t.line(1), 30}));
    t.drag(QPointF(-50, t.at(0, 1).y()));
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{t.line(1), 0}));
    EXPECT_FALSE(t.controller->isAutoscrolling());

    // 2.5 rows above the top edge: 3 rows every tick, towards older output.
    const qreal cellHeight = t.view->cellSize().height();
    const int64_t top = t.view->viewportTop();
    t.drag(QPointF(10, -2.5 * cellHeight));
    EXPECT_TRUE(t.controller->isAutoscrolling());
    EXPECT_EQ(t.controller->selection->head.row, top); // the top row while it scrolls
    ASSERT_TRUE(waitUntil([&] { return t.scrolls.size() >= 2; }));
    EXPECT_EQ(t.scrolls[0], (Scroll{true, 3}));
    EXPECT_EQ(t.scrolls[1], (Scroll{true, 3}));
    EXPECT_EQ(t.controller->selection->head.row, t.view->viewportTop());
    EXPECT_LT(t.view->viewportTop(), top);

    // Far below the bottom edge: 6 rows, towards newer output.
    t.scrolls.clear();
    t.drag(QPointF(10, t.view->viewport()->height() + 200));
    ASSERT_TRUE(waitUntil([&] { return !t.scrolls.empty(); }));
    EXPECT_EQ(t.scrolls[0], (Scroll{false, std::min(int(200 / cellHeight) + 1, 6)}));

    // Back inside, or let go: no more scrolling.
    t.drag(t.at(3, 2));
    EXPECT_FALSE(t.controller->isAutoscrolling());
    t.drag(QPointF(10, -100));
    t.controller->mouseUp();
    EXPECT_FALSE(t.controller->isAutoscrolling());
}

TEST(TerminalSelectionAutoscroll, StepsOneRowMorePerRowHeightUpToSix)
{
    struct Case {
        qreal distance;
        qreal cellHeight;
        int rows;
    };
    const Case cases[] = {{0, 16, 0}, {-5, 16, 0}, {1, 16, 1}, {15, 16, 1}, {16, 16, 2}, {40, 16, 3},
                          {80, 16, 6}, {200, 16, 6}, {3, 0, 4}, {10, 0.5, 6}};
    for (const Case &c : cases)
        EXPECT_EQ(TerminalSelectionController::autoscrollStep(c.distance, c.cellHeight), c.rows)
            << c.distance << " px, rows of " << c.cellHeight;
}

TEST_F(TerminalSelectionControllerTest, OutputWhileThePointerIsHeldMovesTheHeadOntoTheTextNowUnderIt)
{
    Terminal t(arbiter, 30, 5);
    t.output("r0\r\nr1\r\nr2\r\nr3\r\nr4");
    t.press(t.at(0, 1));
    t.drag(t.at(2, 2));
    ASSERT_EQ(t.controller->selectedText(), QStringLiteral("r1\nr2"));
    const TerminalTextPoint head = t.controller->selection->head;

    t.output("\r\nr5");
    EXPECT_EQ(t.controller->selection->head, (TerminalTextPoint{head.row + 1, 2}));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("r1\nr2\nr3"));
    t.controller->mouseUp();
}

TEST_F(TerminalSelectionControllerTest, AResetOrRowsLeavingTheHistoryDropTheSelection)
{
    // A plain terminal switching to the alternate screen.
    Terminal plain(arbiter, 30, 5);
    plain.output("some text");
    plain.controller->selectWord(false, plain.at(1, 0));
    ASSERT_TRUE(plain.controller->hasSelection());
    plain.output("\x1b[?1049h");
    EXPECT_FALSE(plain.controller->selection);
    EXPECT_FALSE(plain.view->selection());
    EXPECT_EQ(arbiter.holder(), nullptr);
    EXPECT_EQ(plain.activeChanges, (std::vector<bool>{true, false}));

    // A pane whose column count changes.
    Terminal pane(arbiter, 30, 4, true);
    pane.output("some text");
    pane.controller->selectWord(false, pane.at(1, 0));
    ASSERT_TRUE(pane.controller->hasSelection());
    test::resizeTerminal(*pane.view, 25, 4);
    pane.controller->sourceDidChange();
    EXPECT_FALSE(pane.controller->selection);

    // A pane whose output scrolls the selected row out of its history.
    Terminal small(arbiter, 30, 4, true, 5);
    small.output("keep me\r\nb\r\nc\r\nd");
    small.controller->selectWord(false, small.at(1, 0));
    ASSERT_EQ(small.controller->selectedText(), QStringLiteral("keep"));
    small.output("\r\ne");
    EXPECT_EQ(small.controller->selectedText(), QStringLiteral("keep"));
    small.output("\r\nf\r\ng\r\nh\r\ni");
    EXPECT_FALSE(small.controller->selection);
}

TEST_F(TerminalSelectionControllerTest, APlainTerminalsSelectionStaysOnItsTextWhenLinesWrapAgainAtANewWidth)
{
    Terminal plain(arbiter, 20, 5);
    plain.output(QByteArray(25, '.') + " needle and more");
    plain.controller->selectWord(false, plain.at(7, 1));
    ASSERT_EQ(plain.controller->selectedText(), QStringLiteral("needle"));
    // Wider, then so narrow that the word wraps.
    for (const int cols : {40, 9}) {
        SCOPED_TRACE(cols);
        test::resizeTerminal(*plain.view, cols, 5);
        plain.controller->sourceDidChange();
        EXPECT_EQ(plain.controller->selectedText(), QStringLiteral("needle"));
        EXPECT_EQ(plain.view->selectedText(), QStringLiteral("needle"));
    }
    EXPECT_EQ(arbiter.holder(), plain.controller.get());
}

TEST_F(TerminalSelectionControllerTest, TheEnginesOwnHighlightDroppedByTypingEndsTheSelectionAndOtherwiseReturns)
{
    Terminal t(arbiter, 30, 5);
    t.output("some text");
    t.controller->selectWord(false, t.at(1, 0));
    const std::optional<TerminalSelectionRange> shown = t.view->selection();
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (TerminalSelectionRange{t.line(0), 0, t.line(0), 4}));

    // Dropped by something else: shown again on a later turn.
    t.view->setSelection(std::nullopt);
    t.controller->engineSelectionChanged(false, false);
    EXPECT_TRUE(t.controller->hasSelection());
    ASSERT_TRUE(waitUntil([&] { return t.view->selection() == shown; }));

    // Dropped while a key is typed: the selection ends.
    t.view->setSelection(std::nullopt);
    t.controller->engineSelectionChanged(false, true);
    EXPECT_FALSE(t.controller->selection);
    EXPECT_EQ(arbiter.holder(), nullptr);
}

TEST_F(TerminalSelectionControllerTest, ASelectionInASecondTerminalOrAnotherHolderEndsTheFirst)
{
    Terminal first(arbiter, 30, 5);
    Terminal second(arbiter, 30, 5);
    first.output("first text");
    second.output("second text");
    first.controller->selectWord(false, first.at(1, 0));
    ASSERT_EQ(arbiter.holder(), first.controller.get());

    second.press(second.at(0, 0));
    EXPECT_TRUE(first.controller->hasSelection()); // an empty selection claims nothing
    second.drag(second.at(3, 0));
    EXPECT_EQ(arbiter.holder(), second.controller.get());
    EXPECT_FALSE(first.controller->selection);
    EXPECT_FALSE(first.view->selection());
    EXPECT_EQ(first.activeChanges, (std::vector<bool>{true, false}));
    second.controller->mouseUp();

    // A composer field claims with an identity of its own.
    int composerEnded = 0;
    int token = 0;
    arbiter.claim(&token, [&] { ++composerEnded; });
    EXPECT_FALSE(second.controller->selection);
    EXPECT_EQ(arbiter.holder(), &token);
    first.controller->selectWord(false, first.at(1, 0));
    EXPECT_EQ(composerEnded, 1);

    // A controller that goes away gives the selection up quietly.
    first.controller.reset();
    EXPECT_EQ(arbiter.holder(), nullptr);
}

TEST(TerminalSelectionArbiter, RunsOnlyTheCallbackOfADifferentPreviousHolder)
{
    TerminalSelectionArbiter arbiter;
    int a = 0;
    int b = 0;
    std::vector<std::string> ended;
    arbiter.claim(&a, [&] { ended.push_back("a1"); });
    arbiter.claim(&a, [&] { ended.push_back("a2"); }); // same holder: replaced, not run
    EXPECT_TRUE(ended.empty());
    arbiter.claim(&b, [&] {
        ended.push_back("b");
    });
    EXPECT_EQ(ended, std::vector<std::string>{"a2"});
    arbiter.release(&a); // not current: nothing
    EXPECT_EQ(arbiter.holder(), &b);
    arbiter.release(&b);
    EXPECT_EQ(arbiter.holder(), nullptr);
    arbiter.claim(&a, [&] { ended.push_back("a3"); });
    EXPECT_EQ(ended, std::vector<std::string>{"a2"});

    // The new holder is current by the time the old one's callback runs.
    std::vector<const void *> seen;
    arbiter.claim(&a, [&] { seen.push_back(arbiter.holder()); });
    arbiter.claim(&b, {});
    EXPECT_EQ(seen, std::vector<const void *>{&b});
    EXPECT_EQ(&TerminalSelectionArbiter::shared(), &TerminalSelectionArbiter::shared());
}

TEST_F(TerminalSelectionControllerTest, ThePaneHighlightIsClippedToTheRowsOnScreen)
{
    Terminal t(arbiter, 20, 4, true);
    t.output("L0\r\nL1\r\nL2\r\nL3");
    // A redraw with rows that line up with none before: the old screen
    // becomes history above the new one.
    t.output("\x1b[H\x1b[2JL4\r\nL5\r\nL6\r\nL7");
    ASSERT_EQ(t.source->viewportTop(), 4);
    // Engine line of the top row on screen.
    auto top = [&] { return t.view->core()->firstLineIndex() + t.view->displayOffset(); };

    // From history row 1 into row 5 on screen: shown from column 0 of the top row.
    t.controller->selection = TerminalSelection{{1, 1}, {5, 2}};
    t.controller->mirrorSelection();
    EXPECT_EQ(t.view->selection(), (TerminalSelectionRange{top(), 0, top() + 1, 2}));
    EXPECT_EQ(t.controller->selectedText(), QStringLiteral("1\nL2\nL3\nL4\nL5"));

    // Scrolled back two rows: rows 6 and 7 lie below the screen.
    t.output("\x1b[H\x1b[2JL2\r\nL3\r\nL4\r\nL5");
    ASSERT_EQ(t.source->viewportTop(), 2);
    t.controller->selection = TerminalSelection{{6, 0}, {7, 2}};
    t.controller->mirrorSelection();
    EXPECT_FALSE(t.view->selection());

    // From the screen down past it: shown to the end of the last row.
    t.controller->selection = TerminalSelection{{4, 1}, {7, 2}};
    t.controller->mirrorSelection();
    EXPECT_EQ(t.view->selection(), (TerminalSelectionRange{top() + 2, 1, top() + 3, 20}));
}

TEST_F(TerminalSelectionControllerTest, TheHighlightCoversExactlyTheSelectedCells)
{
    Terminal t(arbiter, 20, 4);
    t.output("abc\r\ndef");
    // Ending at column 0 of the next row ends at the end of this one.
    t.controller->selection = TerminalSelection{{t.line(0), 1}, {t.line(1), 0}};
    t.controller->mirrorSelection();
    EXPECT_EQ(t.view->selection(), (TerminalSelectionRange{t.line(0), 1, t.line(0), 20}));
    // Starting past the last column starts on the next row.
    t.controller->selection = TerminalSelection{{t.line(0), 20}, {t.line(1), 2}};
    t.controller->mirrorSelection();
    EXPECT_EQ(t.view->selection(), (TerminalSelectionRange{t.line(1), 0, t.line(1), 2}));
    EXPECT_EQ(t.view->selectedText(), QStringLiteral("de"));
}

} // namespace
} // namespace kestrow
