// The shared records' JSON text, their reading rules, store keys and snapshot.
#include "sync/CloudRecords.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

const QString kKeyA = QStringLiteral("nodekey:") + QString(64, u'a');
const QString kKeyB = QStringLiteral("nodekey:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QUuid kId = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
const QUuid kDevice = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

CloudKeyRecord keyRecord()
{
    CloudKeyRecord r;
    r.id = kId;
    r.publicKey = kKeyA;
    r.name = QStringLiteral("work");
    r.device = QStringLiteral("Studio");
    r.platform = QStringLiteral("Linux");
    r.deviceId = kDevice;
    r.createdAt = utc(2026, 3, 4, 5, 6, 7);
    return r;
}

} // namespace

TEST(CloudRecordText, AKeyRecordIsWrittenAsCompactJsonWithSortedKeysAndReadsBackEqual)
{
    const auto text = encodeCloudRecord(keyRecord());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, QByteArray("{\"createdAt\":\"2026-03-04T05:06:07Z\",\"device\":\"Studio\","
                                "\"deviceId\":\"11111111-2222-3333-4444-555555555555\","
                                "\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"name\":\"work\","
                                "\"platform\":\"Linux\",\"publicKey\":\"nodekey:")
                         + QByteArray(64, 'a') + "\",\"v\":1}");
    EXPECT_EQ(decodeCloudRecord<CloudKeyRecord>(*text), keyRecord());
}

TEST(CloudRecordText, StringsEscapeSlashesAndKeepTextBeyondAsciiAsUtf8)
{
    CloudKeyRecord r = keyRecord();
    r.name = QStringLiteral("a/b \"q\" \\ é\n\x01");
    const auto text = encodeCloudRecord(r);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains(QByteArray("\"name\":\"a\\/b \\\"q\\\" \\\\ \xc3\xa9\\n\\u0001\""))) << text->toStdString();
    EXPECT_EQ(decodeCloudRecord<CloudKeyRecord>(*text), r);
}

TEST(CloudRecordText, DatesAreCutDownToWholeSecondsWhenWritten)
{
    CloudKeyRecord r = keyRecord();
    r.createdAt = utc(2026, 3, 4, 5, 6, 7, 999);
    const auto text = encodeCloudRecord(r);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains("\"createdAt\":\"2026-03-04T05:06:07Z\""));
}

TEST(CloudRecordText, AMacRecordWithoutItsOptionalFieldsIsWrittenWithoutThemAndReadsThemAbsent)
{
    CloudMacRecord r;
    r.id = kId;
    r.name = QStringLiteral("Studio");
    r.address = QStringLiteral("fd7a:115c::1");
    r.serving = true;
    r.allowed = {kKeyA, kKeyB};
    r.deviceId = kDevice;
    r.updatedAt = utc(2026, 1, 2, 3, 4, 5);
    const auto text = encodeCloudRecord(r);
    ASSERT_TRUE(text);
    for (const char *absent : {"remoteLogin", "rustDeskPort", "rustDeskPassword", "quorlPath"})
        EXPECT_FALSE(text->contains(absent)) << absent;
    EXPECT_FALSE(text->contains("null"));
    EXPECT_EQ(decodeCloudRecord<CloudMacRecord>(*text), r);

    r.remoteLogin = false;
    r.screenSharing = true;
    r.rustDeskPort = 21118;
    r.rustDeskPassword = QStringLiteral("abcdefghij0123456789");
    r.quorlPath = QStringLiteral("/usr/libexec/kestrow/quorl");
    const auto full = encodeCloudRecord(r);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->contains("\"quorlPath\":\"\\/usr\\/libexec\\/kestrow\\/quorl\""));
    EXPECT_TRUE(full->contains("\"rustDeskPort\":21118"));
    EXPECT_EQ(decodeCloudRecord<CloudMacRecord>(*full), r);
}

