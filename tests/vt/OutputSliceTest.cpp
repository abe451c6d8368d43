#include "core/OutputSlice.h"
#include "support/SpendOutputSlice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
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

} // namespace
