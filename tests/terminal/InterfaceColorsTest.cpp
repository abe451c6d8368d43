#include "terminal/InterfaceColors.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

constexpr double kTolerance = 1.0 / 65535.0;

void expectColour(const QColor &c, double r, double g, double b, double a)
{
    EXPECT_NEAR(c.redF(), r, kTolerance);
    EXPECT_NEAR(c.greenF(), g, kTolerance);
    EXPECT_NEAR(c.blueF(), b, kTolerance);
    EXPECT_NEAR(c.alphaF(), a, kTolerance);
}

TEST(InterfaceColorsTest, EverySurfaceLevelHasTheTablesDarkTripleAndLightGrey)
{
    struct Row {
        double r, g, b, grey;
    };
    const Row rows[14] = {
        {0.05, 0.05, 0.05, 0.94}, {0.08, 0.08, 0.08, 0.90}, {0.09, 0.09, 0.09, 1.0},  {0.10, 0.10, 0.10, 0.93},
        {0.11, 0.11, 0.11, 1.0},  {0.12, 0.12, 0.12, 0.88}, {0.14, 0.14, 0.14, 0.86}, {0.15, 0.15, 0.15, 0.82},
        {0.20, 0.20, 0.20, 0.80}, {0.25, 0.25, 0.25, 1.0},  {0.24, 0.24, 0.24, 0.78}, {0.28, 0.28, 0.28, 0.74},
        {0.30, 0.30, 0.30, 0.70}, {13.0 / 255, 17.0 / 255, 23.0 / 255, 1.0},
    };
    for (uint8_t level = 0; level < 14; ++level) {
        SCOPED_TRACE(int(level));
        const DynamicColor c = surfaceColor(level);
        const Row &row = rows[level];
        expectColour(c.resolve(InterfaceAppearance::dark), row.r, row.g, row.b, 1.0);
        expectColour(c.resolve(InterfaceAppearance::light), row.grey, row.grey, row.grey, 1.0);
    }
    // Level 13 is the dark "github-dark" background, not a grey.
    EXPECT_EQ(surfaceColor(13).resolve(InterfaceAppearance::dark).rgb(), qRgb(0x0d, 0x11, 0x17));
}

TEST(InterfaceColorsTest, InksAndFillsTakeTheirOpacityAsTheTableSays)
{
    expectColour(adaptiveInk(0.3).resolve(InterfaceAppearance::dark), 1, 1, 1, 0.3);
    expectColour(adaptiveInk(0.3).resolve(InterfaceAppearance::light), 0, 0, 0, 0.3);
    expectColour(contrastFill(0.5).resolve(InterfaceAppearance::dark), 0, 0, 0, 0.5);
    expectColour(contrastFill(0.5).resolve(InterfaceAppearance::light), 1, 1, 1, 0.75);
    expectColour(contrastFill(0.9).resolve(InterfaceAppearance::dark), 0, 0, 0, 0.9);
    expectColour(contrastFill(0.9).resolve(InterfaceAppearance::light), 1, 1, 1, 1.0);
    expectColour(contrastFill(0.75).resolve(InterfaceAppearance::light), 1, 1, 1, 1.0);
    expectColour(shadowInk().resolve(InterfaceAppearance::dark), 0, 0, 0, 0.45);
    expectColour(shadowInk().resolve(InterfaceAppearance::light), 0, 0, 0, 0.15);
}

TEST(InterfaceColorsTest, AnAppearanceWithNoMatchGetsTheLightVariant)
{
    for (const DynamicColor &c : {surfaceColor(8), adaptiveInk(0.5), contrastFill(0.2), shadowInk()})
        EXPECT_EQ(c.resolve(std::nullopt), c.resolve(InterfaceAppearance::light));
}

TEST(InterfaceColorsTest, TheAccentGreenIsMadeOnceAndTheWindowBackgroundFillsTheWidget)
{
    EXPECT_EQ(&accentGreen(), &accentGreen());
    EXPECT_GT(accentGreen().green(), accentGreen().red());
    QWidget widget;
    windowBackground(&widget);
    EXPECT_TRUE(widget.autoFillBackground());
    EXPECT_EQ(widget.backgroundRole(), QPalette::Window);
}

} // namespace
} // namespace kestrow
