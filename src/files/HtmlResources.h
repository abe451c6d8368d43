#pragma once

#include <QList>
#include <QString>
#include <optional>

// Finds the files an HTML, CSS or Markdown text refers to, resolves them to
// absolute remote paths and rewrites root-relative references for a local
// copy. Pure text work: no network, no disk.
namespace kestrow::files {

struct ResourceReference {
    QString raw;        // as written, query and fragment included
    QString remotePath; // absolute and normalised, under the root
    bool isCSS = false;

    friend bool operator==(const ResourceReference &, const ResourceReference &) = default;
};

inline constexpr int kReferenceLimit = 300;

// References whose resolved path lies outside `root` are left out, so a page
// can never pull in a file from elsewhere on the host (such as ~/.ssh).
QList<ResourceReference> htmlReferences(const QString &text, const QString &documentDirectory, const QString &root);
QList<ResourceReference> cssReferences(const QString &text, const QString &documentDirectory, const QString &root);
QList<ResourceReference> markdownReferences(const QString &text, const QString &documentDirectory,
                                            const QString &root);

QList<QString> cssURLValues(const QString &text);
bool isExternalReference(const QString &reference);
std::optional<QString> resolveReference(const QString &raw, const QString &documentDirectory, const QString &root);
QString normalizeRemotePath(const QString &path);
// True when `path` is `root` itself or lies below it (both normalised first).
bool isUnderRoot(const QString &path, const QString &root);
QString rootRelativePrefix(const QString &documentDirectory, const QString &root);
QString rewriteRootRelativeReferences(const QString &text, const QString &documentDirectory, const QString &root);

} // namespace kestrow::files
