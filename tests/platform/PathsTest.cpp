#include "platform/Paths.h"
#include "support/TestOutput.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrow;

namespace {

// Without XDG_RUNTIME_DIR the runtime folder is "kestrow-<uid>" in a shared
// folder such as /tmp, where anyone may have made that name first.
struct FallbackRuntimeFolder : ::testing::Test {
    QTemporaryDir shared;
    const bool hadRuntimeDir = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");

    void SetUp() override
    {
        ASSERT_TRUE(shared.isValid());
        ::chmod(QFile::encodeName(shared.path()).constData(), 01777); // like /tmp
        qunsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override
    {
        if (hadRuntimeDir)
            qputenv("XDG_RUNTIME_DIR", runtimeDir);
    }

    QString folder() const { return shared.path() + QStringLiteral("/kestrow-%1").arg(::getuid()); }
    QByteArray folderPath() const { return QFile::encodeName(folder()); }
};

} // namespace

TEST_F(FallbackRuntimeFolder, IsMadeForUsClosedToOthersAndUsedAgain)
{
    auto made = Paths::runtimeDir(shared.path());
    ASSERT_TRUE(made) << made.error().message.toStdString();
    EXPECT_EQ(*made, folder());
    struct stat st {};
    ASSERT_EQ(::lstat(folderPath().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto again = Paths::runtimeDir(shared.path());
    ASSERT_TRUE(again) << again.error().message.toStdString();
    EXPECT_EQ(*again, folder());
}

TEST_F(FallbackRuntimeFolder, IsRefusedWhenSomeoneElseCouldHavePlantedIt)
{
    const QString elsewhere = shared.path() + QStringLiteral("/elsewhere");
    struct Case {
        const char *what;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"a link to a private folder of ours",
         [&] {
             return QDir().mkdir(elsewhere) && ::chmod(QFile::encodeName(elsewhere).constData(), 0700) == 0
                 && ::symlink(QFile::encodeName(elsewhere).constData(), folderPath().constData()) == 0;
         }},
        {"a folder another user owns",
         [&] { return ::mkdir(folderPath().constData(), 0700) == 0 && ::chown(folderPath().constData(), 65534, 65534) == 0; }},
        {"a folder open to everyone",
         [&] { return ::mkdir(folderPath().constData(), 0700) == 0 && ::chmod(folderPath().constData(), 0777) == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        ::unlink(folderPath().constData());
        QDir(elsewhere).removeRecursively();
        if (std::string(c.what) == "a folder another user owns" && ::geteuid() != 0) {
            // Only root can give a folder away; the other cases still run.
            std::cout << "[ SKIPPED CASE ] planting another user's folder needs root\n";
            continue;
        }
        ASSERT_TRUE(c.plant());
        struct stat before {};
        ASSERT_EQ(::lstat(folderPath().constData(), &before), 0);

        auto refused = Paths::runtimeDir(shared.path());
        ASSERT_FALSE(refused) << "accepted " << refused->toStdString();
        EXPECT_TRUE(refused.error().message.contains(folder())) << refused.error().message.toStdString();
        EXPECT_TRUE(refused.error().message.contains(QStringLiteral("not private to this user")))
            << refused.error().message.toStdString();

        // What was planted is left as it was: refused, not repaired or used.
        struct stat after {};
        ASSERT_EQ(::lstat(folderPath().constData(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST(PrivateFolder, IsMadeWithEveryMissingParentClosedToOthers)
{
    QTemporaryDir dir;
    const QString inner = dir.path() + QStringLiteral("/a/b/c");
    ASSERT_TRUE(Paths::makePrivateFolder(inner));
    for (const QString &path : {dir.path() + QStringLiteral("/a"), dir.path() + QStringLiteral("/a/b"), inner}) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path.toStdString();
        EXPECT_EQ(st.st_mode & 0777, 0700u) << path.toStdString();
    }
    ASSERT_TRUE(Paths::makePrivateFolder(inner)); // there already: no failure

    QFile file(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto blocked = Paths::makePrivateFolder(file.fileName());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message.contains(file.fileName()));
}

// The tests' own pictures and files: a folder of this user's in the
// temporary folder, never one another user made under the same name.
TEST(TestOutputFolder, IsThisUsersOwnAndMovesAsideWhenTheNameIsTakenByAnother)
{
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ::chmod(QFile::encodeName(shared.path()).constData(), 01777);
    const QByteArray tmp = qgetenv("TMPDIR");
    const QByteArray chosen = qgetenv("KESTROW_SCREENSHOT_DIR");
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    qunsetenv("KESTROW_SCREENSHOT_DIR");
    const QString own = shared.path() + QStringLiteral("/kestrow-tests-%1").arg(::getuid());

    struct Case {
        const char *what;
        std::function<void()> plant;
        bool used;
    } cases[] = {
        {"nothing there", [] {}, true},
        {"a folder others may write to",
         [&] {
             QDir().mkdir(own);
             ::chmod(QFile::encodeName(own).constData(), 0777);
         },
         false},
        {"a link to elsewhere",
         [&] { ::symlink(QFile::encodeName(shared.path()).constData(), QFile::encodeName(own).constData()); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(own);
        QDir(own).removeRecursively();
        c.plant();
        const QString dir = test::testOutputDir();
        EXPECT_EQ(dir == own, c.used) << dir.toStdString();
        EXPECT_TRUE(Paths::checkPrivateFolder(dir)) << dir.toStdString();
        EXPECT_TRUE(dir.startsWith(shared.path() + QLatin1Char('/')));
        const QString inside = test::testOutputDir(QStringLiteral("shots"));
        EXPECT_EQ(inside, dir + QStringLiteral("/shots"));
        EXPECT_TRUE(Paths::checkPrivateFolder(inside));
    }
    QFile::remove(own);
    if (tmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmp);
    if (!chosen.isEmpty())
        qputenv("KESTROW_SCREENSHOT_DIR", chosen);
}
