// A window that holds a web page keeps its own widgets on the raster path: the
// page is drawn in a window of its own laid over its place. On a display: the
// page shows where its place is, leaves the screen with its place, and a
// widget laid over it is seen through it.
#include "files/DocumentWebView.h"
#include "files/FileViewerWeb.h"
#include "files/WebViewHost.h"
#include "files/WebPageFixtures.h"
#include "files/XTestInput.h"
#include "support/WindowPlaces.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <gtest/gtest.h>

using namespace kestrow::files;
using namespace kestrow::test;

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

TEST(WebViewHost, APagePutInAfterTheWindowShowsIsAChildWindowOfItsPlace)
{
    // The web view comes into a host already on screen (a file opened in
    // the viewer): Qt makes the page's native window anew for it.
    PageWindow w;
    ASSERT_TRUE(w.showPage()) << "the page is not on screen at its place: " << onScreenAt(w.web).name().toStdString();
    WebViewHost *host = w.web->host();
    ASSERT_TRUE(host->ownWindow());
    ASSERT_NE(host->surface()->windowHandle(), nullptr);
    EXPECT_TRUE(insideInXTree(host->surface()->winId(), w.window.winId()))
        << "the page's window is a top-level window, placed by the window manager";
    // It stays so when the window is hidden and shown again.
    w.window.hide();
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(w.web) == kPage; }, 10000)) << onScreenAt(w.web).name().toStdString();
    EXPECT_TRUE(insideInXTree(host->surface()->winId(), w.window.winId()));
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

TEST(WebViewHost, AClickGivesThePageTheKeyboardAndAClickOutsideTakesItBack)
{
    FieldPageWindow w;
    ASSERT_TRUE(w.shown());
    XInput input;

    input.click(w.before->mapToGlobal(w.before->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.before->hasFocus(); }, 10000));
    // Keys typed before the application has seen the click go where the
    // focus was: wait for it to move, as a user's keys come later.
    input.click(w.host->mapToGlobal(QPoint(w.host->width() / 2, 100)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.pageHasKeyboard(); }, 10000));
    ASSERT_TRUE(input.type("kestrow"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fieldValue(w.page) == QLatin1String("kestrow"); }, 10000))
        << fieldValue(w.page).toStdString();
    EXPECT_TRUE(w.before->text().isEmpty());

    input.click(w.before->mapToGlobal(w.before->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.windowHasKeyboard(); }, 10000));
    ASSERT_TRUE(input.type("x"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.before->text() == QLatin1String("x"); }, 10000))
        << w.before->text().toStdString();
    EXPECT_EQ(fieldValue(w.page), QLatin1String("kestrow"));
}

TEST(WebViewHost, ThePageFollowsItsPlaceIntoAnotherWindow)
{
    PageWindow w;
    ASSERT_TRUE(w.showPage());
    // The window becomes a part of another one: its own native window goes,
    // and the page must show in the new one.
    QWidget other;
    other.resize(1000, 700);
    auto *layout = new QVBoxLayout(&other);
    layout->addWidget(new QLabel(QStringLiteral("Other"), &other));
    layout->addWidget(&w.window, 1);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    w.window.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreenAt(w.web) == kPage; }, 10000)) << onScreenAt(w.web).name().toStdString();
    EXPECT_EQ(other.windowHandle()->surfaceType(), QSurface::RasterSurface);
    layout->removeWidget(&w.window);
    w.window.setParent(nullptr);
}

TEST(WebViewHost, TabWalksIntoThePageAndOutAgainBothWays)
{
    FieldPageWindow w;
    ASSERT_TRUE(w.shown());
    XInput input;
    // A stop of the Tab order is a named control.
    EXPECT_FALSE(w.host->accessibleName().isEmpty());

    input.click(w.before->mapToGlobal(w.before->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.before->hasFocus(); }, 10000));
    // Tab onto the page: its one field takes what is typed.
    ASSERT_TRUE(input.tab());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.pageHasKeyboard(); }, 10000)) << "Tab did not reach the page";
    // Entered forwards, the page starts at its first stop. Keys come later
    // than that, as a user's do.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldFocused(w.page); }, 10000));
    ASSERT_TRUE(input.type("kestrow"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fieldValue(w.page) == QLatin1String("kestrow"); }, 10000))
        << fieldValue(w.page).toStdString();
    // Past its last stop, Tab comes back out to the widget after the page.
    ASSERT_TRUE(input.tab());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.windowHasKeyboard() && w.after->hasFocus(); }, 10000))
        << "Tab past the page did not come back to the widget after it";
    ASSERT_TRUE(input.type("x"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.after->text() == QLatin1String("x"); }, 10000));

    // Backwards: Shift+Tab into the page and on to the widget before it.
    ASSERT_TRUE(input.tab(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.pageHasKeyboard(); }, 10000)) << "Shift+Tab did not reach the page";
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldFocused(w.page); }, 10000));
    ASSERT_TRUE(input.tab(true));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.windowHasKeyboard() && w.before->hasFocus(); }, 10000))
        << "Shift+Tab past the page did not come back to the widget before it";
    EXPECT_EQ(fieldValue(w.page), QLatin1String("kestrow"));
}
