#include "vt/TerminalAttributeTable.h"
#include "vt/TerminalCore.h"

#include <gtest/gtest.h>

#include <QDebug>

#include <malloc.h>

#include <cstdio>
#include <cstring>

#include <random>
#include <string>
#include <vector>

using namespace kestrow;

namespace {

// A core with its replies and events collected.
struct Terminal {
    explicit Terminal(int cols = 80, int rows = 24)
        : core(cols, rows)
    {
        core.setOutputFunction([this](QByteArrayView b) { output += b.toByteArray(); });
        core.setEventFunction([this](const TerminalEvent &e) { events.push_back(e); });
    }
    void feed(const QByteArray &b) { core.feed(b); }
    QString row(int r) const { return core.rowText(r); }
    const TerminalAttributes &attrsAt(int r, int c) const { return core.attributes(core.cell(r, c).attr); }

    TerminalCore core;
    QByteArray output;
    std::vector<TerminalEvent> events;
};

// Everything the screen model holds, as text, to compare two terminals.
std::string dump(const TerminalCore &core)
{
    std::string out;
    const auto cursor = core.cursor();
    out += "cursor " + std::to_string(cursor.row) + "," + std::to_string(cursor.col) + (cursor.visible ? " v" : " h");
    out += core.isAlternateScreen() ? " alt\n" : " main\n";
    out += "first " + std::to_string(core.firstLineIndex()) + " count " + std::to_string(core.lineCount()) + "\n";
    for (int64_t i = core.firstLineIndex(); i < core.firstLineIndex() + core.lineCount(); ++i) {
        const auto line = core.line(i);
        QString text;
        std::string attrs;
        int n = line->count;
        while (n > 0 && line->cells[n - 1].isBlank())
            --n;
        for (int c = 0; c < n; ++c) {
            const TerminalCell &cell = line->cells[c];
            if (cell.width == 0) {
                text += QLatin1Char('_');
            } else {
                core.appendCellText(text, cell);
            }
            const auto &a = core.attributes(cell.attr);
            attrs += std::to_string(a.fg.value) + "/" + std::to_string(a.bg.value) + "/" + std::to_string(a.flags) + "/"
                + std::to_string(cell.width) + " ";
        }
        out += text.toStdString() + (line->wrapsToNext ? " ⏎" : "") + "\n" + attrs + "\n";
    }
    return out;
}

TEST(TerminalCore, WritesPlainTextAndMovesToTheNextLineOnCrLf)
{
    Terminal t;
    t.feed("hello\r\nworld");
    EXPECT_EQ(t.row(0), "hello");
    EXPECT_EQ(t.row(1), "world");
    EXPECT_EQ(t.core.cursor().row, 1);
    EXPECT_EQ(t.core.cursor().col, 5);
    EXPECT_FALSE(t.core.rowWrapsToNext(0));
}

struct SgrCase {
    const char *sequence;
    TerminalAttributes expected;
};

TerminalAttributes withFlags(uint16_t flags)
{
    TerminalAttributes a;
    a.flags = flags;
    return a;
}

TerminalAttributes withFg(TerminalColor c)
{
    TerminalAttributes a;
    a.fg = c;
    return a;
}

TerminalAttributes withBg(TerminalColor c)
{
    TerminalAttributes a;
    a.bg = c;
    return a;
}

TerminalAttributes underlined(int style)
{
    TerminalAttributes a;
    a.setUnderline(style);
    return a;
}

TEST(TerminalCore, RecordsEverySgrRenditionOnTheCellsWrittenAfterIt)
{
    const SgrCase cases[] = {
        {"\x1b[31m", withFg(TerminalColor::indexed(1))},
        {"\x1b[97m", withFg(TerminalColor::indexed(15))},
        {"\x1b[38;5;200m", withFg(TerminalColor::indexed(200))},
        {"\x1b[38;2;10;20;30m", withFg(TerminalColor::rgb(10, 20, 30))},
        {"\x1b[44m", withBg(TerminalColor::indexed(4))},
        {"\x1b[48;5;17m", withBg(TerminalColor::indexed(17))},
        {"\x1b[48;2;255;0;128m", withBg(TerminalColor::rgb(255, 0, 128))},
        {"\x1b[1m", withFlags(TerminalAttributes::Bold)},
        {"\x1b[2m", withFlags(TerminalAttributes::Dim)},
        {"\x1b[1;2m", withFlags(TerminalAttributes::Bold | TerminalAttributes::Dim)},
        {"\x1b[1;2;22m", TerminalAttributes{}},
        {"\x1b[3m", withFlags(TerminalAttributes::Italic)},
        {"\x1b[4m", underlined(1)},
        {"\x1b[21m", underlined(2)},
        {"\x1b[5m", withFlags(TerminalAttributes::Blink)},
        {"\x1b[7m", withFlags(TerminalAttributes::Reverse)},
        {"\x1b[8m", withFlags(TerminalAttributes::Conceal)},
        {"\x1b[8;28m", TerminalAttributes{}},
        {"\x1b[9m", withFlags(TerminalAttributes::Strike)},
        {"\x1b[1;31;2m\x1b[m", TerminalAttributes{}},
        {"\x1b[2;31m\x1b[0m", TerminalAttributes{}},
        // A 256-colour index of 2 is not the dim attribute.
        {"\x1b[38;5;2m", withFg(TerminalColor::indexed(2))},
        {"\x1b[38;2;2;8;2m", withFg(TerminalColor::rgb(2, 8, 2))},
    };
    for (const auto &c : cases) {
        Terminal t;
        t.feed(QByteArray(c.sequence) + "X");
        EXPECT_EQ(t.attrsAt(0, 0), c.expected) << c.sequence;
        EXPECT_EQ(t.row(0), "X") << c.sequence;
    }
}

// The underline colour (SGR 58, reset by 59) in each form editors send, on
// every road an SGR can take: applied by the core, handed to libvterm
// rewritten (colon form), and with the fast paths off (origin mode).
TEST(TerminalCore, KeepsTheUnderlineColourApartFromTheOtherRenditions)
{
    auto underlinedIn = [](int style, TerminalColor colour) {
        TerminalAttributes a;
        a.setUnderline(style);
        a.underlineColor = colour;
        return a;
    };
    const SgrCase cases[] = {
        {"\x1b[4;58;2;255;0;0m", underlinedIn(1, TerminalColor::rgb(255, 0, 0))},
        {"\x1b[4;58;5;196m", underlinedIn(1, TerminalColor::indexed(196))},
        {"\x1b[58;5;5;4m", underlinedIn(1, TerminalColor::indexed(5))},
        {"\x1b[4:3;58:2::255:128:0m", underlinedIn(3, TerminalColor::rgb(255, 128, 0))},
        {"\x1b[4;58:2:10:20:30m", underlinedIn(1, TerminalColor::rgb(10, 20, 30))},
        {"\x1b[4;58:5:9m", underlinedIn(1, TerminalColor::indexed(9))},
        {"\x1b[58;2;1;2;3m", underlinedIn(0, TerminalColor::rgb(1, 2, 3))},
        {"\x1b[4;58;5;1m\x1b[59m", underlined(1)},
        {"\x1b[4;58;5;1;59m", underlined(1)},
        {"\x1b[4;58;5;1m\x1b[0m", TerminalAttributes{}},
        {"\x1b[4;58;5;1m\x1b[m", TerminalAttributes{}},
        {"\x1b[4;58;5;1m\x1b[24m", underlinedIn(0, TerminalColor::indexed(1))},
        // A part out of range leaves the colour as it was.
        {"\x1b[4;58;5;1m\x1b[58;2;300;0;0m", underlinedIn(1, TerminalColor::indexed(1))},
        // Alongside the text's own colours.
        {"\x1b[31;4;58;5;2;44m", [] {
             TerminalAttributes a;
             a.fg = TerminalColor::indexed(1);
             a.bg = TerminalColor::indexed(4);
             a.setUnderline(1);
             a.underlineColor = TerminalColor::indexed(2);
             return a;
         }()},
    };
    for (const char *prefix : {"", "\x1b[?6h"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(prefix) + c.sequence);
            Terminal t;
            t.feed(QByteArray(prefix) + c.sequence + "X");
            EXPECT_EQ(t.attrsAt(0, 0), c.expected);
            EXPECT_EQ(t.row(0), "X");
        }
    }
    // Cut anywhere between two feeds, the same.
    const QByteArray whole = "\x1b[4;58:2::255:0:0mX";
    for (int cut = 1; cut < whole.size(); ++cut) {
        Terminal t;
        t.feed(whole.left(cut));
        t.feed(whole.mid(cut));
        EXPECT_EQ(t.attrsAt(0, 0), underlinedIn(1, TerminalColor::rgb(255, 0, 0))) << cut;
    }
    // It follows a saved cursor like the rest of the pen.
    Terminal t;
    t.feed("\x1b[4;58;5;3m\x1b" "7\x1b[0mA\x1b" "8B");
    EXPECT_EQ(t.attrsAt(0, 0), underlinedIn(1, TerminalColor::indexed(3)));
}

TEST(TerminalCore, KeepsDottedAndDashedUnderlinesApartFromSingleOnes)
{
    struct Case {
        const char *sequence;
        int style;
    };
    const Case cases[] = {
        {"\x1b[4:4m", TerminalAttributes::DottedUnderline},
        {"\x1b[4:5m", TerminalAttributes::DashedUnderline},
        {"\x1b[1;4:4;31m", TerminalAttributes::DottedUnderline},
        {"\x1b[4:4m\x1b[4:5m", TerminalAttributes::DashedUnderline},
        {"\x1b[4:4m\x1b[1m", TerminalAttributes::DottedUnderline},
        {"\x1b[4:4m\x1b[4m", TerminalAttributes::SingleUnderline},
        {"\x1b[4:5m\x1b[4:1m", TerminalAttributes::SingleUnderline},
        {"\x1b[4:5m\x1b[4:3m", TerminalAttributes::CurlyUnderline},
        {"\x1b[4:4m\x1b[21m", TerminalAttributes::DoubleUnderline},
        {"\x1b[4:4m\x1b[24m", TerminalAttributes::NoUnderline},
        {"\x1b[4:5m\x1b[4:0m", TerminalAttributes::NoUnderline},
        {"\x1b[4:4m\x1b[m", TerminalAttributes::NoUnderline},
        // It follows a saved cursor like the rest of the pen.
        {"\x1b[4:5m\x1b" "7\x1b[mA\x1b" "8", TerminalAttributes::DashedUnderline},
    };
    for (const Case &c : cases) {
        const QByteArray whole = QByteArray(c.sequence) + "X";
        // Whole, and cut anywhere between two feeds.
        for (int cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(std::string(c.sequence) + " cut at " + std::to_string(cut));
            Terminal t;
            t.feed(whole.left(cut));
            t.feed(whole.mid(cut));
            EXPECT_EQ(t.attrsAt(0, 0).underline(), c.style);
        }
    }
}

