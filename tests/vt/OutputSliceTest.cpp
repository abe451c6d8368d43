#include "core/CpuQuota.h"
#include "core/OutputSlice.h"
#include "support/SpendOutputSlice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

using namespace kestrow;

namespace {

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

TEST(OutputSlice, GivesTheMemoryAFloodFreedBackOnceOutputIsQuiet)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
    // What a flood leaves: 64 MiB of small buffers, freed, below a block
    // still in use, so malloc keeps them.
    std::vector<void *> buffers;
    for (int i = 0; i < 64 * 1024; ++i) {
        buffers.push_back(std::malloc(1000));
        static_cast<char *>(buffers.back())[0] = 1;
    }
    void *kept = std::malloc(1000);
    for (void *b : buffers)
        std::free(b);
    const double before = residentMiB();

    // The output was taken in slices over many turns of the event loop.
    for (int i = 0; i < 2 * OutputSlice::kSlicesBeforeTrim; ++i) {
        EXPECT_FALSE(OutputSlice::spent());
        QCoreApplication::processEvents();
    }
    QElapsedTimer quiet;
    quiet.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return residentMiB() < before - 32; }, 5000))
        << before << " MiB before, " << residentMiB() << " MiB now";
    EXPECT_GE(quiet.elapsed(), OutputSlice::kTrimAfterQuiet.count() / 2);
    std::free(kept);
}

using kestrow::test::spendOneSlice;

TEST(OutputSlice, APtysReaderKeepsItsPauseWhileTheThreadStaysShortOfACpuAndGivesItUpWithTime)
{
    using namespace std::chrono;
    using Source = OutputSlice::Source;
    // A slice kept off a CPU: output pauses between slices from then on.
    spendOneSlice(false);
    const microseconds paused = OutputSlice::pause(Source::HeldAtSource);
    EXPECT_GE(paused, OutputSlice::kLength);
    EXPECT_GE(OutputSlice::pause(Source::Arrived), OutputSlice::kLength);

    // Slices that get their CPU right after: a reader whose program waits
    // while it pauses keeps the pause (under a quota they do in every
    // period, and the full demand would be back); one whose output has
    // already arrived gives it up, since waiting saves nothing there.
    for (int i = 0; i < 20 && OutputSlice::pause(Source::Arrived) > microseconds(0); ++i)
        spendOneSlice(true);
    EXPECT_EQ(OutputSlice::pause(Source::Arrived), microseconds(0));
    EXPECT_GE(OutputSlice::pause(Source::HeldAtSource), paused - milliseconds(2));

    // With time on a CPU it goes: a second's worth at a time.
    microseconds before;
    bool gotCpu = false;
    for (int attempt = 0; attempt < 5 && !gotCpu; ++attempt) {
        before = OutputSlice::pause(Source::HeldAtSource);
        std::this_thread::sleep_for(milliseconds(600));
        gotCpu = spendOneSlice(true);
    }
    ASSERT_TRUE(gotCpu) << "no slice got its CPU on this machine";
    EXPECT_LE(OutputSlice::pause(Source::HeldAtSource), before - OutputSlice::kLastingPauseRecoveryPerSecond / 2);
}

TEST(OutputSlice, AThreadKeptWaitingForACpuBetweenItsSlicesPausesThoughTheSlicesRanFreely)
{
    // Under a CPU quota another thread of the app (the SSH connection's)
    // may use the period up while this one paints or pauses: the quota then
    // stops it outside its slices, which run freely. The wait still counts.
    using namespace std::chrono;
    using Source = OutputSlice::Source;
    spendOneSlice(true);
    const microseconds before = OutputSlice::pause(Source::HeldAtSource);

    // This thread and a busy one on one CPU, both wanting it.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        GTEST_SKIP() << "this thread cannot be pinned to a CPU here";
    std::atomic<bool> busy = true;
    std::thread hog([&] {
        sched_setaffinity(0, sizeof one, &one);
        while (busy) {
        }
    });
    QElapsedTimer shared;
    shared.start();
    while (shared.elapsed() < 80) {
    }
    busy = false;
    hog.join();
    sched_setaffinity(0, sizeof all, &all);

    bool gotCpu = false;
    for (int attempt = 0; attempt < 5 && !gotCpu; ++attempt)
        gotCpu = spendOneSlice(true);
    ASSERT_TRUE(gotCpu) << "no slice got its CPU on this machine";
    EXPECT_GE(OutputSlice::pause(Source::HeldAtSource), OutputSlice::kLength);
    EXPECT_GT(OutputSlice::pause(Source::HeldAtSource), before);
}

// ------------------------------------------------------------ CPU quotas

bool writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

