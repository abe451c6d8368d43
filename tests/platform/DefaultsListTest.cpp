#include "platform/DefaultsList.h"

#include "core/Result.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// A record is an object with a whole-number "n".
Result<int> decodeRecord(const QJsonValue &value)
{
    if (!value.isObject() || !value.toObject().value(QStringLiteral("n")).isDouble())
        return fail(QStringLiteral("Not a record."));
    return value.toObject().value(QStringLiteral("n")).toInt();
}

QJsonObject record(int n) { return QJsonObject{{QStringLiteral("n"), n}}; }

struct Case {
    const char *name;
    QJsonValue stored;
    QList<int> loaded;
    QJsonValue keptList;  // what the key holds afterwards
    QJsonValue setAside;  // what was moved to a key of its own (undefined: nothing)
};

} // namespace

TEST(DefaultsList, ReadsEachRecordOnItsOwnAndKeepsWhatItCannotReadUnderAKeyOfItsOwn)
{
    const QJsonValue none(QJsonValue::Undefined);
    const Case cases[] = {
        {"absent", none, {}, none, none},
        {"all readable", QJsonArray{record(1), record(2)}, {1, 2}, QJsonArray{record(1), record(2)}, none},
        {"one damaged record", QJsonArray{record(1), QJsonObject{{"n", "x"}}, record(3)}, {1, 3},
         QJsonArray{record(1), record(3)}, QJsonArray{QJsonObject{{"n", "x"}}}},
        {"a text among records", QJsonArray{QStringLiteral("text"), record(2)}, {2}, QJsonArray{record(2)},
         QJsonArray{QStringLiteral("text")}},
        {"not a list", QJsonObject{{"n", 1}}, {}, none, QJsonObject{{"n", 1}}},
        {"a number", 7, {}, none, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        auto defaults = UserDefaults::forFile(dir.filePath(QStringLiteral("defaults.json")));
        if (!c.stored.isUndefined())
            defaults->setValue(QStringLiteral("records"), c.stored);
        DefaultsList list(defaults, QStringLiteral("records"));
        EXPECT_EQ(list.read<int>(&decodeRecord), c.loaded);
        EXPECT_EQ(defaults->value(QStringLiteral("records")), c.keptList);
        if (c.setAside.isUndefined()) {
            EXPECT_TRUE(list.setAsideKey().isEmpty());
            continue;
        }
        ASSERT_TRUE(list.setAsideKey().startsWith(QStringLiteral("records.unreadable-")));
        EXPECT_EQ(defaults->value(list.setAsideKey()), c.setAside);
        // What was read and what was set aside are on disk, and a second read
        // finds a clean list.
        UserDefaults::resetSharedStoresForTesting();
        auto reopened = UserDefaults::forFile(dir.filePath(QStringLiteral("defaults.json")));
        EXPECT_EQ(reopened->value(list.setAsideKey()), c.setAside);
        DefaultsList again(reopened, QStringLiteral("records"));
        EXPECT_EQ(again.read<int>(&decodeRecord), c.loaded);
        EXPECT_TRUE(again.setAsideKey().isEmpty());
        UserDefaults::resetSharedStoresForTesting();
    }
}
