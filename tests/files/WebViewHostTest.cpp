// A window that holds a web page keeps its own widgets on the raster path: the
// page is drawn in a window of its own laid over its place. On a display: the
// page shows where its place is, leaves the screen with its place, and a
// widget laid over it is seen through it.
#include "files/DocumentWebView.h"
#include "files/WebViewHost.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>
#include <gtest/gtest.h>

using namespace kestrow::files;

namespace {

const QColor kPage(0xc8, 0, 0);

// The colour on screen at the centre of a widget.
QColor onScreenAt(QWidget *w)
{
    const QPoint centre = w->mapToGlobal(w->rect().center());
    return QGuiApplication::primaryScreen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage().pixelColor(0, 0);
}

// A window with a header, and a stack of a web page and a plain page.
struct PageWindow {
    QTemporaryDir dir;
    QWidget window;
    QStackedWidget *stack = nullptr;
    DocumentWebView *web = nullptr;
    QLabel *plain = nullptr;

    PageWindow()
    {
        QFile page(dir.filePath(QStringLiteral("index.html")));
        page.open(QIODevice::WriteOnly);
        page.write("<html><body style='margin:0;background:#c80000'></body></html>");
        page.close();
        window.resize(900, 600);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Header"), &window));
        stack = new QStackedWidget(&window);
        web = new DocumentWebView(stack);
        plain = new QLabel(QStringLiteral("Plain"), stack);
        plain->setAutoFillBackground(true);
        stack->addWidget(web);
        stack->addWidget(plain);
        layout->addWidget(stack, 1);
        window.show();
    }

    bool showPage()
    {
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        web->show(dir.path(), dir.filePath(QStringLiteral("index.html")));
        return QTest::qWaitFor([&] { return web->isLoaded() && onScreenAt(web) == kPage; }, 60000);
    }
};

} // namespace

TEST(WebViewHost, AWindowThatHoldsAWebPageStaysOnTheRasterPathAndShowsThePageInItsPlace)
{
    PageWindow w;
    ASSERT_TRUE(w.showPage()) << "the page is not on screen at its place: " << onScreenAt(w.web).name().toStdString();
    // Every paint of a window composed through OpenGL costs tens of
    // milliseconds under a software renderer; a raster window does not.
    EXPECT_EQ(w.window.windowHandle()->surfaceType(), QSurface::RasterSurface);

    // The page leaves the screen with its place, and comes back with it.
    w.stack->setCurrentWidget(w.plain);
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(w.plain) != kPage; }, 10000));
    w.stack->setCurrentWidget(w.web);
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(w.web) == kPage; }, 10000));

    // The page follows its place when the window's layout moves it.
    w.window.resize(700, 800);
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(w.web) == kPage; }, 10000));
}

TEST(WebViewHost, AWidgetLaidOverThePageIsSeenThroughIt)
{
    PageWindow w;
    ASSERT_TRUE(w.showPage());
    auto *toast = new QLabel(QStringLiteral("Copied"), &w.window);
    toast->setAutoFillBackground(true);
    QPalette p = toast->palette();
    p.setColor(QPalette::Window, QColor(0, 0, 0xc8));
    toast->setPalette(p);
    toast->setGeometry(QRect(w.web->mapTo(&w.window, QPoint(100, 100)), QSize(160, 40)));
    toast->show();
    toast->raise();
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(toast) == QColor(0, 0, 0xc8); }, 10000))
        << onScreenAt(toast).name().toStdString();
    // Once it goes, the page is whole again.
    const QPoint where = w.web->mapFromGlobal(toast->mapToGlobal(toast->rect().center()));
    toast->hide();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QPoint g = w.web->mapToGlobal(where);
            return QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), 1, 1).toImage().pixelColor(0, 0) == kPage;
        },
        10000));
}
