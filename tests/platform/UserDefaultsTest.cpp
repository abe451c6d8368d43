#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;

namespace {
struct DefaultsFile : ::testing::Test {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("defaults.json")); }
    void TearDown() override { UserDefaults::resetSharedStoresForTesting(); }
};
} // namespace

TEST_F(DefaultsFile, ValuesSurviveAReopenOfTheFile)
{
    {
        auto store = UserDefaults::forFile(path());
        store->setValue(QStringLiteral("flag"), true);
        store->setValue(QStringLiteral("count"), 42);
        store->setValue(QStringLiteral("list"), QJsonArray{1, 2});
    }
    UserDefaults::resetSharedStoresForTesting();
    auto store = UserDefaults::forFile(path());
    EXPECT_EQ(store->boolValue(QStringLiteral("flag")), true);
    EXPECT_EQ(store->integerValue(QStringLiteral("count")), 42);
    EXPECT_EQ(store->value(QStringLiteral("list")).toArray().size(), 2);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DefaultsFile, TwoHandlesOnOneFileAreOneStore)
{
    auto a = UserDefaults::forFile(path());
    auto b = UserDefaults::forFile(path());
    a->setValue(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(b->stringValue(QStringLiteral("k")), QStringLiteral("v"));
}

TEST_F(DefaultsFile, ACorruptFileIsSetAsideAndNotOverwritten)
{
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"savedConnections\": [ broken");
    f.close();

    auto store = UserDefaults::forFile(path());
    EXPECT_FALSE(store->contains(QStringLiteral("savedConnections")));
    ASSERT_FALSE(store->setAsidePath().isEmpty());
    QFile aside(store->setAsidePath());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{\"savedConnections\": [ broken"));

    store->setValue(QStringLiteral("k"), 1);
    EXPECT_EQ(UserDefaults::forFile(path())->integerValue(QStringLiteral("k")), 1);
}

TEST(UserDefaultsValues, TypedReadersRefuseOtherKinds)
{
    auto store = UserDefaults::inMemory();
    store->setValue(QStringLiteral("text"), QStringLiteral("300"));
    store->setValue(QStringLiteral("frac"), 1.5);
    store->setValue(QStringLiteral("int"), 7);
    EXPECT_FALSE(store->integerValue(QStringLiteral("text")).has_value());
    EXPECT_FALSE(store->integerValue(QStringLiteral("frac")).has_value());
    EXPECT_EQ(store->integerValue(QStringLiteral("int")), 7);
    EXPECT_FALSE(store->boolValue(QStringLiteral("int")).has_value());
    EXPECT_FALSE(store->stringValue(QStringLiteral("missing")).has_value());
    EXPECT_TRUE(store->value(QStringLiteral("missing")).isUndefined());
}
