#include "update/ArchiveSafety.h"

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
