#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <optional>

namespace kestrow {

// The CPU time a control group's quota lets this process use: CPUs' worth
// per period (0.5: half a CPU), or nothing where no quota limits it.
//
// A quota does not slow a busy process down evenly, as a busy machine does:
// it lets it run flat out until the period's share is spent and then stops
// every thread until the next period. Work that would take more than the
// share (an output flood) therefore freezes the window for the rest of each
// period, unless it is held within the share from its start.
namespace cpu_quota {

struct Mount {
    QString root;       // the hierarchy's path that is mounted
    QString mountPoint; // where
};

// The cgroup mounts in `mountinfo` (/proc/self/mountinfo): the unified
// hierarchy's, and the v1 hierarchy that holds the cpu controller.
struct Mounts {
    std::optional<Mount> unified;
    std::optional<Mount> cpuV1;
};

// A path as mountinfo writes it: space, tab, newline and backslash as octal
// escapes ("\040").
inline QString unescapeMountPath(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

inline Mounts parseMounts(const QByteArray &mountinfo)
{
    Mounts found;
    for (const QByteArray &line : mountinfo.split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 5 || dash + 1 >= fields.size())
            continue;
        const QByteArray &type = fields[dash + 1];
        const Mount mount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
        if (type == "cgroup2") {
            if (!found.unified)
                found.unified = mount;
        } else if (type == "cgroup" && dash + 3 < fields.size()) {
            if (!found.cpuV1 && fields[dash + 3].split(',').contains("cpu"))
                found.cpuV1 = mount;
        }
    }
    return found;
}

// Where `path` (a group's path within its hierarchy) is under `mount`, or
// nothing where that mount does not show it.
inline std::optional<QString> directoryOf(const Mount &mount, QString path)
{
    const QString root = mount.root == QLatin1String("/") ? QString() : mount.root;
    if (!root.isEmpty()) {
        if (path != root && !path.startsWith(root + QLatin1Char('/')))
            return std::nullopt;
        path = path.mid(root.size());
    }
    return mount.mountPoint + path;
}

inline std::optional<QByteArray> readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.read(256).trimmed();
}

inline std::optional<double> tighter(std::optional<double> a, std::optional<double> b)
{
    return a && b ? std::optional<double>(std::min(*a, *b)) : a ? a : b;
}

// CPUs from a quota and its period, as the files write them; none for "max"
// (v2) or -1 (v1).
inline std::optional<double> cpusOf(const QByteArray &quotaText, const QByteArray &periodText)
{
    bool quotaOk = false, periodOk = false;
    const double quota = quotaText.toDouble(&quotaOk);
    const double period = periodText.toDouble(&periodOk);
    if (!quotaOk || !periodOk || quota <= 0 || period <= 0)
        return std::nullopt;
    return quota / period;
}

// The tightest quota of `directory` and the groups above it, up to `top`
// (the mount point): a group is held by every quota over it.
template <class ReadOne>
std::optional<double> tightestUpTo(QString directory, const QString &top, ReadOne readOne)
{
    std::optional<double> tightest;
    for (;;) {
        tightest = tighter(tightest, readOne(directory));
        if (directory.size() <= top.size())
            return tightest;
        const qsizetype slash = directory.lastIndexOf(QLatin1Char('/'));
        if (slash < top.size())
            return tightest;
        directory.truncate(slash);
    }
}

// The quota in CPUs from the files of the hierarchy described by
// `procCgroup` (/proc/self/cgroup) and `mounts`.
inline std::optional<double> quotaFrom(const QByteArray &procCgroup, const Mounts &mounts)
{
    std::optional<double> tightest;
    for (const QByteArray &line : procCgroup.split('\n')) {
        // hierarchy-id:controllers:path
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QString path = QString::fromUtf8(line.mid(second + 1));
        if (line.left(first) == "0" && controllers.isEmpty() && mounts.unified) {
            if (const std::optional<QString> dir = directoryOf(*mounts.unified, path))
                tightest = tighter(tightest, tightestUpTo(*dir, mounts.unified->mountPoint, [](const QString &d) {
                    // "max 100000", or "50000 100000"
                    const std::optional<QByteArray> text = readSmallFile(d + QLatin1String("/cpu.max"));
                    const QList<QByteArray> parts = text ? text->split(' ') : QList<QByteArray>();
                    return cpusOf(parts.value(0), parts.value(1));
                }));
        } else if (controllers.split(',').contains("cpu") && mounts.cpuV1) {
            if (const std::optional<QString> dir = directoryOf(*mounts.cpuV1, path))
                tightest = tighter(tightest, tightestUpTo(*dir, mounts.cpuV1->mountPoint, [](const QString &d) {
                    return cpusOf(readSmallFile(d + QLatin1String("/cpu.cfs_quota_us")).value_or(QByteArray()),
                                  readSmallFile(d + QLatin1String("/cpu.cfs_period_us")).value_or(QByteArray()));
                }));
        }
    }
    return tightest;
}

inline std::optional<double> readQuota()
{
    // Where the hierarchies are mounted is settled before the app starts;
    // which group the process is in, and its quota, may change.
    static const Mounts mounts = [] {
        QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
        return mountinfo.open(QIODevice::ReadOnly) ? parseMounts(mountinfo.readAll()) : Mounts{};
    }();
    QFile cgroup(QStringLiteral("/proc/self/cgroup"));
    if (!cgroup.open(QIODevice::ReadOnly))
        return std::nullopt;
    return quotaFrom(cgroup.readAll(), mounts);
}

// This process's quota, read again at most every few seconds (a quota is
// set when the process starts or moves, and seldom changes after). One
// caller at a time (the terminals' readers ask it under their budget's lock).
inline std::optional<double> current()
{
    static std::optional<double> quota;
    static QElapsedTimer sinceRead;
    if (!sinceRead.isValid() || sinceRead.hasExpired(5000)) {
        quota = readQuota();
        sinceRead.start();
    }
    return quota;
}

} // namespace cpu_quota
} // namespace kestrow
