// Checks arbitrary archive entries: the first byte picks the type and set-id
// bit, the rest is "path\0link target". Whatever passes must name a place
// inside the archive's root, and a passing link must resolve inside it too.
#include "update/ArchiveSafety.h"

#include <QStringList>
#include <cstddef>
#include <cstdint>

namespace {

// Resolves `parts` lexically from the root; false when it climbs above it.
bool staysInside(const QStringList &parts)
{
    int depth = 0;
    for (const QString &p : parts) {
        if (p == QLatin1String(".."))
            --depth;
        else if (p != QLatin1String(".") && !p.isEmpty())
            ++depth;
        if (depth < 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    using Type = kestrow::ArchiveEntryInfo::Type;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype nul = rest.indexOf('\0');
    kestrow::ArchiveEntryInfo entry;
    entry.path = QString::fromUtf8(nul < 0 ? rest : rest.left(nul));
    entry.linkTarget = nul < 0 ? QString() : QString::fromUtf8(rest.mid(nul + 1));
    const Type types[] = {Type::file, Type::directory, Type::symlink, Type::hardlink, Type::other};
    entry.type = types[data[0] % 5];
    entry.mode = (data[0] & 0x80) ? 04755 : 0755;

    const auto parts = kestrow::checkArchiveEntry(entry);
    if (!parts)
        return 0;
    if (entry.mode & 04000 || entry.type == Type::other || parts->isEmpty() || parts->contains(QStringLiteral("..")))
        __builtin_trap();
    if (entry.path.startsWith(QLatin1Char('/')))
        __builtin_trap();
    if (entry.type == Type::symlink) {
        if (entry.linkTarget.startsWith(QLatin1Char('/')))
            __builtin_trap();
        QStringList resolved = parts->mid(0, parts->size() - 1);
        resolved += entry.linkTarget.split(QLatin1Char('/'));
        if (!staysInside(resolved))
            __builtin_trap();
    }
    if (entry.type == Type::hardlink && !staysInside(entry.linkTarget.split(QLatin1Char('/'))))
        __builtin_trap();
    return 0;
}
