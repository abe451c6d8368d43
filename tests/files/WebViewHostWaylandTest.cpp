// Web pages in their place under Weston, with Qt's Wayland platform: the page
// is a plain widget of the window, which a compositor composes with the rest,
// and the keyboard walks into and out of it through the compositor's seat.
// The screen is taken with weston-screenshooter, as the compositor shows it.
#include "files/DocumentWebView.h"
#include "files/WebPageFixtures.h"
#include "files/XTestInput.h"
#include "support/WindowPlaces.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace kestrow::files;
using namespace kestrow::test;

namespace {

const QColor kPage(0xc8, 0, 0);
const QColor kWindow(0, 0xc8, 0);

// Weston's backend has a seat with a keyboard: its X11 backend's (run by
// run-under-weston.sh with KESTROW_WESTON_BACKEND=x11); the headless one has
// no input devices.
bool hasKeyboard()
{
    return qEnvironmentVariable("KESTROW_WESTON_BACKEND") == QLatin1String("x11");
}

} // namespace

TEST(WebViewHostOnWayland, ThePageShowsInItsPlaceInsideTheWindowAndGoesWithIt)
{
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("wayland"));
    QTemporaryDir dir;
    QFile page(dir.filePath(QStringLiteral("index.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><body style='margin:0;background:#c80000'></body></html>");
    page.close();

    QWidget window;
    QPalette green = window.palette();
    green.setColor(QPalette::Window, kWindow);
    window.setPalette(green);
    window.setAutoFillBackground(true);
    window.resize(900, 600);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Header"), &window));
    auto *stack = new QStackedWidget(&window);
    auto *web = new DocumentWebView(stack);
    auto *plain = new QLabel(QStringLiteral("Plain"), stack);
    stack->addWidget(web);
    stack->addWidget(plain);
    layout->addWidget(stack, 1);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    web->show(dir.path(), dir.filePath(QStringLiteral("index.html")));

    // Where the page must be, from the window's corner on the screen.
    const auto expected = [&](const QImage &screen) {
        const QRect inside = extentOf(screen, kWindow) | extentOf(screen, kPage);
        return QRect(inside.topLeft() + web->mapTo(&window, QPoint()), web->size());
    };
    QImage screen;
    const bool shown = QTest::qWaitFor(
        [&] {
            screen = compositorScreen();
            return web->isLoaded() && nearRect(extentOf(screen, kPage), expected(screen));
        },
        90000);
    screen.save(QDir::tempPath() + QStringLiteral("/kestrow-weston-page.png"));
    ASSERT_TRUE(shown) << "the page is at " << rectText(extentOf(screen, kPage)) << ", its place at "
                       << rectText(expected(screen));

    // It leaves the screen with its place, and comes back with it.
    stack->setCurrentWidget(plain);
    EXPECT_TRUE(QTest::qWaitFor([&] { return extentOf(compositorScreen(), kPage).isEmpty(); }, 30000));
    stack->setCurrentWidget(web);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            screen = compositorScreen();
            return nearRect(extentOf(screen, kPage), expected(screen));
        },
        30000))
        << rectText(extentOf(screen, kPage));
}

TEST(WebViewHostOnWayland, TabWalksIntoThePageAndOutAgainThroughTheCompositorsKeyboard)
{
    if (!hasKeyboard())
        GTEST_SKIP() << "this compositor has no keyboard (Weston's headless backend has no input devices)";
    FieldPageWindow w;
    ASSERT_TRUE(w.shown());
    // Weston gives a new window the seat's keyboard.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == w.window.windowHandle(); }, 30000));
    // Keys typed on the X display reach Weston's window, the one under the
    // pointer, and Weston hands them to the active window.
    XInput input;
    input.moveTo(QPoint(5, 500));
    w.before->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.before->hasFocus(); }, 10000));
    // Keys reach the window through the compositor.
    ASSERT_TRUE(input.type("ab"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.before->text() == QLatin1String("ab"); }, 10000))
        << "typed keys did not reach the window: " << w.before->text().toStdString();

    ASSERT_TRUE(input.tab());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.pageHasKeyboard(); }, 10000))
        << "Tab did not reach the page: the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldFocused(w.page); }, 10000));
    ASSERT_TRUE(input.type("kestrow"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fieldValue(w.page) == QLatin1String("kestrow"); }, 10000))
        << fieldValue(w.page).toStdString();
    ASSERT_TRUE(input.tab());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.after->hasFocus(); }, 10000))
        << "Tab past the page did not come back to the widget after it";
    ASSERT_TRUE(input.type("x"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.after->text() == QLatin1String("x"); }, 10000));

    ASSERT_TRUE(input.tab(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.pageHasKeyboard(); }, 10000)) << "Shift+Tab did not reach the page";
    // Entered backwards, the page starts at its last stop; the next key
    // comes after that, as a user's does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldFocused(w.page); }, 10000));
    ASSERT_TRUE(input.tab(true));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.before->hasFocus(); }, 10000))
        << "Shift+Tab past the page did not come back to the widget before it";
    EXPECT_EQ(fieldValue(w.page), QLatin1String("kestrow"));
}
