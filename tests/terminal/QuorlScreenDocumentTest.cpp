// A quorl pane's history rebuilt from the screens the pane shows.
#include "terminal/QuorlScreenDocument.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kestrow {
namespace {

constexpr int64_t Cols = 20;

std::vector<TerminalTextLine> screen(const QStringList &rows, int64_t cols = Cols)
{
    std::vector<TerminalTextLine> out;
    for (const QString &text : rows)
        out.push_back(TerminalTextLine::make(text, std::nullopt, cols, std::nullopt));
    return out;
}

QStringList names(const QString &prefix, int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << prefix + QString::number(i);
    return out;
}

// The text of every row the document holds, by index.
QStringList held(const QuorlScreenDocument &doc)
{
    QStringList out;
    for (int64_t i = doc.firstIndex(); i <= doc.lastIndex(); ++i)
        out << doc.line(i)->text();
    return out;
}

TEST(QuorlScreenDocument, TheFirstScreenResetsAndTheSameScreenAgainShiftsByNothing)
{
    QuorlScreenDocument doc(3000);
    EXPECT_EQ(doc.lastIndex(), -1);
    EXPECT_EQ(doc.apply(screen(names("r", 0, 4)), Cols), ScreenUpdate::reset());
    EXPECT_EQ(doc.firstRow(), 0);
    EXPECT_EQ(doc.viewportTop(), 0);
    EXPECT_EQ(doc.rows(), 5);
    EXPECT_EQ(doc.cols(), Cols);

    EXPECT_EQ(doc.apply(screen(names("r", 0, 4)), Cols), ScreenUpdate::shifted(0));
    EXPECT_EQ(held(doc), names("r", 0, 4));
    EXPECT_EQ(doc.viewportTop(), 0);
    EXPECT_FALSE(doc.line(5));
    EXPECT_FALSE(doc.line(-1));
}

TEST(QuorlScreenDocument, OutputScrollingThreeRowsShiftsByThreeAndKeepsTheRowsThatLeft)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("r", 0, 7)), Cols);
    EXPECT_EQ(doc.apply(screen(names("r", 3, 10)), Cols), ScreenUpdate::shifted(3));
    EXPECT_EQ(doc.viewportTop(), 3);
    EXPECT_EQ(doc.firstRow(), 0);
    EXPECT_EQ(held(doc), names("r", 0, 10));
}

TEST(QuorlScreenDocument, ScrollingBackFiveRowsShiftsByMinusFiveOntoTheRowsAlreadyHeld)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("r", 0, 7)), Cols);
    ASSERT_EQ(doc.apply(screen(names("r", 5, 12)), Cols), ScreenUpdate::shifted(5));
    const QStringList before = held(doc);

    EXPECT_EQ(doc.apply(screen(names("r", 0, 7)), Cols), ScreenUpdate::shifted(-5));
    EXPECT_EQ(doc.viewportTop(), 0);
    // Every row keeps its index, the rows below the screen included.
    EXPECT_EQ(held(doc), before);
    EXPECT_EQ(doc.line(12)->text(), QStringLiteral("r12"));
}

TEST(QuorlScreenDocument, ScrollingBackPastTheFirstRowAddsRowsAboveIt)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("r", 5, 12)), Cols);
    EXPECT_EQ(doc.apply(screen(names("r", 0, 7)), Cols), ScreenUpdate::shifted(-5));
    EXPECT_EQ(doc.firstRow(), -5);
    EXPECT_EQ(doc.viewportTop(), -5);
    EXPECT_EQ(held(doc), names("r", 0, 12));
}

TEST(QuorlScreenDocument, AScreenThatLinesUpWithNothingGoesBelowTheOldOne)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("a", 0, 4)), Cols);
    EXPECT_EQ(doc.apply(screen(names("b", 0, 4)), Cols), ScreenUpdate::appended());
    EXPECT_EQ(doc.viewportTop(), 5);
    EXPECT_EQ(held(doc), names("a", 0, 4) + names("b", 0, 4));

    // Only one row in common with two keyed rows on each side is not enough.
    EXPECT_EQ(doc.apply(screen({"b4", "c1", "c2", "c3", "c4"}), Cols), ScreenUpdate::appended());
    EXPECT_EQ(doc.viewportTop(), 10);
}

TEST(QuorlScreenDocument, OneMatchSufficesWhenAScreenHasASingleKeyedRow)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen({"", "prompt", "", ""}), Cols);
    EXPECT_EQ(doc.apply(screen({"prompt", "", "", ""}), Cols), ScreenUpdate::shifted(1));
    EXPECT_EQ(doc.viewportTop(), 1);
}

