// The navigation views' small rules, the thumbnail's drawing and the
// terminal snapshot, offscreen.
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"
#include "vt/TerminalCore.h"
#include "workspace/NavigationRules.h"
#include "workspace/TerminalSnapshot.h"
#include "workspace/OverviewThumbnail.h"
#include "workspace/WorkspaceOverviewView.h"

#include <QPainter>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::workspace;
using Snapshot = TerminalSnapshot::Cell;

namespace {

TEST(NavigationRules, hintDigitsNumberTheFirstEightAndGiveNineOnlyToTheLast)
{
    auto digits = [](int n) {
        QList<int> out;
        for (int i = 0; i < n; ++i)
            out << hintDigit(i, n).value_or(0);
        return out;
    };
    EXPECT_EQ(digits(3), (QList<int>{1, 2, 3}));
    EXPECT_EQ(digits(9), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(digits(10), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 0, 9}));
    EXPECT_EQ(digits(12), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9}));
    EXPECT_FALSE(hintDigit(-1, 3));
    EXPECT_FALSE(hintDigit(3, 3));
}

TEST(NavigationRules, theSpacesPaneHeightKeepsItsBoundsInEveryColumn)
{
    struct Row {
        const char *name;
        double column;
        std::optional<double> dragged;
        double stored;
        double expected;
    };
    const Row rows[] = {
        {"first start in a 700 column", 700, std::nullopt, 0, 460},
        {"a 200 column gets the minimum", 200, std::nullopt, 0, 120},
        {"a stored 1000 leaves 90 below", 700, std::nullopt, 1000, 610},
        {"a negative stored value counts as unset", 700, std::nullopt, -5, 460},
        {"a stored height within bounds", 700, std::nullopt, 300, 300},
        {"a drag far up stops at 120", 700, 10.0, 300, 120},
        {"a drag far down stops at H - 90", 700, 5000.0, 300, 610},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DOUBLE_EQ(effectiveSpacesHeight(r.column, r.dragged, r.stored), r.expected);
    }
}

TEST(NavigationRules, countsStatusAndIdentifiersReadAsTheViewsShowThem)
{
    QuorlWorkspace w;
    w.workspaceId = "w1";
    EXPECT_EQ(overviewCountsText(w), "0 tabs");
    w.tabCount = 1;
    EXPECT_EQ(overviewCountsText(w), "1 tab");
    w.tabCount = 3;
    w.worktree = QuorlWorkspaceWorktree{"k", "api", "/r", "/r", false};
    EXPECT_EQ(overviewCountsText(w), "3 tabs · api");
    // The sidebar's counts line: one of each is singular.
    for (const auto &[n, tabs, panes] : {std::tuple{std::optional<qint64>(), "0 tabs", "0 panes"},
                                         std::tuple{std::optional<qint64>(1), "1 tab", "1 pane"},
                                         std::tuple{std::optional<qint64>(2), "2 tabs", "2 panes"}}) {
        EXPECT_EQ(tabCountText(n), tabs);
        EXPECT_EQ(paneCountText(n), panes);
    }

    EXPECT_TRUE(statusDotColour(QuorlAgentStatus::working));
    EXPECT_TRUE(statusDotColour(QuorlAgentStatus::blocked));
    for (auto s : {QuorlAgentStatus::idle, QuorlAgentStatus::done, QuorlAgentStatus::unknown})
        EXPECT_FALSE(statusDotColour(s));
    EXPECT_FALSE(statusDotColour(std::nullopt));
    EXPECT_EQ(agentStatusLook(QuorlAgentStatus::unknown).word, "—");
    EXPECT_EQ(agentStatusLook(QuorlAgentStatus::blocked).symbol, "exclamationmark.circle.fill");

    QuorlAgent a;
    a.agent = "claude";
    a.displayAgent = "";
    EXPECT_EQ(agentRowName(a), "claude");
    a.workspaceId = "w1";
    EXPECT_EQ(agentCellIdentifier(a), "quorl.agent.w1//claude");
    a.terminalId = "term-9";
    EXPECT_EQ(agentCellIdentifier(a), "quorl.agent.term-9");
    a.paneId = "p4";
    EXPECT_EQ(agentCellIdentifier(a), "quorl.agent.p4");
    EXPECT_EQ(menuSafe("R&D"), "R&&D");
    EXPECT_EQ(plainToolTip("<b>x</b> & y"), "<qt>&lt;b&gt;x&lt;/b&gt; &amp; y</qt>");
}

TEST(NavigationRules, theOverviewColumnCountFollowsTheWidth)
{
    EXPECT_EQ(WorkspaceOverviewView::columnCount(700), 2);
    EXPECT_EQ(WorkspaceOverviewView::columnCount(747), 2);
    EXPECT_EQ(WorkspaceOverviewView::columnCount(1000), 4);
    EXPECT_EQ(WorkspaceOverviewView::columnCount(1240), 5);
}

