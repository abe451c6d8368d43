// The renderer setting through the terminal view stack, on a display with
// OpenGL and on one without (the program built with WithoutOpenGL.cpp).
#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"

#include <QOpenGLWidget>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::waitUntil;

bool displayHasOpenGl()
{
    return qEnvironmentVariable("QT_XCB_GL_INTEGRATION") != QLatin1String("none");
}

class TerminalRendererSettingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(800, 400);
        auto *layout = new QVBoxLayout(&window);
        stack = new SSHTerminalView(&session, settings);
        layout->addWidget(stack);
        terminal = stack->terminalView();
    }
    void show()
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    AppSettings settings{UserDefaults::inMemory()};
    SSHSession session;
    QWidget window;
    SSHTerminalView *stack = nullptr;
    RendererAwareTerminalView *terminal = nullptr;
};

TEST_F(TerminalRendererSettingTest, TheSettingSwitchesTheRendererOnceTheTerminalIsInAWindow)
{
    if (!displayHasOpenGl())
        GTEST_SKIP() << "a display with OpenGL";
    // Nothing happens while no terminal is in a window.
    settings.setUseMetalRenderer(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(terminal->usesGpuRenderer());

    show();
    EXPECT_TRUE(waitUntil([&] { return terminal->usesGpuRenderer(); }));
    EXPECT_TRUE(qobject_cast<QOpenGLWidget *>(terminal->viewport()));
    EXPECT_TRUE(settings.useMetalRenderer());
    EXPECT_FALSE(settings.metalError());

    // Off again, and the terminal still takes its output and its keys.
    settings.setUseMetalRenderer(false);
    EXPECT_TRUE(waitUntil([&] { return !terminal->usesGpuRenderer(); }));
    EXPECT_FALSE(qobject_cast<QOpenGLWidget *>(terminal->viewport()));
    terminal->feed("still here");
    EXPECT_EQ(terminal->core()->rowText(0), QStringLiteral("still here"));
}

TEST_F(TerminalRendererSettingTest, WithoutOpenGlTheSettingTurnsItselfOffAndSaysWhy)
{
    if (displayHasOpenGl())
        GTEST_SKIP() << "a display without OpenGL";
    settings.setUseMetalRenderer(true);
    show();
    EXPECT_TRUE(waitUntil([&] { return !settings.useMetalRenderer(); }));
    ASSERT_TRUE(settings.metalError());
    EXPECT_EQ(*settings.metalError(), QStringLiteral("GPU rendering is unavailable: this display offers no OpenGL."));
    EXPECT_FALSE(terminal->usesGpuRenderer());

    // Later changes reach the binding while the view is in its window.
    settings.setUseMetalRenderer(true);
    EXPECT_FALSE(settings.metalError());
    EXPECT_TRUE(waitUntil([&] { return !settings.useMetalRenderer() && settings.metalError(); }));
    EXPECT_FALSE(terminal->usesGpuRenderer());
}

} // namespace
} // namespace kestrow