TEST(QuorlScreenDocument, AnEmptyScreenOverwritesTheOldOneInPlace)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("r", 0, 3)), Cols);
    EXPECT_EQ(doc.apply(screen({"", "", "", ""}), Cols), ScreenUpdate::shifted(0));
    EXPECT_EQ(held(doc), (QStringList{"", "", "", ""}));
}

TEST(QuorlScreenDocument, AChangeOfColumnCountResetsAndDropsTheHistory)
{
    QuorlScreenDocument doc(3000);
    doc.apply(screen(names("r", 0, 7)), Cols);
    doc.apply(screen(names("r", 3, 10)), Cols);
    EXPECT_EQ(doc.apply(screen(names("r", 3, 10), 30), 30), ScreenUpdate::reset());
    EXPECT_EQ(doc.firstRow(), 0);
    EXPECT_EQ(doc.viewportTop(), 0);
    EXPECT_EQ(doc.cols(), 30);
    EXPECT_EQ(held(doc), names("r", 3, 10));
}

TEST(QuorlScreenDocument, KeepsItsLimitOfLinesAndNeverDropsARowOfTheScreen)
{
    QuorlScreenDocument doc(3000);
    for (int s = 0; s < 80; ++s) {
        doc.apply(screen(names(QStringLiteral("s%1-").arg(s), 0, 39)), Cols);
        const int64_t count = doc.lastIndex() - doc.firstIndex() + 1;
        ASSERT_EQ(count, std::min<int64_t>(40 * (s + 1), 3000)) << s;
        ASSERT_LE(doc.firstRow(), doc.viewportTop());
        ASSERT_EQ(doc.viewportTop() + doc.rows() - 1, doc.lastIndex());
    }
    EXPECT_EQ(doc.line(doc.viewportTop())->text(), QStringLiteral("s79-0"));
    EXPECT_EQ(doc.line(doc.firstIndex())->text(), QStringLiteral("s5-0"));

    // A screen taller than the limit is kept whole.
    QuorlScreenDocument small(3);
    small.apply(screen(names("a", 0, 4)), Cols);
    EXPECT_EQ(small.apply(screen(names("b", 0, 4)), Cols), ScreenUpdate::appended());
    EXPECT_EQ(held(small), names("b", 0, 4));
    EXPECT_EQ(small.firstRow(), 5);
}

TEST(QuorlScreenDocument, TiesGoToTheSmallerShiftAndThenToTheNegativeOne)
{
    using Keys = std::vector<QuorlScreenDocument::RowKey>;
    // Letters as keys: P=1 … U=6; Y, Z, W match nothing.
    const Keys old{1, 2, 3, 4, 5, 6};
    // +2 (R, S) and -2 (P, Q) match two rows each.
    EXPECT_EQ(QuorlScreenDocument::screenShift(old, Keys{3, 4, 1, 2, 25, 26}), -2);
    // +1 (Q, R) and -3 (P, Q) match two rows each.
    EXPECT_EQ(QuorlScreenDocument::screenShift(old, Keys{2, 3, 25, 1, 2, 23}), 1);
    // More matches beat a smaller shift.
    EXPECT_EQ(QuorlScreenDocument::screenShift(old, Keys{2, 3, 4, 1, 5, 6}), 1);
    // Equal lists, keyless rows included, shift by nothing; an empty list by none.
    EXPECT_EQ(QuorlScreenDocument::screenShift(Keys{1, std::nullopt}, Keys{1, std::nullopt}), 0);
    EXPECT_EQ(QuorlScreenDocument::screenShift(Keys{}, Keys{1}), std::nullopt);
    EXPECT_EQ(QuorlScreenDocument::screenShift(Keys{1, 2}, Keys{}), std::nullopt);
}

TEST(QuorlScreenDocument, KeysRowsByTextAndWidthsButNeverAnEmptyRow)
{
    const auto plain = TerminalTextLine::make(QStringLiteral("ab"), std::nullopt, Cols, false);
    const auto continuing = TerminalTextLine::make(QStringLiteral("ab"), std::nullopt, Cols, true);
    const auto wide = TerminalTextLine::make(QStringLiteral("ab"), TerminalTextLine::Widths{2, 1}, Cols, false);
    EXPECT_EQ(QuorlScreenDocument::rowKey(plain), QuorlScreenDocument::rowKey(continuing));
    EXPECT_NE(QuorlScreenDocument::rowKey(plain), QuorlScreenDocument::rowKey(wide));
    EXPECT_FALSE(QuorlScreenDocument::rowKey(TerminalTextLine::make(QString(), std::nullopt, Cols, false)));
}

} // namespace
} // namespace kestrow
