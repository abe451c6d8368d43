#include "vt/LocalPty.h"

#include "support/TurnProbe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

using namespace kestrow;

namespace {

struct PtyRun {
    LocalPty pty;
    QByteArray output;
    std::optional<std::optional<int>> finished;

    PtyRun()
    {
        QObject::connect(&pty, &LocalPty::dataReceived, [this](const QByteArray &b) { output += b; });
        QObject::connect(&pty, &LocalPty::finished, [this](std::optional<int> code) { finished = code; });
    }
    bool waitFor(const QByteArray &text) { return QTest::qWaitFor([&] { return output.contains(text); }, 10000); }
    bool waitForEnd() { return QTest::qWaitFor([&] { return finished.has_value(); }, 10000); }
};

LocalPty::Options shell(QStringList arguments = {})
{
    LocalPty::Options o;
    o.program = QStringLiteral("/bin/sh");
    o.arguments = arguments;
    QProcessEnvironment base;
    base.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    base.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    o.environment = LocalPty::terminalEnvironment(base);
    return o;
}

TEST(LocalPty, RunsTheProgramOnATerminalOfTheGivenSizeWithTheTerminalEnvironment)
{
    QTemporaryDir dir;
    PtyRun run;
    auto options = shell({QStringLiteral("-c"), QStringLiteral("echo \"[$TERM $COLORTERM $0]\"; pwd; stty size; exit 3")});
    options.argv0 = QStringLiteral("-sh");
    options.workingDirectory = dir.path();
    options.cols = 100;
    options.rows = 30;
    ASSERT_TRUE(run.pty.start(options));
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_TRUE(run.output.contains("[xterm-256color truecolor -sh]")) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QFileInfo(dir.path()).canonicalFilePath().toLocal8Bit())) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("30 100")) << run.output.toStdString();
    EXPECT_EQ(*run.finished, std::optional<int>(3));
    EXPECT_FALSE(run.pty.isRunning());
}

TEST(LocalPty, PassesInputAndResizesTheRunningTerminal)
{
    PtyRun run;
    ASSERT_TRUE(run.pty.start(shell()));
    run.pty.write("stty size\n");
    ASSERT_TRUE(run.waitFor("24 80"));
    run.pty.resize(0, 30); // ignored
    run.pty.resize(132, 43);
    run.pty.write("stty size; exit 0\n");
    ASSERT_TRUE(run.waitFor("43 132"));
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(*run.finished, std::optional<int>(0));
    run.pty.write("too late\n"); // dropped quietly
}

TEST(LocalPty, TerminatingHangsUpTheTerminal)
{
    PtyRun run;
    ASSERT_TRUE(run.pty.start(shell()));
    EXPECT_TRUE(run.pty.isRunning());
    run.pty.terminate();
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(*run.finished, std::optional<int>(128 + SIGHUP));
}

TEST(LocalPty, FailsToStartAProgramThatCannotRun)
{
    LocalPty pty;
    auto options = shell();
    options.program = QStringLiteral("/nonexistent/shell");
    const auto result = pty.start(options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.contains("/nonexistent/shell"));
    EXPECT_FALSE(pty.isRunning());
}

TEST(LocalPty, StartsTheLoginShellAsALoginShell)
{
    EXPECT_EQ(LocalPty::loginArgv0(QStringLiteral("/bin/bash")), "-bash");
    EXPECT_EQ(LocalPty::loginArgv0(QStringLiteral("/usr/local/bin/zsh")), "-zsh");
    const auto options = LocalPty::loginShellOptions(90, 20);
    EXPECT_TRUE(QFileInfo(options.program).isExecutable());
    EXPECT_EQ(options.argv0, LocalPty::loginArgv0(options.program));
    EXPECT_TRUE(options.environment.contains(QStringLiteral("TERM=xterm-256color")));
    EXPECT_TRUE(options.environment.contains(QStringLiteral("COLORTERM=truecolor")));
    EXPECT_EQ(options.cols, 90);
    EXPECT_EQ(options.rows, 20);
}

} // namespace

