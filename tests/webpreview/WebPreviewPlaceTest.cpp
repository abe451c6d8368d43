// The page of a server shows inside the web preview's place in the main
// window, whatever places top-level windows: under a window manager on X11
// the page's window is a child of the main window (which no window manager
// places), and under Weston it is composed with the window. Screenshots go to
// $KESTROW_SCREENSHOT_DIR.
#include "WebPreviewModelSupport.h"
#include "files/WebViewHost.h"
#include "support/TestOutput.h"
#include "support/WindowPlaces.h"
#include "webpreview/WebPreviewScreen.h"
#include "webpreview/WebPreviewTab.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace kestrow::webpreview::test {
namespace {

using kestrow::test::extentOf;
using kestrow::test::nearRect;
using kestrow::test::rectText;

constexpr auto kLong = std::chrono::seconds(120); // web views start slowly under load
const QColor kPage(0xc8, 0, 0);
const QColor kWindow(0, 0xc8, 0);

class WebPreviewPlace : public PreviewFixture {};

// A window painted green, which marks its corner on a compositor's
// screenshot (the screen's own widgets keep their colours).
class GreenWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kWindow); }
};

QColor onX11ScreenAt(QWidget *w)
{
    const QPoint centre = w->mapToGlobal(w->rect().center());
    return QGuiApplication::primaryScreen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage().pixelColor(0, 0);
}

TEST_F(WebPreviewPlace, ThePageOfAServerShowsInsideThePreviewsPlaceInTheMainWindow)
{
    const QString app = base + "/app";
    writeOnHost(app + "/index.html",
                "<html><head><title>Red</title></head><body style='margin:0;background:#c80000'></body></html>");
    startServer(app, "127.0.0.1");

    GreenWindow window;
    window.resize(800, 560);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(8, 8, 8, 8);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    // The preview opens in a window already on screen, as the user opens it.
    auto model = makeModel(app);
    auto *screen = new WebPreviewScreen(nullptr, model, {}, &window);
    layout->addWidget(screen);
    screen->show();

    ASSERT_TRUE(waitUntil([&] { return !model->tabs().isEmpty(); }, kLong));
    WebPreviewTab *tab = model->tabs()[0];
    ASSERT_TRUE(waitUntil([&] { return tab->webView() && tab->webView()->title() == "Red" && !tab->isLoading(); }, kLong));
    auto *host = screen->findChild<files::WebViewHost *>();
    ASSERT_TRUE(host);
    const QString shots = kestrow::test::testOutputDir();

    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        // Where the page must be, from the window's corner on the screen.
        const auto expected = [&](const QImage &shot) {
            const QRect inside = extentOf(shot, kWindow) | extentOf(shot, kPage);
            return QRect(inside.topLeft() + host->mapTo(&window, QPoint()), host->size());
        };
        QImage shot;
        const bool shown = waitUntil(
            [&] {
                shot = kestrow::test::compositorScreen();
                return nearRect(extentOf(shot, kPage), expected(shot));
            },
            kLong);
        shot.save(shots + "/webpreview-place-wayland.png");
        EXPECT_TRUE(shown) << "the page is at " << rectText(extentOf(shot, kPage)) << ", its place at "
                           << rectText(expected(shot));
        return;
    }

    // X11: the page is on screen at its place, in a child window of the main
    // window.
    const bool shown = waitUntil([&] { return onX11ScreenAt(host) == kPage; }, kLong);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    shot.save(shots + "/webpreview-place-x11.png");
    ASSERT_TRUE(shown) << "the page is not at its place: " << onX11ScreenAt(host).name().toStdString();
    EXPECT_TRUE(nearRect(extentOf(shot, kPage), QRect(host->mapToGlobal(QPoint()), host->size())))
        << "the page is at " << rectText(extentOf(shot, kPage)) << ", its place at "
        << rectText(QRect(host->mapToGlobal(QPoint()), host->size()));
    ASSERT_TRUE(host->ownWindow());
    EXPECT_TRUE(kestrow::test::insideInXTree(host->surface()->winId(), window.winId()))
        << "the page's window is a top-level window, placed by the window manager";

    // It stays so when the preview is left and opened again, and when the
    // window is hidden and shown again.
    screen->hide();
    screen->show();
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    EXPECT_TRUE(waitUntil([&] { return onX11ScreenAt(host) == kPage; }, kLong)) << onX11ScreenAt(host).name().toStdString();
    EXPECT_TRUE(kestrow::test::insideInXTree(host->surface()->winId(), window.winId()));
}

} // namespace
} // namespace kestrow::webpreview::test
