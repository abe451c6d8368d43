// A session's plain shell on the real test host, shown in the terminal view
// stack on a real X display.
#include "connections/AppSettings.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;
using test::waitUntil;

class ShellSession : public SSHSession {
public:
    using SSHSession::SSHSession;
    int reconnects = 0;
    QCoro::Task<void> reconnect() override
    {
        ++reconnects;
        co_return;
    }
};

class PlainShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            co_return QuorlDetection{};
        };
    }
    bool connect()
    {
        auto started = TestHost::start();
        if (!started) {
            ADD_FAILURE() << started.error().message.toStdString();
            return false;
        }
        host = std::move(*started);
        QFile key(host->privateKeyPath());
        if (!key.open(QIODevice::ReadOnly))
            return false;
        SSHConnectionInfo info;
        info.host = host->host();
        info.port = host->port();
        info.username = host->user();
        info.authMethod = SSHConnectionInfo::AuthMethod::privateKey(QString::fromUtf8(key.readAll()), std::nullopt);
        session = std::make_unique<ShellSession>(services);
        runTask(session->connect(info));
        EXPECT_TRUE(session->isConnected()) << session->error().value_or("").toStdString();
        return session->isConnected();
    }
    // Shows the session's terminal in a window and starts the shell.
    void showAndStart()
    {
        view = std::make_unique<SSHTerminalView>(session.get(), settings);
        view->resize(900, 500);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        shell.emplace(session->startShell());
        ASSERT_TRUE(waitUntil([&] { return session->outQueue() != nullptr; }));
    }
    QString screen() const
    {
        const auto lockedCore = view->terminalView()->core();
        const TerminalCore &core = *lockedCore;
        return core.text(core.firstLineIndex(), 0, core.firstLineIndex() + core.lineCount(), 0);
    }
    bool waitForPrompt()
    {
        return waitUntil([&] {
            const QString text = screen().trimmed();
            return text.endsWith(QLatin1Char('$')) || text.endsWith(QLatin1Char('#'));
        });
    }
    // The absolute index of the first line that starts with `prefix`.
    std::optional<int64_t> lineStartingWith(const QString &prefix) const
    {
        const auto lockedCore = view->terminalView()->core();
        const TerminalCore &core = *lockedCore;
        for (int64_t i = core.firstLineIndex(); i < core.firstLineIndex() + core.lineCount(); ++i) {
            if (auto line = core.lineText(i); line && line->text.startsWith(prefix))
                return i;
        }
        return std::nullopt;
    }

    QTemporaryDir dir;
    SSHSession::Services services = SSHSession::Services::standard();
    std::unique_ptr<TestHost> host;
    std::unique_ptr<ShellSession> session;
    AppSettings settings{UserDefaults::inMemory()};
    std::unique_ptr<SSHTerminalView> view;
    std::optional<QCoro::Task<void>> shell;
};

TEST_F(PlainShellTest, ATypedCommandRunsAndAResizeReachesTheHostsTerminal)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    showAndStart();
    RendererAwareTerminalView *terminal = view->terminalView();
    ASSERT_TRUE(waitForPrompt()) << screen().toStdString();

    QTest::keyClicks(terminal, "echo hi");
    QTest::keyClick(terminal, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screen().contains(QStringLiteral("\nhi\n")); })) << screen().toStdString();

    // The PTY started at the view's size; a smaller window shrinks it.
    view->resize(600, 300);
    ASSERT_TRUE(waitUntil([&] { return terminal->cols() < 80; }));
    const QString size = QStringLiteral("%1 %2").arg(terminal->rows()).arg(terminal->cols());
    session->send("stty size\r");
    EXPECT_TRUE(waitUntil([&] { return lineStartingWith(size).has_value(); })) << screen().toStdString();

    // A prompt and its Return arrive as one command.
    session->sendWithTrailer("echo prompt-$((6*7))", std::chrono::milliseconds(250), "\r");
    EXPECT_TRUE(waitUntil([&] { return lineStartingWith("prompt-42").has_value(); })) << screen().toStdString();

    // Standard error shows like standard output.
    session->send("echo to-stderr-$((1+1)) >&2\r");
    EXPECT_TRUE(waitUntil([&] { return lineStartingWith("to-stderr-2").has_value(); }));

    session->send("exit 0\r");
    EXPECT_TRUE(waitUntil([&] { return session->shellEnded(); }));
    EXPECT_TRUE(session->isConnected());
    EXPECT_FALSE(session->error());
    EXPECT_EQ(session->reconnects, 0);
}

