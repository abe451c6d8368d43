#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"
#include "settingsportal/SettingsPortal.h"
#include "support/AsyncTest.h"
#include "terminal/SystemAppearanceReporter.h"
#include "terminal/TerminalAppearance.h"
#include "vt/TerminalView.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QHBoxLayout>
#include <QPalette>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace kestrow {
namespace {

QRgb rgb(uint32_t v)
{
    return qRgb(int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff));
}

// Counts the paints of one widget once armed.
class PaintCounter : public QObject {
public:
    bool armed = false;
    int paints = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (armed && event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

class SystemAppearancePortalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = test::SecretServiceBus::start({.secretService = false});
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        appSide = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus->address(), QStringLiteral("app-side")));
        ASSERT_TRUE(appSide->isConnected());
        savedPalette = QApplication::palette();
    }

    void TearDown() override
    {
        QApplication::setPalette(savedPalette);
        reporter.reset();
        portal.reset();
        appSide.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("app-side"));
        bus.reset();
    }

    // Puts a portal on the bus under its well-known name.
    void offerPortal(uint colorScheme, bool readOne = true)
    {
        auto offered = test::SettingsPortal::offer(bus->address(), {.colorScheme = colorScheme, .readOne = readOne});
        ASSERT_TRUE(offered) << offered.error().message.toStdString();
        portal = std::move(*offered);
    }

    // The portal's value changes and it says so, as a desktop does.
    void changePortalScheme(uint colorScheme)
    {
        const auto changed = portal->setColorScheme(colorScheme);
        ASSERT_TRUE(changed) << changed.error().message.toStdString();
    }

    void startReporter()
    {
        reporter = std::make_unique<SystemAppearanceReporter>(*appSide, &appearance);
    }

    static void setApplicationWindowColour(QColor colour)
    {
        QPalette p = QApplication::palette();
        p.setColor(QPalette::Window, colour);
        QApplication::setPalette(p);
    }

    std::unique_ptr<test::SecretServiceBus> bus;
    std::unique_ptr<QDBusConnection> appSide;
    std::unique_ptr<test::SettingsPortal> portal;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
    TerminalAppearance appearance{&settings, TerminalPalette::Mode::dark};
    std::unique_ptr<SystemAppearanceReporter> reporter;
    QPalette savedPalette;
};

QImage grab(QWidget &view)
{
    return view.screen()->grabWindow(view.winId()).toImage();
}

void saveScreenshot(const QImage &image, const char *name)
{
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        image.save(QDir(dir).filePath(QString::fromLatin1(name)));
}

