// Whether a widget's session tab is on display, carried down the widget tree.
#include "terminal/SessionVisibility.h"

#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace kestrow {
namespace {

TEST(SessionVisibility, ReadsTrueWithNothingSetAbove)
{
    QWidget window;
    auto *inner = new QWidget(&window);
    auto *reader = new QWidget(inner);
    EXPECT_TRUE(sessionIsVisible(reader));
    EXPECT_TRUE(sessionIsVisible(&window));
    EXPECT_TRUE(sessionIsVisible(nullptr));
}

TEST(SessionVisibility, IsEveryValueSetOnTheWayUpAndTheReaderIsToldOfChanges)
{
    QWidget window;
    auto *screen = new QWidget(&window);
    auto *pane = new QWidget(screen);
    auto *watcher = new SessionVisibilityWatcher(pane);
    std::vector<bool> told;
    QObject::connect(watcher, &SessionVisibilityWatcher::changed, [&](bool v) { told.push_back(v); });

    setSessionIsVisible(screen, true);
    EXPECT_TRUE(sessionIsVisible(pane));
    // The screen narrows it further: an overview covers the panes.
    setSessionIsVisible(pane, false);
    EXPECT_FALSE(sessionIsVisible(pane));
    EXPECT_TRUE(sessionIsVisible(screen));
    clearSessionIsVisible(pane);
    // A window that is not on display hides everything in it.
    setSessionIsVisible(&window, false);
    EXPECT_FALSE(sessionIsVisible(pane));
    setSessionIsVisible(&window, true);
    EXPECT_EQ(told, (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(watcher->value());

    // Moving the reader under a hidden widget changes its value too.
    QWidget hidden;
    setSessionIsVisible(&hidden, false);
    pane->setParent(&hidden);
    EXPECT_FALSE(watcher->value());
    EXPECT_EQ(told.back(), false);
    delete pane;
}

TEST(SessionVisibility, SwitchingTheActiveTabFlipsBothTabsWithoutRebuildingEither)
{
    // A container with two tabs in one stack, writing true only for the
    // active one, as the terminal container does.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *stack = new QStackedWidget;
    layout->addWidget(stack);
    QWidget *tabs[2];
    QWidget *readers[2];
    SessionVisibilityWatcher *watchers[2];
    std::vector<bool> told[2];
    for (int i = 0; i < 2; ++i) {
        tabs[i] = new QWidget;
        readers[i] = new QWidget(new QWidget(tabs[i]));
        watchers[i] = new SessionVisibilityWatcher(readers[i]);
        QObject::connect(watchers[i], &SessionVisibilityWatcher::changed, [&told, i](bool v) { told[i].push_back(v); });
        stack->addWidget(tabs[i]);
    }
    auto activate = [&](int active) {
        stack->setCurrentIndex(active);
        for (int i = 0; i < 2; ++i)
            setSessionIsVisible(tabs[i], i == active);
    };
    activate(0);
    EXPECT_TRUE(sessionIsVisible(readers[0]));
    EXPECT_FALSE(sessionIsVisible(readers[1]));

    activate(1);
    EXPECT_FALSE(sessionIsVisible(readers[0]));
    EXPECT_TRUE(sessionIsVisible(readers[1]));
    EXPECT_EQ(told[0], (std::vector<bool>{false}));
    EXPECT_EQ(told[1], (std::vector<bool>{false, true}));
    // The same widgets, still in the stack.
    EXPECT_EQ(stack->widget(0), tabs[0]);
    EXPECT_EQ(stack->widget(1), tabs[1]);
    EXPECT_EQ(readers[0]->parentWidget()->parentWidget(), tabs[0]);

    // A window not on display keeps even its active tab hidden.
    setSessionIsVisible(&window, false);
    EXPECT_FALSE(sessionIsVisible(readers[1]));
    EXPECT_EQ(told[1].back(), false);
}

} // namespace
} // namespace kestrow