TEST(LocalPty, AProgramThatFloodsTheTerminalLeavesTheEventLoopItsTurns)
{
    // `yes` fills the terminal faster than a terminal view takes it in (2 ms
    // a piece, as a repaint-heavy reader): what is not taken this turn waits
    // in the terminal for the next.
    LocalPty pty;
    kestrow::test::TurnProbe probe;
    QElapsedTimer flooding;
    qint64 received = 0;
    QObject::connect(&pty, &LocalPty::dataReceived, [&](const QByteArray &b) {
        if (!flooding.isValid()) {
            flooding.start();
            probe.restart();
        }
        received += b.size();
        kestrow::test::spendOn(b, 16, 2'000'000);
        if (flooding.elapsed() > 3000 && pty.isRunning())
            pty.terminate();
    });
    ASSERT_TRUE(pty.start(shell({QStringLiteral("-c"), QStringLiteral("exec yes")})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flooding.isValid() && flooding.elapsed() > 3000; }, 60000));
    const qint64 longestGap = probe.longestGapMs();
    pty.terminate();
    EXPECT_LT(longestGap, 300) << "the event loop waited " << longestGap << " ms for a turn";
    // The flood still goes on (slowly, on a busy machine), in many pieces.
    EXPECT_GT(received, 64 << 10);
}

namespace {

// What an output sink got, from the reader thread. The thread may still be
// in the sink when the PTY goes (it is not waited for), so the sink shares
// the record.
struct SinkRun : std::enable_shared_from_this<SinkRun> {
    std::mutex mutex;
    QByteArray output;
    std::atomic<qint64> bytes{0};
    std::atomic<bool> onMainThread{false};

    LocalPty::OutputSink sink()
    {
        return [self = shared_from_this()](QByteArrayView b) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                self->onMainThread = true;
            std::lock_guard lock(self->mutex);
            self->output.append(b);
            self->bytes += b.size();
        };
    }
    QByteArray taken()
    {
        std::lock_guard lock(mutex);
        return output;
    }
};

} // namespace

TEST(LocalPty, WithAnOutputSinkTheOutputIsTakenOnAReaderThreadAndTheEndComesAfterItsLastByte)
{
    const auto run = std::make_shared<SinkRun>();
    LocalPty pty;
    std::optional<std::optional<int>> finished;
    QByteArray atTheEnd;
    QObject::connect(&pty, &LocalPty::finished, [&](std::optional<int> code) {
        finished = code;
        atTheEnd = run->taken();
    });
    pty.setOutputSink(run->sink());
    ASSERT_TRUE(pty.start(shell({QStringLiteral("-c"), QStringLiteral("head -c 300000 /dev/zero | tr '\\0' x; echo END; exit 3")})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.has_value(); }, 30000));
    EXPECT_EQ(*finished, 3);
    EXPECT_GE(atTheEnd.count('x'), 300000);
    EXPECT_TRUE(atTheEnd.contains("END"));
    EXPECT_FALSE(run->onMainThread);
}

TEST(LocalPty, ABusyWindowDoesNotHoldAProgramsOutputBack)
{
    // The main thread is kept from its event loop (a long paint, a busy
    // machine) while `yes` writes: its output still goes on being taken.
    const auto run = std::make_shared<SinkRun>();
    LocalPty pty;
    pty.setOutputSink(run->sink());
    ASSERT_TRUE(pty.start(shell({QStringLiteral("-c"), QStringLiteral("exec yes")})));
    QElapsedTimer busy;
    busy.start();
    while (run->bytes.load() < (1 << 20) && busy.elapsed() < 60000) {
    }
    EXPECT_GE(run->bytes.load(), 1 << 20) << "the window's turn never came, and nothing was taken meanwhile";
    pty.terminate();
}