// --- thumbnail ---------------------------------------------------------------------------

QImage drawn(QSize size, const std::optional<WorkspacePicture> &picture)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    QPainter p(&image);
    OverviewThumbnail::draw(p, QRectF(QPointF(0, 0), QSizeF(size)), picture);
    return image;
}

QColor paletteBackground()
{
    const RGB c = TerminalAppearance::shared().palette().background;
    return QColor(c.r, c.g, c.b);
}

TEST(OverviewThumbnail, fitsThePictureAtTheTopLeadingCornerOverThePaletteColour)
{
    const QColor surface = surfaceColor(0).resolve();
    ASSERT_NE(surface.rgb(), paletteBackground().rgb()) << "the test needs two distinct colours";
    {
        SCOPED_TRACE("no picture: the surface everywhere");
        const QImage i = drawn({300, 200}, std::nullopt);
        EXPECT_EQ(i.pixelColor(5, 5).rgb(), surface.rgb());
        EXPECT_EQ(i.pixelColor(295, 195).rgb(), surface.rgb());
    }
    {
        SCOPED_TRACE("aspect 2 in 300 × 200: 300 × 150 at the top, a palette band below");
        const QImage i = drawn({300, 200}, WorkspacePicture{2, {}});
        EXPECT_EQ(i.pixelColor(150, 140).rgb(), surface.rgb());
        EXPECT_EQ(i.pixelColor(150, 160).rgb(), paletteBackground().rgb());
    }
    {
        SCOPED_TRACE("aspect 1: 200 × 200 at the left, a band to the right");
        const QImage i = drawn({300, 200}, WorkspacePicture{1, {}});
        EXPECT_EQ(i.pixelColor(190, 100).rgb(), surface.rgb());
        EXPECT_EQ(i.pixelColor(210, 100).rgb(), paletteBackground().rgb());
    }
    {
        SCOPED_TRACE("aspect 0: the whole frame");
        const QImage i = drawn({300, 200}, WorkspacePicture{0, {}});
        EXPECT_EQ(i.pixelColor(295, 195).rgb(), surface.rgb());
    }
    {
        SCOPED_TRACE("a pane at (0.5, 0, 0.5, 1) of a 300 × 150 area lies at x = 150, unstretched");
        QImage pane(100, 50, QImage::Format_ARGB32_Premultiplied);
        pane.fill(Qt::green);
        const QImage i = drawn({300, 150}, WorkspacePicture{2, {{QRectF(0.5, 0, 0.5, 1), pane}}});
        EXPECT_EQ(i.pixelColor(140, 20).rgb(), surface.rgb());
        EXPECT_EQ(i.pixelColor(200, 20).rgb(), QColor(Qt::green).rgb());
        // 100 × 50 scaled into 150 × 150 keeps its aspect: 150 × 75, palette below.
        EXPECT_EQ(i.pixelColor(200, 100).rgb(), paletteBackground().rgb());
        // The rounded corner shows what lies under it.
        EXPECT_NE(i.pixelColor(150, 0).rgb(), QColor(Qt::green).rgb());
    }
}

// --- snapshot ------------------------------------------------------------------------------

TerminalPalette testPalette()
{
    TerminalPalette p = TerminalAppearance::shared().palette();
    p.background = {10, 20, 30};
    p.foreground = {200, 200, 200};
    for (int i = 0; i < 16; ++i)
        p.ansi.at(size_t(i)) = {uint8_t(i * 10), uint8_t(i * 5), uint8_t(i)};
    return p;
}

Snapshot cell(const QString &text, RGB fg, RGB bg, bool bold = false, int width = 1)
{
    return Snapshot{text, fg, bg, bold, width};
}

TEST(TerminalSnapshot, sizesTheImageForThumbnailsAndNeverShrinksTheFontBelowTwoPoints)
{
    TerminalSnapshot::prepareFonts();
    const TerminalPalette palette = testPalette();
    const TerminalSnapshot::Metrics twelve = TerminalSnapshot::fontMetrics(2);
    const QImage empty = TerminalSnapshot::render({}, 0, 0, palette);
    ASSERT_FALSE(empty.isNull());
    EXPECT_EQ(empty.width(), int(std::ceil(2 * twelve.cellWidth)));
    EXPECT_EQ(empty.height(), int(std::ceil(twelve.lineHeight)));
    EXPECT_EQ(empty.pixelColor(0, 0).rgb(), QColor(10, 20, 30).rgb());

    EXPECT_DOUBLE_EQ(TerminalSnapshot::fontMetrics(40).font.pointSizeF(), 12);
    const QImage wide = TerminalSnapshot::render({}, 300, 10, palette);
    EXPECT_NEAR(wide.width(), 720, 30);
    EXPECT_LT(TerminalSnapshot::fontMetrics(300).font.pointSizeF(), 12);
    EXPECT_DOUBLE_EQ(TerminalSnapshot::fontMetrics(4000).font.pointSizeF(), 2);
    EXPECT_GT(TerminalSnapshot::render({}, 4000, 1, palette).width(), 720);
}

