#include "ssh/LocalCommand.h"
#include "ssh/LocalCommandError.h"
#include "support/AsyncTest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::runTask;

LocalHost host()
{
    return LocalHost::current();
}

TEST(LocalCommandRun, CollectsOutputErrorAndStatus)
{
    auto r = runTask(LocalCommand::run("printf 'out\\n'; printf ' failed\\n' >&2; exit 3", host()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdoutBytes, "out\n");
    EXPECT_EQ(r->stderrText(), "failed");
    EXPECT_EQ(r->exitCode, 3);
}

TEST(LocalCommandRun, OutputAtTheCapPassesAndOneByteOverFails)
{
    auto at = runTask(LocalCommand::run("head -c 70000 /dev/zero", host(), 70000));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->stdoutBytes.size(), 70000);
    auto over = runTask(LocalCommand::run("head -c 70001 /dev/zero; sleep 30", host(), 70000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, ExecResult::TooLarge);
    auto stderrFlood = runTask(LocalCommand::run("head -c 300000 /dev/zero >&2; echo ok", host(), 10));
    ASSERT_TRUE(stderrFlood);
    EXPECT_EQ(stderrFlood->stdoutBytes, "ok\n");
}

TEST(LocalCommandRun, AChildKilledByASignalReportsTheSignalNumber)
{
    auto r = runTask(LocalCommand::run("kill -TERM $$", host()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, SIGTERM);
}

TEST(LocalCommandRun, WaitsForExitWhenStandardOutputClosesEarly)
{
    auto r = runTask(LocalCommand::run("exec 1>&-; sleep 0.2; echo late >&2; exit 4", host()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_EQ(r->stderrText(), "late");
}

TEST(LocalCommandRun, GetsOnlyTheHostsEnvironmentAndFolder)
{
    LocalHost h = host();
    h.environment.insert("KESTROW_MARK", "seen");
    h.directory = "/tmp";
    qputenv("KESTROW_SECRET_LEAK", "leak");
    auto r = runTask(LocalCommand::run("echo \"$KESTROW_MARK:$KESTROW_SECRET_LEAK:$(pwd)\"", h));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdoutBytes, "seen::/tmp\n");
}

// Writes the pieces, closes by returning, and collects what came back.
struct DuplexRun {
    QByteArray output;
    std::optional<Error> streamError;
    Result<> outcome;
};

DuplexRun duplex(const QString &command, QList<QByteArray> pieces, bool readToEnd,
                 std::chrono::milliseconds grace = std::chrono::seconds(2))
{
    DuplexRun run;
    auto body = [&](std::shared_ptr<ByteStream> out, DuplexStdin in) -> QCoro::Task<Result<>> {
        for (const QByteArray &p : pieces)
            if (auto w = co_await in.write(p); !w)
                co_return std::unexpected(w.error());
        if (!readToEnd) {
            auto first = co_await out->next();
            if (first && *first)
                run.output += **first;
            co_return Result<>{};
        }
        for (;;) {
            auto chunk = co_await out->next();
            if (!chunk) {
                run.streamError = chunk.error();
                break;
            }
            if (!*chunk)
                break;
            run.output += **chunk;
        }
        co_return Result<>{};
    };
    run.outcome = runTask(LocalCommand::duplex(command, host(), body, grace));
    return run;
}

TEST(LocalCommandDuplex, EchoesInputThroughCat)
{
    // `head -c` ends by itself once it has read what was written.
    DuplexRun r = duplex("head -c 11", {"hello ", "world"}, true);
    ASSERT_TRUE(r.outcome);
    EXPECT_FALSE(r.streamError);
    EXPECT_EQ(r.output, "hello world");
}

TEST(LocalCommandDuplex, ANonZeroExitFailsTheStreamWithTheHeadOfStandardError)
{
    DuplexRun noisy = duplex("head -c 10000 /dev/zero | tr '\\0' 'e' >&2; exit 2", {}, true);
    ASSERT_TRUE(noisy.streamError);
    EXPECT_EQ(noisy.streamError->code, LocalCommandError::Exit);
    EXPECT_EQ(noisy.streamError->message, QString(4096, 'e'));

    DuplexRun quiet = duplex("exit 2", {}, true);
    ASSERT_TRUE(quiet.streamError);
    EXPECT_EQ(quiet.streamError->message, "exited with code 2");
}

TEST(LocalCommandDuplex, AChildThatIgnoresEndOfInputIsTerminatedAfterTheGraceTime)
{
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<ByteStream> kept;
    auto body = [&](std::shared_ptr<ByteStream> out, DuplexStdin) -> QCoro::Task<Result<>> {
        kept = out;
        co_return Result<>{};
    };
    ASSERT_TRUE(runTask(LocalCommand::duplex("sleep 30", host(), body, std::chrono::milliseconds(100))));
    ASSERT_TRUE(test::waitUntil([&] { return kept->isFinished(); }));
    // Closed by us, so the stream ends normally despite the signal.
    auto end = runTask(kept->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(LocalCommandDuplex, AChildThatIgnoresTerminationIsKilled)
{
    std::shared_ptr<ByteStream> kept;
    auto body = [&](std::shared_ptr<ByteStream> out, DuplexStdin in) -> QCoro::Task<Result<>> {
        kept = out;
        co_await in.write("x");
        co_return Result<>{};
    };
    ASSERT_TRUE(runTask(LocalCommand::duplex("trap '' TERM; echo ready; while :; do sleep 0.05; done", host(), body,
                                             std::chrono::milliseconds(100))));
    EXPECT_TRUE(test::waitUntil([&] { return kept->isFinished(); }, std::chrono::seconds(5)));
}

TEST(LocalCommandDuplex, WritingAfterTheBodyReturnedIsRefused)
{
    std::optional<DuplexStdin> input;
    auto body = [&](std::shared_ptr<ByteStream>, DuplexStdin in) -> QCoro::Task<Result<>> {
        input = in;
        co_return Result<>{};
    };
    ASSERT_TRUE(runTask(LocalCommand::duplex("cat", host(), body)));
    auto late = runTask(input->write("late"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "The command's input is closed.");
}

TEST(LocalCommandDuplex, ACommandThatCannotStartFailsBeforeTheBody)
{
    LocalHost h = host();
    h.directory = "/nonexistent/folder/for/kestrow";
    bool called = false;
    auto body = [&](std::shared_ptr<ByteStream>, DuplexStdin) -> QCoro::Task<Result<>> {
        called = true;
        co_return Result<>{};
    };
    auto r = runTask(LocalCommand::duplex("true", h, body));
    EXPECT_FALSE(r);
    EXPECT_FALSE(called);
}

// A child that writes its process id to `pidFile` and then sleeps for good,
// optionally deaf to the termination request.
QString sleeperCommand(const QString &pidFile, bool ignoresTermination)
{
    return QStringLiteral("%1echo $$ > '%2'; exec sleep 1000")
        .arg(ignoresTermination ? QStringLiteral("trap '' TERM; ") : QString(), pidFile);
}

std::optional<pid_t> waitForPid(const QString &pidFile)
{
    std::optional<pid_t> pid;
    test::waitUntil([&] {
        QFile f(pidFile);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        bool ok = false;
        const int read = f.readAll().trimmed().toInt(&ok);
        if (ok && read > 0)
            pid = read;
        return pid.has_value();
    });
    return pid;
}

bool isGone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

struct CancelCase {
    const char *name;
    bool ignoresTermination;
};
const CancelCase kCancelCases[] = {
    {"a child that ends on the termination request", false},
    {"a child that ignores the termination request and is killed after the grace", true},
};

TEST(LocalCommandRun, ACancelledCallerGetsItsAnswerAtOnceAndTheChildIsEnded)
{
    for (const CancelCase &c : kCancelCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        LocalCommand::Cancellation cancel;
        std::optional<Result<ExecResult>> outcome;
        [](QString command, LocalCommand::Cancellation cancel,
           std::optional<Result<ExecResult>> &outcome) -> QCoro::Task<void> {
            outcome = co_await LocalCommand::run(command, host(), ExecResult::kNoCap, cancel,
                                                 std::chrono::milliseconds(200));
        }(sleeperCommand(pidFile, c.ignoresTermination), cancel, outcome);
        const std::optional<pid_t> pid = waitForPid(pidFile);
        ASSERT_TRUE(pid);
        EXPECT_FALSE(outcome);

        cancel.cancel();
        ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().code, LocalCommand::Cancelled);
        EXPECT_TRUE(test::waitUntil([&] { return isGone(*pid); })) << "the child is still running";
    }
}

TEST(LocalCommandRun, ACallerThatGaveUpBeforeTheStartRunsNothing)
{
    QTemporaryDir dir;
    LocalCommand::Cancellation cancel;
    cancel.cancel();
    auto r = runTask(LocalCommand::run(QStringLiteral("touch '%1'").arg(dir.filePath("ran")), host(),
                                       ExecResult::kNoCap, cancel));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, LocalCommand::Cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("ran")));
}

TEST(LocalCommandDuplex, ACancelledCallerEndsTheChildAndItsStreamEndsQuietly)
{
    for (const CancelCase &c : kCancelCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        LocalCommand::Cancellation cancel;
        std::optional<Result<>> streamEnd;
        auto body = [&](std::shared_ptr<ByteStream> out, DuplexStdin) -> QCoro::Task<Result<>> {
            for (;;) {
                auto chunk = co_await out->next();
                if (!chunk || !*chunk) {
                    streamEnd = chunk ? Result<>{} : Result<>(std::unexpected(chunk.error()));
                    co_return Result<>{};
                }
            }
        };
        std::optional<Result<>> outcome;
        [](QString command, DuplexBody body, LocalCommand::Cancellation cancel,
           std::optional<Result<>> &outcome) -> QCoro::Task<void> {
            // The body waits for the end of the output: only the cancellation brings it.
            outcome = co_await LocalCommand::duplex(command, host(), body, std::chrono::milliseconds(200), cancel);
        }(sleeperCommand(pidFile, c.ignoresTermination), body, cancel, outcome);
        const std::optional<pid_t> pid = waitForPid(pidFile);
        ASSERT_TRUE(pid);

        cancel.cancel();
        ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
        EXPECT_TRUE(*outcome);
        ASSERT_TRUE(streamEnd);
        EXPECT_TRUE(*streamEnd) << streamEnd->error().message.toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return isGone(*pid); })) << "the child is still running";
    }
}

} // namespace
} // namespace kestrow
