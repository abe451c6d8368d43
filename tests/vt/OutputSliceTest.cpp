#include "core/OutputSlice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cstdlib>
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

} // namespace
