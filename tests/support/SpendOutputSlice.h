#pragma once

// Spending the main thread's output slice in a test, on a CPU or kept off
// one (as a CPU quota or a busy machine keeps a thread), so the pauses that
// OutputSlice keeps can be checked.
#include "core/OutputSlice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace kestrow::test {

inline double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Spends this turn's slice. `cpuBound`: its time goes on a CPU; else the
// thread sleeps through twice its length, the wall time a thread kept off a
// CPU sees. (The sleep is the condition under test, not a wait for an event:
// a loaded machine only makes it longer, and the slice more plainly short of
// a CPU.) Returns whether the slice got its CPU as asked (a busy test machine
// may stretch it).
inline bool spendTheSlice(bool cpuBound)
{
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = threadCpuMs();
    EXPECT_FALSE(OutputSlice::spent());
    if (cpuBound) {
        while (wall.elapsed() < OutputSlice::kLength.count() + 1) {
        }
    } else {
        std::this_thread::sleep_for(OutputSlice::kLength * 2);
    }
    const double cpu = threadCpuMs() - cpu0;
    EXPECT_TRUE(OutputSlice::spent());
    return cpuBound ? double(wall.nsecsElapsed()) / 1e6 < 1.5 * cpu : true;
}

// One turn of the event loop whose slice is spent.
inline bool spendOneSlice(bool cpuBound)
{
    QCoreApplication::processEvents(); // the last turn's slice ends
    return spendTheSlice(cpuBound);
}

} // namespace kestrow::test
