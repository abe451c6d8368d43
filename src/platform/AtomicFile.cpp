#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <ctime>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace kestrow::AtomicFile {

namespace {
QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }
const QLatin1String kTempMark(".tmp-");
}

Result<> write(const QString &path, const QByteArray &bytes, int mode)
{
    const QByteArray target = QFile::encodeName(path);
    std::random_device rd;
    QByteArray tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = target + QByteArray(kTempMark.data(), kTempMark.size()) + QByteArray::number(static_cast<quint32>(rd()), 16);
        fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return fail(QStringLiteral("Could not write %1: %2").arg(path, errnoText(errno)));
    }
    if (fd < 0)
        return fail(QStringLiteral("Could not write %1: no temporary name").arg(path));

    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.constData());
            return fail(QStringLiteral("Could not write %1: %2").arg(path, errnoText(e)));
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.constData());
        return fail(QStringLiteral("Could not write %1: %2").arg(path, errnoText(e)));
    }
    if (::rename(tmp.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(tmp.constData());
        return fail(QStringLiteral("Could not write %1: %2").arg(path, errnoText(e)));
    }
    // The rename itself is durable only once the folder is synced.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

void removeLeftovers(const QString &folder, const QString &targets, std::chrono::seconds minimumAge)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({targets + kTempMark + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    const time_t now = ::time(nullptr);
    for (const QString &name : names) {
        // Only the writer's own names: "<target>.tmp-" and up to eight hex digits.
        const QString suffix = name.mid(name.lastIndexOf(kTempMark) + kTempMark.size());
        bool hex = false;
        suffix.toUInt(&hex, 16);
        if (!hex || suffix.size() > 8)
            continue;
        const QByteArray file = QFile::encodeName(dir.filePath(name));
        struct stat st {};
        if (::lstat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;
        // A live writer keeps changing its file; a killed one's stays as it was.
        if (now - st.st_mtime < minimumAge.count())
            continue;
        ::unlink(file.constData());
    }
}

} // namespace kestrow::AtomicFile
