#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/TerminalPalette.h"
#include "vt/TerminalView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPalette>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace kestrow {
namespace {

using Mode = TerminalPalette::Mode;

RGB hex(uint32_t v)
{
    return RGB{uint8_t(v >> 16), uint8_t((v >> 8) & 0xff), uint8_t(v & 0xff)};
}

QRgb rgb(uint32_t v)
{
    return qRgb(int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff));
}

std::string hexText(RGB c)
{
    return QStringLiteral("%1%2%3")
        .arg(c.r, 2, 16, QLatin1Char('0'))
        .arg(c.g, 2, 16, QLatin1Char('0'))
        .arg(c.b, 2, 16, QLatin1Char('0'))
        .toStdString();
}

// The Part's ANSI lists, written out in full (the One Half palettes repeat
// their eight colours as the bright ones).
const std::vector<uint32_t> kClassicAnsi = {0x000000, 0xc23621, 0x25bc24, 0xadad27, 0x492ee1, 0xd338d3,
                                                0x33bbc8, 0xcbcccd, 0x818383, 0xfc391f, 0x31e722, 0xeaec23,
                                                0x5833ff, 0xf935f8, 0x14f0f0, 0xe9ebeb};
const std::vector<uint32_t> kSolarizedAnsi = {0x073642, 0xdc322f, 0x859900, 0xb58900, 0x268bd2, 0xd33682,
                                              0x2aa198, 0xeee8d5, 0x002b36, 0xcb4b16, 0x586e75, 0x657b83,
                                              0x839496, 0x6c71c4, 0x93a1a1, 0xfdf6e3};
const std::vector<uint32_t> kOneHalfDarkAnsi = {0x282c34, 0xe06c75, 0x98c379, 0xe5c07b, 0x61afef, 0xc678dd,
                                                0x56b6c2, 0xdcdfe4, 0x282c34, 0xe06c75, 0x98c379, 0xe5c07b,
                                                0x61afef, 0xc678dd, 0x56b6c2, 0xdcdfe4};
const std::vector<uint32_t> kGithubDarkAnsi = {0x484f58, 0xff7b72, 0x3fb950, 0xd29922, 0x58a6ff, 0xbc8cff,
                                               0x39c5cf, 0xb1bac4, 0x6e7681, 0xffa198, 0x56d364, 0xe3b341,
                                               0x79c0ff, 0xd2a8ff, 0x56d4dd, 0xffffff};
const std::vector<uint32_t> kOneHalfLightAnsi = {0x383a42, 0xe45649, 0x50a14f, 0xc18401, 0x0184bc, 0xa626a4,
                                                 0x0997b3, 0xfafafa, 0x383a42, 0xe45649, 0x50a14f, 0xc18401,
                                                 0x0184bc, 0xa626a4, 0x0997b3, 0xfafafa};
const std::vector<uint32_t> kGithubLightAnsi = {0x24292f, 0xcf222e, 0x116329, 0x4d2d00, 0x0969da, 0x8250df,
                                                0x1b7c83, 0x6e7781, 0x57606a, 0xa40e26, 0x1a7f37, 0x633c01,
                                                0x218bff, 0xa475f9, 0x3192aa, 0x8c959f};

struct PaletteRow {
    const char *id;
    const char *name;
    Mode mode;
    uint32_t foreground;
    uint32_t background;
    const std::vector<uint32_t> *ansi;
};

const PaletteRow kPalettes[] = {
    {"classic-dark", "Classic Dark", Mode::dark, 0xe6e6e6, 0x141414, &kClassicAnsi},
    {"solarized-dark", "Solarized Dark", Mode::dark, 0x839496, 0x002b36, &kSolarizedAnsi},
    {"one-half-dark", "One Half Dark", Mode::dark, 0xdcdfe4, 0x282c34, &kOneHalfDarkAnsi},
    {"github-dark", "GitHub Dark", Mode::dark, 0xe6edf3, 0x0d1117, &kGithubDarkAnsi},
    {"one-half-light", "One Half Light", Mode::light, 0x383a42, 0xfafafa, &kOneHalfLightAnsi},
    {"solarized-light", "Solarized Light", Mode::light, 0x657b83, 0xfdf6e3, &kSolarizedAnsi},
    {"github-light", "GitHub Light", Mode::light, 0x1f2328, 0xffffff, &kGithubLightAnsi},
    {"classic-basic", "Classic Basic", Mode::light, 0x000000, 0xffffff, &kClassicAnsi},
};