TEST_F(SystemAppearancePortalTest, TwoOpenTerminalsTurnFromDarkToLightInTheSameCallWhenThePortalSaysSo)
{
    offerPortal(1);
    setApplicationWindowColour(Qt::white); // the portal, not the palette, decides
    startReporter();
    ASSERT_TRUE(test::waitUntil([&] { return reporter->portalValue() == 1u; }));
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::dark);

    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *first = new TerminalView;
    auto *second = new TerminalView;
    layout->addWidget(first);
    layout->addWidget(second);
    TerminalPaletteBinding firstBinding(first, &appearance);
    TerminalPaletteBinding secondBinding(second, &appearance);
    for (TerminalView *view : {first, second})
        view->feed("\x1b[31mred\x1b[0m plain\r\n");
    window.resize(900, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(test::waitUntil([&] {
        const QImage shot = grab(window);
        return shot.pixel(first->geometry().center()) == rgb(0x141414)
            && shot.pixel(second->geometry().center()) == rgb(0x141414);
    }));
    saveScreenshot(grab(window), "terminals-dark.png");

    // When the reporter hands the new scheme on, both terminals already
    // carry the light palette: one call recoloured them both.
    PaintCounter firstPaints, secondPaints;
    first->viewport()->installEventFilter(&firstPaints);
    second->viewport()->installEventFilter(&secondPaints);
    std::vector<std::pair<QRgb, QRgb>> seenAtReport;
    QObject::connect(reporter.get(), &SystemAppearanceReporter::reported, &window, [&] {
        seenAtReport.push_back({first->colors().background, second->colors().background});
        firstPaints.armed = secondPaints.armed = true;
    });

    changePortalScheme(2);
    ASSERT_TRUE(test::waitUntil([&] { return !seenAtReport.empty(); }));
    EXPECT_EQ(seenAtReport.front(), std::make_pair(rgb(0xfafafa), rgb(0xfafafa)));
    EXPECT_EQ(appearance.palette().id, "one-half-light");

    ASSERT_TRUE(test::waitUntil([&] { return firstPaints.paints > 0 && secondPaints.paints > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(firstPaints.paints, 1);
    EXPECT_EQ(secondPaints.paints, 1);

    const QImage light = grab(window);
    saveScreenshot(light, "terminals-light.png");
    EXPECT_EQ(light.pixel(first->geometry().center()), rgb(0xfafafa));
    EXPECT_EQ(light.pixel(second->geometry().center()), rgb(0xfafafa));

    // And back.
    changePortalScheme(1);
    ASSERT_TRUE(test::waitUntil([&] { return appearance.mode() == TerminalPalette::Mode::dark; }));
    EXPECT_EQ(first->colors().background, rgb(0x141414));
    EXPECT_EQ(second->colors().background, rgb(0x141414));
}

TEST_F(SystemAppearancePortalTest, TheWholeApplicationTakesTheSchemeThePortalStatesAtStartAndLive)
{
    offerPortal(1);
    setApplicationWindowColour(Qt::white);
    startReporter();
    reporter->setAppliesApplicationPalette(true);
    auto windowIsDark = [] { return QApplication::palette().color(QPalette::Window).lightness() < 128; };
    // Text stays readable on its surface: light on dark, dark on light.
    auto readable = [] {
        const QPalette p = QApplication::palette();
        return std::abs(p.color(QPalette::Window).lightness() - p.color(QPalette::WindowText).lightness()) > 120
            && std::abs(p.color(QPalette::Base).lightness() - p.color(QPalette::Text).lightness()) > 120
            && std::abs(p.color(QPalette::Button).lightness() - p.color(QPalette::ButtonText).lightness()) > 120;
    };
    ASSERT_TRUE(test::waitUntil([&] { return reporter->portalValue() == 1u && windowIsDark(); }));
    EXPECT_TRUE(readable());
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::dark);

    changePortalScheme(2);
    ASSERT_TRUE(test::waitUntil([&] { return !windowIsDark(); }));
    EXPECT_TRUE(readable());
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::light);

    // With no preference stated the desktop's own palette stays as it is,
    // and decides.
    changePortalScheme(0);
    ASSERT_TRUE(test::waitUntil([&] { return reporter->portalValue() == 0u; }));
    setApplicationWindowColour(QColor(20, 20, 20));
    ASSERT_TRUE(test::waitUntil([&] { return appearance.mode() == TerminalPalette::Mode::dark; }));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(20, 20, 20));
}

TEST_F(SystemAppearancePortalTest, APortalWithoutReadOneIsReadThroughRead)
{
    offerPortal(2, false);
    setApplicationWindowColour(Qt::black);
    startReporter();
    ASSERT_TRUE(test::waitUntil([&] { return reporter->portalValue().has_value(); }));
    EXPECT_EQ(*reporter->portalValue(), 2u);
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::light);
}

TEST_F(SystemAppearancePortalTest, NoPreferenceFollowsTheApplicationPalettesLightness)
{
    offerPortal(0);
    setApplicationWindowColour(QColor(0x20, 0x20, 0x20));
    appearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    startReporter();
    ASSERT_TRUE(test::waitUntil([&] { return reporter->portalValue().has_value(); }));
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::dark);

    setApplicationWindowColour(QColor(0xf0, 0xf0, 0xf0));
    ASSERT_TRUE(test::waitUntil([&] { return appearance.mode() == TerminalPalette::Mode::light; }));
}

TEST_F(SystemAppearancePortalTest, WithoutAPortalTheApplicationPalettesLightnessDecides)
{
    setApplicationWindowColour(QColor(0x20, 0x20, 0x20));
    appearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    startReporter();
    QSignalSpy reported(reporter.get(), &SystemAppearanceReporter::reported);
    ASSERT_TRUE(test::waitUntil([&] { return reported.count() > 0; }));
    EXPECT_FALSE(reporter->portalValue().has_value());
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::dark);

    setApplicationWindowColour(QColor(0xf0, 0xf0, 0xf0));
    ASSERT_TRUE(test::waitUntil([&] { return appearance.mode() == TerminalPalette::Mode::light; }));
}

TEST_F(SystemAppearancePortalTest, WithoutABusTheApplicationPalettesLightnessDecidesAtOnce)
{
    setApplicationWindowColour(QColor(0x20, 0x20, 0x20));
    appearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    SystemAppearanceReporter offline(QDBusConnection(QStringLiteral("no-such-connection")), &appearance);
    EXPECT_EQ(appearance.mode(), TerminalPalette::Mode::dark);
}

} // namespace
} // namespace kestrow