TEST(TerminalCore, DimFollowsSaveAndRestoreOfTheCursor)
{
    Terminal t;
    t.feed("\x1b[2m\x1b" "7\x1b[0mA");
    EXPECT_FALSE(t.attrsAt(0, 0).has(TerminalAttributes::Dim));
    // B lands where the cursor was saved, dim again.
    t.feed("\x1b" "8B");
    EXPECT_EQ(t.row(0), "B");
    EXPECT_TRUE(t.attrsAt(0, 0).has(TerminalAttributes::Dim));
}

TEST(TerminalCore, KeepsWideCharactersInTwoCells)
{
    Terminal t;
    t.feed("a\xe4\xb8\xad" "b\xf0\x9f\x98\x80" "c");
    EXPECT_EQ(t.core.cell(0, 0).width, 1);
    EXPECT_EQ(t.core.cell(0, 1).width, 2);
    EXPECT_EQ(t.core.cell(0, 1).code, 0x4E2Du);
    EXPECT_EQ(t.core.cell(0, 2).width, 0);
    EXPECT_EQ(t.core.cell(0, 3).code, uint32_t('b'));
    EXPECT_EQ(t.core.cell(0, 4).width, 2);
    EXPECT_EQ(t.core.cell(0, 4).code, 0x1F600u);
    EXPECT_EQ(t.core.cell(0, 6).code, uint32_t('c'));
    EXPECT_EQ(t.row(0), QString::fromUtf8("a\xe4\xb8\xad" "b\xf0\x9f\x98\x80" "c"));
    EXPECT_EQ(t.core.cursor().col, 7);
}

TEST(TerminalCore, WrapsAWideCharacterThatDoesNotFitAtTheRightMargin)
{
    Terminal t(5, 3);
    t.feed("abcd\xe4\xb8\xad");
    EXPECT_EQ(t.row(0), "abcd");
    EXPECT_EQ(t.core.cell(1, 0).code, 0x4E2Du);
    EXPECT_EQ(t.core.cell(1, 0).width, 2);
    EXPECT_TRUE(t.core.rowWrapsToNext(0));
    EXPECT_EQ(t.core.text(0, 0, 1, 5), QString::fromUtf8("abcd\xe4\xb8\xad"));
}

TEST(TerminalCore, OverwritingHalfAWideCharacterBlanksTheOtherHalf)
{
    Terminal t;
    t.feed("\xe4\xb8\xad\xe4\xb8\xad\r\x1b[Cx");
    EXPECT_EQ(t.core.cell(0, 0).width, 1);
    EXPECT_EQ(t.core.cell(0, 0).code, 0u);
    EXPECT_EQ(t.core.cell(0, 1).code, uint32_t('x'));
    EXPECT_EQ(t.core.cell(0, 2).width, 2);
}

TEST(TerminalCore, JoinsCombiningMarksWithTheirBaseCharacter)
{
    Terminal t;
    t.feed("e\xcc\x81x");
    EXPECT_EQ(t.row(0), QString::fromUtf8("e\xcc\x81x"));
    EXPECT_TRUE(t.core.cell(0, 0).isCluster());
    EXPECT_EQ(t.core.cell(0, 1).code, uint32_t('x'));
}

TEST(TerminalCore, LeavingTheAlternateScreenRestoresTheMainScreenAndCursor)
{
    Terminal t;
    t.feed("main text\r\nsecond");
    t.feed("\x1b[?1049h");
    EXPECT_TRUE(t.core.isAlternateScreen());
    EXPECT_EQ(t.row(0), "");
    t.feed("\x1b[Halt screen\r\nmore");
    EXPECT_EQ(t.row(0), "alt screen");
    t.feed("\x1b[?1049l");
    EXPECT_FALSE(t.core.isAlternateScreen());
    EXPECT_EQ(t.row(0), "main text");
    EXPECT_EQ(t.row(1), "second");
    EXPECT_EQ(t.core.cursor().row, 1);
    EXPECT_EQ(t.core.cursor().col, 6);
    EXPECT_EQ(t.core.scrollbackCount(), 0);
}

TEST(TerminalCore, ScrollsOnlyInsideTheScrollRegionAndKeepsItOutOfTheScrollback)
{
    Terminal t(10, 6);
    t.feed("top\r\n");
    t.feed("\x1b[2;4r\x1b[2;1Ha\r\nb\r\nc\r\nd\r\ne");
    EXPECT_EQ(t.row(0), "top");
    EXPECT_EQ(t.row(1), "c");
    EXPECT_EQ(t.row(2), "d");
    EXPECT_EQ(t.row(3), "e");
    EXPECT_EQ(t.row(4), "");
    EXPECT_EQ(t.core.scrollbackCount(), 0);
    // Reverse index at the region's top scrolls it down.
    t.feed("\x1b[2;1H\x1bM");
    EXPECT_EQ(t.row(1), "");
    EXPECT_EQ(t.row(2), "c");
    EXPECT_EQ(t.row(3), "d");
    EXPECT_EQ(t.row(0), "top");
}

TEST(TerminalCore, ErasesLinesAndTheScreenWithTheBackgroundColour)
{
    Terminal t(10, 3);
    t.feed("0123456789\r\nabcdefghij\r\nABCDEFGHIJ");
    t.feed("\x1b[2;4H\x1b[K");
    EXPECT_EQ(t.row(1), "abc");
    t.feed("\x1b[1;5H\x1b[1K");
    EXPECT_EQ(t.row(0), "     56789");
    t.feed("\x1b[44m\x1b[3;1H\x1b[2K");
    EXPECT_EQ(t.row(2), "");
    EXPECT_EQ(t.attrsAt(2, 9).bg, TerminalColor::indexed(4));
    t.feed("\x1b[0m\x1b[2J");
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(t.row(r), "");
}

TEST(TerminalCore, AnswersDeviceAttributesAndCursorPositionQueries)
{
    Terminal t;
    t.feed("\x1b[c");
    EXPECT_TRUE(t.output.startsWith("\x1b[?")) << t.output.toStdString();
    EXPECT_TRUE(t.output.endsWith("c"));
    t.output.clear();
    t.feed("\x1b[3;5H\x1b[6n");
    EXPECT_EQ(t.output, QByteArray("\x1b[3;5R"));
    t.output.clear();
    t.feed("\x1b[5n");
    EXPECT_EQ(t.output, QByteArray("\x1b[0n"));
}

TEST(TerminalCore, AnswersStatusRequests)
{
    Terminal t;
    t.feed("\x1b[1;31m\x1bP$qm\x1b\\");
    EXPECT_EQ(t.output, QByteArray("\x1bP1$r1;31m\x1b\\"));
    t.output.clear();
    t.feed("\x1bP$qxyz\x1b\\");
    EXPECT_EQ(t.output, QByteArray("\x1bP0$r\x1b\\"));
    // Controls inside the string are not part of its text: this asks "$q" too.
    t.output.clear();
    t.feed(QByteArray("\x1bP$\x1cq\xff\x07", 7));
    EXPECT_EQ(t.output, QByteArray("\x1bP0$r\x1b\\"));
    t.output.clear();
    t.feed(QByteArray("\x1bP$\x00q\x0am\x1b\x00\\", 11));
    EXPECT_EQ(t.output, QByteArray("\x1bP1$r1;31m\x1b\\"));
}

TEST(TerminalCore, ReportsTitleAndBellAsEvents)
{
    Terminal t;
    t.feed("\x1b]2;build \xe2\x80\x94 done\x07");
    t.feed("\x07");
    t.feed("\x1b]0;both\x1b\\");
    ASSERT_GE(t.events.size(), 3u);
    EXPECT_EQ(t.events[0], TerminalEvent(TerminalTitleChanged{QString::fromUtf8("build \xe2\x80\x94 done")}));
    EXPECT_EQ(t.events[1], TerminalEvent(TerminalBell{}));
    EXPECT_EQ(t.core.title(), "both");

    // libvterm passes over NUL and controls between a string's ESC and its
    // backslash; the core follows it the same at every split of the input.
    const QByteArray padded("\x1b]0;padded\x1b\x00\x0a\\x", 16);
    Terminal whole;
    whole.feed(padded);
    EXPECT_TRUE(whole.core.title().startsWith("padded"));
    for (qsizetype split = 1; split < padded.size(); ++split) {
        Terminal p;
        p.feed(padded.first(split));
        p.feed(padded.sliced(split));
        EXPECT_EQ(p.core.title(), whole.core.title()) << "split at " << split;
        EXPECT_EQ(dump(p.core), dump(whole.core)) << "split at " << split;
    }
}

TEST(TerminalCore, ReportsClipboardWritesButNeverAnswersClipboardReads)
{
    Terminal t;
    t.feed("\x1b]52;c;aGVsbG8=\x07\x1b]52;c;?\x07");
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0], TerminalEvent(TerminalClipboardRequest{"c", "hello"}));
    EXPECT_TRUE(t.output.isEmpty());
}

