#pragma once

#include "core/Result.h"
#include "files/FileRecords.h"
#include "files/FileViewerCache.h"
#include "files/HostReplies.h"
#include "ssh/HostLink.h"

#include <QCoroTask>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {
class QuorlClient;
namespace ssh {
class SshClient;
class SftpClient;
} // namespace ssh
} // namespace kestrow

namespace kestrow::files {

// The caller's switch for giving up on a task; copies share it, any thread
// may read it. Long copies look at it before each piece.
class CancelToken {
public:
    CancelToken() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { m_flag->store(true); }
    bool isCancelled() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

// Bytes copied so far and the total; may be called on a worker thread.
using FetchProgress = std::function<void(qint64 received, qint64 total)>;

// One SFTP session per host, opened when first needed and again when its
// channel has died. Main thread (as the SFTP client is).
// The holder's client; a wrapper so the task's result is not comparable with nullptr.
struct SftpHandle {
    std::shared_ptr<ssh::SftpClient> client;
};

class SftpHolder {
public:
    explicit SftpHolder(std::shared_ptr<ssh::SshClient> ssh) : m_ssh(std::move(ssh)) {}
    QCoro::Task<Result<SftpHandle>> sftpClient();
    void reset();

private:
    std::shared_ptr<ssh::SshClient> m_ssh;
    std::shared_ptr<ssh::SftpClient> m_client;
};

// The file viewer's back end for one host: host commands over the quorl
// client's link (an SSH exec channel, or a local process on this computer),
// file copies over SFTP or the local file system, into the session's cache.
// Main thread. Every host command is a script for `sh`: the SSH layer sends
// each exec so that the login shell passes it to `sh` untouched, and every
// path in a script is one `shellQuote`d word.
class RemoteFileService {
public:
    RemoteFileService(HostLink link, std::optional<QString> binDir, bool binDirFirst, FileViewerCache cache);
    // With the quorl client's link, bin folder and PATH order; fails when the
    // client's link is not a host link.
    static Result<std::shared_ptr<RemoteFileService>> forClient(const QuorlClient &client, FileViewerCache cache);

    const FileViewerCache &cache() const { return m_cache; }
    bool isLocal() const { return m_link.isLocal(); }

    QCoro::Task<Result<FileViewerMode>> locate(QString directory);
    QCoro::Task<Result<QList<ChangedFile>>> gitStatus(QString root, bool hasHead);
    QCoro::Task<Result<Listing>> list(QString directory);
    QCoro::Task<Result<DiffDocument>> diff(QString root, ChangedFile file);

    // Copies one file into the cache within `sizeLimit` bytes.
    QCoro::Task<Result<FetchedFile>> fetch(QString remotePath, qint64 sizeLimit, FetchProgress progress = {},
                                           CancelToken cancel = CancelToken());
    // For an HTML or Markdown file: fetches the resources it refers to that lie
    // under `root` (symbolic links resolved on the host), and for HTML writes
    // the rewritten page beside the copy. Fails only when cancelled.
    QCoro::Task<Result<FetchedFile>> renderCopy(FetchedFile file, QString root, qint64 limit,
                                                CancelToken cancel = CancelToken());
    void close();

    // The scripts, for tests and benchmarks.
    static QString locateScript(const QString &directory);
    static QString statusScript(const QString &root);
    static QString listScript(const QString &directory);
    static QString diffScript(const QString &root, const ChangedFile &file);
    // The command line that runs a script: "sh -c " and the quoted prefix and script.
    QString commandLine(const QString &script) const;
    QCoro::Task<Result<ExecResult>> hostCommand(QString script, qint64 cap);

private:
    QCoro::Task<Result<qint64>> remoteSize(QString path);
    template <class T>
    QCoro::Task<Result<T>> withSftp(QString path,
                                    std::function<QCoro::Task<Result<T>>(std::shared_ptr<ssh::SftpClient>)> op);
    QCoro::Task<Result<FetchedFile>> fetchLocal(QString remotePath, qint64 sizeLimit, FetchProgress progress,
                                                CancelToken cancel);
    // The path with symbolic links resolved on the host, or none.
    QCoro::Task<std::optional<QString>> resolvedPath(QString path);

    HostLink m_link;
    std::optional<QString> m_binDir;
    bool m_binDirFirst = false;
    FileViewerCache m_cache;
    std::shared_ptr<SftpHolder> m_sftp;
};

// The first bytes of a local file, empty when it cannot be read.
QByteArray readHead(const QString &localPath);

} // namespace kestrow::files