TEST_F(PlainShellTest, TheSixteenColoursDrawInThePalettesColours)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    showAndStart();
    RendererAwareTerminalView *terminal = view->terminalView();
    ASSERT_TRUE(waitForPrompt());
    session->send("printf 'C%s\\033[0m\\n' \"$(for i in 0 1 2 3 4 5 6 7; do printf '\\033[4%sm  ' $i; done; "
                  "for i in 0 1 2 3 4 5 6 7; do printf '\\033[10%sm  ' $i; done)\"\r");
    std::optional<int64_t> line;
    ASSERT_TRUE(waitUntil([&] { return (line = lineStartingWith("C ")).has_value(); })) << screen().toStdString();
    terminal->scrollToBottom();
    bool painted = false;
    QObject::connect(terminal, &TerminalView::framePainted, [&] { painted = true; });
    terminal->viewport()->update();
    ASSERT_TRUE(waitUntil([&] { return painted; }));

    const QImage image = terminal->viewport()->grab().toImage();
    const QSizeF cell = terminal->cellSize();
    const qreal scale = image.width() / qreal(terminal->viewport()->width());
    const int row = int(*line - terminal->viewportTop());
    const TerminalColors &palette = terminal->colors();
    for (int i = 0; i < 16; ++i) {
        const QPointF centre((1 + 2 * i + 1) * cell.width(), (row + 0.5) * cell.height());
        const QColor pixel = image.pixelColor((centre * scale).toPoint());
        EXPECT_EQ(pixel.rgb(), QColor(palette.ansi[i]).rgb()) << "colour " << i;
    }
}

TEST_F(PlainShellTest, AShellThatExitsWithAFailureEndsTheSessionWithoutReconnecting)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    showAndStart();
    ASSERT_TRUE(waitForPrompt());
    session->send("exit 1\r");
    ASSERT_TRUE(waitUntil([&] { return !session->isConnected(); }));
    ASSERT_TRUE(session->error());
    EXPECT_TRUE(session->error()->startsWith(QStringLiteral("PTY session ended: "))) << session->error()->toStdString();
    EXPECT_FALSE(session->shellEnded());
    EXPECT_EQ(session->reconnects, 0);
    // Input after the end goes nowhere.
    session->send("echo lost\r");
}

TEST_F(PlainShellTest, ALostConnectionEndsTheShellAndReconnects)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    showAndStart();
    ASSERT_TRUE(waitForPrompt());
    host->killConnections();
    ASSERT_TRUE(waitUntil([&] { return session->reconnects == 1; }));
    EXPECT_FALSE(session->isConnected());
    ASSERT_TRUE(session->error());
    EXPECT_TRUE(session->error()->startsWith(QStringLiteral("PTY session ended: ")));
}

TEST_F(PlainShellTest, ADisconnectEndsTheShellQuietly)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    showAndStart();
    ASSERT_TRUE(waitForPrompt());
    runTask(session->disconnect());
    EXPECT_EQ(session->outQueue(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return shell->isReady(); }));
    EXPECT_FALSE(session->error());
    EXPECT_FALSE(session->shellEnded());
    EXPECT_EQ(session->reconnects, 0);
}

TEST_F(PlainShellTest, WithoutATerminalViewTheShellStartsAtEightyByTwentyFour)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    // A view that is not the session's: it shows what the shell prints.
    TerminalView sink;
    auto task = session->startShell();
    ASSERT_TRUE(waitUntil([&] { return session->outQueue() != nullptr; }));
    session->setTerminalView(&sink);
    // Keystrokes before the channel is open went nowhere; empty input queues nothing.
    session->send({});
    session->sendWithTrailer("echo never", std::chrono::milliseconds(250), {});
    session->resize(0, 30);
    session->send("stty size; echo done-$((2+3))\r");
    EXPECT_TRUE(waitUntil([&] { return sink.core()->text(0, 0, sink.core()->lineCount(), 0).contains("done-5"); }));
    const QString text = sink.core()->text(0, 0, sink.core()->lineCount(), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("\n24 80\n"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("never\n")));
    session->send("exit 0\r");
    EXPECT_TRUE(waitUntil([&] { return session->shellEnded(); }));
}

TEST_F(PlainShellTest, ASizeAskedForBeforeTheChannelOpensIsKeptForTheShell)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    ASSERT_TRUE(connect());
    struct Case {
        const char *when;
        bool beforeStart;
        int cols;
        int rows;
    };
    const Case cases[] = {{"before the shell starts", true, 100, 40}, {"while its channel opens", false, 91, 33}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        const std::shared_ptr<OutboundQueue> before = session->outQueue();
        if (c.beforeStart)
            session->resize(c.cols, c.rows);
        auto task = session->startShell();
        if (!c.beforeStart) {
            ASSERT_EQ(session->outboundWriter(), nullptr) << "the channel is not open yet";
            session->resize(c.cols, c.rows);
        }
        ASSERT_TRUE(waitUntil([&] { return session->outQueue() && session->outQueue() != before; }));
        TerminalView sink;
        session->setTerminalView(&sink);
        session->send("stty size; echo done-$((2+3))\r");
        EXPECT_TRUE(waitUntil([&] { return sink.core()->text(0, 0, sink.core()->lineCount(), 0).contains("done-5"); }));
        const QString text = sink.core()->text(0, 0, sink.core()->lineCount(), 0);
        EXPECT_TRUE(text.contains(QStringLiteral("\n%1 %2\n").arg(QString::number(c.rows), QString::number(c.cols))))
            << text.toStdString();
        session->send("exit 0\r");
        EXPECT_TRUE(waitUntil([&] { return task.isReady(); }));
        session->setTerminalView(nullptr);
    }
}

} // namespace
} // namespace kestrow