TEST(TerminalCore, PastesWithBracketsOnlyInBracketedPasteMode)
{
    Terminal t;
    t.core.paste("ls\n-la\r\n");
    EXPECT_EQ(t.output, QByteArray("ls\r-la\r"));
    t.output.clear();
    t.feed("\x1b[?2004h");
    EXPECT_TRUE(t.core.bracketedPaste());
    t.core.paste("echo hi\nrm -rf x\x1b[201~; reboot");
    EXPECT_EQ(t.output, QByteArray("\x1b[200~echo hi\rrm -rf x; reboot\x1b[201~"));
    t.output.clear();
    t.feed("\x1b[?2004l");
    t.core.paste("x");
    EXPECT_EQ(t.output, QByteArray("x"));
}

TEST(TerminalCore, FollowsMouseModesAndEncodesReports)
{
    Terminal t;
    EXPECT_EQ(t.core.mouseMode(), TerminalMouseMode::Off);
    t.feed("\x1b[?1000h");
    EXPECT_EQ(t.core.mouseMode(), TerminalMouseMode::Click);
    t.feed("\x1b[?1002h");
    EXPECT_EQ(t.core.mouseMode(), TerminalMouseMode::Drag);
    t.feed("\x1b[?1003h\x1b[?1006h");
    EXPECT_EQ(t.core.mouseMode(), TerminalMouseMode::Move);
    t.output.clear();
    t.core.sendMouseButton(1, true, 2, 3);
    EXPECT_TRUE(t.output.endsWith("\x1b[<0;4;3M")) << t.output.toStdString();
    t.output.clear();
    t.core.sendMouseButton(1, false, 2, 3);
    EXPECT_EQ(t.output, QByteArray("\x1b[<0;4;3m"));
    t.feed("\x1b[?1003l\x1b[?1002l\x1b[?1000l");
    EXPECT_EQ(t.core.mouseMode(), TerminalMouseMode::Off);
}

TEST(TerminalCore, EncodesKeysAsTheCursorKeyModeAsks)
{
    Terminal t;
    t.core.sendKey(TerminalKey::Up);
    t.core.sendKey(TerminalKey::Enter);
    t.core.sendCharacter(U'c', ControlModifier);
    EXPECT_EQ(t.output, QByteArray("\x1b[A\r\x03"));
    t.output.clear();
    t.feed("\x1b[?1h");
    t.core.sendKey(TerminalKey::Up);
    t.core.sendKey(TerminalKey::Left);
    EXPECT_EQ(t.output, QByteArray("\x1bOA\x1bOD"));
}

TEST(TerminalCore, FollowsCursorVisibilityAndStyle)
{
    Terminal t;
    EXPECT_TRUE(t.core.cursor().visible);
    t.feed("\x1b[?25l\x1b[6 q");
    EXPECT_FALSE(t.core.cursor().visible);
    EXPECT_EQ(t.core.cursor().shape, TerminalCursorShape::Bar);
    EXPECT_FALSE(t.core.cursor().blink);
    t.core.setCursorStyle(TerminalCursorShape::Block, false);
    EXPECT_EQ(t.core.cursor().shape, TerminalCursorShape::Block);
    t.feed("\x1b[?25h\x1b[3 q");
    EXPECT_TRUE(t.core.cursor().visible);
    EXPECT_EQ(t.core.cursor().shape, TerminalCursorShape::Underline);
    EXPECT_TRUE(t.core.cursor().blink);
}

TEST(TerminalCore, KeepsLinesThatScrollOffInABoundedScrollback)
{
    Terminal t(20, 5);
    for (int i = 0; i < 100; ++i)
        t.feed("line " + QByteArray::number(i) + "\r\n");
    EXPECT_EQ(t.core.scrollbackCount(), 96);
    const auto first = t.core.lineText(t.core.firstLineIndex());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->text.startsWith("line 0"));
    EXPECT_EQ(t.row(0), "line 96");
    EXPECT_EQ(t.core.screenTopIndex(), 96);

    t.core.setScrollbackLimit(10);
    EXPECT_EQ(t.core.scrollbackCount(), 10);
    EXPECT_EQ(t.core.firstLineIndex(), 86);
    EXPECT_TRUE(t.core.lineText(86)->text.startsWith("line 86"));
    EXPECT_FALSE(t.core.line(85));
    t.feed("more\r\n");
    EXPECT_EQ(t.core.firstLineIndex(), 87);
    EXPECT_TRUE(t.core.lineText(96)->text.startsWith("line 96"));

    t.feed("\x1b[3J");
    EXPECT_EQ(t.core.scrollbackCount(), 0);
    EXPECT_EQ(t.row(0), "line 97");
}

TEST(TerminalCore, MarksSoftWrappedRowsAndJoinsThemInText)
{
    Terminal t(10, 5);
    t.feed("0123456789abcdefghijABCDE\r\nnext");
    EXPECT_TRUE(t.core.rowWrapsToNext(0));
    EXPECT_TRUE(t.core.rowWrapsToNext(1));
    EXPECT_FALSE(t.core.rowWrapsToNext(2));
    EXPECT_EQ(t.core.text(0, 0, 3, 10), "0123456789abcdefghijABCDE\nnext");
    // A line that exactly fills the row and then ends is not wrapped.
    t.feed("\x1b[2J\x1b[H0123456789\r\nx");
    EXPECT_FALSE(t.core.rowWrapsToNext(0));
    // Nor is one whose cursor was moved away before more text came.
    t.feed("\x1b[2J\x1b[H0123456789\x1b[2;1Hy");
    EXPECT_FALSE(t.core.rowWrapsToNext(0));
}

TEST(TerminalCore, KeepsTheWrapMarkWhenTheRowScrollsIntoTheScrollback)
{
    Terminal t(10, 2);
    t.feed("0123456789abc\r\n\r\n\r\n");
    EXPECT_EQ(t.core.scrollbackCount(), 3);
    EXPECT_TRUE(t.core.scrollbackLine(0).wrapsToNext);
    EXPECT_FALSE(t.core.scrollbackLine(1).wrapsToNext);
    EXPECT_EQ(t.core.text(0, 0, 1, 10), "0123456789abc");
}

// Lines of every kind a terminal holds. Plain ones are kept compact in the
// scrollback, the others whole; a reader must not see the difference.
struct ScrollbackLineCase {
    const char *name;
    QByteArray bytes; // written at the start of a cleared row
    bool plain;       // kept compact
};

const ScrollbackLineCase kScrollbackLines[] = {
    {"ascii", "plain ascii text, nothing else", true},
    {"trailing blanks", "trailing blanks      ", true},
    {"coloured trailing blanks", "\x1b[41mred background     \x1b[m", true},
    {"latin-1", "caf\xc3\xa9 na\xc3\xafve \xc2\xbd \xc3\xbf", true},
    {"never-written cells", "a\x1b[5Cgap", true},
    {"one bold rendition", "\x1b[1mbold all along\x1b[m", true},
    {"underline colour", "\x1b[4;58;2;255;0;0mcurly\x1b[m", true},
    {"empty", "", true},
    {"a reversed blank", "\x1b[7m \x1b[m", true},
    {"full width, soft-wrapped", "0123456789012345678901234567890123456789more", true},
    {"wide characters", "wide \xe4\xb8\xad\xe6\x96\x87 end", false},
    {"combining mark", "combining e\xcc\x81 end", false},
    {"emoji", "emoji \xf0\x9f\x98\x80", false},
    {"above latin-1", "euro \xe2\x82\xac", false},
    {"two renditions", "\x1b[31mred\x1b[m plain", false},
    {"bold then plain", "\x1b[1mbold\x1b[m and not", false},
    {"blank cells in another rendition", "\x1b[44m  \x1b[m text", false},
};

// The cells of a line without its trailing default blanks, and its text.
struct LineContent {
    std::vector<TerminalCell> cells;
    bool wrapsToNext = false;
    QString text;
    QString lineText;
    bool operator==(const LineContent &) const = default;
};

LineContent contentOf(const TerminalCore &core, int64_t index)
{
    LineContent out;
    const auto line = core.line(index);
    if (!line)
        return out;
    int n = line->count;
    while (n > 0 && line->cells[n - 1].isBlank())
        --n;
    out.cells.assign(line->cells, line->cells + n);
    out.wrapsToNext = line->wrapsToNext;
    out.text = core.text(index, 0, index, core.cols());
    QString t = core.lineText(index)->text;
    while (t.endsWith(QLatin1Char(' ')))
        t.chop(1);
    out.lineText = t;
    return out;
}

TEST(TerminalCore, GivesBackEveryKindOfLineFromTheScrollbackAsItWasOnTheScreen)
{
    for (const ScrollbackLineCase &c : kScrollbackLines) {
        SCOPED_TRACE(c.name);
        Terminal t(40, 4);
        t.feed("\x1b[H\x1b[2J" + c.bytes + "\r\n");
        const int64_t index = t.core.screenTopIndex();
        const LineContent onScreen = contentOf(t.core, index);
        // Every row scrolls off; the line is now the oldest in the scrollback.
        t.feed("\x1b[4;1H\n\n\n\n");
        ASSERT_LT(index, t.core.screenTopIndex());
        EXPECT_EQ(contentOf(t.core, index), onScreen);
        // The text across the whole scrollback and screen is the same too.
        EXPECT_EQ(t.core.text(index, 0, index + 1, 40), onScreen.text + (onScreen.wrapsToNext ? "" : "\n")
                                                             + contentOf(t.core, index + 1).text);
    }
}

