#pragma once

#include <QString>

namespace kestrow::files {

// Where fetched files and render copies of one workspace session lie: the
// session's folder under the cache root, with its "files" folder mirroring the
// host's paths. Folders are made 0700 (the files in them are written 0600 by
// their writers). There is no index: the tree is the whole state. Every
// file-system error here is swallowed; the write that follows reports it.
class FileViewerCache {
public:
    explicit FileViewerCache(QString sessionId, QString root = defaultRoot())
        : m_sessionId(std::move(sessionId)), m_root(std::move(root))
    {
    }

    // "fileviewer" in the application's cache folder ($XDG_CACHE_HOME/Kestrow);
    // computed once. The folder itself is not created here.
    static QString defaultRoot();
    // A fresh session id: an upper-case UUID text.
    static QString newSessionId();

    const QString &sessionId() const { return m_sessionId; }
    const QString &root() const { return m_root; }
    QString sessionFolder() const;
    QString filesFolder() const;

    // The local place of a remote path. Empty, "." and ".." components are
    // dropped, so the result always lies inside the session's files folder.
    // Creates the missing parent folders (0700).
    QString localPath(const QString &remotePath) const;
    void removeSession() const;
    // Deletes every entry of the root whose name is not kept. Runs once at
    // start, before any session of this run exists (single instance).
    void prune(const QStringList &keep) const { pruneRoot(m_root, keep); }
    static void pruneRoot(const QString &root, const QStringList &keep);

private:
    QString m_sessionId;
    QString m_root;
};

} // namespace kestrow::files
