// Where the panes of a tab go in the pane area, from quorl's cell layout.
#include "workspace/PaneLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrow;

namespace {

QuorlLayout layoutOf(QuorlRect area, QList<std::pair<QString, QuorlRect>> panes)
{
    QuorlLayout l;
    l.area = area;
    for (const auto &[id, rect] : panes)
        l.panes.append(QuorlLayoutPane{id, std::nullopt, rect});
    return l;
}

PaneLayoutInput inputOf(std::optional<QuorlLayout> layout, QStringList ids, QSizeF size = {1000, 600})
{
    PaneLayoutInput in;
    in.layout = std::move(layout);
    in.paneIds = ids;
    in.orderedPaneIds = ids;
    in.size = size;
    in.gap = 3;
    in.pagerHeight = 34;
    return in;
}

bool sane(const QRectF &r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height()) &&
           r.width() >= 0 && r.height() >= 0;
}

const QRectF equalRows[] = {{3, 3, 994, 194}, {3, 203, 994, 194}, {3, 403, 994, 194}};

} // namespace

TEST(PaneLayout, scalesAPaneFromTheAreaAndInsetsItByTheGap)
{
    const auto in = inputOf(layoutOf({0, 0, 200, 50}, {{"p1", {100, 0, 100, 50}}}), {"p1"});
    EXPECT_EQ(paneLayoutRect(in, "p1"), QRectF(503, 3, 494, 594));
}

TEST(PaneLayout, anAreaOffsetFromTheOriginIsMappedFromItsOwnCorner)
{
    const auto in = inputOf(layoutOf({10, 5, 200, 50}, {{"p1", {10, 5, 100, 25}}, {"p2", {110, 5, 100, 50}}}),
                            {"p1", "p2"});
    EXPECT_EQ(paneLayoutRect(in, "p1"), QRectF(3, 3, 494, 294));
    EXPECT_EQ(paneLayoutRect(in, "p2"), QRectF(503, 3, 494, 594));
}

TEST(PaneLayout, unusableLayoutsStackThePanesInEqualRows)
{
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    constexpr qint64 low = std::numeric_limits<qint64>::min();
    const auto three = [](QuorlRect area, QuorlRect rect) {
        return layoutOf(area, {{"p1", rect}, {"p2", rect}, {"p3", rect}});
    };
    const struct {
        const char *what;
        std::optional<QuorlLayout> layout;
    } cases[] = {
        {"no layout", std::nullopt},
        {"an area of width 0", three({0, 0, 0, 50}, {0, 0, 100, 50})},
        {"an area of height 0", three({0, 0, 200, 0}, {0, 0, 100, 50})},
        {"a negative area", three({0, 0, -200, -50}, {0, 0, 100, 50})},
        {"panes missing from the layout", layoutOf({0, 0, 200, 50}, {{"other", {0, 0, 200, 50}}})},
        {"rectangles outside the area", three({0, 0, 200, 50}, {150, 0, 100, 50})},
        {"rectangles left of the area", three({10, 0, 200, 50}, {0, 0, 100, 50})},
        {"empty rectangles", three({0, 0, 200, 50}, {0, 0, 0, 50})},
        {"negative rectangles", three({0, 0, 200, 50}, {0, 0, -5, -5})},
        {"integers at the ends of their range", three({low, low, huge, huge}, {huge, huge, huge, huge})},
    };
    for (const auto &c : cases) {
        const auto in = inputOf(c.layout, {"p1", "p2", "p3"});
        EXPECT_EQ(paneLayoutRect(in, "p1"), equalRows[0]) << c.what;
        EXPECT_EQ(paneLayoutRect(in, "p2"), equalRows[1]) << c.what;
        EXPECT_EQ(paneLayoutRect(in, "p3"), equalRows[2]) << c.what;
    }
}

TEST(PaneLayout, aHugeAreaStillGivesFiniteGeometry)
{
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    const auto in = inputOf(layoutOf({0, 0, huge, huge}, {{"p1", {0, 0, huge / 2, huge}}}), {"p1"});
    const QRectF r = paneLayoutRect(in, "p1");
    EXPECT_TRUE(sane(r));
    EXPECT_NEAR(r.width(), 494, 0.001);
}

