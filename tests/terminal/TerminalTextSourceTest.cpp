// The two text sources over a real engine fed with bytes: a quorl pane's
// screens rebuilt into a history, and a plain terminal's own buffer.
#include "terminal/QuorlScreenTextSource.h"
#include "terminal/TerminalBufferTextSource.h"
#include "TerminalHarness.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace kestrow {
namespace {

using test::makeTerminal;
using test::resizeTerminal;

TerminalViewProvider textProviderOf(TerminalView *view)
{
    QPointer<TerminalView> weak(view);
    return [weak]() -> TerminalView * { return weak.data(); };
}

QByteArray rows(int from, int to)
{
    QByteArray out;
    for (int i = from; i <= to; ++i)
        out += "row " + QByteArray::number(i) + (i < to ? "\r\n" : "");
    return out;
}

TEST(TerminalTextSources, WithoutTheirViewChangeNothingAndTheBufferSourceReadsAsEmpty)
{
    auto view = makeTerminal(30, 5);
    view->feed(rows(0, 3));
    QuorlScreenTextSource quorl(textProviderOf(view.get()));
    TerminalBufferTextSource buffer(textProviderOf(view.get()));
    ASSERT_TRUE(quorl.refresh());
    ASSERT_FALSE(buffer.refresh());
    view.reset();

    EXPECT_FALSE(quorl.refresh());
    EXPECT_EQ(quorl.document().rows(), 5);
    EXPECT_EQ(quorl.lines().line(0)->text(), QStringLiteral("row 0"));

    EXPECT_FALSE(buffer.refresh());
    EXPECT_EQ(buffer.rows(), 0);
    EXPECT_EQ(buffer.cols(), 0);
    EXPECT_EQ(buffer.viewportTop(), 0);
    EXPECT_EQ(buffer.lines().firstIndex(), 0);
    EXPECT_EQ(buffer.lines().lastIndex(), -1);
    EXPECT_FALSE(buffer.lines().line(0));
    EXPECT_EQ(buffer.visibleRowForLine(0), std::nullopt);
    EXPECT_EQ(buffer.lineForVisibleRow(3), 3);

    QuorlScreenTextSource none({});
    EXPECT_FALSE(none.refresh());
    EXPECT_EQ(none.document().lastIndex(), -1);
}

TEST(QuorlScreenTextSource, ResetsOnItsFirstScreenAndOnANewColumnCountAndReadsOnlyChangedRows)
{
    auto view = makeTerminal(30, 5);
    view->feed(rows(0, 2));
    QuorlScreenTextSource source(textProviderOf(view.get()));
    EXPECT_EQ(source.document().limit(), 3000);
    EXPECT_TRUE(source.refresh());
    EXPECT_EQ(source.lastConvertedRows(), 5);
    EXPECT_EQ(source.rows(), 5);
    EXPECT_EQ(source.cols(), 30);

    // Unchanged output: nothing is read again.
    EXPECT_FALSE(source.refresh());
    EXPECT_EQ(source.lastConvertedRows(), 0);

    // One changed row is the only one read.
    view->feed("\r\nrow 3");
    EXPECT_FALSE(source.refresh());
    EXPECT_EQ(source.lastConvertedRows(), 1);
    EXPECT_EQ(source.lines().line(3)->text(), QStringLiteral("row 3"));

    // One more row empties the cache: every row is read again.
    resizeTerminal(*view, 30, 6);
    ASSERT_EQ(view->rows(), 6);
    EXPECT_FALSE(source.refresh());
    EXPECT_EQ(source.lastConvertedRows(), 6);

    resizeTerminal(*view, 40, 6);
    ASSERT_EQ(view->cols(), 40);
    EXPECT_TRUE(source.refresh());
    EXPECT_EQ(source.cols(), 40);
}

TEST(QuorlScreenTextSource, BuildsAHistoryAsOutputScrollsAndPlacesOnlyTheLastScreen)
{
    auto view = makeTerminal(30, 4);
    QuorlScreenTextSource source(textProviderOf(view.get()));
    view->feed(rows(0, 3));
    source.refresh();
    view->feed("\r\n" + rows(4, 5));
    EXPECT_FALSE(source.refresh());
    EXPECT_EQ(source.viewportTop(), 2);
    EXPECT_EQ(source.lines().line(0)->text(), QStringLiteral("row 0"));
    EXPECT_EQ(source.lines().line(5)->text(), QStringLiteral("row 5"));

    const int64_t y = view->displayOffset();
    EXPECT_EQ(source.visibleRowForLine(1), std::nullopt);
    EXPECT_EQ(source.visibleRowForLine(2), y);
    EXPECT_EQ(source.visibleRowForLine(5), y + 3);
    EXPECT_EQ(source.visibleRowForLine(6), std::nullopt);
    EXPECT_EQ(source.lineForVisibleRow(y + 1), 3);
}

TEST(QuorlScreenTextSource, APaneRowContinuesWhenItFillsItsLastColumn)
{
    auto view = makeTerminal(10, 4);
    // A full row that ends in a hard break, and one that wraps.
    view->feed("0123456789\r\nabcdefghijKL");
    QuorlScreenTextSource source(textProviderOf(view.get()));
    source.refresh();
    EXPECT_TRUE(source.lines().line(0)->continues);
    EXPECT_TRUE(source.lines().line(1)->continues);
    EXPECT_FALSE(source.lines().line(2)->continues);
}

TEST(TerminalBufferTextSource, ResetsOnAnotherScreenOrColumnCountButNotOnAnotherRowCount)
{
    auto view = makeTerminal(30, 5);
    TerminalBufferTextSource source(textProviderOf(view.get()));
    EXPECT_FALSE(source.refresh());

    view->feed("\x1b[?1049h");
    EXPECT_TRUE(source.refresh());
    EXPECT_FALSE(source.refresh());
    view->feed("\x1b[?1049l");
    EXPECT_TRUE(source.refresh());

    resizeTerminal(*view, 30, 7);
    EXPECT_FALSE(source.refresh());
    resizeTerminal(*view, 35, 7);
    EXPECT_TRUE(source.refresh());

    // A source made while the alternate screen shows resets at once.
    view->feed("\x1b[?1049h");
    TerminalBufferTextSource late(textProviderOf(view.get()));
    EXPECT_TRUE(late.refresh());
}

TEST(TerminalBufferTextSource, ALineContinuesWhenTheEngineWrapsItIntoALineItHolds)
{
    auto view = makeTerminal(10, 4);
    view->feed("0123456789\r\nabcdefghijKLMNOPQRSTuv");
    TerminalBufferTextSource source(textProviderOf(view.get()));
    const TerminalTextLines &lines = source.lines();
    const int64_t top = view->viewportTop();
    EXPECT_FALSE(lines.line(top)->continues); // full, but a hard break follows
    EXPECT_TRUE(lines.line(top + 1)->continues);
    EXPECT_TRUE(lines.line(top + 2)->continues);
    EXPECT_FALSE(lines.line(top + 3)->continues);
    EXPECT_EQ(lines.text({top, 0}, {top + 3, 10}), QStringLiteral("0123456789\nabcdefghijKLMNOPQRSTuv"));

    // The last line held never continues, even when the engine marks it.
    view->feed("wxyz01234567");
    const int64_t last = source.lines().lastIndex();
    EXPECT_FALSE(source.lines().line(last)->continues);
}

TEST(TerminalBufferTextSource, ReadsWideCharactersAndUnwrittenCellsFromTheEngine)
{
    auto view = makeTerminal(20, 4);
    view->feed(QByteArray("a\xe4\xb8\x96" "b\r\n\x1b[5Gz"));
    TerminalBufferTextSource source(textProviderOf(view.get()));
    const int64_t top = view->viewportTop();
    const TerminalTextLine wide = *source.lines().line(top);
    EXPECT_EQ(wide.text(), QString::fromUtf8("a\u4e16b"));
    EXPECT_EQ(wide.widths(), (TerminalTextLine::Widths{1, 2, 1}));
    EXPECT_EQ(wide.width(), 20);
    EXPECT_EQ(source.lines().line(top + 1)->text(), QStringLiteral("    z"));
    EXPECT_FALSE(source.lines().line(top + 1)->widths());
}

TEST(TerminalBufferTextSource, MapsVisibleRowsToTheEnginesLinesUntilItDropsTheOldest)
{
    auto view = makeTerminal(20, 4);
    view->core()->setScrollbackLimit(5);
    view->feed(rows(0, 19));
    TerminalBufferTextSource source(textProviderOf(view.get()));
    const int64_t first = view->core()->firstLineIndex();
    ASSERT_GT(first, 0);
    EXPECT_EQ(source.lines().firstIndex(), first);
    EXPECT_EQ(source.lines().lastIndex(), first + view->core()->lineCount() - 1);
    EXPECT_FALSE(source.lines().line(first - 1));
    EXPECT_EQ(source.visibleRowForLine(first - 1), std::nullopt);
    EXPECT_EQ(source.visibleRowForLine(first), 0);
    EXPECT_EQ(source.lineForVisibleRow(2), first + 2);
    EXPECT_EQ(source.viewportTop(), first + view->displayOffset());
    EXPECT_EQ(source.lines().line(source.viewportTop() + 3)->text(), QStringLiteral("row 19"));
    EXPECT_EQ(source.rows(), 4);
    EXPECT_EQ(source.cols(), 20);
}

} // namespace
} // namespace kestrow