TEST(CpuQuota, ReadsTheTightestQuotaOverTheProcesssGroup)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    // A unified hierarchy: a slice of 1.5 CPUs holding a service of half a
    // CPU, holding the process's group with none of its own; a slice with
    // no limit ("max"). cgroup v1: the cpu controller beside cpuacct, which
    // must not pass for it. Mounts of a subtree and of a path with a space.
    const std::pair<const char *, QByteArray> files[] = {
        {"/v2/cpu.max", "max 100000\n"},
        {"/v2/work.slice/cpu.max", "150000 100000\n"},
        {"/v2/work.slice/app.service/cpu.max", "25000 50000\n"},
        {"/v2/work.slice/app.service/tab/cpu.max", "max 100000\n"},
        {"/v2/free.slice/cpu.max", "max 100000\n"},
        {"/v1cpu/box/cpu.cfs_quota_us", "30000\n"},
        {"/v1cpu/box/cpu.cfs_period_us", "100000\n"},
        {"/v1cpu/open/cpu.cfs_quota_us", "-1\n"},
        {"/v1cpu/open/cpu.cfs_period_us", "100000\n"},
        {"/v1acct/box/cpu.cfs_quota_us", "10000\n"},
        {"/v1acct/box/cpu.cfs_period_us", "100000\n"},
        {"/sub/cpu.max", "20000 100000\n"},
        {"/mounted here/cpu.max", "40000 100000\n"},
    };
    for (const auto &[path, text] : files)
        ASSERT_TRUE(writeFile(root + QLatin1String(path), text)) << path;

    const QByteArray v2Mount = "30 23 0:26 / " + root.toUtf8() + "/v2 rw,nosuid - cgroup2 cgroup2 rw\n";
    const QByteArray v1Mounts = "33 32 0:30 / " + root.toUtf8() + "/v1acct rw - cgroup cgroup rw,cpuacct\n"
        + "34 32 0:31 / " + root.toUtf8() + "/v1cpu rw shared:9 - cgroup cgroup rw,cpu\n";
    const QByteArray subMount = "40 23 0:26 /outer/inner " + root.toUtf8() + "/sub rw - cgroup2 cgroup2 rw\n";
    // mountinfo writes a space in a path as "\040".
    const QByteArray spacedMount = "41 23 0:26 / " + root.toUtf8() + "/mounted\\040here rw - cgroup2 cgroup2 rw\n";

    struct Case {
        const char *what;
        QByteArray mountinfo;
        QByteArray procCgroup;
        std::optional<double> quota;
    };
    const Case cases[] = {
        {"the tightest group above the process's", v2Mount, "0::/work.slice/app.service/tab\n", 0.5},
        {"a group with no limit anywhere above it", v2Mount, "0::/free.slice\n", std::nullopt},
        {"a group whose files are gone", v2Mount, "0::/gone.slice/x\n", std::nullopt},
        {"v1's cpu hierarchy, not cpuacct's", v1Mounts, "3:cpuacct:/box\n2:cpu:/box\n1:name=systemd:/\n", 0.3},
        {"v1 with no quota (-1)", v1Mounts, "2:cpu:/open\n", std::nullopt},
        {"a mount of a subtree", subMount, "0::/outer/inner\n", 0.2},
        {"a group outside the mounted subtree", subMount, "0::/elsewhere\n", std::nullopt},
        {"a mount point with a space in it", spacedMount, "0::/\n", 0.4},
        {"no cgroup mounted", "", "0::/work.slice\n", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> quota = cpu_quota::quotaFrom(c.procCgroup, cpu_quota::parseMounts(c.mountinfo));
        ASSERT_EQ(quota.has_value(), c.quota.has_value());
        if (quota) {
            EXPECT_DOUBLE_EQ(*quota, *c.quota);
        }
    }
}

// The quota and the process's time (all its threads), as a test sets them:
// the time from the real one on, after what earlier slices noted.
std::optional<double> g_quota;
OutputSlice::ProcessTime g_time;

struct FakeProcess {
    explicit FakeProcess(std::optional<double> quota)
    {
        g_quota = quota;
        // The wall clock never goes back, not even behind what an earlier
        // test moved it on to.
        const qint64 lastWall = g_time.wallNs;
        g_time = OutputSlice::processTimeNow();
        g_time.wallNs = std::max(g_time.wallNs, lastWall);
        OutputSlice::readQuota = [] { return g_quota; };
        OutputSlice::readProcessTime = [] { return g_time; };
    }
    ~FakeProcess()
    {
        OutputSlice::readQuota = &cpu_quota::current;
        OutputSlice::readProcessTime = &OutputSlice::processTimeNow;
    }
};

