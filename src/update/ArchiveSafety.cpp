#include "update/ArchiveSafety.h"

#include <QDir>
#include <QFileInfo>
#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <memory>
#include <sys/stat.h>

namespace kestrow {

namespace {

Result<QStringList> splitRelative(const QString &path, const QString &what)
{
    if (path.isEmpty())
        return fail(QStringLiteral("an entry has an empty %1").arg(what));
    if (path.startsWith(QLatin1Char('/')))
        return fail(QStringLiteral("an entry has the absolute %1 %2").arg(what, path));
    if (path.contains(QChar(0)))
        return fail(QStringLiteral("an entry's %1 holds a NUL character").arg(what));
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        parts.append(part);
    }
    return parts;
}

} // namespace

Result<QStringList> checkArchiveEntry(const ArchiveEntryInfo &entry)
{
    auto parts = splitRelative(entry.path, QStringLiteral("path"));
    if (!parts)
        return parts;
    if (parts->isEmpty())
        return fail(QStringLiteral("an entry names the archive's root"));
    for (const QString &part : *parts) {
        if (part == QLatin1String(".."))
            return fail(QStringLiteral("the entry %1 climbs out with \"..\"").arg(entry.path));
    }
    if (entry.mode & (S_ISUID | S_ISGID))
        return fail(QStringLiteral("the entry %1 is set-id").arg(entry.path));

    switch (entry.type) {
    case ArchiveEntryInfo::Type::file:
    case ArchiveEntryInfo::Type::directory:
        break;
    case ArchiveEntryInfo::Type::other:
        return fail(QStringLiteral("the entry %1 is a device, FIFO or socket").arg(entry.path));
    case ArchiveEntryInfo::Type::hardlink: {
        // Hard-link targets name another entry from the archive's root.
        auto target = splitRelative(entry.linkTarget, QStringLiteral("link target"));
        if (!target)
            return std::unexpected(target.error());
        if (target->isEmpty() || target->contains(QStringLiteral("..")))
            return fail(QStringLiteral("the link %1 points outside the archive").arg(entry.path));
        break;
    }
    case ArchiveEntryInfo::Type::symlink: {
        auto target = splitRelative(entry.linkTarget, QStringLiteral("link target"));
        if (!target)
            return std::unexpected(target.error());
        // Leading ".." steps up through the entry's own (real) folders; after
        // them the target may only descend.
        qsizetype ups = 0;
        while (ups < target->size() && target->at(ups) == QLatin1String(".."))
            ++ups;
        for (qsizetype i = ups; i < target->size(); ++i) {
            if (target->at(i) == QLatin1String(".."))
                return fail(QStringLiteral("the link %1 points outside the archive").arg(entry.path));
        }
        const qsizetype depth = parts->size() - 1;
        if (ups > depth)
            return fail(QStringLiteral("the link %1 points outside the archive").arg(entry.path));
        break;
    }
    }
    return parts;
}

Result<> extractArchive(const QString &archivePath, const QString &folder, qint64 maxBytes)
{
    // libarchive checks for links along the whole path it writes to, so the
    // folder is named by its real path.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return fail(QStringLiteral("the unpack folder %1 does not exist").arg(folder));

    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_bzip2(in.get());
    archive_read_support_filter_zstd(in.get());
    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
    // No ARCHIVE_EXTRACT_PERM: modes pass through the umask and lose set-id
    // bits; no owners, ACLs, xattrs or file flags are restored.
    archive_write_disk_set_options(out.get(),
                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                       | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_NO_OVERWRITE);

    const QByteArray archiveBytes = QFile::encodeName(archivePath);
    if (archive_read_open_filename(in.get(), archiveBytes.constData(), 64 * 1024) != ARCHIVE_OK)
        return fail(QString::fromUtf8(archive_error_string(in.get())));

    int entries = 0;
    qint64 written = 0;
    const auto tooLarge = [&] {
        return fail(QStringLiteral("its files would take more than %1 MB unpacked").arg(maxBytes / (1024 * 1024)));
    };
    for (;;) {
        archive_entry *entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(QString::fromUtf8(archive_error_string(in.get())));

        ArchiveEntryInfo info;
        const char *path = archive_entry_pathname(entry);
        info.path = path ? QString::fromUtf8(path) : QString();
        info.mode = archive_entry_mode(entry) & 07777;
        const char *hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            info.type = ArchiveEntryInfo::Type::hardlink;
            info.linkTarget = QString::fromUtf8(hardlink);
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
                info.type = ArchiveEntryInfo::Type::file;
                break;
            case AE_IFDIR:
                info.type = ArchiveEntryInfo::Type::directory;
                break;
            case AE_IFLNK: {
                info.type = ArchiveEntryInfo::Type::symlink;
                const char *target = archive_entry_symlink(entry);
                info.linkTarget = target ? QString::fromUtf8(target) : QString();
                break;
            }
            default:
                info.type = ArchiveEntryInfo::Type::other;
                break;
            }
        }
        auto parts = checkArchiveEntry(info);
        if (!parts)
            return std::unexpected(parts.error());

        const QByteArray full = QFile::encodeName(root + QLatin1Char('/') + parts->join(QLatin1Char('/')));
        archive_entry_set_pathname(entry, full.constData());
        QByteArray fullLink;
        if (info.type == ArchiveEntryInfo::Type::hardlink) {
            fullLink = QFile::encodeName(root + QLatin1Char('/') + info.linkTarget);
            archive_entry_set_hardlink(entry, fullLink.constData());
        }
        archive_entry_set_perm(entry, info.mode & 0777);

        // The stored size can lie (a sparse or compressed entry): it only
        // refuses early, the blocks written are what is counted. Checked before
        // the file is made: the writer gives a made file its stored size.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > maxBytes - written)
            return tooLarge();
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return fail(QStringLiteral("%1: %2").arg(info.path, QString::fromUtf8(archive_error_string(out.get()))));
        if (archive_entry_size(entry) > 0 && info.type == ArchiveEntryInfo::Type::file) {
            const void *buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const qint64 before = written;
            for (;;) {
                const int r = archive_read_data_block(in.get(), &buffer, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK)
                    return fail(QString::fromUtf8(archive_error_string(in.get())));
                // A block's offset may skip ahead (a hole): the file's length counts.
                const qint64 room = maxBytes - before;
                if (offset < 0 || qint64(size) > room || qint64(offset) > room - qint64(size))
                    return tooLarge();
                written = std::max(written, before + qint64(offset) + qint64(size));
                if (archive_write_data_block(out.get(), buffer, size, offset) != ARCHIVE_OK)
                    return fail(QStringLiteral("%1: %2").arg(info.path, QString::fromUtf8(archive_error_string(out.get()))));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(QStringLiteral("%1: %2").arg(info.path, QString::fromUtf8(archive_error_string(out.get()))));
        ++entries;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(QString::fromUtf8(archive_error_string(out.get())));
    if (entries == 0)
        return fail(QStringLiteral("the archive is empty"));
    return {};
}

} // namespace kestrow
