#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

// The plain values that travel between the host commands, their parsers, the
// fetch and render steps, the model and the views. Copies never share state.
namespace kestrow::files {

// Texts from the host compare as Unicode: canonically equivalent spellings
// are the same text, and case still counts.
inline bool sameText(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// What the focused pane's working directory allows.
struct FileViewerMode {
    enum class Case { git, directory, unavailable };
    Case kind = Case::unavailable;
    QString root;      // git and directory
    bool hasHead = false; // git: HEAD resolves to a commit
    QString reason;    // unavailable: a sentence for the user

    static FileViewerMode git(QString root, bool hasHead) { return {Case::git, std::move(root), hasHead, {}}; }
    static FileViewerMode directory(QString root) { return {Case::directory, std::move(root), false, {}}; }
    static FileViewerMode unavailable(QString reason) { return {Case::unavailable, {}, false, std::move(reason)}; }

    friend bool operator==(const FileViewerMode &a, const FileViewerMode &b)
    {
        if (a.kind != b.kind)
            return false;
        switch (a.kind) {
        case Case::git: return sameText(a.root, b.root) && a.hasHead == b.hasHead;
        case Case::directory: return sameText(a.root, b.root);
        case Case::unavailable: return sameText(a.reason, b.reason);
        }
        return false;
    }
};

// One entry of a work tree's change list; `path` is relative to the root (for
// a rename the new path, with the old one in `from`).
struct ChangedFile {
    enum class Kind { renamed, modified, added, deleted, untracked, conflicted };
    QString path;
    Kind kind = Kind::modified;
    QString from; // renamed only
    bool canDiff = false;

    const QString &id() const { return path; }
    friend bool operator==(const ChangedFile &a, const ChangedFile &b)
    {
        return sameText(a.path, b.path) && a.kind == b.kind
            && (a.kind != Kind::renamed || sameText(a.from, b.from)) && a.canDiff == b.canDiff;
    }
};

// One entry of a directory listing, relative to the listed directory. A link
// is never a directory and is not followed.
struct RemoteEntry {
    QString path;
    bool isDirectory = false;
    bool isSymlink = false;

    const QString &id() const { return path; }
    friend bool operator==(const RemoteEntry &a, const RemoteEntry &b)
    {
        return sameText(a.path, b.path) && a.isDirectory == b.isDirectory && a.isSymlink == b.isSymlink;
    }
};

inline size_t qHash(const RemoteEntry &e, size_t seed = 0)
{
    return qHashMulti(seed, e.path.normalized(QString::NormalizationForm_C), e.isDirectory, e.isSymlink);
}

struct DirectoryTreeNode {
    RemoteEntry entry;
    QList<DirectoryTreeNode> children; // directories first, then by name
    int descendantCount = 0;           // entries anywhere below

    const QString &id() const { return entry.path; }
};

struct DirectoryTree {
    QList<DirectoryTreeNode> roots;
    int total = 0;          // entries the tree was built from
    bool truncated = false; // the listing was cut at a cap
};

// What a fetched file is; the content pane picks its presentation from it.
struct FileKind {
    enum class Case { text, markdown, html, svg, image, pdf, binary };
    Case kind = Case::binary;
    std::optional<QString> language; // text only: the highlighter's grammar

    static FileKind text(std::optional<QString> language) { return {Case::text, std::move(language)}; }
    static FileKind of(Case c) { return {c, std::nullopt}; }

    friend bool operator==(const FileKind &a, const FileKind &b)
    {
        return a.kind == b.kind && (a.kind != Case::text || a.language == b.language);
    }
};

// A file copied from the host into the session's local cache.
struct FetchedFile {
    QString remotePath;
    QString localPath;
    qint64 size = 0; // as the host reported it before the copy
    FileKind kind;
    int failedResources = 0;               // set by the render copy
    std::optional<QString> renderPath;     // html only, set by the render copy
};

// The diff of one changed file against HEAD.
struct DiffDocument {
    QString path;
    QString text;
    bool truncated = false;
    bool isBinary = false;
};

// What the content pane shows.
struct Selection {
    enum class Case { view, diff };
    Case kind = Case::view;
    QString path;

    static Selection view(QString p) { return {Case::view, std::move(p)}; }
    static Selection diff(QString p) { return {Case::diff, std::move(p)}; }

    friend bool operator==(const Selection &a, const Selection &b)
    {
        return a.kind == b.kind && sameText(a.path, b.path);
    }
};

inline size_t qHash(const Selection &s, size_t seed = 0)
{
    return qHashMulti(seed, int(s.kind), s.path.normalized(QString::NormalizationForm_C));
}

} // namespace kestrow::files
