#include "update/ArchiveSafety.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using Type = ArchiveEntryInfo::Type;

namespace {

TEST(ArchiveSafety, entriesThatStayInsideTheStagingFolderPassAndOthersAreRefused)
{
    struct Row {
        ArchiveEntryInfo entry;
        const char *refusal; // part of the refusal, or nullptr when the entry passes
    };
    const std::vector<Row> rows = {
        {{"Kestrow/bin/kestrow", Type::file, {}, 0755}, nullptr},
        {{"./Kestrow/./Info.json", Type::file, {}, 0644}, nullptr},
        {{"Kestrow/", Type::directory, {}, 0755}, nullptr},
        {{"", Type::file, {}, 0644}, "empty"},
        {{"./", Type::directory, {}, 0755}, "root"},
        {{"/etc/passwd", Type::file, {}, 0644}, "absolute"},
        {{"../x", Type::file, {}, 0644}, "\"..\""},
        {{"Kestrow/../../x", Type::file, {}, 0644}, "\"..\""},
        {{"Kestrow/..", Type::directory, {}, 0755}, "\"..\""},
        {{"Kestrow/bin/helper", Type::file, {}, 04755}, "set-id"},
        {{"Kestrow/bin/helper", Type::file, {}, 02755}, "set-id"},
        {{"Kestrow/dev/null", Type::other, {}, 0644}, "device"},
        {{"Kestrow/lib/libx.so", Type::symlink, "libx.so.1", 0777}, nullptr},
        {{"Kestrow/lib/libx.so", Type::symlink, "../share/libx.so.1", 0777}, nullptr},
        {{"Kestrow/lib/libx.so", Type::symlink, "../../Kestrow/lib/libx.so.1", 0777}, nullptr},
        {{"Kestrow/lib/libx.so", Type::symlink, "../../../outside", 0777}, "points outside"},
        {{"Kestrow/lib/libx.so", Type::symlink, "sub/../../../../x", 0777}, "points outside"},
        {{"Kestrow/lib/libx.so", Type::symlink, "sub/..", 0777}, "points outside"},
        {{"Kestrow/lib/etc", Type::symlink, "/etc", 0777}, "absolute"},
        {{"Kestrow/lib/empty", Type::symlink, "", 0777}, "empty"},
        {{"top-link", Type::symlink, "..", 0777}, "points outside"},
        {{"Kestrow/bin/kestrow2", Type::hardlink, "Kestrow/bin/kestrow", 0755}, nullptr},
        {{"Kestrow/bin/kestrow2", Type::hardlink, "../outside", 0755}, "points outside"},
        {{"Kestrow/bin/kestrow2", Type::hardlink, "/etc/shadow", 0755}, "absolute"},
    };
    for (const Row &row : rows) {
        const auto result = checkArchiveEntry(row.entry);
        const std::string name = row.entry.path.toStdString() + " -> " + row.entry.linkTarget.toStdString();
        if (row.refusal == nullptr) {
            EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message.toStdString();
        } else {
            ASSERT_FALSE(result.has_value()) << name;
            EXPECT_TRUE(result.error().message.contains(QString::fromUtf8(row.refusal)))
                << name << ": " << result.error().message.toStdString();
        }
    }
}

} // namespace

namespace {
// A tar file of one regular file whose header claims `claimed` bytes, with
// only a few of them really there.
QByteArray tarClaiming(const QByteArray &name, qint64 claimed)
{
    QByteArray header(512, '\0');
    auto put = [&](int at, const QByteArray &field) { header.replace(at, field.size(), field); };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, QByteArray::number(claimed, 8).rightJustified(11, '0'));
    put(136, "00000000000");
    put(156, "0");
    put(257, QByteArray("ustar\0" "00", 8));
    put(148, QByteArray(8, ' '));
    unsigned sum = 0;
    for (char c : header)
        sum += static_cast<unsigned char>(c);
    put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return header + QByteArray(512, 'x');
}
} // namespace

TEST(ArchiveSafety, AnEntryClaimingMoreThanTheLimitIsRefusedBeforeItsFileIsMade)
{
    QTemporaryDir dir;
    const QString archive = dir.filePath(QStringLiteral("update.tar"));
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tarClaiming("huge.bin", qint64(4) << 30));
    file.close();
    const QString folder = dir.filePath(QStringLiteral("staging"));
    ASSERT_TRUE(QDir().mkpath(folder));

    const auto unpacked = extractArchive(archive, folder, 1024 * 1024);
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().message.contains(QStringLiteral("more than 1 MB"))) << unpacked.error().message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/huge.bin")))
        << "size " << QFileInfo(folder + QStringLiteral("/huge.bin")).size();
}