TEST(TerminalPaletteTest, TheEightBuiltInPalettesHoldTheTablesColoursInPickerOrder)
{
    const auto &all = TerminalPalette::builtIn();
    ASSERT_EQ(all.size(), std::size(kPalettes));
    for (size_t i = 0; i < all.size(); ++i) {
        const PaletteRow &row = kPalettes[i];
        const TerminalPalette &p = all[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.id, QLatin1String(row.id));
        EXPECT_EQ(p.name, QLatin1String(row.name));
        EXPECT_EQ(p.mode, row.mode);
        EXPECT_EQ(hexText(p.foreground), hexText(hex(row.foreground)));
        EXPECT_EQ(hexText(p.background), hexText(hex(row.background)));
        EXPECT_FALSE(p.cursor.has_value());
        for (size_t c = 0; c < 16; ++c)
            EXPECT_EQ(hexText(p.ansi[c]), hexText(hex((*row.ansi)[c]))) << "ANSI " << c;
    }
}

TEST(TerminalPaletteTest, EachModeListsItsFourPalettesInPickerOrder)
{
    auto ids = [](Mode mode) {
        QStringList out;
        for (const TerminalPalette &p : TerminalPalette::palettes(mode))
            out << p.id;
        return out;
    };
    EXPECT_EQ(ids(Mode::dark),
              (QStringList{"classic-dark", "solarized-dark", "one-half-dark", "github-dark"}));
    EXPECT_EQ(ids(Mode::light),
              (QStringList{"one-half-light", "solarized-light", "github-light", "classic-basic"}));
    EXPECT_EQ(modeRawValue(Mode::dark), "dark");
    EXPECT_EQ(modeRawValue(Mode::light), "light");
}

TEST(TerminalPaletteTest, AStoredIdResolvesToThePaletteOfThatIdAndModeOrElseToTheModesFallback)
{
    struct Row {
        Mode mode;
        std::optional<QString> stored;
        const char *expected;
    };
    const Row rows[] = {
        {Mode::dark, QStringLiteral("github-dark"), "github-dark"},
        {Mode::light, QStringLiteral("solarized-light"), "solarized-light"},
        {Mode::dark, QStringLiteral("github-light"), "classic-dark"},      // a light palette in dark mode
        {Mode::light, QStringLiteral("solarized-dark"), "one-half-light"}, // a dark palette in light mode
        {Mode::dark, QString(), "classic-dark"},                           // empty
        {Mode::light, QString(), "one-half-light"},
        {Mode::dark, QStringLiteral("dracula"), "classic-dark"}, // unknown
        {Mode::light, QStringLiteral("dracula"), "one-half-light"},
        {Mode::dark, QStringLiteral("GitHub-Dark"), "classic-dark"}, // ids are case-sensitive
        {Mode::dark, std::nullopt, "classic-dark"},
        // Ids stored before the classic palettes were renamed.
        {Mode::dark, QStringLiteral("terminal-app"), "classic-dark"},
        {Mode::light, QStringLiteral("terminal-app-basic"), "classic-basic"},
        {Mode::light, QStringLiteral("terminal-app"), "one-half-light"},
        {Mode::dark, QStringLiteral("terminal-app-basic"), "classic-dark"},
        {Mode::light, std::nullopt, "one-half-light"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stored.value_or(QStringLiteral("(none)")).toStdString());
        EXPECT_EQ(TerminalPalette::resolve(row.mode, row.stored).id, QLatin1String(row.expected));
    }
}

