// The plain shell's composer on a real X display over the real test host
// (no quorl there), driven with xdotool as a user would: open it, write two
// lines, send with Ctrl+Return, and both commands run in the shell.
// Screenshots go to $KESTROW_SCREENSHOT_DIR when it is set.
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"
#include "terminal/ComposerTextField.h"
#include "terminal/PromptInputBar.h"
#include "app/content/SessionContent.h"
#include "vt/TerminalView.h"
#include "testhost/TestHost.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

bool clickOn(QWidget *w)
{
    const QPoint at = w->mapToGlobal(w->rect().center());
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}) && xdotool({"click", "1"});
}

void pause(std::chrono::milliseconds time)
{
    QDeadlineTimer until(time);
    waitUntil([&] { return until.hasExpired(); });
}

void screenshot(const QString &name)
{
    pause(std::chrono::milliseconds(300));
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(dir).filePath(name + ".png")});
}

bool screenShows(TerminalView *view, const QString &text)
{
    for (int row = 0; view && row < view->rows(); ++row)
        if (view->core()->rowText(row).contains(text))
            return true;
    return false;
}

TEST(ComposerPlainShell, writesTwoLinesAndSendsThemWithCtrlReturn)
{
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    KESTROW_SKIP_UNLESS_TESTHOST();
    std::unique_ptr<TestHost> host;
    KESTROW_START_TESTHOST(host);
    QTemporaryDir dir;
    SSHSession::Services services;
    services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath(QStringLiteral("keys.json")));
    services.defaults = UserDefaults::inMemory();
    auto session = std::make_unique<SSHSession>(services);
    SessionContentActions actions;
    actions.defaults = services.defaults;
    auto content = std::make_unique<TerminalSessionContent>(session.get(), actions);
    SSHConnectionInfo info;
    info.host = host->host();
    info.port = host->port();
    info.username = host->user();
    info.authMethod = SSHConnectionInfo::AuthMethod::password(host->password());
    content->setConnectionInfo(info);
    content->resize(1000, 620);
    content->move(0, 0);
    content->show();
    content->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == content.get(); }, std::chrono::seconds(10)));
    (void)session->connect(info);

    ASSERT_TRUE(waitUntil([&] { return content->main() == TerminalSessionContent::Main::quorlMissing; }))
        << session->error().value_or(QString()).toStdString();
    auto *plain = content->mainContent()->findChild<QPushButton *>(QStringLiteral("quorl.missing.plain"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(clickOn(plain));
    ASSERT_TRUE(waitUntil([&] { return content->isPlainShell(); }));
    TerminalView *view = content->terminal()->terminalView();
    ASSERT_TRUE(waitUntil([&] { return screenShows(view, QStringLiteral("$")); }));

    auto *bar = content->findChild<PromptInputBar *>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->content()->isAncestorOf(content->terminal()), true);
    screenshot(QStringLiteral("composer-plain-strip"));
    ASSERT_TRUE(clickOn(bar->findChild<QToolButton *>(QStringLiteral("input.mode.prompt"))));
    ASSERT_TRUE(waitUntil([&] { return content->inputMode() == TerminalInputMode::prompt; }));
    EXPECT_FALSE(content->keyboardRequested());
    ASSERT_TRUE(waitUntil([&] { return bar->field()->fieldHasFocus(); }, std::chrono::seconds(10)));

    ASSERT_TRUE(xdotool({"type", "--delay", "30", "echo composer-$((6*7))"}));
    ASSERT_TRUE(xdotool({"key", "shift+Return"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "echo second-$((1+1))"}));
    ASSERT_TRUE(waitUntil([&] { return bar->text() == QStringLiteral("echo composer-$((6*7))\necho second-$((1+1))"); }))
        << bar->text().toStdString();
    screenshot(QStringLiteral("composer-plain-open"));
    ASSERT_TRUE(xdotool({"key", "ctrl+Return"}));
    EXPECT_TRUE(waitUntil([&] { return screenShows(view, QStringLiteral("composer-42")) && screenShows(view, QStringLiteral("second-2")); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(bar->text(), QString());
    screenshot(QStringLiteral("composer-plain-sent"));

    // Closing hands the keyboard back to the terminal and keeps unsent text.
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "draft"}));
    ASSERT_TRUE(waitUntil([&] { return bar->text() == QStringLiteral("draft"); }));
    ASSERT_TRUE(clickOn(bar->findChild<QToolButton *>(QStringLiteral("input.prompt.close"))));
    ASSERT_TRUE(waitUntil([&] { return content->inputMode() == TerminalInputMode::keyboard; }));
    EXPECT_TRUE(content->keyboardRequested());
    EXPECT_EQ(bar->text(), QStringLiteral("draft"));

    content.reset();
    runTask(session->disconnect());
    session.reset();
    host.reset();
}

} // namespace
