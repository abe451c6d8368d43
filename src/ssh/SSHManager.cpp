#include "ssh/SSHManager.h"

#include "ssh/FileUploads.h"
#include "ssh/client/SftpClient.h"
#include "ssh/client/SshClient.h"

#include <sys/stat.h>

namespace kestrow {

namespace {

constexpr quint32 kTypeMask = 0170000, kDirectory = 0040000;

// Closes the SFTP session however the upload ends.
struct SftpCloser {
    std::shared_ptr<ssh::SftpClient> sftp;
    ~SftpCloser()
    {
        if (sftp)
            sftp->close();
    }
};

QCoro::Task<Result<quint32>> remoteUid(std::shared_ptr<ssh::SshClient> client)
{
    auto out = co_await client->execCollect("id -u", 64);
    if (!out)
        co_return std::unexpected(out.error().toError());
    bool ok = false;
    const quint32 uid = QString::fromUtf8(out->stdoutBytes).trimmed().toUInt(&ok);
    if (out->exitStatus != 0 || !ok)
        co_return fail(QStringLiteral("The host didn’t tell which user is logged in, so nothing was uploaded."),
                       UploadErrors::UnknownUser);
    co_return uid;
}

} // namespace

QCoro::Task<Result<QString>> SSHManager::upload(QByteArray bytes, QString name, std::shared_ptr<ssh::SshClient> client,
                                                QString base)
{
    // The folder's name carries the user id so that every user on the host
    // has one of their own.
    auto uid = co_await remoteUid(client);
    if (!uid)
        co_return std::unexpected(uid.error());
    const QString folder = uploadFolderPath(base, *uid);

    auto opened = co_await client->openSftp();
    if (!opened)
        co_return std::unexpected(opened.error().toError());
    SftpCloser closer{*opened};
    ssh::SftpClient &sftp = **opened;

    // Usually there already; whatever stands there is checked next.
    (void)co_await sftp.makeDirectory(folder, 0700);
    auto attrs = co_await sftp.lstat(folder);
    if (!attrs)
        co_return std::unexpected(attrs.error().toError());
    if (!attrs->permissions || !attrs->uid || (*attrs->permissions & kTypeMask) != kDirectory
        || *attrs->uid != *uid || (*attrs->permissions & 077) != 0)
        co_return std::unexpected(UploadErrors::notPrivate(folder));

    // Exclusive creation never follows a link and never replaces a file.
    UploadNames names(folder, name);
    ssh::SshResult<QByteArray> handle = std::unexpected(ssh::SshError());
    while (names.next()) {
        handle = co_await sftp.open(names.path(),
                                    ssh::SftpClient::Write | ssh::SftpClient::Create | ssh::SftpClient::Exclusive, 0600);
        // The server reports an existing file only as a general failure.
        if (handle || handle.error().kind != ssh::SshErrorKind::Sftp
            || handle.error().sftpStatus != ssh::SftpClient::Failure)
            break;
    }
    if (!handle)
        co_return std::unexpected(handle.error().toError());

    auto written = co_await sftp.write(*handle, 0, std::move(bytes));
    auto closed = co_await sftp.closeHandle(*handle);
    if (!written)
        co_return std::unexpected(written.error().toError());
    if (!closed)
        co_return std::unexpected(closed.error().toError());
    co_return names.path();
}

} // namespace kestrow
