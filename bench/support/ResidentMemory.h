#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kestrow::bench {

// A memory figure of a process from /proc/<pid>/status in KiB (this process
// for pid 0): "VmRSS" is its resident memory, "RssAnon", "RssFile" and
// "RssShmem" its parts (heap and stacks; mapped files and libraries; shared
// memory such as the X server's image of a window). 0 when it cannot be read.
inline double residentKiB(qint64 pid = 0, const char *field = "VmRSS")
{
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toDouble();
    return 0;
}

inline double residentMiB(qint64 pid = 0, const char *field = "VmRSS")
{
    return residentKiB(pid, field) / 1024.0;
}

} // namespace kestrow::bench
