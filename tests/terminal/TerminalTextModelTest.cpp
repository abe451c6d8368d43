// Points, ranges and rows of terminal text, and words, logical lines and text
// between points over a collection of rows.
#include "terminal/TerminalTextLines.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrow {
namespace {

using Widths = TerminalTextLine::Widths;

// Rows held in a list whose first row has a chosen index.
class RowList : public TerminalTextLines {
public:
    RowList(int64_t first, std::vector<TerminalTextLine> rows) : m_first(first), m_rows(std::move(rows)) {}
    int64_t firstIndex() const override { return m_first; }
    int64_t lastIndex() const override { return m_first + int64_t(m_rows.size()) - 1; }
    std::optional<TerminalTextLine> line(int64_t index) const override
    {
        if (index < m_first || index > lastIndex())
            return std::nullopt;
        return m_rows[size_t(index - m_first)];
    }

private:
    int64_t m_first;
    std::vector<TerminalTextLine> m_rows;
};

TerminalTextLine row(const QString &text, int64_t cols = 80, std::optional<bool> continues = std::nullopt,
                     std::optional<Widths> widths = std::nullopt)
{
    return TerminalTextLine::make(text, widths, cols, continues);
}

TEST(TerminalTextPoint, OrdersByRowThenColumnAndHashesEqualPointsAlike)
{
    EXPECT_LT((TerminalTextPoint{1, 50}), (TerminalTextPoint{2, 0}));
    EXPECT_LT((TerminalTextPoint{2, 3}), (TerminalTextPoint{2, 4}));
    EXPECT_LT((TerminalTextPoint{-3, 9}), (TerminalTextPoint{0, 0}));
    EXPECT_EQ((TerminalTextPoint{7, 7}), (TerminalTextPoint{7, 7}));
    EXPECT_EQ(qHash(TerminalTextPoint{7, 8}), qHash(TerminalTextPoint{7, 8}));

    const TerminalSelection backwards{{4, 9}, {2, 1}};
    EXPECT_EQ(backwards.earlier(), (TerminalTextPoint{2, 1}));
    EXPECT_EQ(backwards.later(), (TerminalTextPoint{4, 9}));
    EXPECT_FALSE(backwards.isEmpty());
    EXPECT_TRUE((TerminalSelection{{3, 3}, {3, 3}}.isEmpty()));
}

struct MakeCase {
    const char *name;
    QString raw;
    std::optional<Widths> widths;
    int64_t cols;
    std::optional<bool> continues;
    QString text;
    std::optional<Widths> keptWidths;
    bool reachesEnd;
    bool continuesAfter;
};

void PrintTo(const MakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class MakingALine : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakingALine, TrimsSpacesKeepsWidthsOnlyWhenNeededAndWorksOutItsEnd)
{
    const MakeCase &c = GetParam();
    const TerminalTextLine line = TerminalTextLine::make(c.raw, c.widths, c.cols, c.continues);
    EXPECT_EQ(line.text(), c.text);
    EXPECT_EQ(line.widths(), c.keptWidths);
    EXPECT_EQ(line.width(), c.cols);
    EXPECT_EQ(line.reachesEnd(), c.reachesEnd);
    EXPECT_EQ(line.continues, c.continuesAfter);
}

const QString eighty(80, QLatin1Char('x'));
const QString wide = QString::fromUtf8("a\u4e16b"); // a, a double-width ideograph, b

INSTANTIATE_TEST_SUITE_P(
    Rows, MakingALine,
    ::testing::Values(
        MakeCase{"two letters and three spaces", "ab   ", {}, 80, {}, "ab", {}, false, false},
        MakeCase{"a full row continues by default", eighty, {}, 80, {}, eighty, {}, true, true},
        MakeCase{"a full row told it does not continue", eighty, {}, 80, false, eighty, {}, true, false},
        MakeCase{"a short row told it continues", "ab", {}, 80, true, "ab", {}, false, true},
        MakeCase{"trailing tabs stay", "a\t", {}, 80, {}, "a\t", {}, false, false},
        MakeCase{"no columns never reaches the end", "abc", {}, 0, {}, "abc", {}, false, false},
        MakeCase{"a wide character keeps its widths", wide, Widths{1, 2, 1}, 80, {}, wide, Widths{1, 2, 1}, false,
                 false},
        MakeCase{"widths all one are not stored", "abc", Widths{1, 1, 1}, 3, {}, "abc", {}, true, true},
        MakeCase{"trimmed spaces take their widths along", wide + "  ", Widths{1, 2, 1, 1, 1}, 80, {}, wide,
                 Widths{1, 2, 1}, false, false},
        MakeCase{"widths reaching the column count", QString::fromUtf8("\u4e16\u4e16"), Widths{2, 2}, 4, {},
                 QString::fromUtf8("\u4e16\u4e16"), Widths{2, 2}, true, true},
        MakeCase{"widths short of the column count", QString::fromUtf8("\u4e16\u4e16"), Widths{2, 2}, 5, {},
                 QString::fromUtf8("\u4e16\u4e16"), Widths{2, 2}, false, false},
        MakeCase{"only spaces leave nothing", "    ", Widths{1, 1, 1, 1}, 4, {}, "", {}, false, false}));

TEST(TerminalTextLine, SplitsTextIntoGraphemeClusters)
{
    // e with a combining acute, a thumbs-up with a skin tone, a flag, x.
    const QString text = QString::fromUtf8("e\u0301\U0001F44D\U0001F3FD\U0001F1EB\U0001F1F7x");
    const TerminalTextLine line = row(text);
    ASSERT_EQ(line.characterCount(), 4);
    EXPECT_EQ(line.character(0).toString(), QString::fromUtf8("e\u0301"));
    EXPECT_EQ(line.character(1).toString(), QString::fromUtf8("\U0001F44D\U0001F3FD"));
    EXPECT_EQ(line.character(2).toString(), QString::fromUtf8("\U0001F1EB\U0001F1F7"));
    EXPECT_EQ(line.character(3).toString(), QStringLiteral("x"));
    EXPECT_EQ(line.columnOffsets(), (QList<int64_t>{0, 1, 2, 3, 4}));
}

TEST(TerminalTextLine, MeasuresSnapsAndSlicesColumnsAroundAWideCharacter)
{
    const TerminalTextLine line = row(wide, 80, {}, Widths{1, 2, 1});
    EXPECT_EQ(line.columnOffsets(), (QList<int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(line.snapColumn(2, false), 1);
    EXPECT_EQ(line.snapColumn(2, true), 1); // 1 and 3 are as near: the start wins
    EXPECT_EQ(line.snapColumn(1, true), 1);
    EXPECT_EQ(line.snapColumn(3, false), 3);
    EXPECT_EQ(line.snapColumn(9, true), 9); // past the text
    EXPECT_EQ(line.textInColumns(2, 4), QStringLiteral("b"));
    EXPECT_EQ(line.textInColumns(1, 3), QString::fromUtf8("\u4e16"));
    EXPECT_EQ(line.textInColumns(0, 2), QString::fromUtf8("a\u4e16"));

    // Rounding picks the nearer edge of a character three cells wide.
    const TerminalTextLine triple = row(QStringLiteral("aXb"), 80, {}, Widths{1, 3, 1});
    EXPECT_EQ(triple.snapColumn(3, true), 4);
    EXPECT_EQ(triple.snapColumn(2, true), 1);
    EXPECT_EQ(triple.snapColumn(3, false), 1);

    // Without widths columns are characters.
    const TerminalTextLine plain = row(QStringLiteral("hello"));
    EXPECT_EQ(plain.snapColumn(2, true), 2);
    EXPECT_EQ(plain.textInColumns(1, 3), QStringLiteral("el"));
    EXPECT_EQ(plain.textInColumns(-2, 2), QStringLiteral("he"));
    EXPECT_EQ(plain.textInColumns(3, 100), QStringLiteral("lo"));
    EXPECT_EQ(plain.textInColumns(3, 1), QString());
    EXPECT_EQ(plain.textInColumns(7, 9), QString());
}

TEST(TerminalTextLine, IsEqualOnlyWhenAllFiveFieldsAre)
{
    EXPECT_EQ(row("ab"), row("ab  "));
    EXPECT_NE(row("ab", 80), row("ab", 81));
    EXPECT_NE(row("ab", 80, true), row("ab", 80, false));
    EXPECT_NE(row(wide, 80, {}, Widths{1, 2, 1}), row(wide, 80));
}

TEST(WordCharacterClass, SortsBlanksWordCharactersAndOthers)
{
    struct Case {
        QString character;
        WordCharacterClass kind;
    };
    const Case cases[] = {
        {" ", WordCharacterClass::blank},
        {"\t", WordCharacterClass::blank},
        {"a", WordCharacterClass::word},
        {"Z", WordCharacterClass::word},
        {"7", WordCharacterClass::word},
        {QString::fromUtf8("\u00e9"), WordCharacterClass::word},
        {QString::fromUtf8("\u4e16"), WordCharacterClass::word},
        {QString::fromUtf8("\u0663"), WordCharacterClass::word}, // Arabic-Indic three
        {QString::fromUtf8("e\u0301"), WordCharacterClass::word},
        {"(", WordCharacterClass::other},
        {",", WordCharacterClass::other},
        {"\"", WordCharacterClass::other},
        {"|", WordCharacterClass::other},
        {QString::fromUtf8("\U0001F44D"), WordCharacterClass::other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wordCharacterClass(c.character), c.kind) << c.character.toStdString();
    ASSERT_EQ(wordPunctuation.size(), 13);
    for (QChar c : wordPunctuation)
        EXPECT_EQ(wordCharacterClass(QString(c)), WordCharacterClass::word) << QString(c).toStdString();
}

struct WordCase {
    const char *name;
    std::vector<TerminalTextLine> rows;
    TerminalTextPoint at;
    std::optional<TerminalTextRange> expected;
};

void PrintTo(const WordCase &c, std::ostream *os)
{
    *os << c.name;
}

class WordAtAPoint : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordAtAPoint, FindsTheRunOfItsClass)
{
    const WordCase &c = GetParam();
    const RowList rows(10, c.rows);
    EXPECT_EQ(rows.wordRange(c.at), c.expected);
}

TerminalTextRange range(int64_t r1, int64_t c1, int64_t r2, int64_t c2)
{
    return {{r1, c1}, {r2, c2}};
}

INSTANTIATE_TEST_SUITE_P(
    Words, WordAtAPoint,
    ::testing::Values(
        WordCase{"the dot of a dotted file name", {row("cat notes.v2.txt now")}, {10, 9}, range(10, 4, 10, 16)},
        WordCase{"an opening parenthesis alone", {row("call(arg)")}, {10, 4}, range(10, 4, 10, 5)},
        WordCase{"the blanks between two words", {row("one \t two")}, {10, 4}, range(10, 3, 10, 6)},
        WordCase{"a path with options", {row("ls -la ~/src/main.cpp")}, {10, 12}, range(10, 7, 10, 21)},
        WordCase{"an address up to its comma", {row("see https://h.example/a?b=c&d#e, ok")}, {10, 6},
                 range(10, 4, 10, 31)},
        WordCase{"accented letters", {row(QString::fromUtf8("na\u00efve caf\u00e9!"))}, {10, 1}, range(10, 0, 10, 5)},
        WordCase{"wide ideographs", {row(QString::fromUtf8("\u65e5\u672c x"), 80, {}, Widths{2, 2, 1, 1})},
                 {10, 3}, range(10, 0, 10, 4)},
        WordCase{"a word across a soft wrap, from its first row", {row("hello wor", 9), row("ld again", 9)},
                 {10, 7}, range(10, 6, 11, 2)},
        WordCase{"a word across a soft wrap, from its second row", {row("hello wor", 9), row("ld again", 9)},
                 {11, 0}, range(10, 6, 11, 2)},
        WordCase{"a hard break ends the word", {row("hello wor", 9, false), row("ld again", 9)}, {10, 7},
                 range(10, 6, 10, 9)},
        WordCase{"past the text of the row", {row("hi")}, {10, 5}, std::nullopt},
        WordCase{"a row that is not held", {row("hi")}, {12, 0}, std::nullopt}));

TEST(TerminalTextLines, BoundLogicalLinesBySoftWraps)
{
    // Rows 10 to 14: 11 and 12 continue, and so does the last one.
    const RowList rows(10, {row("a", 5, false), row("bbbbb", 5), row("ccccc", 5), row("d", 5, false),
                            row("eeeee", 5, true)});
    EXPECT_EQ(rows.logicalLineBounds(10), std::make_pair(int64_t(10), int64_t(10)));
    EXPECT_EQ(rows.logicalLineBounds(11), std::make_pair(int64_t(11), int64_t(13)));
    EXPECT_EQ(rows.logicalLineBounds(12), std::make_pair(int64_t(11), int64_t(13)));
    EXPECT_EQ(rows.logicalLineBounds(13), std::make_pair(int64_t(11), int64_t(13)));
    EXPECT_EQ(rows.logicalLineBounds(14), std::make_pair(int64_t(14), int64_t(14)));
    EXPECT_EQ(rows.lineRange(12), range(11, 0, 13, 5));
    EXPECT_EQ(rows.lineRange(10), range(10, 0, 10, 5));
}

struct TextCase {
    const char *name;
    TerminalTextPoint from;
    TerminalTextPoint to;
    QString expected;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name;
}

class TextBetweenPoints : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextBetweenPoints, JoinsSoftWrapsAndBreaksHardOnes)
{
    // Row 0 continues into row 1; row 1 ends with blanks and a hard break;
    // row 2 ends with a tab; row 4 is not held.
    const RowList rows(0, {row("abcdefgh", 8), row("ij  ", 8, false), row("kl\t", 8), row("mn  op", 8)});
    const TextCase &c = GetParam();
    EXPECT_EQ(rows.text(c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextBetweenPoints,
    ::testing::Values(TextCase{"equal points", {1, 1}, {1, 1}, ""},
                      TextCase{"the end before the start", {2, 0}, {1, 5}, ""},
                      TextCase{"part of one row", {0, 2}, {0, 5}, "cde"},
                      TextCase{"a soft wrap joins without a break", {0, 6}, {1, 2}, "ghij"},
                      TextCase{"a hard break loses trailing blanks", {1, 0}, {2, 8}, "ij\nkl"},
                      TextCase{"inner spaces stay", {3, 0}, {3, 8}, "mn  op"},
                      TextCase{"a missing row gives an empty line", {3, 4}, {4, 3}, "op\n"},
                      TextCase{"whole rows", {0, 0}, {3, 8}, "abcdefghij\nkl\nmn  op"}));

} // namespace
} // namespace kestrow