TEST(OutputSlice, UnderAQuotaAFloodHeldAtItsSourceKeepsWithinItsShareFromItsFirstSlice)
{
    using namespace std::chrono;
    using Source = OutputSlice::Source;
    // Half a CPU: the flood's reader takes its slice, then pauses four
    // times as long, though no slice has yet been kept off a CPU (a quota
    // stops the process only once the period's share is spent).
    FakeProcess process(0.5);
    QCoreApplication::processEvents();
    QElapsedTimer wall;
    wall.start();
    EXPECT_FALSE(OutputSlice::spent()); // the flood's first slice
    while (wall.elapsed() <= OutputSlice::kFloodSliceUnderQuota.count()) {
    }
    EXPECT_TRUE(OutputSlice::spent());
    EXPECT_GE(OutputSlice::pause(Source::HeldAtSource), OutputSlice::kFloodSliceUnderQuota * 4);
    EXPECT_EQ(OutputSlice::pause(Source::Awaited), microseconds(0));

    // The pause for each quota and for what the process spends beside the
    // main thread: none with a whole CPU or more, and never past the
    // longest pause.
    struct Pause {
        std::optional<double> quota;
        double processPerMainCpu;
        microseconds expected;
    };
    const Pause pauses[] = {
        {std::nullopt, 1.5, microseconds(0)}, {2.0, 1.5, microseconds(0)},  {1.0, 3.0, microseconds(0)},
        {0.5, 1.5, milliseconds(26)},         {0.5, 2.0, milliseconds(36)}, {0.5, 3.0, milliseconds(56)},
        {0.25, 1.5, milliseconds(56)},        {0.1, 1.5, OutputSlice::kQuotaWindow},
    };
    for (const Pause &p : pauses) {
        EXPECT_EQ(microseconds(OutputSlice::quotaPauseUs(p.quota, p.processPerMainCpu)), p.expected)
            << (p.quota ? *p.quota : -1.0) << " " << p.processPerMainCpu;
    }
}

TEST(OutputSlice, UnderAQuotaAFloodsPauseAllowsForWhatTakingItInCostsTheOtherThreads)
{
    using namespace std::chrono;
    using Source = OutputSlice::Source;
    // Half a CPU, and a flood whose taking in costs the connection's thread
    // twice what parsing it costs the main thread: the process spends three
    // times the main thread's CPU time, so the main thread's slice must be
    // followed by a longer pause than a cheaper connection would need, or
    // the quota stops the whole window in every period.
    FakeProcess process(0.5);
    g_time.wallNs += duration_cast<nanoseconds>(OutputSlice::kQuotaWindow * 3).count();
    for (int turn = 0; turn < 8; ++turn) {
        QCoreApplication::processEvents();
        OutputSlice::spent(); // a turn's start: the process's time noted
        const qint64 mainCpu = duration_cast<nanoseconds>(milliseconds(4)).count();
        g_time.wallNs += duration_cast<nanoseconds>(milliseconds(60)).count();
        g_time.threadCpuNs += mainCpu;
        g_time.cpuNs += 3 * mainCpu;
    }
    QCoreApplication::processEvents();
    // Below what would hold every reader back…
    EXPECT_FALSE(OutputSlice::spent(Source::HeldAtSource));
    // …but the pause after its slice is twice what a connection that cost
    // half as much would need, to keep the process at 40 % of the quota.
    EXPECT_GE(OutputSlice::pause(Source::HeldAtSource),
              2 * microseconds(OutputSlice::quotaPauseUs(0.5, OutputSlice::kAssumedProcessPerMainCpu)));
}

TEST(OutputSlice, UnderAQuotaOutputWaitsOnceTheProcessHasUsedItsShareAndWhatTheUserAwaitsMayUseMore)
{
    using namespace std::chrono;
    using Source = OutputSlice::Source;
    // A quota of one CPU, and the process's threads (the connection's taking
    // in a flood as well as this one) having used `use` of it between two
    // turns, after a quiet spell.
    FakeProcess process(1.0);
    struct Case {
        double use;
        bool floodWaits;
        bool awaitedWaits;
    };
    const Case cases[] = {{1.5, true, true}, {0.97, true, false}, {0.5, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.use);
        // What came before a quiet spell does not count.
        g_time.wallNs += duration_cast<nanoseconds>(OutputSlice::kQuotaWindow * 3).count();
        QCoreApplication::processEvents();
        OutputSlice::spent(); // a turn's start: the process's CPU time noted
        const qint64 between = duration_cast<nanoseconds>(OutputSlice::kLength * 4).count();
        g_time.wallNs += between;
        g_time.cpuNs += qint64(c.use * double(between));
        QCoreApplication::processEvents();
        EXPECT_EQ(OutputSlice::spent(Source::HeldAtSource), c.floodWaits);
        EXPECT_EQ(OutputSlice::spent(Source::Awaited), c.awaitedWaits);
        EXPECT_EQ(OutputSlice::pause(Source::Awaited) > microseconds(0), c.awaitedWaits);
        // A reader that waits pauses (else each turn would take a piece and
        // the next begin at once), for about the excess over the last period.
        if (c.floodWaits) {
            EXPECT_GE(OutputSlice::pause(Source::HeldAtSource), milliseconds(1));
            EXPECT_GE(OutputSlice::pause(Source::Arrived), milliseconds(1));
        }
        if (c.awaitedWaits) {
            const auto excess = duration_cast<microseconds>((c.use - OutputSlice::kAwaitedShareOfQuota) * OutputSlice::kQuotaWindow);
            EXPECT_GE(OutputSlice::pause(Source::Awaited), excess / 2);
            EXPECT_LE(OutputSlice::pause(Source::Awaited), excess * 3 / 2);
        }
    }

    // Without a quota nothing of this applies.
    g_quota = std::nullopt;
    QCoreApplication::processEvents();
    EXPECT_FALSE(OutputSlice::spent());
}

} // namespace