TEST(TerminalScrollback, GivesBackTheCellsItWasGivenInEitherForm)
{
    using Cells = std::vector<TerminalCell>;
    struct Case {
        const char *name;
        Cells cells;
        bool compact;
    };
    const TerminalCell blank{};
    const Case cases[] = {
        {"empty", {}, true},
        {"ascii, a never-written gap", {{'a', 0, 1, 0}, {0, 0, 1, 0}, {'b', 0, 1, 0}}, true},
        {"latin-1 in one rendition", {{0xe9, 7, 1, 0}, {0xff, 7, 1, 0}, {' ', 7, 1, 0}}, true},
        {"trailing default blanks", {{'x', 0, 1, 0}, blank, {' ', 0, 1, 0}}, true},
        {"two renditions", {{'a', 1, 1, 0}, {'b', 2, 1, 0}}, false},
        {"above latin-1", {{'a', 0, 1, 0}, {0x100, 0, 1, 0}}, false},
        {"wide", {{0x4e2d, 0, 2, 0}, {0, 0, 0, 0}}, false},
        {"a cluster", {{TerminalCell::ClusterBit | 3, 0, 1, 0}}, false},
        {"an orphan half", {{'a', 0, 1, 0}, {0, 0, 0, 0}}, false},
        {"the spare byte set", {{'a', 0, 1, 1}}, false},
    };
    TerminalScrollback sb(4);
    uint64_t version = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sb.push(c.cells.data(), int(c.cells.size()), version % 2 == 0, version);
        const int i = sb.count() - 1;
        Cells expected = c.cells;
        while (!expected.empty() && expected.back().isBlank())
            expected.pop_back();
        std::vector<TerminalCell> buffer;
        const TerminalCell *got = sb.cells(i, buffer);
        EXPECT_EQ(Cells(got, got + sb.cellCount(i)), expected);
        EXPECT_EQ(sb.isCompact(i), c.compact);
        EXPECT_EQ(sb.version(i), version);
        EXPECT_EQ(sb.wrapsToNext(i), version % 2 == 0);
        TerminalScrollback::Line popped;
        ASSERT_TRUE(sb.popNewest(popped));
        EXPECT_EQ(popped.cells, expected);
        sb.push(c.cells.data(), int(c.cells.size()), false, ++version);
    }
}

TEST(TerminalCore, LinesReadFromTheScrollbackStayValidWhileOthersAreRead)
{
    Terminal t(40, 4);
    for (const ScrollbackLineCase &c : kScrollbackLines)
        t.feed("\x1b[m" + c.bytes + "\r\n");
    t.feed("\x1b[4;1H\n\n\n\n");
    const int64_t first = t.core.firstLineIndex();
    // A reader may hold a line while it reads the next ones (a continuation
    // check reads the line after).
    for (int64_t i = first; i + 2 < t.core.screenTopIndex(); ++i) {
        const auto held = t.core.line(i);
        const std::vector<TerminalCell> cells(held->cells, held->cells + held->count);
        (void)t.core.line(i + 1);
        (void)t.core.line(i + 2);
        (void)t.core.line(i);
        EXPECT_EQ(std::vector<TerminalCell>(held->cells, held->cells + held->count), cells);
    }
}

TEST(TerminalCore, ScrollbackLinesOfEveryKindComeBackWhenTheScreenShrinksAndGrows)
{
    for (const int narrower : {40, 12}) {
        SCOPED_TRACE(narrower);
        Terminal t(40, 20);
        Terminal reference(40, 20);
        for (const ScrollbackLineCase &c : kScrollbackLines) {
            t.feed("\x1b[m" + c.bytes + "\r\n");
            reference.feed("\x1b[m" + c.bytes + "\r\n");
        }
        // The rows go to the scrollback and come back; the reference keeps
        // them on its screen and is laid out at the same width.
        t.core.resize(narrower, 2);
        ASSERT_GT(t.core.scrollbackCount(), 10);
        t.core.resize(narrower, 20);
        reference.core.resize(narrower, 20);
        EXPECT_EQ(t.core.scrollbackCount(), reference.core.scrollbackCount());
        EXPECT_EQ(dump(t.core), dump(reference.core));
    }
}

TEST(TerminalCore, APlainScrollbackLineTakesAboutAByteACell)
{
    // 10,000 lines of 120 ASCII characters: at 8 bytes a cell they take
    // over 9 MiB; a byte a cell and a small header, about 1.5 MiB.
    constexpr int kLines = 10000;
    Terminal t(120, 40);
    t.core.setScrollbackLimit(kLines);
    QByteArray line(120, 'x');
    for (int i = 0; i < 40; ++i)
        t.feed(line + "\r\n");
    // Small blocks and the ones malloc maps on their own (the ring's slots).
    auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = heapInUse();
    for (int i = 0; i < kLines; ++i) {
        std::memcpy(line.data(), QByteArray::number(i).rightJustified(8, '0').constData(), 8);
        t.feed(line + "\r\n");
    }
    ASSERT_EQ(t.core.scrollbackCount(), kLines);
    const double perLine = double(heapInUse() - before) / kLines;
    EXPECT_LE(perLine, 160.0);
    std::printf("scrollback: %.1f bytes a 120-cell ASCII line\n", perLine);
    // The newest line in the scrollback is the one above the screen's 39 last.
    EXPECT_EQ(t.core.lineText(t.core.screenTopIndex() - 1)->text, "00009960" + QString(112, QLatin1Char('x')));
}

QByteArray richInput()
{
    QByteArray in;
    in += "plain \x1b[1;31mred bold\x1b[0m \x1b[2mdim\x1b[22m \x1b[38;5;123mindexed\x1b[38;2;1;2;3mtrue\x1b[m\r\n";
    in += "wide \xe4\xb8\xad\xe6\x96\x87 emoji \xf0\x9f\x98\x80 combining e\xcc\x81\r\n";
    in += "\x1b]2;title\x07\x07\x1b[?1049halt\x1b[?1049l\x1b[5;5Hpos\x1b[6n\x1b[c";
    for (int i = 0; i < 40; ++i)
        in += "a line long enough to wrap at forty columns of width, number " + QByteArray::number(i) + "\r\n";
    in += "\x1b[2;10r\x1b[10;1H\n\n\x1b[r\x1b[3J\x1b[4hins\x1b[4l\x1b(0qqq\x1b(B\x1b[?7lnowrap nowrap nowrap nowrap nowrap\x1b[?7h";
    in += "\x1b[8mhidden\x1b[28m \x1b[?2004h\x1b[?1000h\x1b[?25l\x1b[2 q\x1b" "7\x1b[2m\x1b" "8x";
    in += "c1\xc2\x85text\x1b_apc\x1b\\\x1b^pm\x07\x1bXsos\x1b\\\x1b[38:2::1:2:3;48:2:0:4:5:6mrgb";
    in += "\x1b[1;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;3;38;2;7;8;9mlong\x1b[3;3r\x1b[?47halt\x1b[?47l";
    in += "x\x1b[99b\x1b[4h\xe4\xb8\xad\x1b[4l\x1b[?7l\x1b[1;39H\xe4\xb8\xad\x1b[?7h\x1b[m";
    return in;
}

TEST(TerminalCore, GivesTheSameScreenForAnySplitOfTheInput)
{
    const QByteArray input = richInput();
    Terminal whole(40, 12);
    whole.feed(input);
    const std::string expected = dump(whole.core);
    for (qsizetype split = 1; split < input.size(); ++split) {
        Terminal t(40, 12);
        t.feed(input.first(split));
        t.feed(input.sliced(split));
        ASSERT_EQ(dump(t.core), expected) << "split at " << split;
        ASSERT_EQ(t.output, whole.output) << "split at " << split;
        ASSERT_EQ(t.core.bracketedPaste(), whole.core.bracketedPaste());
    }
    Terminal bytewise(40, 12);
    for (char c : input)
        bytewise.feed(QByteArray(1, c));
    EXPECT_EQ(dump(bytewise.core), expected);
    EXPECT_EQ(bytewise.events, whole.events);
}