TEST(TerminalPaletteTest, EngineColoursCarrySixteenBitComponentsOfTheEightBitOnes)
{
    const QRgba64 full = TerminalPalette::engineColor(RGB{255, 0x80, 0}).rgba64();
    EXPECT_EQ(full.red(), 65535);
    EXPECT_EQ(full.green(), 0x8080);
    EXPECT_EQ(full.blue(), 0);
    EXPECT_EQ(full.alpha(), 65535);
}

TEST(TerminalPaletteTest, ApplyingAPaletteRecoloursTheViewWithTheCaretInTheForegroundColour)
{
    QWidget parent;
    auto *view = new TerminalView(&parent);
    for (const TerminalPalette &p : TerminalPalette::builtIn()) {
        SCOPED_TRACE(p.id.toStdString());
        TerminalPalette::apply(p, view);
        const TerminalColors &c = view->colors();
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(c.ansi[i], qRgb(p.ansi[i].r, p.ansi[i].g, p.ansi[i].b));
        EXPECT_EQ(c.foreground, qRgb(p.foreground.r, p.foreground.g, p.foreground.b));
        EXPECT_EQ(c.background, qRgb(p.background.r, p.background.g, p.background.b));
        EXPECT_EQ(c.cursor, c.foreground);
        EXPECT_EQ(c.selection, QApplication::palette().color(QPalette::Active, QPalette::Highlight).rgb());
    }
    // A view without a parent is recoloured too.
    TerminalView alone;
    TerminalPalette::apply(TerminalPalette::resolve(Mode::light, std::nullopt), &alone);
    EXPECT_EQ(alone.colors().background, rgb(0xfafafa));
    TerminalPalette::apply(TerminalPalette::builtIn().front(), nullptr);
}

// Counts the paint events of a widget and the area they painted.
struct Paints : QObject {
    explicit Paints(QWidget *w) { w->installEventFilter(this); }
    int count = 0;
    QRegion region;
    void reset()
    {
        count = 0;
        region = QRegion();
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            ++count;
            region += static_cast<QPaintEvent *>(e)->region();
        }
        return false;
    }
};

TEST(TerminalPaletteTest, ApplyingAPaletteRepaintsTheTerminalAndItsContainersMarginOnly)
{
    // A terminal inset in a container that paints its margin in the
    // terminal's background: a new palette repaints the terminal's text and
    // that margin, and not the terminal's frame and scroll bar, which do not
    // change (with many terminals open they were a fifth of the switch).
    QWidget container;
    auto *layout = new QHBoxLayout(&container);
    layout->setContentsMargins(8, 0, 4, 0);
    auto *view = new TerminalView;
    layout->addWidget(view);
    container.resize(480, 320);
    container.show();
    Paints text(view->viewport()), frame(view), bar(view->verticalScrollBar()), margin(&container);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
    // The first paint of the window is not the palette's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.count > 0 && margin.count > 0; }, 5000));
    QCoreApplication::sendPostedEvents();
    for (Paints *p : {&text, &frame, &bar, &margin})
        p->reset();

    TerminalPalette::apply(TerminalPalette::resolve(Mode::light, std::nullopt), view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text.count > 0 && margin.count > 0; }, 5000));
    // Any further paint the switch asked for is posted by now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(text.count, 1);
    EXPECT_EQ(text.region.boundingRect(), view->viewport()->rect());
    EXPECT_EQ(frame.count, 0);
    EXPECT_EQ(bar.count, 0);
    EXPECT_TRUE(margin.region.contains(QRect(0, 0, 8, container.height())));
    EXPECT_TRUE(margin.region.contains(QRect(container.width() - 4, 0, 4, container.height())));
    EXPECT_FALSE(margin.region.intersects(view->geometry()));
}

// The appearance over settings of its own, in memory.
struct AppearanceTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
};

