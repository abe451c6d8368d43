// The web views' OpenGL context is made when the first web profile is, not
// when the application starts: a process that links the web engine but shows
// no page loads no OpenGL driver (under Xvfb, Mesa's software renderer and
// LLVM). The first page made afterwards still draws. Its own process (each
// test of a binary runs alone under CTest), on a display.
#include "files/FileViewerWeb.h"

#include <QFile>
#include <QOpenGLContext>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

using namespace kestrow::files;

namespace {

// The OpenGL driver libraries this process has mapped.
QStringList mappedGlDrivers()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        if ((path.contains(QLatin1String("/dri/")) || path.contains(QLatin1String("libLLVM"))) && !out.contains(path))
            out << path;
    }
    return out;
}

} // namespace

TEST(WebEngineGraphics, NoOpenGLContextUntilTheFirstWebProfileAndTheFirstPageStillDraws)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Shared, as the views need it, but not made.
    ASSERT_NE(QOpenGLContext::globalShareContext(), nullptr);
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    EXPECT_FALSE(QOpenGLContext::globalShareContext()->isValid());
    EXPECT_EQ(mappedGlDrivers(), QStringList()) << "an OpenGL driver is loaded before any web view";

    const FileViewerProfile profile = makeFileViewerProfile(QString(), &window);
    EXPECT_TRUE(QOpenGLContext::globalShareContext()->isValid());
    // A plain page: the file viewer's own refuses a main frame of data.
    auto *page = new QWebEnginePage(profile.profile, &window);
    auto *view = new QWebEngineView(&window);
    view->setPage(page);
    view->resize(window.size());
    view->show();
    page->setHtml(QStringLiteral("<body style='margin:0;background:#c80000'></body>"));
    const QColor red(0xc8, 0, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->grab().toImage().pixelColor(200, 150) == red; }, 60000))
        << "the page did not draw";
    delete view;
    delete page;
}
