// A This Mac tab's plain shell: the login shell on a real PTY, in the
// session's terminal stack.
#include "AppTestSupport.h"
#include "app/PlainShellPage.h"
#include "ssh/LocalShell.h"
#include "ssh/views/RendererAwareTerminalView.h"

#include <QPointer>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;

namespace {

bool screenShows(TerminalView *view, const QString &text)
{
    for (int row = 0; row < view->rows(); ++row) {
        if (view->core().rowText(row).contains(text))
            return true;
    }
    return false;
}

std::unique_ptr<SSHSession> connectedLocalSession()
{
    SSHSession::Services services;
    services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
        co_return QuorlDetection{};
    };
    auto session = std::make_unique<SSHSession>(services);
    SSHConnectionInfo info;
    info.host = QStringLiteral("localhost");
    info.username = QStringLiteral("me");
    info.transport = SSHConnectionInfo::Transport::local();
    (void)session->connect(info);
    return session;
}

} // namespace

TEST(PlainShellPage, RunsTheLocalLoginShellAndEndsTheSessionsShellWhenItExits)
{
    auto session = connectedLocalSession();
    ASSERT_TRUE(waitUntil([&] { return session->isConnected(); }));
    auto page = std::make_unique<PlainShellPage>(session.get());
    page->resize(640, 400);
    page->show();
    EXPECT_EQ(session->terminalView(), page->terminalView()) << "the session feeds the page's terminal";
    ASSERT_TRUE(waitUntil([&] { return page->isRunning(); }));
    ASSERT_NE(session->localShell(), nullptr);

    QTest::keyClicks(page->terminalView(), QStringLiteral("echo kestrow-$((40+2))"));
    QTest::keyClick(page->terminalView(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screenShows(page->terminalView(), QStringLiteral("kestrow-42")); },
                          std::chrono::seconds(10)));

    QTest::keyClicks(page->terminalView(), QStringLiteral("exit"));
    QTest::keyClick(page->terminalView(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return session->shellEnded(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(page->hasEnded());
}

TEST(PlainShellPage, TakesItsLocalShellAlongWhenItGoes)
{
    auto session = connectedLocalSession();
    ASSERT_TRUE(waitUntil([&] { return session->isConnected(); }));
    auto page = std::make_unique<PlainShellPage>(session.get());
    ASSERT_TRUE(waitUntil([&] { return page->isRunning(); }));
    QPointer<LocalShell> shell = session->localShell();
    page.reset();
    EXPECT_EQ(session->localShell(), nullptr);
    EXPECT_FALSE(session->shellEnded()) << "a page that goes is no shell that ended";
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return shell.isNull();
    }));
}
