// What a CPU quota lets the process use, and how the terminals' readers keep
// the process within a share of it.
#include "core/CpuQuota.h"
#include "vt/TerminalIntake.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace kestrow;

namespace {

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

TEST(QuotaBudget, ReadersWaitOnlyWhileTheProcessIsOverItsShareOfAQuotaBelowAWholeCpu)
{
    constexpr qint64 ms = 1'000'000;
    struct Step {
        qint64 wallMs;
        qint64 cpuMs; // the process's, all threads
        qint64 pauseAtLeastMs;
        qint64 pauseAtMostMs;
        bool userWaits = false;
    };
    struct Case {
        const char *what;
        std::optional<double> quota;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no quota: a process flat out on four CPUs never waits", std::nullopt, {{0, 0, 0, 0}, {100, 400, 0, 0}}},
        {"a whole CPU or more: the kernel shares it", 1.5, {{0, 0, 0, 0}, {100, 150, 0, 0}}},
        // Half a CPU: the readers keep the process at 0.6 of it, 30 ms of
        // CPU per 100 ms, with 10 ms of burst.
        {"half a CPU, within its share", 0.5, {{0, 0, 0, 0}, {100, 30, 0, 0}, {200, 60, 0, 0}}},
        {"half a CPU, a burst past the share waits it off", 0.5, {{0, 0, 0, 0}, {20, 26, 30, 35}}},
        {"half a CPU, a long run over it waits at most a period", 0.5, {{0, 0, 0, 0}, {100, 400, 100, 100}}},
        {"the wait is paid back once, not again", 0.5, {{0, 0, 0, 0}, {20, 26, 30, 35}, {54, 26, 0, 0}}},
        // Just after the user typed into the terminal: 0.9 of it, 45 ms per
        // 100 ms.
        {"half a CPU, the user waiting: 50 ms of CPU in 100 ms is within it", 0.5,
         {{0, 0, 0, 0, true}, {100, 50, 0, 0, true}}},
        {"half a CPU, nobody waiting: the same waits", 0.5, {{0, 0, 0, 0}, {100, 50, 30, 35}}},
        {"half a CPU, the user waiting: past the whole quota still waits", 0.5,
         {{0, 0, 0, 0, true}, {100, 70, 30, 35, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QuotaBudget budget;
        for (const Step &s : c.steps) {
            const qint64 pause = budget.pauseNs(s.wallMs * ms, s.cpuMs * ms, c.quota, s.userWaits);
            EXPECT_GE(pause, s.pauseAtLeastMs * ms) << "at " << s.wallMs << " ms";
            EXPECT_LE(pause, s.pauseAtMostMs * ms) << "at " << s.wallMs << " ms";
        }
    }
}

} // namespace
