#include "ssh/FileUploads.h"

#include "platform/BlockingPool.h"
#include "ssh/SSHManager.h"
#include "ssh/SSHSessionError.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace {

Error ioError(const QString &what, int err)
{
    return Error(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err))), UploadErrors::Io);
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

QString uploadFolderPath(const QString &base, quint32 uid)
{
    QString b = base;
    while (b.size() > 1 && b.endsWith(u'/'))
        b.chop(1);
    return (b == u"/" ? QString() : b) + QStringLiteral("/kestrow-uploads-%1").arg(uid);
}

QString uploadStamp(const QDateTime &at)
{
    return QLocale::c().toString(at.toLocalTime(), QStringLiteral("yyyyMMdd-HHmmss"));
}

QString safeUploadName(const QString &name)
{
    QString out;
    for (char32_t c : name.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'.' || c == U'_' || c == U'-')
            out.append(QString::fromUcs4(&c, 1));
        else
            out.append(u'_');
    }
    return out.isEmpty() ? QStringLiteral("file") : out;
}

QString uploadFileName(const QString &name, const QDateTime &at, int attempt)
{
    QString safe = safeUploadName(name);
    if (attempt > 1) {
        // Before the extension; a leading dot (".env") is not one.
        const qsizetype dot = safe.lastIndexOf(u'.');
        const qsizetype at = dot > 0 ? dot : safe.size();
        safe.insert(at, u'-' + QString::number(attempt));
    }
    return uploadStamp(at) + u'-' + safe;
}

UploadNames::UploadNames(QString folder, QString name, QDateTime at)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_at(std::move(at))
{
}

bool UploadNames::next()
{
    // A clash needs the same name in the same second: a hundred is plenty.
    constexpr int kAttempts = 100;
    if (m_drawn == kAttempts)
        return false;
    ++m_drawn;
    m_fileName = uploadFileName(m_name, m_at, m_drawn);
    return true;
}

Result<QString> writeLocalUpload(const QByteArray &bytes, const QString &name, const QString &base)
{
    const QString folder = uploadFolderPath(base, ::geteuid());
    const QByteArray folderPath = QFile::encodeName(folder);
    if (::mkdir(folderPath.constData(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(ioError(QStringLiteral("Couldn’t create the uploads folder “%1”").arg(folder), errno));

    // Opened without following a link and checked through the open handle,
    // so what is checked is what the file goes into.
    Fd dir{::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return std::unexpected(UploadErrors::notPrivate(folder));
        return std::unexpected(ioError(QStringLiteral("Couldn’t open the uploads folder “%1”").arg(folder), errno));
    }
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0)
        return std::unexpected(ioError(QStringLiteral("Couldn’t check the uploads folder “%1”").arg(folder), errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(UploadErrors::notPrivate(folder));

    Fd file;
    UploadNames names(folder, name);
    while (file.fd < 0 && names.next()) {
        file.fd = ::openat(dir.fd, QFile::encodeName(names.fileName()).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST)
            break;
    }
    const QString path = names.path();
    if (file.fd < 0)
        return std::unexpected(ioError(QStringLiteral("Couldn’t create “%1”").arg(path), errno));

    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(ioError(QStringLiteral("Couldn’t write “%1”").arg(path), errno));
        }
        done += n;
    }
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0)
        return std::unexpected(ioError(QStringLiteral("Couldn’t write “%1”").arg(path), errno));
    return path;
}

QCoro::Task<Result<QString>> uploadData(std::optional<HostLink> link, QByteArray bytes, QString name, QString base)
{
    if (!link)
        co_return std::unexpected(sshSessionError(SSHSessionError::notConnected));
    if (auto client = link->sshClient()) {
        Result<QString> path = co_await SSHManager::upload(std::move(bytes), std::move(name), std::move(client), std::move(base));
        co_return path;
    }
    // Disk work waits rather than computes: the pool for blocking calls.
    // Named, not a temporary in the await: GCC 12 mishandles such temporaries.
    QFuture<Result<QString>> written = BlockingPool::run(
        [bytes = std::move(bytes), name = std::move(name), base = std::move(base)] {
            return writeLocalUpload(bytes, name, base);
        });
    Result<QString> path = co_await written;
    co_return path;
}

QCoro::Task<Result<QString>> uploadFile(std::optional<HostLink> link, QString path, QString base)
{
    if (!link)
        co_return std::unexpected(sshSessionError(SSHSessionError::notConnected));
    QFuture<Result<QByteArray>> read = BlockingPool::run([path]() -> Result<QByteArray> {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return fail(f.errorString(), UploadErrors::Io);
        QByteArray all = f.readAll();
        if (f.error() != QFileDevice::NoError)
            return fail(f.errorString(), UploadErrors::Io);
        return all;
    });
    Result<QByteArray> bytes = co_await read;
    if (!bytes)
        co_return std::unexpected(bytes.error());
    Result<QString> uploaded = co_await uploadData(std::move(link), std::move(*bytes), QFileInfo(path).fileName(), std::move(base));
    co_return uploaded;
}

} // namespace kestrow
