#include "app/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;

TEST(SingleInstanceLock, IsTakenOverFromAProcessThatIsGone)
{
    QTemporaryDir runtime;
    const QString folder = runtime.path() + QStringLiteral("/Kestrow");
    {
        SingleInstance probe(folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        QFile lock(probe.lockPath());
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        // The format of a lock file: the process id, the application name, the host name.
        lock.write("999999\nkestrow\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    SingleInstance instance(folder);
    EXPECT_EQ(instance.claim({}), SingleInstance::Outcome::Primary) << instance.errorText().toStdString();
    EXPECT_TRUE(QFile::exists(instance.socketPath()));
}

TEST(SingleInstanceLock, RefusesAFolderOthersCanReach)
{
    QTemporaryDir runtime;
    const QString folder = runtime.path() + QStringLiteral("/Kestrow");
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    SingleInstance instance(folder);
    EXPECT_EQ(instance.claim({}), SingleInstance::Outcome::Failed);
    EXPECT_TRUE(instance.errorText().contains(QStringLiteral("not private")));
}