TEST_F(AppearanceTest, SwitchingTheSystemToLightAndBackRecoloursEveryBoundTerminalAtOnce)
{
    TerminalAppearance appearance(&settings, Mode::dark);
    TerminalView first, second;
    TerminalPaletteBinding firstBinding(&first, &appearance);
    TerminalPaletteBinding secondBinding(&second, &appearance);
    EXPECT_EQ(first.colors().foreground, rgb(0xe6e6e6));
    EXPECT_EQ(first.colors().background, rgb(0x141414));

    QSignalSpy published(&appearance, &TerminalAppearance::paletteChanged);
    appearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(appearance.palette().id, "one-half-light");
    for (TerminalView *view : {&first, &second}) {
        EXPECT_EQ(view->colors().foreground, rgb(0x383a42));
        EXPECT_EQ(view->colors().background, rgb(0xfafafa));
    }

    appearance.setColorScheme(TerminalAppearance::ColorScheme::dark);
    EXPECT_EQ(published.count(), 2);
    for (TerminalView *view : {&first, &second}) {
        EXPECT_EQ(view->colors().foreground, rgb(0xe6e6e6));
        EXPECT_EQ(view->colors().background, rgb(0x141414));
    }
}

TEST_F(AppearanceTest, ReportingTheSchemeAlreadyInForcePublishesNothing)
{
    TerminalAppearance appearance(&settings, Mode::dark);
    QSignalSpy published(&appearance, &TerminalAppearance::paletteChanged);
    QSignalSpy modes(&appearance, &TerminalAppearance::modeChanged);
    appearance.setColorScheme(TerminalAppearance::ColorScheme::dark);
    EXPECT_EQ(published.count(), 0);
    EXPECT_EQ(modes.count(), 0);
}

TEST_F(AppearanceTest, TheSettingOfTheModeNotInForceTakesEffectOnlyWhenThatModeReturns)
{
    TerminalAppearance appearance(&settings, Mode::light);
    TerminalView view;
    TerminalPaletteBinding binding(&view, &appearance);
    QSignalSpy published(&appearance, &TerminalAppearance::paletteChanged);

    settings.setTerminalPaletteDark(QStringLiteral("github-dark"));
    EXPECT_EQ(published.count(), 0);
    EXPECT_EQ(view.colors().background, rgb(0xfafafa));

    appearance.setColorScheme(TerminalAppearance::ColorScheme::dark);
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(view.colors().background, rgb(0x0d1117));

    // The setting in force publishes its new palette once.
    settings.setTerminalPaletteDark(QStringLiteral("solarized-dark"));
    EXPECT_EQ(published.count(), 2);
    EXPECT_EQ(view.colors().background, rgb(0x002b36));
    // An id that resolves to the palette already in force changes nothing.
    settings.setTerminalPaletteDark(QStringLiteral("solarized-light"));
    settings.setTerminalPaletteDark(QStringLiteral("classic-dark"));
    EXPECT_EQ(published.count(), 3);
    // So does an id the palette was stored under before it was renamed.
    settings.setTerminalPaletteDark(QStringLiteral("terminal-app"));
    EXPECT_EQ(published.count(), 3);
}

TEST_F(AppearanceTest, AnAppearanceStartsWithThePaletteOfItsModesSetting)
{
    settings.setTerminalPaletteLight(QStringLiteral("github-light"));
    TerminalAppearance light(&settings, Mode::light);
    EXPECT_EQ(light.palette().id, "github-light");
    TerminalAppearance dark(&settings, Mode::dark);
    EXPECT_EQ(dark.palette().id, "classic-dark");
}

TEST_F(AppearanceTest, ABindingWhoseViewIsGoneOrThatWasDroppedRecoloursNothing)
{
    TerminalAppearance appearance(&settings, Mode::dark);
    auto *gone = new TerminalView;
    TerminalPaletteBinding orphan(gone, &appearance);
    delete gone;

    TerminalView kept;
    auto dropped = std::make_unique<TerminalPaletteBinding>(&kept, &appearance);
    dropped.reset();

    appearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    EXPECT_EQ(kept.colors().background, rgb(0x141414));
}

} // namespace
} // namespace kestrow
