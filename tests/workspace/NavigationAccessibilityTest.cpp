// What a screen reader is told about the navigation views, on a real X
// display with the accessibility bus up, so that Qt sends accessible events.
#include "NavigationTestSupport.h"

#include "workspace/WorkspaceOverviewView.h"

#include <QAccessible>
#include <QTest>
#include <gtest/gtest.h>
#include <tuple>

using namespace kestrow;
using namespace kestrow::test;
using namespace kestrow::workspace;

namespace {

QList<std::tuple<QObject *, QAccessible::Event, int>> g_told;

void listen(QAccessibleEvent *event)
{
    g_told.append({event->object(), event->type(), event->child()});
}

struct NavigationAccessibility : ::testing::Test, ScreenFixture {
    void SetUp() override
    {
        ASSERT_TRUE(standIn.isValid());
        const QString root = QDir(standIn.home()).filePath("src");
        QDir().mkpath(root);
        ASSERT_TRUE(run("sh", {"-c", repositoryScript(root)}));
        seedRepositoryWorkspaces(standIn, root);
    }
    void TearDown() override
    {
        QAccessible::installUpdateHandler(previous);
        windDown();
    }
    QAccessible::UpdateHandler previous = nullptr;
};

// Moving the overview's highlight with an arrow key tells the screen reader
// that the list's focused and selected child is now the space under it.
TEST_F(NavigationAccessibility, movingTheOverviewsHighlightFocusesAndSelectsItsSpace)
{
    ASSERT_TRUE(startReady());
    ASSERT_TRUE(waitUntil([&] { return session->workspaces().size() == 3; }));
    view->resize(1000, 700);
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(waitUntil([] { return QAccessible::isActive(); }, std::chrono::seconds(60)));
    view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(view->overview());
    ASSERT_TRUE(overview);
    ASSERT_TRUE(waitUntil([&] { return overview->columns() == 4 && overview->hasFocus(); }));
    ASSERT_EQ(overview->model()->highlighted(), std::optional<QString>("w1"));

    g_told.clear();
    previous = QAccessible::installUpdateHandler(listen);
    QTest::keyClick(overview, Qt::Key_Right);
    ASSERT_EQ(overview->model()->highlighted(), std::optional<QString>("w3"));

    QList<QAccessible::Event> told;
    for (const auto &[object, type, child] : g_told)
        if (object == overview && (type == QAccessible::Focus || type == QAccessible::Selection)) {
            told << type;
            ASSERT_GE(child, 0);
            QAccessibleInterface *item = QAccessible::queryAccessibleInterface(overview)->child(child);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->text(QAccessible::Name), "feat");
        }
    EXPECT_TRUE(told.contains(QAccessible::Focus));
    EXPECT_TRUE(told.contains(QAccessible::Selection));
}

} // namespace