TEST(TerminalSnapshot, fillsOneRectanglePerBackgroundRunAndDrawsRunsOfText)
{
    const TerminalPalette palette = testPalette();
    const RGB bg = palette.background, red{255, 0, 0}, white{255, 255, 255};
    const TerminalSnapshot::Metrics m = TerminalSnapshot::fontMetrics(10);
    TerminalSnapshot::Grid grid{{cell(" ", white, bg), cell(" ", white, red), cell(" ", white, red), cell(" ", white, bg)},
                                {cell("a", white, bg), cell(" ", white, bg), cell("b", white, bg)},
                                {cell("\u4e2d", white, bg, false, 2), cell("", white, bg, false, 0)}};
    const QImage i = TerminalSnapshot::render(grid, 10, 3, palette);
    const int y0 = int(m.lineHeight / 2);
    EXPECT_EQ(i.pixelColor(int(m.cellWidth * 0.5), y0).rgb(), QColor(10, 20, 30).rgb());
    EXPECT_EQ(i.pixelColor(int(m.cellWidth * 1.5), y0).rgb(), QColor(255, 0, 0).rgb());
    EXPECT_EQ(i.pixelColor(int(m.cellWidth * 2.5), y0).rgb(), QColor(255, 0, 0).rgb());
    EXPECT_EQ(i.pixelColor(int(m.cellWidth * 3.5), y0).rgb(), QColor(10, 20, 30).rgb());
    // Text lands in its columns: something drawn in columns 0 and 2 of row 1, nothing in column 1.
    auto inked = [&](int column, int row) {
        // The middle of the cell: antialiasing may touch a neighbour's edge.
        for (int x = int((column + 0.3) * m.cellWidth); x < int((column + 0.7) * m.cellWidth); ++x)
            for (int y = int((row + 0.2) * m.lineHeight); y < int((row + 0.8) * m.lineHeight); ++y)
                if (i.pixelColor(x, y).rgb() != QColor(10, 20, 30).rgb())
                    return true;
        return false;
    };
    EXPECT_TRUE(inked(0, 1));
    EXPECT_FALSE(inked(1, 1));
    EXPECT_TRUE(inked(2, 1));
    EXPECT_FALSE(inked(5, 1));
    // Rows beyond rowCount are ignored.
    EXPECT_EQ(TerminalSnapshot::render(grid, 10, 1, palette).height(), int(std::ceil(m.lineHeight)));
}

TEST(TerminalSnapshot, capturedCellsResolveBoldDimInverseAndNul)
{
    const TerminalPalette palette = testPalette();
    TerminalCore core(20, 4);
    core.feed("\x1b[1;31mA\x1b[0m\x1b[1;37mB\x1b[0m\x1b[2;38;2;200;100;0;48;2;0;0;0mC\x1b[0m\x1b[7mD\x1b[0mE");
    const PaneCapture capture = capturePane(core, QRectF(0, 0, 1, 1), palette);
    ASSERT_EQ(capture.columns, 20);
    ASSERT_EQ(capture.rowCount, 4);
    ASSERT_EQ(capture.rows.size(), 4);
    const QList<Snapshot> &row = capture.rows.at(0);
    ASSERT_GE(row.size(), 5);
    EXPECT_EQ(row.at(0).text, "A");
    EXPECT_TRUE(row.at(0).bold);
    EXPECT_EQ(row.at(0).fg, palette.ansi.at(9)) << "bold colour 1 takes colour 9";
    EXPECT_EQ(row.at(1).fg, palette.ansi.at(7)) << "bold colour 7 stays";
    EXPECT_EQ(row.at(2).fg, (RGB{100, 50, 0})) << "dim halves toward the background";
    EXPECT_EQ(row.at(3).fg, palette.background) << "inverse: the default background becomes the text colour";
    EXPECT_EQ(row.at(3).bg, palette.foreground);
    EXPECT_EQ(row.at(4).fg, palette.foreground);
    EXPECT_EQ(row.at(4).bg, palette.background);
    for (const QList<Snapshot> &r : capture.rows)
        EXPECT_LE(r.size(), 20);
    // A cell never written reads as a space.
    const Snapshot never = resolveCell(core, 3, 10, palette);
    EXPECT_EQ(never.text, " ");
}

} // namespace
