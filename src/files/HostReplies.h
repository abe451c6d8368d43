#pragma once

#include "files/FileRecords.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Turns what the host's commands print, and a fetched file's first bytes, into
// records. Pure: no I/O, no state, never fails; malformed records are skipped.
namespace kestrow::files {

inline constexpr int kListingEntryLimit = 200000;
inline constexpr int kContentTestBytes = 8192;

// The listing command's byte count for `head -c`, the host-link cap over it and
// the bytes kept when the count is reached (the last record is then cut).
inline constexpr qint64 kListingHeadCount = 25165825;
inline constexpr qint64 kListingCap = 25165826;
inline constexpr qint64 kListingKept = 25165824;
inline constexpr qint64 kStatusCap = 25165824;
inline constexpr qint64 kLocateCap = 65536;
inline constexpr qint64 kDiffHeadCount = 2097153;
inline constexpr qint64 kDiffCap = 2097154;
inline constexpr qint64 kDiffKept = 2097152;

FileViewerMode parseLocateReply(const QString &reply);

QList<ChangedFile> parseGitStatus(const QByteArray &output, bool hasHead);
ChangedFile::Kind gitChangeKind(const QString &xy);

struct Listing {
    QList<RemoteEntry> entries;
    bool cut = false;
};
Listing parseListing(const QByteArray &output, bool cut);
DirectoryTree buildDirectoryTree(const QList<RemoteEntry> &entries, bool cut);

// The diff command's output as a document: cut at 2 MiB, decoded, and marked
// binary when git printed its notice for a binary file.
DiffDocument diffDocument(const QString &path, const QByteArray &output);

// Text is UTF-8, UTF-16 with its byte order mark, or a single-byte encoding
// with few control characters; a zero byte elsewhere makes it binary.
bool isLikelyText(const QByteArray &head);
// A text file's characters: UTF-8 or UTF-16 by its byte order mark, UTF-8
// when it is valid UTF-8, else Latin-1.
QString decodeTextFile(const QByteArray &bytes);
FileKind detectFileKind(const QString &path, const QByteArray &head);
std::optional<QString> highlightLanguage(const QString &lowercasedExtension, const QString &lastComponent);

// The lowercased text after the last "." of the last component, none for
// names such as ".bashrc" and names without a ".".
std::optional<QString> fileExtension(const QString &path);

} // namespace kestrow::files