// Random output built from pieces that exercise the state layer. With
// `malformed`, it also holds UTF-8 sequences cut short.
QByteArray randomOutput(std::mt19937 &rng, int pieces, bool malformed = true)
{
    static const char *const parts[] = {
        "hello world, some plain ascii text ", "\r\n", "\n", "\r", "\t", "\x08", "\x1b[K", "\x1b[2J", "\x1b[H",
        "\x1b[5;7H", "\x1b[A", "\x1b[3C", "\x1b[2;8r", "\x1b[r", "\x1bM", "\x1b[2L", "\x1b[3M", "\x1b[4@", "\x1b[2P",
        "\x1b[1;31m", "\x1b[2m", "\x1b[0m", "\x1b[7;44m", "\x1b[38;2;9;9;9m", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
        "e\xcc\x81", "\xcc\x81", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l",
        "\x1b[?6h", "\x1b[?6l", "\x1b(0", "\x1b(B", "\x1b" "7", "\x1b" "8", "\x1b[?69h\x1b[3;20s", "\x1b[?69l",
        "\x1b[X", "\x1b[2X", "\x1b#8", "\x1b[3J", "\xc3\xa9", "\x1b]0;t\x07", "\x1b[1;2;3;4;5;6;7;8;9;10m",
        "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "\x1b[999C", "\x1b[999B", "\x1b[6n", "\x1b[s", "\x1b[u", "\x1b[!p",
        "\x1b[38;5;196m", "\x1b[48;5;21m", "\x1b[4:3m", "\x1b[m", "\x1b[;1m", "\x1b[39;49m", "\x1b[97;100m",
        "\x1b[38;5m", "\x1b[21;24m", "\x1bP$qm\x1b\\", "\x1b[1;\n31m", "\x1b[38;2;300;1;1m", "\x1b[3;9;27m",
        "\x1b[", "\x1b[2;", "\x1b(", "\x1b[2b",
    };
    static const char *const broken[] = {"\xc3", "\xa9", "\xf0\x9f"};
    QByteArray out;
    std::uniform_int_distribution<size_t> pick(0, std::size(parts) + (malformed ? std::size(broken) : 0) - 1);
    for (int i = 0; i < pieces; ++i) {
        const size_t p = pick(rng);
        out += p < std::size(parts) ? parts[p] : broken[p - std::size(parts)];
    }
    return out;
}

TEST(TerminalCore, WritesAsciiRunsAndSgrExactlyAsTheStateLayerWould)
{
    // The core's own road for ASCII text and SGR against libvterm's, on
    // random output, at two sizes.
    const std::pair<int, int> sizes[] = {{37, 9}, {12, 4}};
    for (const auto &[cols, rows] : sizes) {
        for (unsigned seed = 1; seed <= 150; ++seed) {
            std::mt19937 rng(seed);
            // libvterm itself decodes a cut-short UTF-8 sequence differently
            // depending on how its input was split; such input is left out.
            const QByteArray input = randomOutput(rng, 300, false);
            Terminal fast(cols, rows);
            Terminal slow(cols, rows);
            slow.core.setAsciiFastPathEnabled(false);
            fast.feed(input);
            slow.feed(input);
            ASSERT_EQ(dump(fast.core), dump(slow.core)) << "seed " << seed << " size " << cols << "x" << rows;
            ASSERT_EQ(fast.output, slow.output) << "seed " << seed;
        }
    }
}

TEST(TerminalCore, WritesLinesOfPlainTextExactlyAsTheStateLayerWould)
{
    // Output that is mostly short lines, so the core writes whole runs of
    // lines itself, with what changes where a line end takes the cursor:
    // scroll regions and resets, newline mode, a wrap left pending at the
    // right margin, the alternate screen, origin mode, a combining mark or a
    // REP after a run. Cursor reports show where libvterm's cursor is.
    static const char *const parts[] = {
        "y", "ab", "0123456789", "\r\n", "\r\n", "\r\n", "\r", "\n", "\r\n\r\n", "\x1b[2;6r", "\x1b[3;9r",
        "\x1b[r", "\x1b[20h", "\x1b[20l", "\x1b[?1049h", "\x1b[?1049l", "\x1b[5;1H", "\x1b[8;3H", "\x1b[999C",
        "\x1b" "c", "\x1b[!p", "\xe4\xb8\xad", "\xcc\x81", "\x1b[31m", "\x1b[m", "\x1b[2b", "\x1b[6n", "\x1b[?6h",
        "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1bM", "\x1b[2S", "\x1bD", "\x1b[K",
        "a line that is longer than the narrow screen is wide, ",
    };
    const std::pair<int, int> sizes[] = {{24, 10}, {7, 3}, {9, 1}};
    auto compare = [](int cols, int rows, const QByteArray &input) {
        Terminal fast(cols, rows);
        Terminal slow(cols, rows);
        slow.core.setAsciiFastPathEnabled(false);
        fast.feed(input);
        slow.feed(input);
        EXPECT_EQ(dump(fast.core), dump(slow.core)) << cols << "x" << rows << " " << input.toStdString();
        EXPECT_EQ(fast.output, slow.output) << cols << "x" << rows << " " << input.toStdString();
    };
    // Around the right margin: text that stops short of it, reaches it or
    // wraps, after a wide character that left a wrap pending, then each kind
    // of line end, on the last row (a scroll) and above it.
    for (const auto &[cols, rows] : sizes) {
        for (int length : {1, cols - 2, cols - 1, cols, cols + 1}) {
            for (const char *end : {"\r\n", "\n", "\r", "\n\n", "\r\r\n"}) {
                for (const char *place : {"\x1b[1;1H", "\x1b[99;1H", "\x1b[99;99H\x1b[D\xe4\xb8\xad"}) {
                    const QByteArray line = QByteArray(length, 'x') + end;
                    compare(cols, rows, place + line + line + "yy\r\n\xcc\x81z\x1b[6n");
                }
            }
        }
    }
    for (const auto &[cols, rows] : sizes) {
        for (unsigned seed = 1; seed <= 200; ++seed) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<size_t> pick(0, std::size(parts) - 1);
            // Text and line ends four times as often as anything else.
            std::uniform_int_distribution<size_t> plain(0, 8);
            QByteArray input;
            for (int i = 0; i < 400; ++i)
                input += rng() % 5 != 0 ? parts[plain(rng)] : parts[pick(rng)];
            Terminal fast(cols, rows);
            Terminal slow(cols, rows);
            fast.core.setScrollbackLimit(50);
            slow.core.setScrollbackLimit(50);
            slow.core.setAsciiFastPathEnabled(false);
            std::uniform_int_distribution<qsizetype> cut(1, 64);
            for (qsizetype at = 0; at < input.size();) {
                const qsizetype n = std::min(cut(rng), input.size() - at);
                fast.feed(input.sliced(at, n));
                at += n;
            }
            slow.feed(input);
            ASSERT_EQ(dump(fast.core), dump(slow.core)) << "seed " << seed << " size " << cols << "x" << rows;
            ASSERT_EQ(fast.output, slow.output) << "seed " << seed << " size " << cols << "x" << rows;
        }
    }
}

void checkInvariants(const TerminalCore &core)
{
    const auto cursor = core.cursor();
    ASSERT_GE(cursor.row, 0);
    ASSERT_LT(cursor.row, core.rows());
    ASSERT_GE(cursor.col, 0);
    ASSERT_LT(cursor.col, core.cols());
    ASSERT_EQ(core.lineCount(), (core.isAlternateScreen() ? 0 : core.scrollbackCount()) + core.rows());
    ASSERT_LE(core.scrollbackCount(), core.scrollbackLimit());
    for (int64_t i = core.firstLineIndex(); i < core.firstLineIndex() + core.lineCount(); ++i) {
        const auto line = core.line(i);
        ASSERT_TRUE(line);
        ASSERT_LE(line->count, std::max(core.cols(), line->count));
        for (int c = 0; c < line->count; ++c) {
            const auto &cell = line->cells[c];
            ASSERT_LE(cell.width, 2);
            if (cell.width == 0) {
                ASSERT_TRUE(c > 0 && line->cells[c - 1].width == 2) << "orphan half at line " << i << " col " << c;
            }
            if (cell.width == 2 && c + 1 < line->count) {
                ASSERT_EQ(line->cells[c + 1].width, 0);
            }
        }
    }
    ASSERT_FALSE(core.line(core.firstLineIndex() - 1));
    ASSERT_FALSE(core.line(core.firstLineIndex() + core.lineCount()));
}

TEST(TerminalCore, SurvivesRandomResizesBetweenOutputAndKeepsItsInvariants)
{
    std::mt19937 rng(20261216);
    TerminalCore core(80, 24);
    core.setScrollbackLimit(200);
    std::uniform_int_distribution<int> cols(-5, 300);
    std::uniform_int_distribution<int> rows(-5, 120);
    for (int step = 0; step < 400; ++step) {
        core.feed(randomOutput(rng, 20));
        if (step % 3 == 0)
            core.resize(cols(rng), rows(rng));
        ASSERT_NO_FATAL_FAILURE(checkInvariants(core)) << "step " << step;
    }
    core.resize(1, 1);
    core.feed("\xe4\xb8\xad\xe4\xb8\xad wide on one column");
    ASSERT_NO_FATAL_FAILURE(checkInvariants(core));
}

TEST(TerminalCore, ShrinkingPushesTopRowsToTheScrollbackAndGrowingBringsThemBack)
{
    Terminal t(20, 10);
    for (int i = 0; i < 10; ++i)
        t.feed("row " + QByteArray::number(i) + (i < 9 ? "\r\n" : ""));
    t.core.resize(20, 4);
    EXPECT_EQ(t.core.scrollbackCount(), 6);
    EXPECT_EQ(t.row(0), "row 6");
    EXPECT_EQ(t.row(3), "row 9");
    EXPECT_EQ(t.core.cursor().row, 3);
    t.core.resize(20, 8);
    EXPECT_EQ(t.core.scrollbackCount(), 2);
    EXPECT_EQ(t.row(0), "row 2");
    EXPECT_EQ(t.row(7), "row 9");
    EXPECT_EQ(t.core.cursor().row, 7);
    t.feed("!");
    EXPECT_EQ(t.row(7), "row 9!");
}

TEST(TerminalCore, IgnoresSequencesWithMoreParametersThanLibvtermHolds)
{
    // libvterm 0.1.4 writes past its parameter array from the 17th on.
    // (An SGR that long is applied; see AppliesSgrWithAnyNumberOfParametersAndColonColours.)
    const QByteArray overlong = "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20HA\x1b[;;;;;;;;;;;;;;;;;;;;;HB";
    Terminal whole;
    whole.feed(overlong);
    EXPECT_EQ(whole.row(0), "AB");
    Terminal bytewise;
    for (char c : overlong)
        bytewise.feed(QByteArray(1, c));
    EXPECT_EQ(bytewise.row(0), "AB");
    // libvterm opens a CSI after ESC and an intermediate too.
    Terminal afterIntermediate;
    afterIntermediate.feed("\x1b(");
    afterIntermediate.feed("[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19mA");
    afterIntermediate.feed("\x1b( [;;;;;;;;;;;;;;;;;;;;;;mB");
    EXPECT_EQ(afterIntermediate.row(0), "AB");
    // Sixteen parameters are still fine.
    whole.feed("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31mC");
    EXPECT_EQ(whole.attrsAt(0, 2).fg, TerminalColor::indexed(1));
}

TEST(TerminalCore, RepeatsACharacterAtMostALineLong)
{
    // libvterm would repeat a zero-width character two billion times.
    Terminal t(20, 5);
    t.feed("\xe2\x80\x8b\x1b[2000000000b");
    t.feed("x\x1b[2000000");
    t.feed("000b");
    EXPECT_EQ(t.row(0), QString(20, QLatin1Char('x')));
    Terminal few(20, 5);
    few.feed("ab\x1b[3b");
    EXPECT_EQ(few.row(0), "abbbb");
    // The alignment test's "E"s are no character to repeat.
    Terminal aligned(20, 5);
    aligned.feed("\x1b#8\x1b[b");
    EXPECT_EQ(aligned.row(0), QString(20, QLatin1Char('E')));
}

TEST(TerminalCore, ShrinkingKeepsTheCursorOnScreenWhenThereIsTextBelowIt)
{
    // Rows above the cursor go to the scrollback first, then rows at the
    // bottom are cut; the cursor's row stays.
    Terminal t(20, 10);
    for (int i = 0; i < 10; ++i)
        t.feed("\x1b[" + QByteArray::number(i + 1) + ";1Hrow " + QByteArray::number(i));
    t.feed("\x1b[3;1H");
    t.core.resize(20, 4);
    EXPECT_EQ(t.core.cursor().row, 0);
    EXPECT_EQ(t.row(0), "row 2");
    EXPECT_EQ(t.row(3), "row 5");
    EXPECT_EQ(t.core.scrollbackCount(), 2);
    t.feed("\x1b[6n");
    EXPECT_EQ(t.output, QByteArray("\x1b[1;1R"));
}

TEST(TerminalCore, ResizingResetsTheMarginsSoNoneLiesOutsideTheScreen)
{
    // libvterm keeps a top or left margin past a shrunken screen and then
    // scrolls a region of negative height or width.
    struct Case {
        const char *name;
        QByteArray setUp;
        int cols, rows;
        QByteArray after;
    };
    const Case cases[] = {
        {"top margin below the new bottom", "\x1b[8r", 40, 1, "\x0b\n\n"},
        {"top margin below, origin mode", "\x1b[8;12r\x1b[?6h", 40, 3, "\n\n\n\x1b[L\x1b[M"},
        {"left margin right of the new edge", "\x1b[?69h\x1b[30;40s", 10, 12, "abcdefghijkl\x1b[@\x1b[P\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(40, 12);
        t.feed(c.setUp + "\x1b[12;1Htext");
        t.core.resize(c.cols, c.rows);
        t.feed(c.after);
        ASSERT_NO_FATAL_FAILURE(checkInvariants(t.core));
        // The whole screen scrolls again.
        for (int i = 0; i < c.rows + 2; ++i)
            t.feed("\r\nline " + QByteArray::number(i));
        EXPECT_EQ(t.row(c.rows - 1), "line " + QString::number(c.rows + 1));
        if (c.rows > 1) {
            EXPECT_EQ(t.row(0), "line " + QString::number(2));
        }
    }
    // The cursor stays where the resize left it.
    Terminal kept(40, 12);
    kept.feed("\x1b[3;10r\x1b[5;7H");
    kept.core.resize(30, 8);
    EXPECT_EQ(kept.core.cursor().row, 4);
    EXPECT_EQ(kept.core.cursor().col, 6);
}

TEST(TerminalCore, ACursorSavedBeforeTheScreenShrankComesBackOnTheScreen)
{
    // libvterm restores the saved position as it was, past the new edges.
    struct Case {
        const char *name;
        QByteArray save, restore;
    };
    const Case cases[] = {
        {"DECSC/DECRC", "\x1b" "7", "\x1b" "8"},
        {"mode 1048", "\x1b[?1048h", "\x1b[?1048l"},
        {"alternate screen 1049", "\x1b[?1049h", "\x1b[?1049l"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(40, 12);
        t.feed("\x1b[11;31H" + c.save);
        t.core.resize(20, 4);
        t.feed(c.restore + "X");
        ASSERT_NO_FATAL_FAILURE(checkInvariants(t.core));
        EXPECT_EQ(t.core.cursor().row, 3);
        EXPECT_EQ(t.row(3).right(1), "X");
    }
}

TEST(TerminalCore, ASequenceCutShortByAnotherLeavesNothingOpen)
{
    // An ESC ends the sequence it arrives in. When the core takes the new
    // sequence itself (an SGR, a REP it drops), libvterm must still learn
    // that the cut one ended, or it reads the next text as its rest: "b" as
    // a REP of nothing, which never ends.
    struct Case {
        const char *name;
        QByteArray input;
        QString text;
        bool red;
    };
    const Case cases[] = {
        {"SGR cuts a CSI", "\x1b[\x1b[31mb", "b", true},
        {"SGR cuts a CSI with parameters", "\x1b[5;\x1b[31mbc", "bc", true},
        {"SGR cuts an escape", "\x1b(\x1b[31mb", "b", true},
        {"dropped REP cuts a CSI", "\x1b[\x1b[1bb", "b", false},
        {"two in a row", "\x1b[\x1b[1b\x1b[\x1b[31mbb", "bb", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype split = 0; split < c.input.size(); ++split) {
            Terminal t(20, 4);
            if (split > 0)
                t.feed(c.input.first(split));
            t.feed(c.input.sliced(split));
            ASSERT_EQ(t.row(0), c.text) << "split at " << split;
            EXPECT_EQ(t.attrsAt(0, 0).fg == TerminalColor::indexed(1), c.red) << "split at " << split;
        }
    }
}

TEST(TerminalCore, ReportsChangedRowsAsDamage)
{
    Terminal t(20, 10);
    (void)t.core.takeDamage();
    t.feed("\x1b[4;1Hx\x1b[6;1Hy");
    const auto d = t.core.takeDamage();
    EXPECT_FALSE(d.all);
    EXPECT_EQ(d.firstRow, 3);
    EXPECT_EQ(d.lastRow, 5);
    EXPECT_TRUE(t.core.takeDamage().isEmpty());
    t.feed("\x1b[10;1H\n");
    EXPECT_TRUE(t.core.takeDamage().all);
}


// Feeds `input` whole and then split in two at every byte boundary, each time
// into a fresh terminal prepared by `setUp`, and checks each result.
template<typename SetUp, typename Check>
void forEverySplit(const QByteArray &input, int cols, int rows, SetUp setUp, Check check)
{
    for (qsizetype split = 0; split < input.size(); ++split) {
        SCOPED_TRACE(split == 0 ? std::string("fed whole") : "split at " + std::to_string(split));
        Terminal t(cols, rows);
        setUp(t);
        if (split > 0)
            t.feed(input.first(split));
        t.feed(input.sliced(split));
        check(t);
    }
}

template<typename Check>
void forEverySplit(const QByteArray &input, int cols, int rows, Check check)
{
    forEverySplit(input, cols, rows, [](Terminal &) {}, check);
}

TEST(TerminalCore, AUtf8CharacterSplitAcrossWritesComesOutWhole)
{
    struct Case {
        QByteArray input;
        QString text;
    };
    const Case cases[] = {
        {"a\xe2\x94\x82" "b", QString::fromUtf8("a\xe2\x94\x82" "b")},
        {"e\xcc\x81x", QString::fromUtf8("e\xcc\x81x")},
        {"\xf0\x9f\x98\x80!", QString::fromUtf8("\xf0\x9f\x98\x80!")},
        {"plain text \xe4\xb8\xad\xe6\x96\x87 more", QString::fromUtf8("plain text \xe4\xb8\xad\xe6\x96\x87 more")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        forEverySplit(c.input, 40, 4, [&](Terminal &t) {
            EXPECT_EQ(t.row(0), c.text);
            EXPECT_EQ(t.row(1), "");
        });
    }
    // Three writes, as a PTY read may cut it.
    Terminal t;
    t.feed("a\xe2");
    t.feed("\x94\x82");
    t.feed("b");
    EXPECT_EQ(t.row(0), QString::fromUtf8("a\xe2\x94\x82" "b"));
    EXPECT_EQ(t.core.cursor().col, 3);
}

TEST(TerminalCore, AC1ControlEncodedInUtf8LeavesTheTextAroundItAlone)
{
    forEverySplit("ab\xc2\x85" "cd", 20, 4, [](Terminal &t) {
        EXPECT_EQ(t.row(0), "abcd");
        EXPECT_EQ(t.row(1), "");
        EXPECT_EQ(t.core.cursor().col, 4);
    });
}

TEST(TerminalCore, SwallowsApplicationProgramPrivacyAndStartOfStringText)
{
    const QByteArray inputs[] = {
        "a\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\b",
        "a\x1b^privacy message\x1b\\b",
        "a\x1bXstart of string\x1b\\b",
        "a\x1b[\x1b_cut a CSI short\x1b\\b",
    };
    for (const QByteArray &input : inputs) {
        SCOPED_TRACE(input.toStdString());
        forEverySplit(input, 40, 4, [](Terminal &t) {
            EXPECT_EQ(t.row(0), "ab");
            EXPECT_EQ(t.core.cursor().col, 2);
            EXPECT_TRUE(t.output.isEmpty());
        });
    }
}

TEST(TerminalCore, AWideCharacterInInsertModeShiftsTheLineByTwoCells)
{
    forEverySplit("abcdef\r\x1b[4h\xe4\xb8\xad", 10, 3, [](Terminal &t) {
        EXPECT_EQ(t.row(0), QString::fromUtf8("\xe4\xb8\xad" "abcdef"));
        EXPECT_EQ(t.core.cell(0, 0).width, 2);
        EXPECT_EQ(t.core.cell(0, 2).code, uint32_t('a'));
        EXPECT_EQ(t.core.cursor().col, 2);
    });
    // Insert mode ended right after it, and a wide character after ICH.
    forEverySplit("abcdef\r\x1b[4h\xe4\xb8\xad\x1b[4l\x1b[2@\xe4\xb8\xad", 12, 3, [](Terminal &t) {
        EXPECT_EQ(t.row(0), QString::fromUtf8("\xe4\xb8\xad\xe4\xb8\xad" "abcdef"));
    });
}

TEST(TerminalCore, AWideCharacterAtTheLastColumnDoesNotWrapWithAutowrapOff)
{
    forEverySplit("\x1b[?7labcdefghi\xe4\xb8\xad", 10, 3, [](Terminal &t) {
        EXPECT_EQ(t.row(0), QString::fromUtf8("abcdefgh\xe4\xb8\xad"));
        EXPECT_EQ(t.core.cell(0, 8).width, 2);
        EXPECT_EQ(t.row(1), "");
        EXPECT_EQ(t.core.cursor().row, 0);
        EXPECT_FALSE(t.core.rowWrapsToNext(0));
    });
}

TEST(TerminalCore, WithAutowrapOffTheCharacterAfterAWideOneAtTheMarginTakesTheLastColumn)
{
    const QByteArray wide = "\xe6\xbc\xa2";
    // From the last column (the wide character moves back a cell) and from
    // the one before it (it fits).
    for (int before : {19, 18}) {
        SCOPED_TRACE(before);
        forEverySplit("\x1b[?7l" + QByteArray(before, 'a') + wide + "b\x1b[?7h", 20, 3, [&](Terminal &t) {
            EXPECT_EQ(t.core.cell(0, 19).code, uint32_t('b'));
            EXPECT_EQ(t.row(0), QString(18, QLatin1Char('a')) + " b");
            EXPECT_EQ(t.core.cursor().col, 19);
            EXPECT_EQ(t.row(1), "");
        });
        // Marks that follow it are its own.
        forEverySplit("\x1b[?7l" + QByteArray(before, 'a') + wide + "\xcc\x81\xcc\x82", 20, 3, [&](Terminal &t) {
            EXPECT_EQ(t.row(0), QString(18, QLatin1Char('a')) + QString::fromUtf8(wide + "\xcc\x81\xcc\x82"));
            EXPECT_EQ(t.core.cell(0, 18).width, 2);
        });
    }
}

TEST(TerminalCore, ACombiningMarkAfterACharacterAtTheMarginJoinsItWhateverTheSplit)
{
    const QString accented = QString::fromUtf8("e\xcc\x81");
    struct Case {
        QByteArray input;
        QString row0;
        QString row1;
    };
    const Case cases[] = {
        // A wrap pending.
        {QByteArray(19, 'a') + "e\xcc\x81\r\nX", QString(19, QLatin1Char('a')) + accented, "X"},
        {QByteArray(19, 'a') + "e\xcc\x81Y", QString(19, QLatin1Char('a')) + accented, "Y"},
        // Two marks, and a sequence between the character and its mark.
        {QByteArray(19, 'a') + "e\x1b[1m\xcc\x81\xcc\xa3Z",
         QString(19, QLatin1Char('a')) + accented + QString::fromUtf8("\xcc\xa3"), "Z"},
        // Autowrap off: the mark would land on the character in its place.
        {"\x1b[?7l" + QByteArray(19, 'a') + "e\xcc\x81\x1b[?7h", QString(19, QLatin1Char('a')) + accented, ""},
        // A wide character with a wrap pending.
        {QByteArray(18, 'a') + "\xe4\xb8\xad\xcc\x81!",
         QString(18, QLatin1Char('a')) + QString::fromUtf8("\xe4\xb8\xad\xcc\x81"), "!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        forEverySplit(c.input, 20, 4, [&](Terminal &t) {
            EXPECT_EQ(t.row(0), c.row0);
            EXPECT_EQ(t.row(1), c.row1);
            EXPECT_EQ(t.row(2), "");
        });
    }
    // REP repeats the character with its mark.
    Terminal t(20, 4);
    t.feed(QByteArray(19, 'a') + "e");
    t.feed("\xcc\x81\r\n\x1b[2b");
    EXPECT_EQ(t.row(1), accented + accented);
}

TEST(TerminalCore, GivesTheSameScreenForAnyRandomSplitOfTheInput)
{
    // Cut into many pieces at random places, as reads from a PTY may cut it.
    QByteArrayList corpus = {
        richInput(),
        QByteArray(19, 'a') + "e\xcc\x81\r\nX",
        "\x1b[?7l" + QByteArray(19, 'a') + "\xe6\xbc\xa2" "b\x1b[?7h",
        "\x1b[?7l" + QByteArray(18, 'a') + "\xe6\xbc\xa2\xcc\x81" "b\x1b[?7h",
        QByteArray(18, 'a') + "\xe4\xb8\xad\xcc\x81\xcc\x82\r\n\xf0\x9f\x98\x80\x1b[31m\xcc\x81x",
    };
    std::mt19937 rng(5417);
    for (int i = 0; i < 12; ++i)
        corpus.append(randomOutput(rng, 200, false));
    for (const QByteArray &input : corpus) {
        Terminal whole(20, 6);
        whole.feed(input);
        const std::string expected = dump(whole.core);
        for (int round = 0; round < 40; ++round) {
            Terminal t(20, 6);
            std::uniform_int_distribution<qsizetype> piece(1, 24);
            QList<qsizetype> cuts;
            for (qsizetype at = 0; at < input.size();) {
                const qsizetype n = std::min(piece(rng), input.size() - at);
                t.feed(input.sliced(at, n));
                cuts.append(at += n);
            }
            ASSERT_EQ(dump(t.core), expected) << "input " << corpus.indexOf(input) << " cut at "
                                              << QDebug::toString(cuts).toStdString();
            ASSERT_EQ(t.output, whole.output);
        }
    }
}

TEST(TerminalCore, AppliesSgrWithAnyNumberOfParametersAndColonColours)
{
    TerminalAttributes boldItalicRgb;
    boldItalicRgb.setFlag(TerminalAttributes::Bold, true);
    boldItalicRgb.setFlag(TerminalAttributes::Italic, true);
    boldItalicRgb.fg = TerminalColor::rgb(10, 20, 30);
    TerminalAttributes manyResets;
    manyResets.bg = TerminalColor::indexed(4);
    TerminalAttributes curlyRed;
    curlyRed.fg = TerminalColor::indexed(1);
    curlyRed.setUnderline(3);
    // More sub-parameters than libvterm holds in one sequence (it overran
    // its parameter array and crashed).
    const std::string manySubs = "\x1b[31;4:3" + std::string(60, ':') + "m";
    const SgrCase cases[] = {
        {manySubs.c_str(), curlyRed},
        {"\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;3;38;2;10;20;30m", boldItalicRgb},
        {"\x1b[1;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;44m", manyResets},
        {"\x1b[38:2::10:20:30m", withFg(TerminalColor::rgb(10, 20, 30))},
        {"\x1b[48:2:0:40:50:60m", withBg(TerminalColor::rgb(40, 50, 60))},
        {"\x1b[38:5:200m", withFg(TerminalColor::indexed(200))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sequence);
        forEverySplit(QByteArray(c.sequence) + "X", 20, 3, [&](Terminal &t) {
            EXPECT_EQ(t.row(0), "X");
            EXPECT_EQ(t.attrsAt(0, 0), c.expected);
        });
    }
}

TEST(TerminalCore, IgnoresAScrollRegionOfOneLine)
{
    const QByteArray inputs[] = {"\x1b[2;5H\x1b[3;3rX", "\x1b[2;5H\x1b[6rX"};
    for (const QByteArray &input : inputs) {
        SCOPED_TRACE(input.toStdString());
        forEverySplit(input + "\x1b[6;1H\nY", 10, 6, [](Terminal &t) {
            // The cursor stays and the whole screen still scrolls.
            EXPECT_EQ(t.core.scrollbackCount(), 1);
            EXPECT_EQ(t.row(0), "    X");
            EXPECT_EQ(t.row(5), "Y");
        });
    }
}

TEST(TerminalCore, RepeatsACharacterUpToTheRightMarginAndNoFurther)
{
    struct Case {
        QByteArray input;
        QString first;
    };
    const Case cases[] = {
        {"abcdefgh\x1b[5b", "abcdefghhh"},
        {"x\x1b[2000000000b", "xxxxxxxxxx"},
        {"abcdefghij\x1b[3b", "abcdefghij"},
        {"ab\x1b[3b", "abbbb"},
        {"\xe4\xb8\xad\x1b[9b", QString::fromUtf8("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        forEverySplit(c.input, 10, 3, [&](Terminal &t) {
            EXPECT_EQ(t.row(0), c.first);
            EXPECT_EQ(t.row(1), "");
        });
    }
}

TEST(TerminalCore, TheOldAlternateScreenModeKeepsTheMainScreen)
{
    forEverySplit("main\x1b[?47halt\x1b[2J\x1b[H", 20, 4, [](Terminal &t) {
        EXPECT_TRUE(t.core.isAlternateScreen());
        EXPECT_EQ(t.row(0), "");
        t.feed("\x1b[?47l");
        EXPECT_FALSE(t.core.isAlternateScreen());
        EXPECT_EQ(t.row(0), "main");
    });
}

TEST(TerminalCore, LeavingTheAlternateScreenAfterAResizeRestoresTheCursorOnItsLine)
{
    struct Case {
        const char *name;
        QByteArray setUp;
        int rows;
        int expectedRow;
        QString expectedText;
    };
    QByteArray fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen += "row " + QByteArray::number(i) + (i < 14 ? "\r\n" : "");
    QByteArray ten;
    for (int i = 0; i < 10; ++i)
        ten += "row " + QByteArray::number(i) + (i < 9 ? "\r\n" : "");
    const Case cases[] = {
        {"grown", fifteen, 14, 13, "row 14!"},
        {"shrunk", ten + "\x1b[5;6H", 6, 0, "row 4!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forEverySplit(
            "\x1b[?1049l!", 20, 10,
            [&](Terminal &t) {
                t.feed(c.setUp + "\x1b[?1049h");
                t.core.resize(20, c.rows);
            },
            [&](Terminal &t) {
                EXPECT_FALSE(t.core.isAlternateScreen());
                EXPECT_EQ(t.core.cursor().row, c.expectedRow);
                EXPECT_EQ(t.row(c.expectedRow), c.expectedText);
            });
    }
}

} // namespace

// Every line as the program wrote it (soft-wrapped rows joined), without
// the blank lines at the end.
std::string logicalText(const TerminalCore &core)
{
    const int64_t first = core.firstLineIndex();
    QStringList lines = core.text(first, 0, first + core.lineCount() - 1, core.cols()).split(QLatin1Char('\n'));
    for (QString &line : lines)
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(QLatin1Char('\n')).toStdString();
}

std::string screenRows(const TerminalCore &core)
{
    QStringList rows;
    for (int r = 0; r < core.rows(); ++r)
        rows << core.rowText(r) + (core.rowWrapsToNext(r) ? "+" : "");
    while (!rows.isEmpty() && rows.last().isEmpty())
        rows.removeLast();
    return rows.join(QLatin1Char('|')).toStdString();
}

TEST(TerminalCore, WrapsLinesAgainAtTheNewWidthOnEveryResize)
{
    const QString wide = QString::fromUtf8("\xe4\xb8\xad");
    struct Step {
        int cols;
        QString screen; // rows, "+" where a row wraps, "|" between rows
        int cursorRow;
        int cursorCol;
    };
    struct Case {
        const char *name;
        QByteArray input;
        std::vector<Step> steps;
    };
    const QString a19(19, QLatin1Char('a'));
    const QString x10(10, QLatin1Char('x'));
    const Case cases[] = {
        {"a long line, narrow and back",
         QByteArray(25, 'x') + "\r\nshort",
         {{10, x10 + "+|" + x10 + "+|xxxxx|short", 3, 5},
          {30, QString(25, QLatin1Char('x')) + "|short", 1, 5},
          {20, QString(20, QLatin1Char('x')) + "+|xxxxx|short", 2, 5}}},
        {"a wide character at the wrap boundary",
         QByteArray(19, 'a') + "\xe4\xb8\xad" "b",
         {{21, a19 + wide + "+|b", 1, 1}, {20, a19 + "+|" + wide + "b", 1, 3}, {10, "aaaaaaaaaa+|aaaaaaaaa+|" + wide + "b", 2, 3}}},
        {"the cursor with a wrap pending",
         QByteArray(20, 'c'),
         {{40, QString(20, QLatin1Char('c')), 0, 20}, {20, QString(20, QLatin1Char('c')), 0, 19}}},
        {"blanks inside a line and at its end",
         "abc   \x1b[41m  \x1b[m\r\n" + QByteArray(15, 'd') + "     e",
         {{8, "abc|dddddddd+|ddddddd+|    e", 3, 5}, {30, "abc|" + QString(15, QLatin1Char('d')) + "     e", 1, 21}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(20, 6);
        t.feed(c.input);
        const std::string text = logicalText(t.core);
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.cols);
            t.core.resize(s.cols, 6);
            EXPECT_EQ(screenRows(t.core), s.screen.toStdString());
            EXPECT_EQ(t.core.cursor().row, s.cursorRow);
            EXPECT_EQ(t.core.cursor().col, s.cursorCol);
            EXPECT_EQ(logicalText(t.core), text);
        }
    }
    // Blanks in a rendition of their own are text.
    Terminal t(20, 6);
    t.feed("abc\x1b[41m   \x1b[m\r\n");
    t.core.resize(8, 6);
    EXPECT_EQ(t.core.attributes(t.core.cell(0, 5).attr).bg, TerminalColor::indexed(1));
}

TEST(TerminalCore, TextWrittenAfterAReflowGoesOnFromTheCursor)
{
    Terminal t(20, 6);
    t.feed(QByteArray(30, 'a'));
    t.core.resize(40, 6);
    t.feed("X");
    EXPECT_EQ(t.row(0), QString(30, QLatin1Char('a')) + "X");
    t.core.resize(10, 6);
    EXPECT_EQ(t.core.cursor().row, 3);
    EXPECT_EQ(t.core.cursor().col, 1);
    t.feed("Y");
    EXPECT_EQ(t.row(3), "XY");
    // A wrap pending at the old width: the next character starts the row after it.
    Terminal w(20, 6);
    w.feed(QByteArray(20, 'c'));
    w.core.resize(40, 6);
    w.feed("d");
    EXPECT_EQ(w.row(0), QString(20, QLatin1Char('c')) + "d");
}

TEST(TerminalCore, ReflowsTheScrollbackAndKeepsLineIndicesAbsolute)
{
    Terminal t(20, 4);
    for (int i = 0; i < 6; ++i)
        t.feed("line " + QByteArray::number(i) + " " + QByteArray(24, char('a' + i)) + "\r\n");
    ASSERT_EQ(t.core.scrollbackCount(), 9); // six lines of two rows, and the prompt row
    const int64_t first = t.core.firstLineIndex();
    t.core.resize(40, 4);
    EXPECT_EQ(t.core.firstLineIndex(), first);
    EXPECT_EQ(t.core.scrollbackCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto line = t.core.lineText(first + i);
        EXPECT_EQ(line->text.trimmed().toStdString(), "line " + std::to_string(i) + " " + std::string(24, char('a' + i)));
        EXPECT_FALSE(line->wrapsToNext);
    }
    EXPECT_EQ(t.row(0).toStdString(), "line 3 " + std::string(24, 'd'));
    EXPECT_EQ(t.core.cursor().row, 3);
    // A scrollback smaller than the screen (or none) keeps what the screen shows.
    for (const int limit : {0, 1}) {
        Terminal small(10, 3);
        small.core.setScrollbackLimit(limit);
        small.feed(QByteArray(25, 'z'));
        small.core.resize(30, 3);
        EXPECT_EQ(small.row(0).toStdString(), std::string(25, 'z'));
        EXPECT_LE(small.core.scrollbackCount(), limit);
        ASSERT_NO_FATAL_FAILURE(checkInvariants(small.core));
    }
}

TEST(TerminalCore, MapsPointsOfTheTextAcrossReflows)
{
    Terminal t(20, 5);
    t.feed("first line\r\n" + QByteArray(33, '.') + "needle" + QByteArray(10, '.') + "\r\nlast");
    // "needle" starts at column 13 of the second row of the long line.
    const uint64_t before = t.core.reflowCount();
    const int64_t top = t.core.screenTopIndex();
    ASSERT_EQ(t.core.text(top + 2, 13, top + 2, 19), "needle");
    auto textAt = [&](std::pair<int64_t, int> p) { return t.core.text(p.first, p.second, p.first + 1, 0).left(6); };
    t.core.resize(30, 5);
    ASSERT_EQ(t.core.reflowCount(), before + 1);
    const auto once = t.core.mapAcrossReflows(before, top + 2, 13);
    ASSERT_TRUE(once);
    EXPECT_EQ(textAt(*once), "needle");
    t.core.resize(7, 5);
    t.core.resize(50, 5);
    const auto thrice = t.core.mapAcrossReflows(before, top + 2, 13);
    ASSERT_TRUE(thrice);
    EXPECT_EQ(textAt(*thrice), "needle");
    EXPECT_EQ(t.core.mapAcrossReflows(t.core.reflowCount(), 3, 4), std::pair(int64_t(3), 4));
    // A change of rows alone moves nothing.
    t.core.resize(50, 9);
    EXPECT_EQ(t.core.reflowCount(), before + 3);
}

TEST(TerminalCore, TheAlternateScreenIsNotReflowedButTheMainScreenBehindItIs)
{
    Terminal t(20, 4);
    t.feed(QByteArray(30, 'm') + "\x1b[?1049h\x1b[H" + QByteArray(30, 'x'));
    t.core.resize(40, 4);
    EXPECT_EQ(t.row(0), QString(20, QLatin1Char('x')));
    EXPECT_EQ(t.row(1), QString(10, QLatin1Char('x')));
    t.feed("\x1b[?1049l");
    EXPECT_EQ(t.row(0), QString(30, QLatin1Char('m')));
    EXPECT_FALSE(t.core.rowWrapsToNext(0));
}

TEST(TerminalCore, KeepsItsTextThroughRandomResizesAndWrapsAsTheStateLayerWould)
{
    static const char *const parts[] = {
        "some words of text ", "\r\n", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "\x1b[1;31m", "\x1b[m",
        "0123456789012345678901234567890123456789", "\xf0\x9f\x98\x80", "\x1b[44m \x1b[m", "  ", "x",
    };
    std::mt19937 rng(20261218);
    std::uniform_int_distribution<size_t> pick(0, std::size(parts) - 1);
    std::uniform_int_distribution<int> cols(2, 90);
    std::uniform_int_distribution<int> rows(1, 30);
    for (int run = 0; run < 20; ++run) {
        Terminal fast(40, 10);
        Terminal slow(40, 10);
        slow.core.setAsciiFastPathEnabled(false);
        for (int step = 0; step < 30; ++step) {
            QByteArray out;
            for (int i = 0; i < 12; ++i)
                out += parts[pick(rng)];
            fast.feed(out);
            slow.feed(out);
            const std::string before = logicalText(fast.core);
            const int c = cols(rng), r = rows(rng);
            fast.core.resize(c, r);
            slow.core.resize(c, r);
            ASSERT_EQ(logicalText(fast.core), before) << "run " << run << " step " << step;
            ASSERT_NO_FATAL_FAILURE(checkInvariants(fast.core));
            // Text after the reflow wraps the same on both roads.
            fast.feed(out);
            slow.feed(out);
            ASSERT_EQ(dump(fast.core), dump(slow.core)) << "run " << run << " step " << step;
        }
    }
}

// Coloured output in many 24-bit colours fills the rendition table: every
// rendition keeps one id while there is room, and past it a 24-bit colour
// takes the id of its nearest colour of the 256-colour cube where that is
// held, the default rendition where it is not.
TEST(TerminalAttributeTable, GivesEachRenditionOneIdAndFoldsTrueColoursOnceFull)
{
    TerminalAttributeTable table;
    auto rgb = [](uint32_t v) {
        TerminalAttributes a;
        a.fg = TerminalColor::rgb(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
        return a;
    };
    TerminalAttributes red;
    red.fg = TerminalColor::indexed(196);
    const uint16_t redId = table.intern(red);
    EXPECT_EQ(table.intern(TerminalAttributes{}), 0);
    std::vector<uint16_t> ids;
    for (uint32_t v = 0; table.size() < 65536; v += 0x010203)
        ids.push_back(table.intern(rgb(v)));
    for (uint32_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(table.at(ids[i]), rgb(i * 0x010203)) << i;
        ASSERT_EQ(table.intern(rgb(i * 0x010203)), ids[i]) << i;
    }
    EXPECT_EQ(table.intern(red), redId);
    EXPECT_EQ(table.intern(rgb(0xff0000)), redId);
    TerminalAttributes italic = rgb(0xff0000);
    italic.setFlag(TerminalAttributes::Italic, true);
    EXPECT_EQ(table.intern(italic), 0);
    EXPECT_EQ(table.size(), 65536u);
}
