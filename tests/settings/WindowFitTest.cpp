// Windows open inside the screen's free area at 1366×768, and at 1440×900
// scaled by 2 (QT_SCALE_FACTOR=2 on a 2880×1800 screen), under a window
// manager that frames them: a window larger than the screen shrinks to it,
// one asked past an edge moves in, a dialog opens over its parent, and so do
// the application's own windows.
#include "connections/AppSettings.h"
#include "link/app/GosswayLog.h"
#include "platform/CloudKeyValueStore.h"
#include "platform/UserDefaults.h"
#include "platform/WindowFit.h"
#include "settings/AboutWindow.h"
#include "settings/SettingsWindow.h"
#include "sync/CloudSync.h"
#include "terminal/TerminalAppearance.h"

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>

using namespace kestrow;

namespace {

// A window's frame, title bar and all, as the X server has it: where the
// window is on the screen grown by the frame the manager states on it, in the
// screen's pixels. None before the window is framed.
std::optional<QRect> frameOnScreen(QWidget *w)
{
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const xcb_window_t window = xcb_window_t(w->winId());
    static const char name[] = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
    xcb_get_property_reply_t *extents = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    xcb_translate_coordinates_reply_t *at =
        xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, window, root, 0, 0), nullptr);
    xcb_get_geometry_reply_t *size = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    std::optional<QRect> out;
    if (extents && at && size && extents->format == 32 && xcb_get_property_value_length(extents) == 16) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(extents));
        out = QRect(at->dst_x, at->dst_y, size->width, size->height).marginsAdded(QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3])));
    }
    free(atom);
    free(extents);
    free(at);
    free(size);
    xcb_disconnect(conn);
    return out;
}

// The screen's free area in its own pixels.
QRect freeArea(QWidget *w)
{
    const QRect area = w->screen()->availableGeometry();
    const qreal f = w->screen()->devicePixelRatio();
    return QRect(area.topLeft() * f, area.size() * f);
}

std::string text(const QRect &r)
{
    return QStringLiteral("%1,%2 %3×%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// Once the window manager has framed the window: its frame, title bar and
// all, lies inside the screen's free area.
::testing::AssertionResult opensInside(QWidget *w)
{
    w->show();
    if (!QTest::qWaitForWindowExposed(w, 60000))
        return ::testing::AssertionFailure() << "never shown";
    const QRect area = freeArea(w);
    // Framed, and inside: the window may be put right once its real frame
    // is known, in a blink. A busy machine's manager may take a while.
    std::optional<QRect> frame;
    (void)QTest::qWaitFor([&] { return (frame = frameOnScreen(w)) && area.contains(*frame); }, 60000);
    if (!frame)
        return ::testing::AssertionFailure() << "never framed";
    if (area.contains(*frame))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "frame " << text(*frame) << " is not inside " << text(area);
}

class WindowFitTest : public ::testing::Test {
protected:
    void SetUp() override { WindowFit::install(); }
};

} // namespace

TEST_F(WindowFitTest, TheTestScreenIsASmallLaptopsScreen)
{
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    EXPECT_TRUE(screen == QSize(1366, 768) || screen == QSize(1440, 900)) << screen.width() << "×" << screen.height();
}

TEST_F(WindowFitTest, AWindowLargerThanTheScreenShrinksIntoItsFreeArea)
{
    QWidget w;
    w.setMinimumSize(1500, 900);
    w.resize(2000, 1200);
    EXPECT_TRUE(opensInside(&w));
    EXPECT_LE(w.minimumHeight(), w.height());
}

TEST_F(WindowFitTest, AWindowAskedPastTheEdgeMovesIn)
{
    QWidget w;
    w.resize(600, 620);
    w.move(1100, 500);
    EXPECT_TRUE(opensInside(&w));
}

TEST_F(WindowFitTest, ADialogOpensOverItsParentInsideTheScreen)
{
    QWidget parent;
    parent.resize(900, 600);
    ASSERT_TRUE(opensInside(&parent));
    QDialog sheet(&parent);
    sheet.resize(520, 900);
    EXPECT_TRUE(opensInside(&sheet));
    // Put over it once framed, where the manager may have placed it first.
    const auto offCentre = [&] { return std::abs(frameOnScreen(&sheet)->center().x() - frameOnScreen(&parent)->center().x()); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return offCentre() <= 4; }, 10000))
        << "sheet " << text(*frameOnScreen(&sheet)) << " over " << text(*frameOnScreen(&parent));
}

TEST_F(WindowFitTest, TheAboutWindowOpensInsideTheScreen)
{
    AboutWindow about(nullptr, QStringLiteral(KESTROW_CREDITS_ROOT));
    EXPECT_TRUE(opensInside(&about));
}

// The Settings window as the application opens it.
struct SettingsUnderTest {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
    TerminalAppearance appearance{&settings, TerminalPalette::Mode::light};
    GosswayLog log{false};
    std::unique_ptr<CloudSync> cloud;
    std::unique_ptr<SettingsWindow> window;
    SettingsUnderTest()
    {
        CloudSyncServices sync;
        sync.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
        sync.log = [](const QString &) {};
        sync.underTests = false;
        cloud = std::make_unique<CloudSync>(std::make_shared<InMemoryKeyValueStore>(), defaults,
                                            CloudDevice{"Studio", "Linux"}, sync);
        SettingsServices services;
        services.cloud = cloud.get();
        services.serverModeSummary = [](const CloudSync &) { return QStringLiteral("Off"); };
        services.settings = &settings;
        services.defaults = defaults;
        services.appearance = &appearance;
        services.log = &log;
        window = std::make_unique<SettingsWindow>(std::move(services));
    }
};

TEST_F(WindowFitTest, TheSettingsWindowOpensInsideTheScreen)
{
    SettingsUnderTest settings;
    EXPECT_TRUE(opensInside(settings.window.get()));
}

TEST_F(WindowFitTest, EveryPictureInSettingsHasAPixelForEachPixelOfTheScreen)
{
    // The icon theme a GNOME desktop gives, whose bitmaps lack some sizes.
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    SettingsUnderTest settings;
    settings.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings.window.get(), 60000));
    const qreal screen = settings.window->devicePixelRatio();
    int pictures = 0;
    for (const QLabel *label : settings.window->findChildren<QLabel *>()) {
        const QPixmap picture = label->pixmap();
        if (picture.isNull() || !label->isVisibleTo(settings.window.get()))
            continue;
        ++pictures;
        // A picture of fewer pixels than its place is stretched, and blurred.
        EXPECT_GE(picture.devicePixelRatio(), screen)
            << label->parentWidget()->objectName().toStdString() << ": " << picture.width() << "×"
            << picture.height() << " pixels for " << (picture.deviceIndependentSize().toSize() * screen).width();
    }
    EXPECT_GT(pictures, 0);
}
