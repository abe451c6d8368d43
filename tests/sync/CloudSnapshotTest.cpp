// Reading the whole store into a checked, ordered snapshot.
#include "sync/CloudRecords.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

const QString kKey = QStringLiteral("nodekey:") + QString(64, u'b');
const QString kSnapshotDevice = QStringLiteral("11111111-2222-3333-4444-555555555555");

QString keyJson(const QString &id, const QString &publicKey = kKey, const QString &createdAt = "2026-01-01T00:00:00Z")
{
    return QStringLiteral("{\"id\":\"%1\",\"publicKey\":\"%2\",\"deviceId\":\"%3\",\"createdAt\":\"%4\"}")
        .arg(id, publicKey, kSnapshotDevice, createdAt);
}

QString macJson(const QString &id, const QString &name, const QString &address = QStringLiteral("100.64.0.1"))
{
    return QStringLiteral("{\"id\":\"%1\",\"name\":\"%2\",\"address\":\"%3\"}").arg(id, name, address);
}

QString blockJson(const QString &publicKey, const QString &blockedAt)
{
    return QStringLiteral("{\"publicKey\":\"%1\",\"blockedAt\":\"%2\"}").arg(publicKey, blockedAt);
}

const QString idA = QStringLiteral("AAAAAAAA-0000-0000-0000-000000000001");
const QString idB = QStringLiteral("BBBBBBBB-0000-0000-0000-000000000002");
const QString idC = QStringLiteral("CCCCCCCC-0000-0000-0000-000000000003");

} // namespace

TEST(CloudSnapshotParse, NothingOrOnlyUnrelatedKeysGiveTheEmptySnapshot)
{
    EXPECT_EQ(CloudSnapshot::parse({}), CloudSnapshot());
    EXPECT_EQ(CloudSnapshot::parse({{"v1.other.x", keyJson(idA)}, {"v1.keys", keyJson(idA)}}), CloudSnapshot());
}

TEST(CloudSnapshotParse, EntriesUnderAKeyThatDoesNotNameTheirRecordAreLeftOut)
{
    const struct {
        const char *what;
        QString storeKey, value;
        bool kept;
    } cases[] = {
        {"a key record under its id", "v1.key." + idA, keyJson(idA), true},
        {"a key record under its id in lower case", "v1.key." + idA.toLower(), keyJson(idA), false},
        {"a key record under another id", "v1.key." + idB, keyJson(idA), false},
        {"a key record with upper-case digits", "v1.key." + idA, keyJson(idA, "nodekey:" + QString(64, u'B')), false},
        {"a key record with 63 digits", "v1.key." + idA, keyJson(idA, "nodekey:" + QString(63, u'b')), false},
        {"a mac record under its id", "v1.mac." + idA, macJson(idA, "m"), true},
        {"a mac record with an empty address", "v1.mac." + idA, macJson(idA, "m", ""), false},
        {"a mac record without address", "v1.mac." + idA, "{\"id\":\"" + idA + "\"}", false},
        {"a block under its first 40 digits", "v1.block." + QString(40, u'b'), blockJson(kKey, "2026-01-01T00:00:00Z"), true},
        {"a block under 40 other digits", "v1.block." + QString(40, u'c'), blockJson(kKey, "2026-01-01T00:00:00Z"), false},
        {"a block under all 64 digits", "v1.block." + QString(64, u'b'), blockJson(kKey, "2026-01-01T00:00:00Z"), false},
        {"a block of a malformed key", "v1.block." + QString(40, u'b'),
         blockJson("nodekey:" + QString(40, u'b'), "2026-01-01T00:00:00Z"), false},
    };
    for (const auto &c : cases) {
        const CloudSnapshot s = CloudSnapshot::parse({{c.storeKey, c.value}});
        EXPECT_EQ(s.keys.size() + s.macs.size() + s.blocks.size(), c.kept ? 1 : 0) << c.what;
    }
}

TEST(CloudSnapshotParse, OneUnreadableEntryRemovesOnlyItself)
{
    const CloudSnapshot s = CloudSnapshot::parse({
        {"v1.key." + idA, keyJson(idA)},
        {"v1.key." + idB, "{not json"},
        {"v1.mac." + idC, macJson(idC, "m")},
    });
    ASSERT_EQ(s.keys.size(), 1);
    EXPECT_EQ(s.keys[0].id, QUuid::fromString(idA));
    EXPECT_EQ(s.macs.size(), 1);
}

TEST(CloudSnapshotParse, KeysComeOldestFirstAndThoseOfOneSecondByTheirIdText)
{
    const CloudSnapshot s = CloudSnapshot::parse({
        {"v1.key." + idC, keyJson(idC, kKey, "2026-01-01T00:00:00Z")},
        {"v1.key." + idA, keyJson(idA, kKey, "2026-01-01T00:00:00Z")},
        {"v1.key." + idB, keyJson(idB, kKey, "2025-01-01T00:00:00Z")},
    });
    ASSERT_EQ(s.keys.size(), 3);
    EXPECT_EQ(s.keys[0].id, QUuid::fromString(idB));
    EXPECT_EQ(s.keys[1].id, QUuid::fromString(idA));
    EXPECT_EQ(s.keys[2].id, QUuid::fromString(idC));
}

TEST(CloudSnapshotParse, ComputersSortByLowerCasedNameThenByIdText)
{
    const CloudSnapshot s = CloudSnapshot::parse({
        {"v1.mac." + idC, macJson(idC, "Studio")},
        {"v1.mac." + idA, macJson(idA, "studio")},
        {"v1.mac." + idB, macJson(idB, "Beta")},
        {"v1.mac.DDDDDDDD-0000-0000-0000-000000000004", macJson("DDDDDDDD-0000-0000-0000-000000000004", "alpha")},
    });
    ASSERT_EQ(s.macs.size(), 4);
    EXPECT_EQ(s.macs[0].name, "alpha");
    EXPECT_EQ(s.macs[1].name, "Beta");
    EXPECT_EQ(s.macs[2].id, QUuid::fromString(idA));
    EXPECT_EQ(s.macs[3].id, QUuid::fromString(idC));
}

TEST(CloudSnapshotParse, BlocksComeOldestFirst)
{
    const QString other = QStringLiteral("nodekey:") + QString(64, u'c');
    const CloudSnapshot s = CloudSnapshot::parse({
        {"v1.block." + QString(40, u'b'), blockJson(kKey, "2026-05-01T00:00:00Z")},
        {"v1.block." + QString(40, u'c'), blockJson(other, "2026-04-01T00:00:00Z")},
    });
    ASSERT_EQ(s.blocks.size(), 2);
    EXPECT_EQ(s.blocks[0].publicKey, other);
    EXPECT_EQ(s.blocks[1].publicKey, kKey);
}
