#include "app/SingleInstance.h"
#include "support/AsyncTest.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

TEST(SingleInstanceLock, DropsARequestThatIsNotAListOfArguments)
{
    QTemporaryDir runtime;
    SingleInstance instance(runtime.path() + QStringLiteral("/Kestrow"));
    ASSERT_EQ(instance.claim({}), SingleInstance::Outcome::Primary);
    int requests = 0;
    QObject::connect(&instance, &SingleInstance::requestReceived, [&] { ++requests; });

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(instance.socketPath());
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "{\"open\":1}\n", 11, MSG_NOSIGNAL), 11);
    // The instance hangs up without an answer.
    bool closed = false;
    EXPECT_TRUE(kestrow::test::waitUntil([&] {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        closed = n == 0;
        return n >= 0;
    }));
    EXPECT_TRUE(closed);
    EXPECT_EQ(requests, 0);
    ::close(fd);
}