TEST(PaneLayout, degenerateAreaSizesNeverGiveNegativeOrNonFiniteRectangles)
{
    const QSizeF sizes[] = {{0, 0}, {4, 4}, {-100, -100}, {NAN, 600}, {1000, INFINITY}};
    for (const QSizeF size : sizes) {
        for (const auto &layout : {std::optional<QuorlLayout>{}, std::optional{layoutOf({0, 0, 200, 50}, {{"p1", {0, 0, 200, 50}}})}}) {
            auto in = inputOf(layout, {"p1", "p2"}, size);
            for (const bool zoomed : {false, true}) {
                in.zoomed = zoomed;
                for (const PaneCell &cell : planPaneArea(in).cells)
                    EXPECT_TRUE(sane(cell.rect)) << size.width() << "x" << size.height() << " zoomed " << zoomed;
            }
        }
    }
}

TEST(PaneLayout, anEmptyPaneListCountsAsOneRowForAStrayId)
{
    const auto in = inputOf(std::nullopt, {});
    EXPECT_EQ(paneLayoutRect(in, "p9"), QRectF(3, 3, 994, 594));
    EXPECT_TRUE(planPaneArea(in).cells.empty());
}

TEST(PaneLayout, zoomedFillsTheAreaBelowThePagerWithTheFocusedPaneAndHidesTheOthers)
{
    auto in = inputOf(layoutOf({0, 0, 300, 50}, {{"p1", {0, 0, 100, 50}}, {"p2", {100, 0, 100, 50}}, {"p3", {200, 0, 100, 50}}}),
                      {"p1", "p2", "p3"});
    in.zoomed = true;
    in.focusedPaneId = "p2";
    const PaneAreaPlan plan = planPaneArea(in);
    ASSERT_EQ(plan.cells.size(), 3u);
    EXPECT_EQ(plan.cells[1], (PaneCell{"p2", QRectF(3, 40, 994, 557), true}));
    // The others keep their layout places, unseen, so their terminals stay bound.
    EXPECT_EQ(plan.cells[0], (PaneCell{"p1", paneLayoutRect(in, "p1"), false}));
    EXPECT_EQ(plan.cells[2], (PaneCell{"p3", paneLayoutRect(in, "p3"), false}));

    ASSERT_TRUE(plan.pager);
    EXPECT_EQ(plan.pager->count, 3);
    EXPECT_EQ(plan.pager->index, 1);
    EXPECT_EQ(plan.pager->shownPaneId, "p2");
    EXPECT_EQ(plan.pager->nextPaneId(), "p3");
    EXPECT_EQ(plan.pager->previousPaneId(), "p1");

    in.focusedPaneId = "p3";
    EXPECT_EQ(planPaneArea(in).pager->nextPaneId(), "p1") << "the pager wraps around";
    in.focusedPaneId = "p1";
    EXPECT_EQ(planPaneArea(in).pager->previousPaneId(), "p3");
}

TEST(PaneLayout, zoomedWithoutAFocusedPaneShowsTheFirstInLayoutOrder)
{
    auto in = inputOf(std::nullopt, {"p1", "p2"});
    in.orderedPaneIds = {"p2", "p1"};
    in.zoomed = true;
    const PaneAreaPlan plan = planPaneArea(in);
    EXPECT_EQ(plan.cells[1], (PaneCell{"p2", QRectF(3, 40, 994, 557), true}));
    EXPECT_FALSE(plan.cells[0].visible);
    EXPECT_EQ(plan.pager->index, 0);
}

TEST(PaneLayout, zoomedWithOnePaneHasNoPagerAndFillsTheWholeArea)
{
    auto in = inputOf(layoutOf({0, 0, 200, 50}, {{"p1", {0, 0, 200, 50}}}), {"p1"});
    in.zoomed = true;
    in.focusedPaneId = "p1";
    const PaneAreaPlan plan = planPaneArea(in);
    EXPECT_FALSE(plan.pager);
    EXPECT_EQ(plan.cells, (std::vector<PaneCell>{{"p1", QRectF(3, 3, 994, 594), true}}));
}

TEST(PaneLayout, unzoomedEveryPaneIsVisibleAtItsLayoutRectangle)
{
    const auto in = inputOf(layoutOf({0, 0, 200, 50}, {{"p1", {0, 0, 100, 50}}, {"p2", {100, 0, 100, 50}}}), {"p1", "p2"});
    const PaneAreaPlan plan = planPaneArea(in);
    EXPECT_FALSE(plan.pager);
    EXPECT_EQ(plan.cells, (std::vector<PaneCell>{{"p1", QRectF(3, 3, 494, 594), true}, {"p2", QRectF(503, 3, 494, 594), true}}));
}