TEST(CloudRecordText, AMacRecordOfOnlyIdAndAddressReadsWithEveryDefault)
{
    const auto r = decodeCloudRecord<CloudMacRecord>(
        "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"address\":\"100.64.0.1\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, 1);
    EXPECT_EQ(r->name, QStringLiteral("Computer"));
    EXPECT_EQ(r->publicKey, QString());
    EXPECT_EQ(r->username, QString());
    EXPECT_EQ(r->port, 22);
    EXPECT_TRUE(r->serving);
    EXPECT_EQ(r->remoteLogin, std::nullopt);
    EXPECT_TRUE(r->allowed.isEmpty());
    EXPECT_EQ(r->deviceId, QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-000000000000")));
    EXPECT_EQ(r->updatedAt, utc(1, 1, 1, 0, 0, 0));
    EXPECT_FALSE(r->screenSharing);
    EXPECT_EQ(r->rustDeskPort, std::nullopt);
    EXPECT_EQ(r->rustDeskPassword, std::nullopt);
}

TEST(CloudRecordText, ReadingRulesDecideWhichTextsReadAsRecords)
{
    const QByteArray mac = "\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"address\":\"a\"";
    const QByteArray key = "\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"publicKey\":\"p\","
                           "\"deviceId\":\"11111111-2222-3333-4444-555555555555\"";
    struct Case {
        const char *what;
        QByteArray json;
        bool macReads;
    };
    const Case macCases[] = {
        {"an empty name stays a record", "{" + mac + ",\"name\":\"\"}", true},
        {"an unknown key is ignored", "{" + mac + ",\"colour\":[1,2]}", true},
        {"null counts as absent", "{" + mac + ",\"port\":null,\"remoteLogin\":null}", true},
        {"v 2 reads like v 1", "{" + mac + ",\"v\":2}", true},
        {"a lower-case id parses", "{\"id\":\"6f9619ff-8b86-d011-b42d-00c04fc964ff\",\"address\":\"a\"}", true},
        {"an offset date parses", "{" + mac + ",\"updatedAt\":\"2026-03-04T05:06:07+01:00\"}", true},
        {"no address", "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"}", false},
        {"no id", "{\"address\":\"a\"}", false},
        {"an id in braces", "{\"id\":\"{6F9619FF-8B86-D011-B42D-00C04FC964FF}\",\"address\":\"a\"}", false},
        {"an id that is no UUID", "{\"id\":\"6F9619FF\",\"address\":\"a\"}", false},
        {"a port given as text", "{" + mac + ",\"port\":\"22\"}", false},
        {"a port with a fraction", "{" + mac + ",\"port\":22.5}", false},
        {"serving given as a number", "{" + mac + ",\"serving\":1}", false},
        {"an allowed list with a number", "{" + mac + ",\"allowed\":[\"k\",3]}", false},
        {"an allowed text instead of a list", "{" + mac + ",\"allowed\":\"k\"}", false},
        {"a date with a fraction", "{" + mac + ",\"updatedAt\":\"2026-03-04T05:06:07.5Z\"}", false},
        {"a date without a zone", "{" + mac + ",\"updatedAt\":\"2026-03-04T05:06:07\"}", false},
        {"a date that does not exist", "{" + mac + ",\"updatedAt\":\"2026-02-30T05:06:07Z\"}", false},
        {"a password given as a number", "{" + mac + ",\"rustDeskPassword\":5}", false},
        {"an array at the top", "[{" + mac + "}]", false},
        {"bytes that are not UTF-8", "{" + mac + ",\"name\":\"\xff\"}", false},
        {"text that is not JSON", "{" + mac, false},
    };
    for (const Case &c : macCases)
        EXPECT_EQ(decodeCloudRecord<CloudMacRecord>(c.json).has_value(), c.macReads) << c.what;

    EXPECT_TRUE(decodeCloudRecord<CloudKeyRecord>("{" + key + "}")) << "createdAt may be absent";
    EXPECT_EQ(decodeCloudRecord<CloudKeyRecord>("{" + key + "}")->createdAt, utc(1, 1, 1, 0, 0, 0));
    EXPECT_FALSE(decodeCloudRecord<CloudKeyRecord>(
        "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"publicKey\":\"p\"}"))
        << "a key record needs its deviceId";
    EXPECT_FALSE(decodeCloudRecord<CloudKeyRecord>("{" + key + ",\"createdAt\":\"2026-03-04T05:06:07.250Z\"}"))
        << "fractional seconds spoil a key record";
    EXPECT_TRUE(decodeCloudRecord<CloudBlockRecord>("{\"publicKey\":\"p\"}"));
    EXPECT_FALSE(decodeCloudRecord<CloudBlockRecord>("{\"label\":\"x\"}"));
}

TEST(CloudRecordText, QuorlPathIsKeptOnlyAsAnAbsolutePathAndNeverSpoilsTheRecord)
{
    const QByteArray mac = "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"address\":\"a\",\"quorlPath\":";
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {"\"/opt/quorl\"", QStringLiteral("/opt/quorl")},
        {"\"/\"", std::nullopt},
        {"\"bin/quorl\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"42", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto &[value, expected] : cases) {
        const auto r = decodeCloudRecord<CloudMacRecord>(mac + value + "}");
        ASSERT_TRUE(r) << value.toStdString();
        EXPECT_EQ(r->quorlPath, expected) << value.toStdString();
    }
}

TEST(CloudRecordText, ATextThatIsNotValidUnicodeIsNotWritten)
{
    CloudKeyRecord r = keyRecord();
    r.name = QString(QChar(0xD800));
    EXPECT_EQ(encodeCloudRecord(r), std::nullopt);
}

TEST(CloudKeyLabel, JoinsDeviceAndNameWithAMiddleDot)
{
    const struct {
        const char *device, *name, *label;
    } cases[] = {
        {"Studio", "work", "Studio \u00B7 work"},
        {"", "work", "work"},
        {"Studio", "", "Studio"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        CloudKeyRecord r;
        r.device = QString::fromUtf8(c.device);
        r.name = QString::fromUtf8(c.name);
        EXPECT_EQ(r.displayLabel(), QString::fromUtf8(c.label));
    }
}

TEST(CloudNodeKey, OnlyNodekeyAnd64LowerCaseHexDigitsAreValid)
{
    EXPECT_TRUE(isValidNodeKey(kKeyA));
    EXPECT_TRUE(isValidNodeKey(kKeyB));
    EXPECT_FALSE(isValidNodeKey(QStringLiteral("nodekey:") + QString(63, u'a')));
    EXPECT_FALSE(isValidNodeKey(QStringLiteral("nodekey:") + QString(65, u'a')));
    EXPECT_FALSE(isValidNodeKey(QStringLiteral("nodekey:") + QString(64, u'A')));
    EXPECT_FALSE(isValidNodeKey(QStringLiteral("discokey:") + QString(64, u'a')));
    EXPECT_FALSE(isValidNodeKey(QStringLiteral("nodekey:") + QString(63, u'a') + u'g'));
    EXPECT_FALSE(isValidNodeKey(QString()));
}

TEST(CloudStoreKeys, NameTheRecordByUpperCaseIdOrByFortyDigitsOfItsKey)
{
    EXPECT_EQ(cloudKeyStoreKey(kId), QStringLiteral("v1.key.6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(cloudMacStoreKey(kId), QStringLiteral("v1.mac.6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    const auto block = cloudBlockStoreKey(kKeyB);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 49);
    EXPECT_EQ(*block, QStringLiteral("v1.block.0123456789abcdef0123456789abcdef01234567"));
    EXPECT_EQ(cloudBlockStoreKey(QStringLiteral("nodekey:x")), std::nullopt);
}

TEST(CloudSnapshotLookup, FindsNoMacInTheEmptySnapshotNorForAnUnknownId)
{
    EXPECT_EQ(CloudSnapshot().macRecord(kId), std::nullopt);
    CloudSnapshot s;
    CloudMacRecord m;
    m.id = kDevice;
    s.macs = {m};
    EXPECT_EQ(s.macRecord(kId), std::nullopt);
    EXPECT_EQ(s.macRecord(kDevice), m);
    EXPECT_EQ(blockedKeySet({CloudBlockRecord{1, kKeyA, {}, {}, {}}}), QSet<QString>{kKeyA});
}
