#include "AppTestSupport.h"
#include "app/AgentSignPrompt.h"
#include "app/SessionContentView.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "terminal/Toast.h"

#include <QLabel>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class ContentView : public SavedConnectionsFixture {
protected:
    void SetUp() override
    {
        SavedConnectionsFixture::SetUp();
        store = std::make_unique<SavedConnectionsManager>(defaults);
        ASSERT_TRUE(waitUntil([&] { return store->isLoaded(); }));
        manager = std::make_unique<SessionManager>(store.get(), SessionRecordStore(defaults), false);
        manager->makeSSHSession = [] { return refusingSession(); };
        view = std::make_unique<SessionContentView>(manager.get());
        view->resize(640, 400);
        view->show();
    }
    void TearDown() override
    {
        view.reset();
        manager.reset();
        store.reset();
        SavedConnectionsFixture::TearDown();
    }

    SessionTab *open(const SavedConnection &c) { return manager->open(*store->resolveById(c.id), c); }
    ToastView *toast() const { return view->findChild<ToastView *>(QStringLiteral("toast")); }

    std::unique_ptr<SavedConnectionsManager> store;
    std::unique_ptr<SessionManager> manager;
    std::unique_ptr<SessionContentView> view;
};

} // namespace

TEST_F(ContentView, ShowsTheShownTabsAgentNoticeAsPlainTextAndHidesItAfterAMoment)
{
    SessionTab *ta = open(a);
    SessionTab *tb = open(b);
    ASSERT_NE(toast(), nullptr);
    EXPECT_FALSE(toast()->isVisible());

    // A notice of a tab in the background is not shown over another's content.
    Q_EMIT ta->sshSession()->agentToast(QStringLiteral("elsewhere"));
    EXPECT_FALSE(toast()->isVisible());

    Q_EMIT tb->sshSession()->agentToast(QStringLiteral("<b>refused</b>"));
    ASSERT_TRUE(toast()->isVisible());
    EXPECT_EQ(toast()->text(), QStringLiteral("<b>refused</b>"));
    EXPECT_EQ(toast()->accessibleName(), QStringLiteral("<b>refused</b>"));
    EXPECT_TRUE(view->rect().contains(toast()->geometry()));
    EXPECT_TRUE(waitUntil([&] { return !toast()->isVisible(); }, std::chrono::seconds(5)));
}

TEST(AgentSignPromptTexts, NameTheHostAndTheKeyAsTheRecordAndRequestGive)
{
    SSHConnectionInfo named;
    named.host = QStringLiteral("box.test");
    named.username = QStringLiteral("me");
    named.displayName = QStringLiteral("Build box");
    SSHConnectionInfo unnamed = named;
    unnamed.displayName.reset();

    EXPECT_EQ(AgentSignPrompt::titleFor(std::nullopt), QStringLiteral("Allow \u201Cthe server\u201D to use your SSH key?"));
    EXPECT_EQ(AgentSignPrompt::titleFor(named), QStringLiteral("Allow \u201CBuild box\u201D to use your SSH key?"));
    EXPECT_EQ(AgentSignPrompt::titleFor(unnamed), QStringLiteral("Allow \u201Cme@box.test\u201D to use your SSH key?"));

    const QString footer =
        QStringLiteral("Allow lasts until you close this session; Always Allow stops asking for this connection.");
    EXPECT_EQ(AgentSignPrompt::messageFor({QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt}),
              QStringLiteral("work\nSHA256:abc\n") + footer);
    EXPECT_EQ(AgentSignPrompt::messageFor({QStringLiteral("work"), QStringLiteral("SHA256:abc"), QStringLiteral("git")}),
              QStringLiteral("work\nSHA256:abc\nTo sign in as git.\n") + footer);
}
